"""Soundness of every option and every pair of options, on every task, on more rows than the test.

For each option's representative settings (tests/python/soundness.py) alone and paired with every
other, on every task: the weighted training loss and the held-out loss against the plain fit's, and
whether the fit is sound (finite scores, training loss below the best constant model's keeping at
least a fifth of the plain fit's gain over it, scores within 10 times the plain fit's). Prints one line per option and task: the option alone (training loss,
held-out / plain), then over its pairs how many are unsound and the worst held-out ratio.

    python3 bench/bench_soundness.py                      # defaults, no weights, every pair
    python3 bench/bench_soundness.py --singles            # the options alone
    python3 bench/bench_soundness.py --setting lambda0 --weights
    python3 bench/bench_soundness.py --with hierarchical_shrinkage   # its pairs, and every option alone
    python3 bench/bench_soundness.py --data mixed         # columns of several kinds, many-level categoricals
    python3 bench/bench_soundness.py --long --singles --rows 300 --rounds 600   # every-round options, long
    python3 bench/bench_soundness.py --data many_levels --only cat_smooth   # columns of 300-2,000 levels
    python3 bench/bench_soundness.py --plain              # the long plain fits of the test, on several seeds
    python3 bench/bench_soundness.py --singles --only gamma --json out.json   # also store the figures
An option alone whose held-out loss is above --ratio times plain's is listed at the end.
Fits run side by side on threads; --threads sets how many (default: every core).
"""
import argparse
import itertools
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results_file import write  # noqa: E402
from soundness import (DATA_KINDS, LONG_BASE, PLAIN_KINDS, REGULARISATION, TASKS, cases,  # noqa: E402
                       constant_loss, every_round_cases, faults, fit, loss, make_weights, plain_faults)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=2000)
    ap.add_argument("--held-out", type=int, default=4000)
    ap.add_argument("--rounds", type=int, default=60)
    ap.add_argument("--setting", choices=sorted(REGULARISATION), default="defaults")
    ap.add_argument("--weights", action="store_true", help="weights x1,000, a quarter of them 0")
    ap.add_argument("--singles", action="store_true", help="options alone, no pairs")
    ap.add_argument("--tasks", default=",".join(TASKS))
    ap.add_argument("--only", default="", help="comma-separated case names to run alone (implies --singles)")
    ap.add_argument("--with", dest="with_", default="",
                    help="comma-separated case names: every pair holding one of them, and every option alone")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--ratio", type=float, default=1.25, help="held-out ratio flagged in the summary")
    ap.add_argument("--seed", type=int, default=0, help="seed of the data (make_data); with --plain, the last seed")
    ap.add_argument("--data", choices=sorted(DATA_KINDS), default="classic",
                    help="kind of data: classic (one 7-level categorical column), mixed (columns of several kinds, "
                         "two categorical of many levels)")
    ap.add_argument("--long", action="store_true",
                    help="the options that act in every round only, with shallow trees (pair with --rounds)")
    ap.add_argument("--json", default="", help="also write the options alone as a results file (bench/results_file.py)")
    ap.add_argument("--plain", action="store_true",
                    help="only the long plain fits on the kinds of soundness.PLAIN_KINDS, seeds 0 to --seed")
    args = ap.parse_args()
    if args.plain:
        return plain_table(args)

    named = dict(cases())
    if args.long:
        named = {n: named[n] for n in every_round_cases()}

    def picked(names):  # a case by its name, or every case of an option by the option's name
        wanted = names.split(",")
        return {n for n in named if n in wanted or n.split("[")[0] in wanted}

    if args.only:
        named = {n: o for n, o in named.items() if n in picked(args.only)}
    combos = [((n,), o) for n, o in named.items()]
    focus = picked(args.with_) if args.with_ else set()
    if args.with_ and not focus:
        ap.error(f"--with {args.with_}: no such case")
    if not (args.singles or args.only):
        combos += [((a, b), {**named[a], **named[b]}) for a, b in itertools.combinations(sorted(named), 2)
                   if not focus or a in focus or b in focus]
    reg = {**LONG_BASE, **REGULARISATION[args.setting]} if args.long else REGULARISATION[args.setting]
    tasks = args.tasks.split(",")
    make_data, cat_features = DATA_KINDS[args.data]
    data = {t: make_data(t, args.rows, args.held_out, args.seed) for t in tasks}
    weights = {t: make_weights(args.rows, args.weights and t != "multiclass") for t in tasks}

    def run(job):
        task, names, options = job
        try:
            _, s, es = fit(task, options, data[task], weights[task], args.rounds, reg, cat_features)
        except Exception as e:  # a refused combination is reported, not a crash
            return job, None, None, f"{type(e).__name__}: {e}"
        return job, s, es, None

    jobs = [(t, (), {}) for t in tasks] + [(t, n, o) for t in tasks for n, o in combos]
    started = time.perf_counter()
    with ThreadPoolExecutor(args.threads) as pool:
        results = list(pool.map(run, jobs))
    seconds = time.perf_counter() - started

    plain = {job[0]: (s, es) for job, s, es, _ in results if job[1] == ()}
    single, paired = {}, {}
    for (task, names, _), s, es, error in results:
        if names == ():
            continue
        _, y, _, ey = data[task]
        w = weights[task]
        if error:
            row = dict(error=error)
        else:
            row = dict(train=loss(task, s, y, w), held=loss(task, es, ey) / loss(task, plain[task][1], ey),
                       faults=faults(task, s, y, w, plain[task][0]))
        if len(names) == 1:
            single[names[0], task] = row
        else:
            for n, other in (names, names[::-1]):
                paired.setdefault((n, task), []).append((other, row))

    print(f"# {args.rows} training rows, {args.held_out} held out, {args.rounds} rounds, setting {args.setting}, "
          f"{args.data} data, seed {args.seed}{', shallow trees' if args.long else ''}"
          f"{', weights x1000 (a quarter 0)' if args.weights else ''}; {len(jobs)} fits in {seconds:.0f} s")
    for task in tasks:
        _, y, _, ey = data[task]
        print(f"## {task}: constant {constant_loss(task, y, weights[task]):.4f}, plain training "
              f"{loss(task, plain[task][0], y, weights[task]):.4f}, plain held-out {loss(task, plain[task][1], ey):.4f}")
    print("option\ttask\ttrain\theld/plain\tunsound pairs\tworst pair held/plain")
    unsound, flagged = [], []
    for (name, task), row in sorted(single.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        pairs = paired.get((name, task), [])
        if focus and name not in focus:  # an option alone, shown only when unsound
            if row.get("error") or row["faults"]:
                unsound.append(f"{name} {task}: {row.get('error') or '; '.join(row['faults'])}")
            continue
        bad = [(o, r) for o, r in pairs if r.get("error") or r["faults"]]
        finite = [(r["held"], o) for o, r in pairs if "held" in r and np.isfinite(r["held"])]
        worst = max(finite, default=(float("nan"), "-"))
        alone = row.get("error") or f"{row['train']:.4f}\t{row['held']:.3f}"
        print(f"{name}\t{task}\t{alone}\t{len(bad)}/{len(pairs)}\t{worst[0]:.3f} ({worst[1]})")
        if row.get("error") or row["faults"]:
            unsound.append(f"{name} {task}: {row.get('error') or '; '.join(row['faults'])}")
        # Each pair once: under the first of its names in order, or under the named case with --with.
        unsound += [f"{name} + {o} {task}: {r.get('error') or '; '.join(r['faults'])}" for o, r in bad
                    if ((name in focus and (o not in focus or name < o)) if focus else name < o)]
        if "held" in row and row["held"] > args.ratio:
            flagged.append(f"{name} {task}: held-out {row['held']:.2f} x plain")
    if args.json:
        write_results(args, named, single, data, weights, plain)
    print(f"# unsound fits: {len(unsound)}")
    for line in unsound:
        print("  " + line)
    print(f"# options alone with held-out loss above {args.ratio} x plain: {len(flagged)}")
    for line in flagged:
        print("  " + line)


def write_results(args, named, single, data, weights, plain):
    """The options alone: per case and task, the held-out loss over the plain fit's."""
    rows = []
    for (name, task), row in sorted(single.items()):
        _, y, _, ey = data[task]
        out = dict(case=name, options=named[name], task=task, data=args.data, seed=args.seed)
        if row.get("error"):
            out["error"] = row["error"]
        else:
            out.update(held_ratio=round(row["held"], 6), train=round(row["train"], 6), faults=row["faults"])
        rows.append(out)
    for task, (s, es) in plain.items():
        _, y, _, ey = data[task]
        rows.append(dict(case="plain", options={}, task=task, data=args.data, seed=args.seed,
                         train=round(loss(task, s, y, weights[task]), 6), held=round(loss(task, es, ey), 6)))
    write(args.json, "soundness", rows, rows_train=args.rows, rows_held_out=args.held_out, rounds=args.rounds,
          setting=args.setting, data=args.data, seed=args.seed, fit_seed=5)


def plain_table(args):
    """The long plain fit's faults per kind, task and data seed (the test runs seed 0)."""
    jobs = [(kind, task, seed) for kind, plain_kind in PLAIN_KINDS.items() for task in plain_kind.tasks
            for seed in range(args.seed + 1)]

    def one(job):
        kind, task, seed = job
        try:
            return plain_faults(task, PLAIN_KINDS[kind], seed)
        except Exception as e:  # a refused fit is reported, not a crash
            return [f"{type(e).__name__}: {e}"]

    started = time.perf_counter()
    with ThreadPoolExecutor(args.threads) as pool:
        found = list(pool.map(one, jobs))
    print(f"# long plain fits, {len(jobs)} fits in {time.perf_counter() - started:.0f} s")
    print("kind\ttask\tseed\tfaults")
    for (kind, task, seed), faults_found in zip(jobs, found):
        print(f"{kind}\t{task}\t{seed}\t{'; '.join(faults_found) or 'sound'}")
    print(f"# unsound: {sum(bool(f) for f in found)} of {len(jobs)}")


if __name__ == "__main__":
    main()
