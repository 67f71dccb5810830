#!/usr/bin/env python3
"""Re-runs the benches whose figures the README and docs/options.md quote, rewrites their stored
results (bench/results/<bench>.json; the purpose bench keeps bench/purpose_table.json), then
regenerates the quoted figures from them (scripts/quoted_figures.py).

    PYTHONPATH=build/test python3 bench/refresh_results.py                 # every bench but fit_predict
    PYTHONPATH=build/test python3 bench/refresh_results.py --only soundness,passes
    PYTHONPATH=build/test python3 bench/refresh_results.py --only fit_predict  # speed: an idle machine only
    python3 bench/refresh_results.py --list

--threads sets how many fits run side by side where a bench runs several (default 2). A bench that
fails leaves its stored results as they were and the run goes on; the exit status says whether any
failed. tests/python/test_quoted_figures.py checks the quoted figures against the stored results
without re-running anything.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = pathlib.Path("bench") / "results"  # the benches run from the repository's root
sys.path.insert(0, str(ROOT / "scripts"))
import quoted_figures  # noqa: E402

PY = sys.executable


def run(args, **kw):
    """Runs a bench command from the repository's root; its output goes to this run's."""
    print("$", " ".join(str(a) for a in args), flush=True)
    subprocess.run([PY] + [str(a) for a in args], cwd=ROOT, check=True, **kw)


def merge(name, parts, **about):
    """One results file from several runs of a bench (one per data kind and seed)."""
    docs = [json.loads(p.read_text()) for p in parts]
    merged = {"bench": name, "commands": [d["command"] for d in docs], "build": docs[0]["build"],
              "date": docs[0]["date"], "machine": docs[0]["machine"], **about,
              "rows": [r for d in docs for r in d["rows"]]}
    keep = {k: v for k, v in docs[0].items() if k not in ("bench", "command", "build", "date", "machine", "rows",
                                                            "seed", "data")}
    merged.update({k: v for k, v in keep.items() if k not in merged})
    (ROOT / RESULTS / f"{name}.json").write_text(json.dumps(merged, indent=1) + "\n", encoding="utf-8")


def soundness(threads, tmp):
    parts = []
    for data, options in quoted_figures.SOUNDNESS_OPTIONS.items():
        for seed in quoted_figures.SOUNDNESS_SEEDS:
            part = tmp / f"soundness_{data}_{seed}.json"
            run(["bench/bench_soundness.py", "--singles", "--only", ",".join(options), "--data", data,
                 "--seed", seed, "--threads", threads, "--json", part], stdout=subprocess.DEVNULL)
            parts.append(part)
    merge("soundness", parts, seeds=quoted_figures.SOUNDNESS_SEEDS, data=list(quoted_figures.SOUNDNESS_OPTIONS))


def passes(threads, tmp):
    run(["bench/bench_passes.py", "--held-out", "--seeds", 5, "--json", RESULTS / "passes.json"])


def option_heldout(threads, tmp):
    parts = []
    for i, options in enumerate(quoted_figures.OPTION_HELDOUT):
        part = tmp / f"option_heldout_{i}.json"
        run(["bench/bench_option_heldout.py", *options.split(), "--json", part], stdout=subprocess.DEVNULL)
        parts.append(part)
    merge("option_heldout", parts)


def many_levels(threads, tmp):
    run(["bench/bench_many_levels.py", "--json", RESULTS / "many_levels.json"], stdout=subprocess.DEVNULL)


def many_levels_thin(threads, tmp):
    run(["bench/bench_many_levels.py", "--thin", "--json", RESULTS / "many_levels_thin.json"],
        stdout=subprocess.DEVNULL)


def poisson(threads, tmp):
    # The bench's exit status reports its checks; the figures are stored either way.
    print("$ bench/bench_poisson.py --json", RESULTS / "poisson.json", flush=True)
    subprocess.run([PY, "bench/bench_poisson.py", "--json", str(RESULTS / "poisson.json")], cwd=ROOT,
                   stdout=subprocess.DEVNULL)
    if not (ROOT / RESULTS / "poisson.json").is_file():
        raise RuntimeError("bench_poisson.py wrote no results")


def purpose(threads, tmp):
    """Rewrites bench/purpose_table.json, whose margins tests/python/test_purpose.py holds the cells to,
    and lists every cell whose status changed or whose margin rose, so that no lost gain passes unseen."""
    path = quoted_figures.results_path("purpose")
    before = {(c["cell"], c["task"]): c for c in json.loads(path.read_text())["cells"]}
    run(["bench/bench_purpose.py", "--update", "--threads", threads], stdout=subprocess.DEVNULL)
    for c in json.loads(path.read_text())["cells"]:
        old = before.get((c["cell"], c["task"]))
        if old and (old["status"] != c["status"] or c["margin"] > old["margin"]):
            print(f"  purpose {c['cell']} {c['task']}: margin {old['margin']} -> {c['margin']}, "
                  f"{old['status']} -> {c['status']}", flush=True)


def fit_predict(threads, tmp):
    run(["bench/bench_fit_predict.py", "--shape", "all", "--threads", os.cpu_count(), "--repeats", 2,
         "--json", RESULTS / "fit_predict.json"])


# name: (function, run by default). fit_predict times the libraries against each other and needs a
# machine that runs nothing else, so it runs only when named.
BENCHES = {
    "soundness": (soundness, True),
    "passes": (passes, True),
    "option_heldout": (option_heldout, True),
    "many_levels": (many_levels, True),
    "many_levels_thin": (many_levels_thin, True),
    "poisson": (poisson, True),
    "purpose": (purpose, True),
    "fit_predict": (fit_predict, False),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", default="", help="comma-separated bench names (see --list)")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--list", action="store_true", help="list the benches and their results files")
    args = ap.parse_args()
    if args.list:
        for name, (_, default) in BENCHES.items():
            print(f"{name:18} {quoted_figures.results_path(name).relative_to(ROOT)}"
                  f"{'' if default else '   (only when named)'}")
        return 0
    names = args.only.split(",") if args.only else [n for n, (_, default) in BENCHES.items() if default]
    unknown = [n for n in names if n not in BENCHES]
    if unknown:
        ap.error(f"unknown bench {', '.join(unknown)}; --list lists them")
    (ROOT / RESULTS).mkdir(exist_ok=True)
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            started = time.time()
            try:
                BENCHES[name][0](args.threads, pathlib.Path(tmp))
            except (subprocess.CalledProcessError, RuntimeError, OSError) as e:
                failed.append(name)
                print(f"# {name} failed ({e}); its stored results are unchanged", flush=True)
                continue
            print(f"# {name}: {time.time() - started:.0f} s", flush=True)
    try:
        run(["scripts/quoted_figures.py"])
    except subprocess.CalledProcessError:
        failed.append("quoted figures")
    if failed:
        print(f"# failed: {', '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
