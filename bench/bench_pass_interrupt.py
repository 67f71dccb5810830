#!/usr/bin/env python3
"""How long Ctrl-C waits during the passes after the rounds (re-splitting, backfitting, pruning and
the checks between them), on 1M x 8 rows, 30 rounds, depth 6, learning rate 0.3.

    python3 bench/bench_pass_interrupt.py [--rows 1000000] [--rounds 30] [--repeats 2] [--threads N]
                                          [--only LABEL ...]

For every row of CASES the script times the fit without its options (the rounds) and with them;
the passes take the difference. It then fits again and sends SIGINT at the end of the rounds plus
0, 1/4, 1/2 and 3/4 of the passes, and prints the seconds from the signal to the KeyboardInterrupt:
the median and the largest over the offsets and repeats, beside the rounds' and the passes' time.
A fit that ended before its signal counts as the seconds it would have waited (it is not
interrupted, and says so).
"""
import argparse
import os
import signal
import statistics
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

OFFSETS = (0.0, 0.25, 0.5, 0.75)


def make_data(rows, task, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 8))
    signal_ = np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + 0.3 * rng.standard_normal(rows)
    if task == "binary":
        y = (signal_ > 0).astype(float)
    elif task == "multiclass":
        y = np.digitize(signal_, np.quantile(signal_, [1 / 3, 2 / 3])).astype(float)
    else:
        y = signal_
    return x, y


def timed_fit(options, x, y, rounds):
    began = time.monotonic()
    quorvel.QuorvelModel(**options).fit(x, y, rounds)
    return time.monotonic() - began


def wait_after_signal(options, x, y, rounds, delay):
    """Seconds from SIGINT, sent `delay` seconds into the fit, to KeyboardInterrupt; for a fit that
    ends before the signal, None."""
    sent = []
    timer = threading.Timer(delay, lambda: (sent.append(time.monotonic()), signal.raise_signal(signal.SIGINT)))
    model = quorvel.QuorvelModel(**options)
    timer.start()
    try:
        model.fit(x, y, rounds)
        # The fit ended first: wait for the signal so that it does not reach the next fit.
        time.sleep(delay + 1.0)
    except KeyboardInterrupt:
        if sent:
            return time.monotonic() - sent[0]
    finally:
        timer.cancel()
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--only", nargs="*", default=None, help="labels (or label/task) to run")
    args = ap.parse_args()
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: args.threads]))

    print(f"{args.rows} x 8 rows, {args.rounds} rounds, {args.threads} threads, {BASE}")
    print(f"{'options':32} {'task':11} {'rounds s':>9} {'passes s':>9} {'median wait s':>14} {'max wait s':>11}")
    for label, task, options in CASES:
        if args.only and label not in args.only and f"{label}/{task}" not in args.only:
            continue
        x, y = make_data(args.rows, task)
        plain = dict(BASE, task=task)
        full = dict(plain, **options)
        rounds_s = statistics.median(timed_fit(plain, x, y, args.rounds) for _ in range(args.repeats))
        passes_s = statistics.median(timed_fit(full, x, y, args.rounds) for _ in range(args.repeats)) - rounds_s
        waits, missed = [], 0
        for _ in range(args.repeats):
            for f in OFFSETS:
                wait = wait_after_signal(full, x, y, args.rounds, rounds_s + f * max(passes_s, 0.0))
                if wait is None:
                    missed += 1
                else:
                    waits.append(wait)
        note = f"  ({missed} fits ended before the signal)" if missed else ""
        median = f"{statistics.median(waits):14.3f}" if waits else f"{'-':>14}"
        largest = f"{max(waits):11.3f}" if waits else f"{'-':>11}"
        print(f"{label:32} {task:11} {rounds_s:9.2f} {passes_s:9.2f} {median} {largest}{note}", flush=True)


if __name__ == "__main__":
    main()
