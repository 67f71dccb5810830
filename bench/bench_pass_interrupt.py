#!/usr/bin/env python3
"""How long Ctrl-C waits during the passes after the rounds (re-splitting, backfitting, pruning and
the checks between them), on 1M x 8 rows, 30 rounds, depth 6, learning rate 0.3.

    python3 bench/bench_pass_interrupt.py [--rows 1000000] [--rounds 30] [--repeats 2] [--threads N]
                                          [--only LABEL ...]

Every fit runs with an evaluation set of 10,000 rows and its progress lines on, read from the
standard error stream: the line of the last round marks the end of the rounds. For every row of
CASES the script fits once to the end (the passes take the time from that line to the end of the
fit), then fits again and sends SIGINT that line's moment plus 0, 1/8, 1/4, 1/2 and 3/4 of the
passes' time, and prints the seconds from the signal to the KeyboardInterrupt: at the start of the
passes (offset 0, the median over the repeats), and the median and the largest over every offset
and repeat. A fit that ends before its signal is counted apart (it was not interrupted).
"""
import argparse
import os
import signal
import statistics
import sys
import threading
import time

import numpy as np

import quorvel

BASE = dict(max_depth=6, learning_rate=0.3)

# (label, task, options)
CASES = [
    ("n_leaf_splits=1", "regression", dict(n_leaf_splits=1)),
    ("n_leaf_splits=1", "binary", dict(n_leaf_splits=1)),
    ("n_refine=1", "regression", dict(n_refine=1)),
    ("n_refine=3", "binary", dict(n_refine=3)),
    ("n_leaf_splits=1, n_refine=1", "regression", dict(n_leaf_splits=1, n_refine=1)),
    ("n_leaf_splits=1", "multiclass", dict(n_leaf_splits=1)),
    ("n_refine=1", "multiclass", dict(n_refine=1)),
]

OFFSETS = (0.0, 0.125, 0.25, 0.5, 0.75)
EVAL_ROWS = 10_000


def make_data(rows, task, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows + EVAL_ROWS, 8))
    signal_ = np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + 0.3 * rng.standard_normal(len(x))
    if task == "binary":
        y = (signal_ > 0).astype(float)
    elif task == "multiclass":
        y = np.digitize(signal_, np.quantile(signal_, [1 / 3, 2 / 3])).astype(float)
    else:
        y = signal_
    return x[:rows], y[:rows], x[rows:], y[rows:]


class LastRoundWatch:
    """Runs `call()` with the process's standard error read line by line; at the line of round
    `rounds`, waits `offset` seconds (None: never) and sends SIGINT. Returns (the line's moment,
    the signal's moment or None, the moment call() ended or was interrupted, whether it was)."""

    def __init__(self, rounds):
        self.prefix = f"[{rounds}]\t".encode()

    def run(self, call, offset):
        read_end, write_end = os.pipe()
        saved = os.dup(2)
        sys.stderr.flush()
        os.dup2(write_end, 2)
        os.close(write_end)
        marks = {}

        def watch():
            with os.fdopen(read_end, "rb") as lines:
                for line in lines:
                    if line.startswith(self.prefix) and "line" not in marks:
                        marks["line"] = time.monotonic()
                        if offset is not None:
                            time.sleep(offset)
                            marks["sent"] = time.monotonic()
                            signal.raise_signal(signal.SIGINT)

        reader = threading.Thread(target=watch)
        reader.start()
        finished = False
        try:
            try:
                call()
                ended = time.monotonic()
                finished = True
                if offset is not None:
                    time.sleep(offset + 2.0)  # a fit that ended before its signal meets it here
            except KeyboardInterrupt:
                if not finished:
                    ended = time.monotonic()
        finally:
            os.dup2(saved, 2)  # the last writer of the pipe goes: the reader ends
            os.close(saved)
            reader.join()
        return marks.get("line"), marks.get("sent"), ended, not finished


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--only", nargs="*", default=None, help="labels (or label/task) to run")
    args = ap.parse_args()
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: args.threads]))
    watch = LastRoundWatch(args.rounds)

    print(f"{args.rows} x 8 rows, {args.rounds} rounds, {args.threads} threads, {BASE}, "
          f"evaluation set of {EVAL_ROWS} rows", flush=True)
    print(f"{'options':30} {'task':11} {'passes s':>9} {'at start s':>11} {'median s':>9} {'largest s':>10}",
          flush=True)
    for label, task, options in CASES:
        if args.only and label not in args.only and f"{label}/{task}" not in args.only:
            continue
        x, y, ex, ey = make_data(args.rows, task)
        model = quorvel.QuorvelModel(task=task, verbose=1, **BASE, **options)

        def fit():
            model.fit(x, y, args.rounds, eval_x=ex, eval_y=ey)

        line, _, ended, _ = watch.run(fit, None)
        passes = ended - line
        at_start, waits, missed = [], [], 0
        for _ in range(args.repeats):
            for f in OFFSETS:
                _, sent, ended, interrupted = watch.run(fit, f * passes)
                if not interrupted:
                    missed += 1
                    continue
                waits.append(ended - sent)
                if f == 0.0:
                    at_start.append(ended - sent)
        note = f"  ({missed} fits ended before the signal)" if missed else ""
        cells = [statistics.median(at_start) if at_start else None, statistics.median(waits) if waits else None,
                 max(waits) if waits else None]
        text = " ".join(f"{c:>{w}.3f}" if c is not None else f"{'-':>{w}}" for c, w in zip(cells, (11, 9, 10)))
        print(f"{label:30} {task:11} {passes:9.2f} {text}{note}", flush=True)


if __name__ == "__main__":
    main()
