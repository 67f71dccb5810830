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
