"""Writes a bench's figures as a stored results file (bench/results/<bench>.json): the command that
measured them, what the data and fits were, and one row per measured cell. The quoted figures of
the README and docs/options.md are generated from these files (scripts/quoted_figures.py)."""
import json
import os
import platform
import shlex
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def command():
    """The command line that ran the bench, from the repository's root, without where it wrote
    the results (--json PATH)."""
    script = os.path.relpath(os.path.abspath(sys.argv[0]), ROOT)
    args, skip = [], False
    for a in sys.argv[1:]:
        if skip or a == "--json" or a.startswith("--json="):
            skip = a == "--json"
            continue
        args.append(a)
    return " ".join(shlex.quote(a) for a in ["python3", script] + args)


def build():
    """The commit the measured build was made from ("+changes" when other files differ from it), or None."""
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        # The stored results and the pages made from them change during a refresh; they are not the build.
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--", ".",
                                ":!bench/results", ":!bench/purpose_table.json", ":!README.md", ":!docs/options.md"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return head + ("+changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return None


def write(path, bench, rows, **about):
    """Writes {"bench", "command", "build", "date", "machine", **about, "rows"} to `path`."""
    doc = {"bench": bench, "command": command(), "build": build(),
           "date": time.strftime("%Y-%m-%d", time.gmtime()), "machine": f"{os.cpu_count()} cores, {platform.machine()}",
           **about, "rows": rows}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1)
        f.write("\n")
