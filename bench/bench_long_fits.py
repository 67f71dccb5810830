"""Long "binary" and "multiclass" fits on rows that share leaves with rows of other labels, and on
ordinary rows: the model's own training loss at a few round counts (predictions of the first trees
on the training rows), the held-out loss at the last, and the same for xgboost (a peer, run beside;
never a dependency). A training loss that rises from round to round is a fit walking away.

    python3 bench/bench_long_fits.py
    python3 bench/bench_long_fits.py --no-peer --cases repeated_binary,repeated_3class

Data: "repeated": 1,000 distinct rows of 4 normal columns, each 5 times with its own noisy label
(x0 + noise > 0; three classes: the argmax of x0..x2 plus noise), held out on fresh draws;
"levels": categorical columns of 250 and 1,500 levels over 1,500 rows, five classes following the
first; "distinct": 5,000 distinct rows of the binary kind.
"""
import argparse
import time

import numpy as np

from quorvel import QuorvelModel


def repeated(rng, classes, distinct=1000, copies=5, held=5000):
    def draw(n_distinct, reps):
        x = np.repeat(rng.normal(size=(n_distinct, 4)), reps, axis=0)
        if classes == 2:
            y = (x[:, 0] + rng.normal(size=len(x)) > 0).astype(float)
        else:
            y = np.argmax(x[:, :classes] + rng.normal(size=(len(x), classes)), axis=1).astype(float)
        return x, y
    return (*draw(distinct, copies), *draw(held, 1), None)


def levels(rng, n=1500, k=5, held=3000):
    la = n // 6
    effect = 0.5 * rng.normal(size=(la, k))

    def draw(m):
        a, b, z = rng.integers(0, la, m), rng.integers(0, n, m), rng.normal(size=m)
        y = np.argmax(effect[a] + rng.normal(size=(m, k)), axis=1).astype(float)
        return np.stack([a, b, z], axis=1).astype(float), y
    return (*draw(n), *draw(held), [True, True, False])


CASES = {
    "repeated_binary": (lambda r: repeated(r, 2), "binary", {}, (100, 300, 600)),
    "repeated_binary_lambda0": (lambda r: repeated(r, 2), "binary", dict(lambda_reg=0.0), (100, 300, 600)),
    "repeated_3class": (lambda r: repeated(r, 3), "multiclass", {}, (50, 300, 600)),
    "levels_5class_depth3": (levels, "multiclass", dict(max_depth=3), (60, 300, 600)),
    "distinct_binary": (lambda r: repeated(r, 2, distinct=5000, copies=1), "binary", {}, (100, 300, 600)),
}


def log_loss(scores, y, k):
    if k == 2:
        return float(np.mean(np.maximum(scores, 0) + np.log1p(np.exp(-np.abs(scores))) - y * scores))
    s = scores.reshape(len(y), k)
    s = s - s.max(axis=1, keepdims=True)
    return float(np.mean(np.log(np.exp(s).sum(axis=1)) - s[np.arange(len(y)), y.astype(int)]))


def ours(x, y, tx, ty, task, options, checks, cats, k):
    m = QuorvelModel(task=task, seed=1, cat_features=cats or [], **options)
    m.fit(x, y, max(checks))
    per = m.n_trees() // max(checks)
    train = [log_loss(np.asarray(m.predict_truncated(x, c * per)), y, k) for c in checks]
    return train, log_loss(np.asarray(m.predict(tx)), ty, k)


def peer(x, y, tx, ty, task, options, checks, cats, k):
    import xgboost as xgb
    params = dict(objective="binary:logistic" if k == 2 else "multi:softmax", eta=0.3, max_depth=options.get(
        "max_depth", 6), reg_lambda=options.get("lambda_reg", 1.0), nthread=4)
    if k > 2:
        params.update(objective="multi:softprob", num_class=k)
    d = xgb.DMatrix(x, label=y)
    b = xgb.train(params, d, max(checks))
    margin = lambda data, c: b.predict(xgb.DMatrix(data), output_margin=True, iteration_range=(0, c)).ravel()
    train = [log_loss(margin(x, c), y, k) for c in checks]
    return train, log_loss(margin(tx, max(checks)), ty, k)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()
    for name in args.cases.split(","):
        make, task, options, checks = CASES[name]
        x, y, tx, ty, cats = make(np.random.default_rng(args.seed))
        k = int(max(y.max(), ty.max())) + 1
        p = np.bincount(y.astype(int), minlength=k) / len(y)
        constant = float(-np.mean(np.log(p[y.astype(int)])))
        runs = [("quorvel", ours)] + ([] if args.no_peer else [("xgboost", peer)])
        for who, fn in runs:
            t = time.time()
            train, held = fn(x, y, tx, ty, task, options, checks, cats, k)
            curve = "  ".join(f"{c}: {v:.4f}" for c, v in zip(checks, train))
            print(f"{name:26s} {who:8s} train {curve}  (constant {constant:.3f})  held-out {held:.4f}"
                  f"  [{time.time() - t:.1f}s]", flush=True)


if __name__ == "__main__":
    main()
