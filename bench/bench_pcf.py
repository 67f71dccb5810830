"""Times the posterior-encoding module functions on 10 million rows.

Run from the repository root after a build (scripts/test.sh builds into build/test):
    PYTHONPATH=build/test python3 bench/bench_pcf.py [--rows N] [--distinct K] [--repeat R]
"""
import argparse
import time

import numpy as np

import quorvel


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
        del out
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--distinct", type=int, default=100_000, help="distinct keys for the posterior timing")
    ap.add_argument("--classes", type=int, default=3)
    ap.add_argument("--folds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    n = args.rows

    x = rng.integers(0, 1000, size=(n, 3)).astype(np.float64)
    xf = np.asfortranarray(x)
    print(f"rows {n}, classes {args.classes}, folds {args.folds}, distinct keys {args.distinct}")
    for label, mat, cols, bins in [
        ("pcf_hash_keys 3 cols, full hash, C order", x, [0, 1, 2], 0),
        ("pcf_hash_keys 3 cols, full hash, F order", xf, [0, 1, 2], 0),
        ("pcf_hash_keys 3 cols, 2^20 buckets", x, [0, 1, 2], 1 << 20),
        ("pcf_hash_keys 1 col", x, [1], 0),
    ]:
        t = best_of(args.repeat, lambda: quorvel.pcf_hash_keys(mat, cols, bins))
        print(f"{label:45s} {t:7.3f} s  ({n / t / 1e6:6.1f} M rows/s)")

    keys = rng.integers(0, args.distinct, size=n, dtype=np.int64) * 7919
    y = rng.integers(0, args.classes, size=n, dtype=np.int64)
    folds = rng.integers(0, args.folds, size=n, dtype=np.int64)
    prior = [1.0 / args.classes] * args.classes
    t = best_of(args.repeat, lambda: quorvel.pcf_posterior_apply(keys, y, keys, args.classes, 1.0, prior))
    print(f"{'pcf_posterior_apply (apply keys = fit keys)':45s} {t:7.3f} s")
    t = best_of(args.repeat, lambda: quorvel.pcf_posterior_oof_apply(keys, y, folds, keys[:1000], args.classes, 1.0, prior))
    print(f"{'pcf_posterior_oof_apply (1000 apply keys)':45s} {t:7.3f} s")
    t = best_of(args.repeat, lambda: quorvel.pcf_posterior_oof_apply(keys, y, folds, keys, args.classes, 1.0, prior))
    print(f"{'pcf_posterior_oof_apply (apply keys = fit keys)':45s} {t:7.3f} s")


if __name__ == "__main__":
    main()
