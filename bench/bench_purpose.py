"""Does every option still do its job? For each option, on the data it is for (tests/python/purpose.py:
a small generator per kind of data) and on every task it acts on there, the held-out loss of the
option's fit over that of the same fit without it, on several data seeds, printed beside the figures
of the stored table bench/purpose_table.json; a cell whose figure rose past the table's margin is
flagged ("LOST" when the table says the option beats plain there).

    python3 bench/bench_purpose.py                    # every cell, data seeds 0-4, against the table
    python3 bench/bench_purpose.py --only leaf_median,cat_fold_evidence
    python3 bench/bench_purpose.py --update           # rewrite the table from this run (all cells)
    python3 bench/bench_purpose.py --update --only cat_smooth+many_levels   # rewrite those cells' rows only

The table keeps per cell the figures over the seeds and the margin tests/python/test_purpose.py holds
the cell to at seed 0: the worst seed's figure plus a quarter of the spread over the seeds and 0.01.
A cell whose margin is below 1 beats plain by it ("gain"); a cell whose margin is not is a finding,
"no steady gain" when its mean is below 0.98, else "no gain", held to the same bound so that it gets
no worse. A cell whose gain was once lost unnoticed (REQUIRED) is held to at most the figure it must
keep, whatever this run measures.
Fits run side by side on threads; --threads sets how many (default: every core).
"""
import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from purpose import CASES, NO_DATA, TABLE, cells, load_table, run  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results_file import build, command  # noqa: E402

# Cells whose gain a change once took away unnoticed: the test holds each to at most the figure it
# must keep, whatever a run measures, so that losing it again fails the test.
# (The robust "poisson" leaves kept 0.8 while the plain leaves stepped up past their optimum on the
# gross counts; bounded there, plain is the better base and the robust leaves keep 0.91-0.95.)
REQUIRED = {
    ("leaf_median", "poisson"): (0.97, "robust leaves on outlying counts"),
    ("leaf_trim_pct", "poisson"): (0.97, "robust leaves on outlying counts"),
    ("leaf_mad_clip", "poisson"): (0.97, "robust leaves on outlying counts"),
    ("cat_fold_evidence", "regression"): (0.5, "evidence of a categorical pair without main effects"),
    # (0.9 until the plain fit credited thin levels by their rows' pairs: plain 0.595 -> 0.576 at
    # data seed 0, the evidence's own fit 0.515 -> 0.520.)
    ("cat_fold_evidence", "binary"): (0.91, "evidence of a categorical pair without main effects"),
}
for _task in ("binary", "poisson", "rank", "multiclass"):
    REQUIRED["adaptive_leaf_experts+lookup", _task] = (0.98, "leaf lookups of many-level categories")
for _task in ("binary", "multiclass"):
    REQUIRED["stein_leaves", _task] = (0.97, "Stein leaves on trees fitted on a sample")
# (Leaf ramps on graded "rank" labels, three in four of them positive, were held to 0.9 x plain. The
# plain fit they beat stalled: its rows' gradients against one partner each summed to half the
# difference of the classes' counts, and from round 20 or 40 on its trees moved every score alike,
# its held-out pair loss staying at 0.18-0.20 (five data seeds). With the gradients summing to 0 the plain fit reaches
# 0.15-0.19, where the ramps' fit ends too (0.16-0.18), and the cell is held by its margin alone.)
# (Category-pair buckets once ordered the thin categories of columns of many levels by their noise,
# and the per-class pair fits went from a gain to 1.7 times plain unnoticed. Their figure is now held
# by its margin alone: the plain fit orders the pair columns' thin categories itself and reaches the
# pair fits' held-out loss, 0.47 at seed 0, so the cell sits near 1 and a relapse would still fail.)


def margin_of(figures):
    """The bound the test holds a cell to, and its status."""
    top, low = max(figures), min(figures)
    bound = round(top + 0.25 * (top - low) + 0.01, 3)
    if bound < 1.0:
        return bound, "gain"
    return bound, "no steady gain" if np.mean(figures) < 0.98 else "no gain"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", default="0,1,2,3,4", help="data seeds (the test runs seed 0)")
    ap.add_argument("--only", default="", help="comma-separated cell names (options) to run")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--update", action="store_true", help="rewrite the table from this run")
    args = ap.parse_args()
    seeds = [int(s) for s in args.seeds.split(",")]
    only = set(args.only.split(",")) if args.only else None
    if args.update and (seeds[0] != 0 or len(seeds) < 3):
        ap.error("--update runs the cells on seed 0 and at least two more seeds")
    try:
        table = {(r["cell"], r["task"]): r for r in load_table()["cells"]}
    except FileNotFoundError:
        table = {}

    started = time.perf_counter()
    figures = run(seeds, args.threads, only)
    seconds = time.perf_counter() - started
    print(f"# {len(figures)} cells, data seeds {seeds}, {seconds:.0f} s on {args.threads} threads")
    print("cell\ttask\tdata\tnow: held-out / base per seed\tmean\ttable: per seed\tmean\tmargin\tstatus")
    rows, flagged = [], []
    for name, option, task, case in cells():
        if (name, task) not in figures:
            continue
        fig = figures[name, task]
        errors = [f for f in fig if isinstance(f, str)]
        old = table.get((name, task))
        if errors:
            print(f"{name}\t{task}\t{case.data}\tERROR {errors[0]}")
            flagged.append(f"{name} {task}: {errors[0]}")
            continue
        mean = float(np.mean(fig))
        shown = " ".join(f"{f:.3f}" for f in fig)
        margin, status = margin_of(fig)
        note = ""
        if (name, task) in REQUIRED:
            required, note = REQUIRED[name, task]
            margin, status = min(margin, required), "gain"
        old_cols = (" ".join(f"{f:.3f}" for f in old["figures"]) + f"\t{old['mean']:.3f}\t{old['margin']:.3f}\t"
                    f"{old['status']}") if old else "-\t-\t-\t-"
        mark = ""
        if old and fig[0] > old["margin"] and seeds[0] == 0:
            mark = "  LOST" if old["status"] == "gain" else "  WORSE"
            flagged.append(f"{name} {task}: seed 0 {fig[0]:.3f} > margin {old['margin']:.3f} ({old['status']})")
        print(f"{name}\t{task}\t{case.data}\t{shown}\t{mean:.3f}\t{old_cols}{mark}")
        rows.append(dict(cell=name, option=option, task=task, data=case.data, options=case.options,
                         base=case.base, figures=[round(f, 4) for f in fig], mean=round(mean, 4),
                         margin=margin, status=status, **({"note": note} if note else {})))
    print(f"# cells past their margin at seed 0: {len(flagged)}")
    for line in flagged:
        print("  " + line)
    if args.update:
        if only:  # the other cells' rows stay as they are, in the cases' order
            fresh = {(r["cell"], r["task"]): r for r in rows}
            rows = [fresh.get((name, task)) or table[name, task] for name, _, task, _ in cells()
                    if (name, task) in fresh or (name, task) in table]
        out = dict(bench="purpose", command=command(), build=build(), date=time.strftime("%Y-%m-%d", time.gmtime()),
                   seeds=seeds, no_data=NO_DATA, cells=rows)
        with open(TABLE, "w", encoding="utf-8") as f:
            json.dump(out, f, indent=1)
            f.write("\n")
        print(f"# wrote {os.path.normpath(TABLE)}")


if __name__ == "__main__":
    main()
