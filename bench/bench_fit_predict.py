#!/usr/bin/env python3
"""Fit and predict timings on synthetic data, side by side with xgboost, lightgbm and
scikit-learn's HistGradientBoosting when they are installed (none of them is needed otherwise).

    python3 bench/bench_fit_predict.py [--shape 1Mx28|100kx500|10Mx10|cat|depth10|leafwise|all]
                                       [--threads N] [--repeats 3] [--rounds 100] [--scale 1.0]
                                       [--only TEXT] [--json PATH]

Shapes (rows before --scale; 200,000 test rows, also scaled):
  1Mx28     1,000,000 x 28, regression and binary, dense and 2% NaN, depth 6
  100kx500  100,000 x 500, 2% NaN, regression, depth 6
  10Mx10    10,000,000 x 10, 2% NaN, binary, depth 6
  cat       1,000,000 x (20 numeric with 2% NaN + 5 categorical of 50-1000 levels), binary, depth 6
  depth10   1,000,000 x 28, 2% NaN, regression and binary, depth 10
  leafwise  1,000,000 x 28, 2% NaN, regression, best-first trees of 255 leaves, depth unlimited, at
            least 20 rows a leaf (quorvel grow_policy "leafwise", lightgbm num_leaves, xgboost
            lossguide, scikit-learn max_leaf_nodes; min_child_weight 20 is 20 rows under squared
            error's unit hessians)

Fairness: every library gets the same threads on the same cores (the CPU affinity's count, or
--threads N, in which case the whole run is pinned to N cores of the affinity, since quorvel's pool
follows the affinity); the same depth, learning rate 0.3, L2 1.0, 100 rounds, no early stopping,
and the same bin budget as each library counts its bins (see BINS below). Each library runs in a
process of its own, so its peak resident memory is that process's alone. Net memory is that peak
less the library's import footprint (resident growth over its import, measured first) and less the
data (the peak of making it, temporaries included, after the import): the working memory the fit
and the prediction add. The run order alternates between repeats and
every figure is the median over the repeats. Fit times include each library's own binning.

Run it on an otherwise idle machine: the OpenMP peers spin while waiting for their threads, so on
an oversubscribed machine they slow down by orders of magnitude (for a mere trial of the script,
OMP_WAIT_POLICY=passive avoids that, at some cost to their figures).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results_file import write  # noqa: E402

LIBS = ["quorvel", "xgboost", "lightgbm", "sklearn"]
MODULE = {"quorvel": "quorvel", "xgboost": "xgboost", "lightgbm": "lightgbm", "sklearn": "sklearn"}
NAME = {"quorvel": "quorvel", "xgboost": "xgboost", "lightgbm": "lightgbm", "sklearn": "sklearn HGB"}

# The same bin budget, as each library counts it:
# - quorvel num_bins=256: up to 256 value bins per numeric column; NaN has its own code outside them.
# - xgboost max_bin=256: up to 256 value bins; missing values take no bin (default direction).
# - lightgbm max_bin=255: its max_bin counts every bin of a feature, the NaN bin among them
#   (254 value bins + NaN when the column has NaN), and its dataset adds one bin per feature, so
#   255 makes 256 and keeps one byte per cell; max_bin=256 makes 257 and two-byte cells, a slower
#   layout than the one its users get at the default.
# - scikit-learn max_bins=255: up to 255 value bins (its ceiling) plus a separate missing bin.
BINS = {"quorvel": 256, "xgboost": 256, "lightgbm": 255, "sklearn": 255}

ROWS_1M, ROWS_100K, ROWS_10M, TEST_ROWS = 1_000_000, 100_000, 10_000_000, 200_000
CAT_LEVELS = (50, 100, 250, 500, 1000)


def case(label, rows, cols, task, missing, depth=6, cat_levels=(), leaves=0):
    return dict(label=label, rows=rows, cols=cols, task=task, missing=missing, depth=depth,
                cat_levels=list(cat_levels), leaves=leaves)


SHAPES = {
    "1Mx28": [case("regression, no NaN", ROWS_1M, 28, "regression", 0.0),
              case("regression, 2% NaN", ROWS_1M, 28, "regression", 0.02),
              case("binary, no NaN", ROWS_1M, 28, "binary", 0.0),
              case("binary, 2% NaN", ROWS_1M, 28, "binary", 0.02)],
    "100kx500": [case("regression, 2% NaN", ROWS_100K, 500, "regression", 0.02)],
    "10Mx10": [case("binary, 2% NaN", ROWS_10M, 10, "binary", 0.02)],
    "cat": [case("binary, 20 numeric (2% NaN) + 5 categorical", ROWS_1M, 20, "binary", 0.02,
                 cat_levels=CAT_LEVELS)],
    "depth10": [case("regression, 2% NaN, depth 10", ROWS_1M, 28, "regression", 0.02, depth=10),
                case("binary, 2% NaN, depth 10", ROWS_1M, 28, "binary", 0.02, depth=10)],
    "leafwise": [case("regression, 2% NaN, 255 leaves", ROWS_1M, 28, "regression", 0.02, depth=0, leaves=255)],
}
LEAF_ROWS = 20  # the fewest rows a leaf of the leafwise shape may hold


def make_data(rows, cols, seed, task, missing, cat_levels=()):
    """Numeric columns first, then one integer-coded categorical column per entry of cat_levels.

    Without categorical columns the values are those of earlier versions of this script, so the
    1M x 28 figures stay comparable; the categorical draws come after every earlier draw.
    """
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    signal = (np.sin(x[:, 0] * 2.0) + 0.5 * x[:, 1] * x[:, 2] + np.where(x[:, 3] > 0.3, 1.0, -0.5)
              + 0.3 * x[:, 4] ** 2 + 0.2 * x[:, 5:10].sum(axis=1))
    noise = rng.standard_normal(rows) * 0.5
    # The NaN draws in blocks of rows: the same stream as one draw of x's shape, a fraction of
    # the temporary memory.
    block = 1 << 16
    for lo in range(0, rows, block):
        part = x[lo:lo + block]
        part[rng.random(part.shape) < missing] = np.nan
    if cat_levels:
        # Skewed level frequencies (a few common levels, a long tail) and an effect per level;
        # the effects and frequencies come from a fixed stream so train and test rows share them.
        levels_rng = np.random.default_rng(1000)
        cats = np.empty((rows, len(cat_levels)))
        for j, n_levels in enumerate(cat_levels):
            weight = 1.0 / (np.arange(n_levels) + 5.0)
            effect = levels_rng.standard_normal(n_levels) * 0.6
            codes = rng.choice(n_levels, size=rows, p=weight / weight.sum())
            cats[:, j] = codes
            signal += effect[codes]
        x = np.hstack([x, cats])
    if task == "binary":
        y = (signal + noise > np.median(signal)).astype(np.float64)
    else:
        y = signal + noise
    return x, y


def metric(task, y, p):
    if task == "binary":
        order = np.argsort(p, kind="mergesort")
        ranks = np.empty(len(p))
        ranks[order] = np.arange(1, len(p) + 1)
        pos = y > 0.5
        n_pos, n_neg = pos.sum(), (~pos).sum()
        auc = (ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)
        return "auc", float(auc)
    return "rmse", float(np.sqrt(np.mean((p - y) ** 2)))


def status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise SystemExit(f"no {field} in /proc/self/status")


def resident_mb():
    return status_mb("VmRSS")


def restart_peak():
    """Sets the peak resident size to the present one, so the temporaries that made the data do not
    hide a library's working memory below them; False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def run_one(lib, c, rounds, threads):
    task, depth, leaves = c["task"], c["depth"], c.get("leaves", 0)
    before = resident_mb()
    __import__({"sklearn": "sklearn.ensemble"}.get(lib, MODULE[lib]))
    import_mb = resident_mb() - before
    x, y = make_data(c["rows"], c["cols"], 1, task, c["missing"], c["cat_levels"])
    xt, yt = make_data(c["test_rows"], c["cols"], 2, task, c["missing"], c["cat_levels"])
    n_cat = len(c["cat_levels"])
    cat_cols = list(range(c["cols"], c["cols"] + n_cat))
    # The data alone (and the temporaries that made it) set a floor under every library's peak.
    data_peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    held_mb = resident_mb()  # the import and the data, without the temporaries
    fresh_peak = restart_peak()
    if lib == "quorvel":
        import quorvel
        # The pool takes its thread count from the CPU affinity, which the parent has set.
        shape = dict(grow_policy="leafwise", max_leaves=leaves, max_depth=64, min_child_weight=LEAF_ROWS) \
            if leaves else dict(max_depth=depth)
        model = quorvel.QuorvelModel(learning_rate=0.3, num_bins=BINS[lib], lambda_reg=1.0,
                                     task=task, cat_features=[False] * c["cols"] + [True] * n_cat, **shape)
        t0 = time.perf_counter()
        model.fit(x, y, rounds)
        t1 = time.perf_counter()
        p = model.predict(xt)
        t2 = time.perf_counter()
    elif lib == "xgboost":
        import xgboost as xgb
        objective = "reg:squarederror" if task == "regression" else "binary:logistic"
        shape = dict(grow_policy="lossguide", max_leaves=leaves, max_depth=0, min_child_weight=LEAF_ROWS) \
            if leaves else dict(max_depth=depth)
        params = dict(objective=objective, learning_rate=0.3, reg_lambda=1.0, tree_method="hist",
                      max_bin=BINS[lib], nthread=threads, **shape)
        types = dict(enable_categorical=True, feature_types=["q"] * c["cols"] + ["c"] * n_cat) if n_cat else {}
        t0 = time.perf_counter()
        data = xgb.QuantileDMatrix(x, y, max_bin=BINS[lib], nthread=threads, **types)
        booster = xgb.train(params, data, num_boost_round=rounds)
        t1 = time.perf_counter()
        p = booster.inplace_predict(xt, predict_type="margin")
        t2 = time.perf_counter()
    elif lib == "lightgbm":
        import lightgbm as lgb
        objective = "regression" if task == "regression" else "binary"
        shape = dict(max_depth=-1, num_leaves=leaves, min_data_in_leaf=LEAF_ROWS) if leaves else \
            dict(max_depth=depth, num_leaves=2 ** depth, min_data_in_leaf=1)
        params = dict(objective=objective, learning_rate=0.3, max_bin=BINS[lib], lambda_l2=1.0,
                      num_threads=threads, verbose=-1, min_sum_hessian_in_leaf=1.0, **shape)
        t0 = time.perf_counter()
        data = lgb.Dataset(x, y, categorical_feature=cat_cols if n_cat else "auto")
        booster = lgb.train(params, data, num_boost_round=rounds)
        t1 = time.perf_counter()
        p = booster.predict(xt, raw_score=True, num_threads=threads)
        t2 = time.perf_counter()
    elif lib == "sklearn":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        from threadpoolctl import threadpool_limits
        kind = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
        # No leaf-count cap, so max_depth shapes the trees as it does for the others.
        shape = dict(max_depth=None, max_leaf_nodes=leaves, min_samples_leaf=LEAF_ROWS) if leaves else \
            dict(max_depth=depth, max_leaf_nodes=None, min_samples_leaf=1)
        model = kind(learning_rate=0.3, max_iter=rounds, l2_regularization=1.0, max_bins=BINS[lib],
                     early_stopping=False, **shape,
                     categorical_features=cat_cols if n_cat else None)
        with threadpool_limits(limits=threads, user_api="openmp"):
            t0 = time.perf_counter()
            model.fit(x, y)
            t1 = time.perf_counter()
            p = model.predict(xt) if task == "regression" else model.decision_function(xt)
            t2 = time.perf_counter()
    else:
        raise SystemExit(f"unknown library {lib}")
    name, value = metric(task, yt, np.asarray(p, dtype=np.float64))
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    work_peak_mb = status_mb("VmHWM") if fresh_peak else peak_mb
    print(json.dumps({"lib": lib, "fit_s": t1 - t0, "predict_s": t2 - t1, "peak_mb": peak_mb,
                      "data_peak_mb": data_peak_mb, "net_mb": max(work_peak_mb - held_mb, 0.0),
                      "import_mb": import_mb, "metric": name, "value": value}))


def version(lib):
    try:
        module = __import__(MODULE[lib])
    except ImportError:
        return None
    return getattr(module, "__version__", "built")


def skip_reason(lib, c):
    # scikit-learn refuses categorical columns with more levels than max_bins.
    if lib == "sklearn" and c["cat_levels"] and max(c["cat_levels"]) > BINS[lib]:
        return f"a categorical column holds at most {BINS[lib]} levels there, these hold up to {max(c['cat_levels'])}"
    return None


def run_case(shape, c, libs, args, threads, stored):
    reasons = {lib: skip_reason(lib, c) for lib in libs}
    runnable = [lib for lib in libs if not reasons[lib]]
    runs = {lib: [] for lib in runnable}
    failed = {}
    for r in range(args.repeats):
        # Alternate the order so no library always runs first (cold caches) or last (warm machine).
        order = runnable if r % 2 == 0 else runnable[::-1]
        for lib in order:
            if lib in failed:
                continue
            cmd = [sys.executable, os.path.abspath(__file__), "--child", lib, "--case", json.dumps(c),
                   "--rounds", str(args.rounds), "--threads", str(threads)]
            out = subprocess.run(cmd, capture_output=True, text=True)
            if out.returncode != 0:
                failed[lib] = out.stderr.strip().splitlines()[-5:]
                continue
            runs[lib].append(json.loads(out.stdout.strip().splitlines()[-1]))

    cols_text = f"{c['cols']}" + (f" + {len(c['cat_levels'])} categorical" if c["cat_levels"] else "")
    shape_text = f"{c['leaves']} leaves best-first" if c.get("leaves") else f"depth {c['depth']}"
    print(f"\n== {shape}: {c['label']} | {c['rows']:,} x {cols_text}, {c['test_rows']:,} test rows, {shape_text}, "
          f"{args.rounds} rounds, {threads} threads, median of {args.repeats} | load {os.getloadavg()[0]:.1f}")
    print(f"{'library':12s} {'fit s':>8s} {'predict s':>10s} {'peak MB':>9s} {'data MB':>8s} {'import MB':>9s} "
          f"{'net MB':>8s}  metric")
    med = {}
    for lib in libs:
        if reasons[lib]:
            print(f"{NAME[lib]:12s} skipped: {reasons[lib]}")
            continue
        if lib in failed:
            print(f"{NAME[lib]:12s} failed: " + " | ".join(failed[lib]))
            continue
        rs = runs[lib]
        m = {k: float(np.median([r[k] for r in rs]))
             for k in ("fit_s", "predict_s", "peak_mb", "data_peak_mb", "import_mb", "net_mb")}
        med[lib] = m
        print(f"{NAME[lib]:12s} {m['fit_s']:8.2f} {m['predict_s']:10.3f} {m['peak_mb']:9.0f} {m['data_peak_mb']:8.0f} "
              f"{m['import_mb']:9.0f} {m['net_mb']:8.0f}  "
              f"{rs[-1]['metric']} {rs[-1]['value']:.5f}")
    peers = [lib for lib in med if lib != "quorvel"]
    row = None
    if "quorvel" in med and peers:
        q = med["quorvel"]
        fastest = min(peers, key=lambda lib: med[lib]["fit_s"])
        quickest = min(peers, key=lambda lib: med[lib]["predict_s"])
        leanest = min(peers, key=lambda lib: med[lib]["net_mb"])
        ratio = q["fit_s"] / med[fastest]["fit_s"]
        predict = q["predict_s"] / med[quickest]["predict_s"]
        # A floor of 1 MB, so a peer that adds nothing measurable does not make the ratio infinite.
        mem = max(q["net_mb"], 1.0) / max(med[leanest]["net_mb"], 1.0)
        print(f"quorvel / fastest peer: fit {ratio:.2f} ({NAME[fastest]}), predict {predict:.2f} ({NAME[quickest]}); "
              f"net memory / leanest peer's {mem:.2f} ({NAME[leanest]})")
        row = (f"{shape}: {c['label']}", ratio, NAME[fastest], predict, NAME[quickest], mem, NAME[leanest])
        # The stored form (bench/results_file.py) of the case's figures.
        stored.append(dict(shape=shape, case=c["label"], threads=threads, repeats=args.repeats,
                           quorvel_fit_s=q["fit_s"], fastest_peer=NAME[fastest], peer_fit_s=med[fastest]["fit_s"],
                           fit_ratio=ratio, predict_ratio=predict, quickest_peer=NAME[quickest],
                           quorvel_net_mb=q["net_mb"], leanest_peer=NAME[leanest],
                           leanest_net_mb=med[leanest]["net_mb"], metric=runs["quorvel"][-1]["metric"],
                           quorvel_metric=runs["quorvel"][-1]["value"],
                           peer_metrics={NAME[lib]: runs[lib][-1]["value"] for lib in peers}))
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shape", choices=list(SHAPES) + ["all"], default="1Mx28")
    ap.add_argument("--threads", type=int, help="threads for every library (default: the CPU affinity's count)")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every row count (e.g. 0.01 for a trial)")
    ap.add_argument("--only", help='keeps the cases whose "shape: label" contains TEXT (e.g. "binary, 2%% NaN")')
    ap.add_argument("--json", default="", help="also write the figures as a results file (bench/results_file.py)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--case", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        run_one(args.child, json.loads(args.case), args.rounds, args.threads)
        return

    cores = sorted(os.sched_getaffinity(0))
    threads = args.threads or len(cores)
    if not 1 <= threads <= len(cores):
        raise SystemExit(f"--threads must be between 1 and {len(cores)}, the cores this process may use")
    if threads < len(cores):
        # Pin the whole run, so the children (and quorvel's pool, which sizes itself from the
        # affinity) see exactly `threads` cores.
        os.sched_setaffinity(0, cores[:threads])
    os.environ["OMP_NUM_THREADS"] = str(threads)

    libs = []
    versions = []
    for lib in LIBS:
        v = version(lib)
        if v is None:
            print(f"{NAME[lib]}: not installed, skipped")
        else:
            libs.append(lib)
            versions.append(f"{NAME[lib]} {v}")
    print(f"{threads} threads on cores {sorted(os.sched_getaffinity(0))} of {os.cpu_count()}; "
          f"load {os.getloadavg()[0]:.1f}; " + ", ".join(versions))

    shapes = list(SHAPES) if args.shape == "all" else [args.shape]
    summary, stored = [], []
    for shape in shapes:
        for c in SHAPES[shape]:
            if args.only and args.only not in f"{shape}: {c['label']}":
                continue
            c = dict(c, rows=max(int(c["rows"] * args.scale), 1000), test_rows=max(int(TEST_ROWS * args.scale), 1000))
            row = run_case(shape, c, libs, args, threads, stored)
            if row:
                summary.append(row)
    if len(summary) > 1:
        print(f"\n{'case':58s} {'fit':>5s} {'vs':12s} {'predict':>7s} {'vs':12s} {'net mem':>7s} vs")
        for label, ratio, fastest, predict, quickest, mem, leanest in summary:
            print(f"{label:58s} {ratio:5.2f} {fastest:12s} {predict:7.2f} {quickest:12s} {mem:7.2f} {leanest}")
    if args.json:
        write(args.json, "fit_predict", stored, rounds=args.rounds, libraries=versions,
              load=round(os.getloadavg()[0], 1))


if __name__ == "__main__":
    main()
