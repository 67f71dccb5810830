#!/usr/bin/env python3
"""Model file benchmark: size, save and load seconds, and Python's json.loads on the same file.

    python3 bench/bench_model_file.py [--rows 1000000] [--cols 28] [--rounds 20] [--repeat 3]

The binned training data dominates the file, so a few rounds suffice. Each phase runs in its
own subprocess so the peak resident memory it reports belongs to that phase alone (minus the
interpreter, NumPy and quorvel, measured first as the baseline). The load and the save after a
load are repeated, each in a fresh process, and reported as median (min-max).
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

PHASES = {
    "baseline": "pass",
    "fit+save": (
        "import numpy as np\n"
        "rng = np.random.default_rng(0)\n"
        "x = rng.standard_normal((ROWS, COLS))\n"
        "x[rng.random(x.shape) < 0.02] = np.nan\n"
        "y = np.sin(np.nan_to_num(x[:, 0])) + 0.5 * np.nan_to_num(x[:, 1]) + rng.standard_normal(ROWS) * 0.3\n"
        "m = quorvel.QuorvelModel(max_depth=6)\n"
        "m.fit(x, y, ROUNDS)\n"
        "del x, y\n"
        "t0 = time.perf_counter()\n"
        "m.save_model(path)"),
    "load": "m = quorvel.QuorvelModel.load_model(path)",
    "load+save": "m = quorvel.QuorvelModel.load_model(path)\nm.save_model(path + '.again')",
    "json.loads": "import json\nwith open(path, 'rb') as f: doc = json.loads(f.read())",
}


def run_phase(name, path, rows=0, cols=0, rounds=0):
    code = f"""
import resource, sys, time
import numpy, quorvel
path = {path!r}
ROWS, COLS, ROUNDS = {rows}, {cols}, {rounds}
t0 = time.perf_counter()
{PHASES[name]}
if {name!r} == 'load+save':
    t1 = time.perf_counter()
    m.save_model(path + '.again')
    dt = time.perf_counter() - t1
else:
    dt = time.perf_counter() - t0
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    seconds, kb = out.split()
    return float(seconds), int(kb) * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--cols", type=int, default=28)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.json")
        # Fitting runs in a child of its own: a child inherits its parent's peak memory figure.
        save_s, _ = run_phase("fit+save", path, args.rows, args.cols, args.rounds)
        size = os.path.getsize(path)
        _, base = run_phase("baseline", path)
        loads = [run_phase("load", path) for _ in range(args.repeat)]
        saves = [run_phase("load+save", path) for _ in range(args.repeat)]
        load_s, load_peak = statistics.median(t for t, _ in loads), max(p for _, p in loads)
        save2_s, save_peak = statistics.median(t for t, _ in saves), max(p for _, p in saves)
        json_s, json_peak = run_phase("json.loads", path)
        with open(path, "rb") as a, open(path + ".again", "rb") as b:
            identical = a.read() == b.read()

    mb = 1024 * 1024
    print(f"model: {args.rows} x {args.cols}, {args.rounds} rounds; file {size / mb:.1f} MB")
    spread = lambda runs: f"({min(t for t, _ in runs):.3f}-{max(t for t, _ in runs):.3f})"
    print(f"save_model  {save_s:7.3f} s (in the training process), {save2_s:7.3f} s {spread(saves)} (after a load)")
    print(f"load_model  {load_s:7.3f} s {spread(loads)}   peak +{(load_peak - base) / mb:7.1f} MB "
          f"({(load_peak - base) / size:.2f}x file)")
    print(f"load+save   peak +{(save_peak - base) / mb:7.1f} MB ({(save_peak - base) / size:.2f}x file)")
    print(f"json.loads  {json_s:7.3f} s   peak +{(json_peak - base) / mb:7.1f} MB")
    print(f"json.loads / load_model: {json_s / load_s:.1f}x   save after load / load: {save2_s / load_s:.2f}x")
    print(f"second save byte-identical: {identical}")


if __name__ == "__main__":
    main()
