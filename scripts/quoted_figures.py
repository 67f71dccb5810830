#!/usr/bin/env python3
"""The bench figures that the README and docs/options.md quote, generated from the stored results
of the benches (bench/results/<bench>.json, and bench/purpose_table.json for the purpose bench),
which `bench/refresh_results.py` rewrites by re-running them.

    python3 scripts/quoted_figures.py            # rewrite the README's figure blocks and docs/options.md

In the README every figure stands between `<!-- figures:NAME -->` and `<!-- /figures -->`, the block
NAME of BLOCKS below renders it; docs/options.md ends with the "Measured effects" section that
measured_effects() renders (scripts/option_reference.py writes the page, which needs the module
built: PYTHONPATH=build/test). tests/python/test_quoted_figures.py fails while a block differs
from what the stored results give.
"""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
README = ROOT / "README.md"

# The soundness bench's options alone whose figures the measured-effects table gives, per kind of
# data (bench_soundness.py --data), and its data seeds.
SOUNDNESS_SEEDS = [0, 1, 2, 3, 4]
SOUNDNESS_OPTIONS = {
    "classic": ["learning_rate", "max_depth", "gamma", "lambda_reg", "min_child_weight", "colsample_bytree",
                "subsample_rate", "num_bins", "grow_policy", "n_refine", "n_leaf_splits", "refine_every", "l1_reg",
                "monotone_constraints", "split_contrast_penalty", "signal_gate", "fold_ordered", "dart_rate",
                "cyclic_features", "cyclic_max_features_per_round", "multiclass_pair_sequence",
                "adaptive_cyclic_order", "cyclic_feature_reuse", "cyclic_revisit_trees", "adam_beta2", "adam_eps",
                "split_criterion", "residual_focus_redescend_tau", "feature_view_groups", "leaf_eb",
                "leaf_eb_min_trees", "leaf_eb_scale", "newton_decrement_cap", "jensen_train_temp", "honest",
                "extra_trees", "cat_lookup_smooth", "adaptive_cat_lookup_smooth"],
    "mixed": ["eval_metric", "honest", "honest_fraction", "cat_lookup_smooth", "adaptive_cat_lookup_smooth",
              "split_pessimism", "cat_fold_evidence", "cfe_max_pairs", "cfe_max_triples", "cfe_max_quads",
              "cfe_smooth", "cfe_demote_min_card", "extra_trees", "multiclass_pair_sequence", "cyclic_features",
              "cyclic_partner_features", "cyclic_partner_min_pressure_ratio", "cyclic_partner_bins",
              "residual_focus_hessian_mode", "goss_top_rate", "goss_other_rate"],
}
# bench_option_heldout.py's option sets (numeric data with an interaction).
OPTION_HELDOUT = ["self_score_splits=True", "cyclic_features=True"]


def results_path(name):
    """The stored results of a bench: bench/results/<name>.json, the purpose bench's own table."""
    return ROOT / "bench" / "purpose_table.json" if name == "purpose" else RESULTS / f"{name}.json"


def load(name):
    return json.loads(results_path(name).read_text(encoding="utf-8"))


TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]


def span(values, digits=2):
    """"a–b" over the values (one figure when they round alike)."""
    lo, hi = f"{min(values):.{digits}f}", f"{max(values):.{digits}f}"
    return lo if lo == hi else f"{lo}–{hi}"


def ratios(values):
    """The range of a cell's ratios over the seeds; a seed whose fit was refused is counted."""
    if not values:
        return "–"
    fitted = [v for v in values if v is not None]
    refused = len(values) - len(fitted)
    return (span(fitted) if fitted else "") + (f" ({refused} refused)" if refused else "")


def num(v, digits=4):
    return "–" if v is None else f"{v:,.{digits}f}"


def setting(options):
    """The options of a case as keyword arguments."""
    return ", ".join(f"{k}={v!r}" for k, v in options.items())


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    return "\n".join(out + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows])


# ---- The README's blocks ----

def cell_name(r):
    """A many-level cell as words: "3,000 levels (uniform, no effect), "binary", leafwise"."""
    kind = r["dist"] + ("" if r["effect"] else ", no effect")
    variant = "" if r["variant"] == "default" else f", {r['variant']}"
    return f"{r['levels']:,} levels ({kind}), \"{r['task']}\"{variant}"


def many_levels():
    res = load("many_levels")
    rows = res["rows"]
    shown = [r for r in rows if r["dist"] == "uniform" and r["effect"] and r["variant"] == "default"]
    text = table(["levels", "task", "quorvel", "lightgbm, categorical", "codes as numbers", "constant"],
                 [[f"{r['levels']:,}", r["task"], num(r["quorvel"]), num(r["lightgbm"]), num(r["codes_as_numbers"]),
                   num(r["constant"])] for r in shown])
    worst_const = max(rows, key=lambda r: r["quorvel"] / r["constant"])
    peered = [r for r in rows if r["lightgbm"]]
    worst_peer = max(peered, key=lambda r: r["quorvel"] / r["lightgbm"])
    below = sum(r["quorvel"] < r["constant"] for r in rows)
    ranks = [r for r in shown if r["task"] == "rank" and "best_round" in r]
    text += (f"\n\nOver the bench's {len(rows)} cells (Zipf-distributed levels, levels without effect, "
             f"the grow policies, `multi_output_tree` and `fit_binned` too) {below} fits are below the constant "
             f"model (the closest: {worst_const['quorvel'] / worst_const['constant']:.3f} of it, "
             f"{cell_name(worst_const)}); the largest ratio to lightgbm's loss is "
             f"{worst_peer['quorvel'] / worst_peer['lightgbm']:.3f} ({cell_name(worst_peer)}: "
             f"{num(worst_peer['quorvel'])} against {num(worst_peer['lightgbm'])}).")
    if ranks:
        text += (" \"rank\" reaches its lowest held-out loss at round " +
                 ", ".join(f"{r['best_round']} at {r['levels']:,} levels ({num(r['best_round_loss'])})"
                           for r in ranks) + f" of {res['rounds']}, at learning rate 0.3.")
    return text


def thin_levels():
    res = load("many_levels_thin")
    big = [r for r in res["rows"] if r["key"].startswith("big/") and r["variant"] in
           ("depthwise", "oblivious", "multi_output")]
    text = table(["thin levels", "task", "variant", "quorvel", "xgboost", "lightgbm", "codes as numbers"],
                 [[r["case"].replace("big level beside ", ""), r["task"], r["variant"], num(r["quorvel"]),
                   num(r["xgboost"]), num(r["lightgbm"]), num(r["codes_as_numbers"])] for r in big])
    others = [r for r in res["rows"] if not r["key"].startswith("big/")]
    text += "\n\n" + table(["case", "task", "quorvel", "xgboost", "lightgbm", "codes as numbers", "constant"],
                           [[r["case"], r["task"], num(r["quorvel"]), num(r["xgboost"]), num(r["lightgbm"]),
                             num(r["codes_as_numbers"]), num(r["constant"])] for r in others])
    return text


def sig3(v):
    """Three significant figures: 1.50, 98.5, 7,920, 1.43e7."""
    if abs(v) >= 1e6:
        return f"{v:.3g}".replace("e+0", "e").replace("e+", "e")
    if abs(v) >= 1000:
        return f"{float(f'{v:.3g}'):,.0f}"
    return f"{v:#.3g}".rstrip(".")


def poisson():
    res = load("poisson")
    rows = res["rows"]
    text = table(["cell (training rows)", "deviance (largest held-out prediction)", "largest label", "xgboost",
                  "quorvel / xgboost"],
                 [[f"{r['shape']} {r['seed']} ({r['rows']:,})",
                   "refused" if "refused" in r else f"{sig3(r['deviance'])} ({sig3(r['max_pred'])})",
                   f"{r['max_label']:,.0f}", "–" if r["xgboost"] is None else sig3(r["xgboost"]),
                   "–" if r["xgboost"] is None or "deviance" not in r else f"{r['deviance'] / r['xgboost']:.2f}"]
                  for r in rows])
    fitted = [r for r in rows if "deviance" in r]
    ratio = [r["deviance"] / r["xgboost"] for r in fitted if r["xgboost"]]
    text += (f"\n\n{len(rows) - len(fitted)} of {len(rows)} fits refused; the largest held-out prediction is at most "
             f"{max(r['max_pred'] / r['max_label'] for r in fitted):.2f} times the largest training label; "
             f"deviance {span(ratio)} times xgboost's.")
    return text


def passes():
    rows = load("passes")["rows"]
    by, settings = {}, []
    for r in rows:
        name = f"`{r['case']}`" + ("" if r["learning_rate"] == 0.3 else f", `learning_rate={r['learning_rate']}`")
        if name not in settings:
            settings.append(name)
        by[name, r["task"]] = r["held_ratios"]
    tasks = [t for t in TASKS if any(r["task"] == t for r in rows)]
    return table(["setting"] + tasks, [[name] + [span(by[name, t]) if (name, t) in by else "–" for t in tasks]
                                       for name in settings])


def fit_predict():
    res = load("fit_predict")
    rows = res["rows"]

    def label(r):
        shape = {"1Mx28": "1M × 28", "100kx500": "100k × 500", "10Mx10": "10M × 10", "cat": "1M × 25",
                 "depth10": "1M × 28", "leafwise": "1M × 28"}[r["shape"]]
        return f"{shape} {r['case']}" + (f", {r['threads']} thread{'s' if r['threads'] > 1 else ''}")

    text = table(["case", "quorvel fit", "fastest peer", "fit ratio", "predict ratio",
                  "net memory (quorvel / leanest peer)"],
                 [[label(r), f"{r['quorvel_fit_s']:.2f} s", f"{r['fastest_peer']} {r['peer_fit_s']:.2f} s",
                   f"{r['fit_ratio']:.2f}", f"{r['predict_ratio']:.2f}",
                   f"{r['quorvel_net_mb']:.0f} / {r['leanest_net_mb']:.0f} MB"] for r in rows])
    metrics = [r for r in rows if r["metric"]]
    text += ("\n\nTest metrics, quorvel against the peers' range: " + "; ".join(
        f"{label(r)} {r['metric'].upper()} {r['quorvel_metric']:.4f} against "
        f"{span(list(r['peer_metrics'].values()), 4)}"
        for r in metrics) + ".")
    text += (f"\n\nRecorded {res['date']} ({res['machine']}; {', '.join(res['libraries'])})"
             + (f". {res['note']}" if res.get("note") else "."))
    return text


# The options made for categorical data, whose purpose cells the README quotes.
PURPOSE_QUOTED = ["cat_smooth", "cat_audit_strength", "max_cat_bins", "cat_lookup_smooth", "adaptive_cat_lookup_smooth",
                  "cat_fold_evidence", "cfe_max_pairs", "cfe_smooth", "cfe_demote_raw", "jit_catpair_enabled",
                  "jit_catpair_k_buckets"]


def purpose_rows(options):
    """{(cell, data, options): {task: (figures, status)}} of the purpose table's cells of the options."""
    out = {}
    for c in load("purpose")["cells"]:
        if c["option"] in options:
            shown = f"`{setting(c['options'])}`" + (f" against `{setting(c['base'])}`" if c["base"] else "")
            out.setdefault((c["cell"], c["data"], shown), {})[c["task"]] = (c["figures"], c["status"])
    return out


def purpose_table(options):
    rows = []
    for (cell, data, opts), tasks in purpose_rows(options).items():
        cells = []
        for t in TASKS:
            if t not in tasks:
                cells.append("–")
                continue
            figures, status = tasks[t]
            cells.append(span(figures) + ("" if status == "gain" else f" ({status})"))
        rows.append([f"`{cell}`", data, opts] + cells)
    return table(["cell", "data", "setting"] + TASKS, rows)


def purpose():
    return purpose_table(PURPOSE_QUOTED)


BLOCKS = {"many_levels": many_levels, "thin_levels": thin_levels, "poisson": poisson, "passes": passes,
          "fit_predict": fit_predict, "purpose": purpose}

# A block: its opening line, its lines, its closing line.
_BLOCK = re.compile(r"^(<!-- figures:(\w+) -->\n)((?:.*\n)*?)(<!-- /figures -->)$", re.M)


def blocks(text):
    """[(name, text)] of the figure blocks of a page."""
    return [(m[2], m[3]) for m in _BLOCK.finditer(text)]


def render(name):
    """A block's lines as the stored results give them."""
    return BLOCKS[name]() + "\n"


def stale(text):
    """[(name, what the stored results give, what the page says)] of every block that differs."""
    return [(name, render(name) if name in BLOCKS else None, said) for name, said in blocks(text)
            if name not in BLOCKS or render(name) != said]


def regenerate(text):
    return _BLOCK.sub(lambda m: m[1] + render(m[2]) + m[4], text)


# ---- docs/options.md's measured effects ----

MEASURED_INTRO = """## Measured effects

What an option did to held-out loss on the benches, generated by `scripts/quoted_figures.py` from
their stored results (`bench/refresh_results.py` re-runs them). A figure is the held-out loss of
the fit with the setting over that of the same fit without it (every other option at its default),
as a range over the data seeds: below 1 the setting did better. The loss is the task's own mean loss
on the held-out rows: squared error ("regression"), log-loss ("binary"), exp(s) − y s of the
log-scale score s ("poisson"), softmax cross-entropy ("multiclass") and, for "rank",
log(1 + exp(s_j − s_i)) over every pair of a positive row i and a negative row j. They tell how an
option behaves on those data, not on yours: check an option on an evaluation set before keeping it.
"""


def measured_effects():
    out = [MEASURED_INTRO]
    s = load("soundness")
    kinds = {
        "classic": "rows of 6 columns (one categorical of 7 levels, 5% missing)",
        "mixed": "rows of 6 columns (two normal, an integer of 6 values, a log-normal one and two categorical "
                 "of 30 and 80 levels, 5% missing)",
    }
    for data in s["data"]:
        seeds = sorted({r["seed"] for r in s["rows"] if r["data"] == data})
        out.append(f"### Soundness bench, {data} data\n\n`bench/bench_soundness.py --singles --data {data} "
                   f"--seed S`, S = {seeds[0]}–{seeds[-1]}: {s['rows_train']:,} training and {s['rows_held_out']:,} "
                   f"held-out {kinds.get(data, '')}, {s['rounds']} rounds, `seed=5`, the held-out rows as "
                   f"`eval_x` and `eval_y`.\n")
        cells = {}
        for r in s["rows"]:
            if r["data"] != data or r["case"] == "plain":
                continue
            cell = cells.setdefault((r["case"].split("[")[0], setting(r["options"])), {})
            cell.setdefault(r["task"], []).append(r.get("held_ratio"))
        rows = [[f"`{name}`", f"`{opts}`"] + [ratios(cell.get(t)) for t in TASKS]
                for (name, opts), cell in sorted(cells.items())]
        out.append(table(["option", "setting"] + TASKS, rows) + "\n")
    p = load("passes")
    out.append(f"### Passes after the rounds\n\n`bench/bench_passes.py --held-out --seeds 5`: "
               f"{p['rows_train']:,} training rows of {p['columns']} columns with label noise, "
               f"{p['rows_held_out']:,} held-out rows, {p['rounds']} rounds, depth {p['max_depth']}, seeds 1–5 "
               f"({p['seeds']}).\n")
    out.append(table(["setting", "task", "learning rate", "held-out / plain"],
                     [[f"`{setting(r['options'])}`", r["task"], r["learning_rate"], span(r["held_ratios"])]
                      for r in p["rows"]]) + "\n")
    o = load("option_heldout")
    out.append(f"### Numeric data with an interaction\n\n`bench/bench_option_heldout.py`: {o['rows_train']:,} "
               f"training and {o['rows_held_out']:,} held-out rows of 6 normal columns, {o['rounds']} rounds, "
               f"data seeds {o['rows'][0]['seeds'][0]}–{o['rows'][0]['seeds'][-1]}.\n")
    cells = {}
    for r in o["rows"]:
        cells.setdefault(setting(r["options"]), {})[r["task"]] = r["held_ratios"]
    out.append(table(["setting"] + TASKS, [[f"`{k}`"] + [span(v[t]) if t in v else "–" for t in TASKS]
                                           for k, v in cells.items()]) + "\n")
    out.append("### Purpose bench\n\n`bench/bench_purpose.py`, stored in `bench/purpose_table.json`: each "
               "option on the kind of data it is for (`tests/python/purpose.py`), data seeds 0–4, against the "
               "same fit without it, or against the base fit a setting names (\"against ...\"). A cell marked "
               "\"no steady gain\" beat that fit on average but not on every seed, one marked \"no gain\" did "
               "not beat it.\n")
    out.append(purpose_table(sorted({c["option"] for c in load("purpose")["cells"]})))
    return "\n".join(out) + "\n"


def main():
    text = README.read_text(encoding="utf-8")
    README.write_text(regenerate(text), encoding="utf-8")
    print(f"wrote {README}")
    try:
        import quorvel  # noqa: F401
    except ImportError:
        print("docs/options.md not written: the module is not importable (PYTHONPATH=build/test)", file=sys.stderr)
        return 1
    sys.path.insert(0, str(ROOT / "scripts"))
    import option_reference
    option_reference.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
