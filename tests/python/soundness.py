"""The soundness sweep's cases and checks, shared by tests/python/test_soundness_sweep.py and
bench/bench_soundness.py: every option at one or two representative values, the data of every task
(two kinds), the task's own weighted loss, the best constant model's loss, and the long fits of the
options that act in every round.
"""
from dataclasses import dataclass, field

import numpy as np

from quorvel import QuorvelModel

N_COLS, CAT_COL = 6, 5
CAT_FEATURES = [c == CAT_COL for c in range(N_COLS)]
# The mixed data's columns: two continuous, an integer of 6 values, a skewed one and two categorical
# columns of many levels.
MIXED_LEVELS = {4: 30, 5: 80}
MIXED_CAT_FEATURES = [c in MIXED_LEVELS for c in range(N_COLS)]
TASKS = ["regression", "binary", "poisson", "rank", "multiclass"]
N_CLASSES = 3

# Each option's representative settings; a setting may set a companion option that the option
# needs to act (thermal_n_exp does nothing without thermal, for one).
VALUES = {
    "learning_rate": [dict(learning_rate=0.1), dict(learning_rate=0.6)],
    "max_depth": [dict(max_depth=2), dict(max_depth=10)],
    "subsample_rate": [dict(subsample_rate=0.6)],
    "base_score": [dict(base_score=0.7)],
    "vertical_init": [dict(vertical_init=True)],
    "vertical_init_cycles": [dict(vertical_init=True, vertical_init_cycles=4)],
    "lambda_reg": [dict(lambda_reg=10.0)],
    "gamma": [dict(gamma=0.5)],
    "min_child_weight": [dict(min_child_weight=10.0)],
    "colsample_bytree": [dict(colsample_bytree=0.5)],
    "num_bins": [dict(num_bins=8)],
    "seed": [dict(seed=77, subsample_rate=0.7)],
    "grow_policy": [dict(grow_policy=p) for p in ("leafwise", "trunk1_balanced", "oblivious", "adaptive")],
    "max_leaves": [dict(grow_policy="leafwise", max_leaves=12)],
    "n_refine": [dict(n_refine=1), dict(n_refine=3)],
    "n_leaf_splits": [dict(n_leaf_splits=1)],
    "refine_every": [dict(refine_every=3)],
    "early_stopping_rounds": [dict(early_stopping_rounds=3)],
    "eval_metric": [dict(eval_metric="auc", early_stopping_rounds=3)],
    "l1_reg": [dict(l1_reg=0.5)],
    "refine_alpha": [dict(n_refine=2, refine_alpha=0.5)],
    "honest": [dict(honest=True)],
    "honest_fraction": [dict(honest=True, honest_fraction=0.3)],
    "honest_arbitration": [dict(honest=True, honest_arbitration=True)],
    "feature_gain_prior": [dict(feature_gain_prior=[2.0, 0.5, 1.0, 1.0, 0.5, 1.5])],
    "thermal": [dict(thermal=0.5)],
    "stein_leaves": [dict(stein_leaves=True)],
    "stein_levels": [dict(stein_leaves=True, stein_levels=True)],
    "thermal_n_exp": [dict(thermal=0.5, thermal_n_exp=0.8)],
    "thermal_depth_gamma": [dict(thermal=0.5, thermal_depth_gamma=0.7)],
    "colsample_bylevel": [dict(colsample_bylevel=0.5)],
    "n_trees_per_round": [dict(n_trees_per_round=3)],
    "grad_clip": [dict(grad_clip=0.5)],
    "random_strength": [dict(random_strength=1.0)],
    "bagging_temperature": [dict(bagging_temperature=1.0)],
    "huber_delta": [dict(huber_delta=0.5)],
    "cat_smooth": [dict(cat_smooth=10.0)],
    "cat_lookup_smooth": [dict(cat_lookup_smooth=3.0)],
    "monotone_constraints": [dict(monotone_constraints=[1, 0, -1, 0, 0, 0])],
    "max_cat_bins": [dict(max_cat_bins=3)],
    "leaf_linear": [dict(leaf_linear=True)],
    "leaf_quadratic": [dict(leaf_linear=True, leaf_quadratic=True)],
    "leaf_correction": [dict(leaf_correction=2)],
    "grad_momentum": [dict(grad_momentum=0.5)],
    "gain_penalty": [dict(gain_penalty=0.5)],
    "split_pessimism": [dict(split_pessimism=1.0)],
    "cat_audit_strength": [dict(cat_audit_strength=1.0)],
    "split_contrast_penalty": [dict(split_contrast_penalty=0.5)],
    "signal_gate": [dict(signal_gate=0.5)],
    "supervised_bins": [dict(supervised_bins=True)],
    "fold_ordered": [dict(fold_ordered=3)],
    "cat_fold_evidence": [dict(cat_fold_evidence=True)],
    "cfe_max_pairs": [dict(cat_fold_evidence=True, cfe_max_pairs=2)],
    "cfe_max_triples": [dict(cat_fold_evidence=True, cfe_max_triples=2)],
    "cfe_max_quads": [dict(cat_fold_evidence=True, cfe_max_quads=2)],
    "cfe_smooth": [dict(cat_fold_evidence=True, cfe_smooth=2.0)],
    "cfe_demote_raw": [dict(cat_fold_evidence=True, cfe_demote_raw=False)],
    "cfe_demote_min_card": [dict(cat_fold_evidence=True, cfe_demote_min_card=4)],
    "self_score_splits": [dict(self_score_splits=True)],
    "hetero_trees": [dict(hetero_trees=True, n_trees_per_round=3)],
    "dart_rate": [dict(dart_rate=0.2)],
    "max_delta_step": [dict(max_delta_step=0.3)],
    "main_effect_interval": [dict(main_effect_interval=3)],
    "main_effect_depth": [dict(main_effect_interval=3, main_effect_depth=2)],
    "cyclic_features": [dict(cyclic_features=True)],
    "cyclic_max_features_per_round": [dict(cyclic_features=True, cyclic_max_features_per_round=2)],
    "auto_interactions": [dict(auto_interactions=True)],
    "auto_cat_interactions": [dict(auto_cat_interactions=True)],
    "max_interaction_features": [dict(auto_interactions=True, max_interaction_features=2)],
    "lambda_schedule": [dict(lambda_schedule=1.0)],
    "use_bootstrap": [dict(use_bootstrap=True), dict(use_bootstrap=True, subsample_rate=0.7)],
    "extra_trees": [dict(extra_trees=True)],
    "label_smooth": [dict(label_smooth=0.1)],
    "multi_output_tree": [dict(multi_output_tree=True)],
    "multiclass_pair_sequence": [dict(multiclass_pair_sequence=True)],
    "complement_debias_mode": [dict(complement_debias_mode=1), dict(complement_debias_mode=2)],
    "phase_schedule": [dict(phase_schedule="0.3:2,1.0:full")],
    "ncl_lambda": [dict(n_trees_per_round=3, ncl_lambda=0.5), dict(n_trees_per_round=3, ncl_lambda=1.0)],
    "adaptive_cyclic_order": [dict(cyclic_features=True, adaptive_cyclic_order=True)],
    "cyclic_partner_features": [dict(cyclic_features=True, cyclic_partner_features=True)],
    "cyclic_partner_min_pressure_ratio": [dict(cyclic_features=True, cyclic_partner_features=True,
                                               cyclic_partner_min_pressure_ratio=0.5)],
    "cyclic_partner_bins": [dict(cyclic_features=True, cyclic_partner_features=True, cyclic_partner_bins=4)],
    "cyclic_feature_reuse": [dict(cyclic_features=True, cyclic_feature_reuse=True)],
    "cyclic_revisit_trees": [dict(cyclic_features=True, n_trees_per_round=3, cyclic_revisit_trees=2)],
    "adaptive_root_anchor": [dict(adaptive_root_anchor=True)],
    "sparse_oblique_splits": [dict(sparse_oblique_splits=True)],
    "interval_splits": [dict(interval_splits=True)],
    "adam_beta2": [dict(adam_beta2=0.9)],
    "adam_eps": [dict(adam_beta2=0.9, adam_eps=1e-3)],
    "ortho_alpha": [dict(ortho_alpha=0.5), dict(ortho_alpha=1.0)],
    "split_criterion": [dict(split_criterion=c) for c in ("rank", "sign", "auc")],
    "rank_mix_alpha": [dict(rank_mix_alpha=0.5)],
    "rank_mix_start_frac": [dict(rank_mix_alpha=0.5, rank_mix_start_frac=0.5)],
    "rank_pair_temperature": [dict(rank_mix_alpha=0.5, rank_pair_temperature=3.0)],
    "binary_focus_gamma": [dict(binary_focus_gamma=2.0)],
    "binary_focus_end_frac": [dict(binary_focus_gamma=2.0, binary_focus_end_frac=0.5)],
    "residual_focus_alpha": [dict(residual_focus_alpha=1.0)],
    "residual_focus_max_scale": [dict(residual_focus_alpha=1.0, residual_focus_max_scale=5.0)],
    "residual_focus_mode": [dict(residual_focus_alpha=1.0, residual_focus_mode="split")],
    "residual_focus_hessian_mode": [dict(residual_focus_alpha=1.0, residual_focus_hessian_mode="raw")],
    "residual_focus_redescend_tau": [dict(residual_focus_alpha=1.0, residual_focus_redescend_tau=2.0)],
    "feature_view_groups": [dict(feature_view_groups=[0, 0, 1, 1, 2, 2])],
    "leaf_trim_pct": [dict(leaf_trim_pct=0.2)],
    "leaf_median": [dict(leaf_median=True)],
    "leaf_median_blend": [dict(leaf_median_blend=0.7)],
    "leaf_mad_clip": [dict(leaf_mad_clip=1.5)],
    "leaf_adaptive_blend_kappa": [dict(leaf_median=True, leaf_adaptive_blend_kappa=1.0)],
    "ordered_boost": [dict(ordered_boost=True)],
    "goss_top_rate": [dict(goss_top_rate=0.2, goss_other_rate=0.3)],
    "goss_other_rate": [dict(goss_top_rate=0.3, goss_other_rate=0.1)],
    "keep_all_trees": [dict(early_stopping_rounds=3, keep_all_trees=True)],
    "corrective_block_refit": [dict(corrective_block_refit=True)],
    "corrective_blocks": [dict(corrective_block_refit=True, corrective_blocks=4)],
    "corrective_lambda": [dict(corrective_block_refit=True, corrective_lambda=0.1)],
    "corrective_blend": [dict(corrective_block_refit=True, corrective_blend=0.5)],
    "corrective_audit_fraction": [dict(corrective_block_refit=True, corrective_audit_fraction=0.25)],
    "leaf_eb": [dict(leaf_eb=True)],
    "leaf_eb_min_trees": [dict(leaf_eb=True, leaf_eb_min_trees=3)],
    "leaf_eb_scale": [dict(leaf_eb=True, leaf_eb_scale=3.0)],
    "leaf_sibling_smooth": [dict(leaf_sibling_smooth=0.5)],
    "hierarchical_shrinkage": [dict(hierarchical_shrinkage=5.0)],
    "multiclass_coupled_leaves": [dict(multiclass_coupled_leaves=True)],
    "class_weights": [dict(class_weights=[1.0, 3.0, 0.5])],
    "adaptive_leaf_experts": [dict(adaptive_leaf_experts=True)],
    "adaptive_cat_lookup_smooth": [dict(cat_lookup_smooth=3.0, adaptive_cat_lookup_smooth=True)],
    "cat_offset_smooth": [dict(cat_offset_smooth=2.0)],
    "cat_offset_passes": [dict(cat_offset_smooth=2.0, cat_offset_passes=3)],
    "expert_leaf_admission": [dict(expert_leaf_admission=True)],
    "expert_min_leaf": [dict(expert_leaf_admission=True, expert_min_leaf=16)],
    "newton_decrement_cap": [dict(newton_decrement_cap=0.5)],
    "lookahead_alpha": [dict(lookahead_alpha=0.5)],
    "sign_confidence_gamma": [dict(sign_confidence_gamma=1.0)],
    "soft_predict_bandwidth": [dict(soft_predict_bandwidth=0.3)],
    "soft_leaf_bandwidth": [dict(soft_leaf_bandwidth=0.5)],
    "soft_leaf_passes": [dict(soft_leaf_bandwidth=0.5, soft_leaf_passes=3)],
    "leaf_var_shrink": [dict(leaf_var_shrink=0.5)],
    "jensen_train_temp": [dict(jensen_train_temp=2.0)],
    "jit_catpair_enabled": [dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=32)],
    "jit_catpair_top_k": [dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=32, jit_catpair_top_k=2)],
    "jit_catpair_k_buckets": [dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=32, jit_catpair_k_buckets=3)],
    "jit_catpair_min_node_rows": [dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16)],
    "jit_catpair_max_node_depth": [dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=32,
                                        jit_catpair_max_node_depth=4)],
    "jit_catpair_gain_margin": [dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=32,
                                     jit_catpair_gain_margin=1.0)],
    "jit_ltso_enabled": [dict(jit_ltso_enabled=True)],
}

# Options with no value of their own in the sweep, and why.
EXEMPT = {
    "task": "the sweep runs every option on every task",
    "cat_features": "every fit sets it (one categorical column)",
    "verbose": "prints progress lines; trains the same",
}

# Pairs the CI sweep runs besides its seeded sample: pairs that were once unsound, so that they
# stay covered whatever the sample draws.
PINNED_PAIRS = [
    # Trees grown on a criterion's vectors, whose inner nodes the shrinkage pulls leaves toward.
    ("hierarchical_shrinkage", "split_criterion[0]"),
    ("hierarchical_shrinkage", "split_criterion[1]"),
    ("hierarchical_shrinkage", "split_criterion[2]"),
    # Trees grown on the out-of-fold gradients.
    ("fold_ordered", "hierarchical_shrinkage"),
    # Class scores that must follow the shrunk leaves.
    ("class_weights", "hierarchical_shrinkage"),
    # Leaf models bounded as a whole: by the step cap, by the Newton step of every row of a sampled
    # tree, in soft routing and in the correction passes.
    ("adaptive_leaf_experts", "max_delta_step"),
    ("adaptive_leaf_experts", "subsample_rate"),
    ("adaptive_leaf_experts", "use_bootstrap[0]"),
    ("adaptive_leaf_experts", "goss_other_rate"),
    ("adaptive_leaf_experts", "soft_predict_bandwidth"),
    ("adaptive_leaf_experts", "leaf_correction"),
    # Honest leaves of a few held-out rows, and honest trees grown on the out-of-fold gradients.
    ("complement_debias_mode[0]", "honest_fraction"),
    ("honest_fraction", "residual_focus_hessian_mode"),
    ("honest_fraction", "multi_output_tree"),
    ("honest_fraction", "learning_rate[1]"),
    ("fold_ordered", "honest"),
    ("fold_ordered", "honest_fraction"),
    # Pruning after periodic refits; corrections and fold evidence at a large step.
    ("refine_alpha", "refine_every"),
    ("leaf_correction", "learning_rate[1]"),
    ("cfe_demote_min_card", "n_leaf_splits"),
    ("cfe_demote_min_card", "learning_rate[1]"),
    # Class leaves of oblivious levels and multi-output structures at a large step.
    ("grow_policy[2]", "learning_rate[1]"),
    ("class_weights", "multi_output_tree"),
    # Experts fitted in leaves that the sibling smoothing then moves.
    ("adaptive_leaf_experts", "leaf_sibling_smooth"),
    # Experts in leaves of categorical lookups, on columns of many levels: class trees that kept
    # little of the plain fit's gain.
    ("adaptive_leaf_experts", "cat_lookup_smooth"),
    ("adaptive_leaf_experts", "adaptive_cat_lookup_smooth"),
]

# Long fits: the options that act in every round run for many rounds, where a bias that a short fit
# hides adds up round after round (a leaf pushed toward its majority label every round walks the
# scores past the constant model's). Options that act only before the first round or after the last
# show nothing there that a short fit does not.
ONCE = {
    "base_score", "vertical_init", "vertical_init_cycles", "num_bins", "seed", "supervised_bins", "max_cat_bins",
    "early_stopping_rounds", "eval_metric", "keep_all_trees",
    "cat_fold_evidence", "cfe_max_pairs", "cfe_max_triples", "cfe_max_quads", "cfe_smooth", "cfe_demote_raw",
    "cfe_demote_min_card", "auto_interactions", "auto_cat_interactions", "max_interaction_features",
    "corrective_block_refit", "corrective_blocks", "corrective_lambda", "corrective_blend",
    "corrective_audit_fraction", "cat_offset_smooth", "cat_offset_passes", "n_refine", "n_leaf_splits", "refine_alpha",
}
# What the long fits set besides their case: shallow trees, whose leaves keep rows of both kinds (a
# step biased toward a leaf's majority does not show where every leaf is pure).
LONG_BASE = dict(max_depth=3)
# Long fits the CI sweep runs besides its seeded sample: cases that once walked away over many rounds.
PINNED_LONG = [
    # Leaves stepped on gradients scaled by each row's running mean square: about their signs.
    ("adam_beta2",),
    ("adam_eps",),
    ("adam_beta2", "rank_mix_alpha"),
]

# The regularisation settings every case runs at.
REGULARISATION = {
    "defaults": {},
    "lambda0": dict(lambda_reg=0.0),
    "lambda0_mcw0": dict(lambda_reg=0.0, min_child_weight=0.0),
}


def cases():
    """(name, options) of every option's representative settings."""
    for option, settings in VALUES.items():
        for i, setting in enumerate(settings):
            yield (option if len(settings) == 1 else f"{option}[{i}]"), setting


def every_round_cases():
    """The names of the cases whose option acts in every round."""
    return [name for name, _ in cases() if name.split("[")[0] not in ONCE]


def _with_labels(task, x, signal, rng, n_train):
    """The training and held-out rows of x with the task's labels drawn around the signal."""
    noise = rng.standard_normal(len(signal))
    if task == "regression":
        y = signal + 0.3 * noise
    elif task in ("binary", "rank"):
        y = (signal + 0.5 * noise > 0.2).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.6 * signal)).astype(float)
    else:
        y = np.digitize(signal + 0.4 * noise, [-0.4, 0.6]).astype(float)
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


def make_data(task, n_train, n_eval, seed=0):
    """Training and held-out rows of a task: 6 columns, the last categorical (7 levels), 5 % missing."""
    rng = np.random.default_rng(seed)
    n = n_train + n_eval
    x = rng.standard_normal((n, N_COLS))
    x[:, CAT_COL] = rng.integers(0, 7, n)
    x[rng.random((n, N_COLS)) < 0.05] = np.nan
    z = np.nan_to_num(x)
    signal = np.sin(2.0 * z[:, 0]) + 0.7 * z[:, 1] * z[:, 2] + 0.5 * (z[:, CAT_COL] % 3 == 0) - 0.3 * z[:, 3]
    return _with_labels(task, x, signal, rng, n_train)


def make_mixed_data(task, n_train, n_eval, seed=0):
    """Training and held-out rows of a task on columns of several kinds (MIXED_CAT_FEATURES): two
    continuous, an integer of 6 values, a skewed one (log-normal) and categorical columns of 30 and
    80 levels, whose levels each add an effect of their own; 5 % missing."""
    rng = np.random.default_rng(seed)
    n = n_train + n_eval
    x = np.empty((n, N_COLS))
    x[:, 0:2] = rng.standard_normal((n, 2))
    x[:, 2] = rng.integers(0, 6, n)
    x[:, 3] = rng.lognormal(0.0, 1.0, n)
    effects = {}
    for c, levels in MIXED_LEVELS.items():
        x[:, c] = rng.integers(0, levels, n)
        effects[c] = 0.6 * rng.standard_normal(levels)
    x[rng.random((n, N_COLS)) < 0.05] = np.nan
    z = np.nan_to_num(x)
    signal = (np.sin(2.0 * z[:, 0]) + 0.3 * z[:, 1] * (z[:, 2] - 2.5) + 0.4 * np.log1p(z[:, 3]) - 0.3
              + sum(e[z[:, c].astype(int)] for c, e in effects.items()))
    return _with_labels(task, x, signal, rng, n_train)


# The kinds of data: their maker and categorical columns.
DATA_KINDS = {"classic": (make_data, CAT_FEATURES), "mixed": (make_mixed_data, MIXED_CAT_FEATURES)}


def _repeat_rows(x, n_train, repeats):
    """The first n_train // repeats rows of x each repeated, then the rest of x (held out)."""
    distinct = n_train // repeats
    return np.concatenate([np.repeat(x[:distinct], repeats, axis=0), x[distinct:]]), distinct * repeats


def make_repeated_data(task, n_train, n_eval, seed=0, repeats=5):
    """Training rows that are each repeated, with a label of their own per copy: 6 normal columns,
    the signal in the first two. Held-out rows are distinct."""
    rng = np.random.default_rng(seed)
    x, n_train = _repeat_rows(rng.standard_normal((n_train // repeats + n_eval, N_COLS)), n_train, repeats)
    return _with_labels(task, x, x[:, 0] + 0.3 * x[:, 1], rng, n_train)


# The many-level data's columns: two normal, a log-normal one, then categorical columns of 300
# levels (uniform, each level with an effect; a tenth of the held-out rows hold levels unseen in
# training), 2,000 levels (Zipf-distributed, each level with an effect: most are rare or unseen) and
# 1,000 levels (uniform, without effect).
MANY_LEVELS = {3: 300, 4: 2000, 5: 1000}
MANY_CAT_FEATURES = [c in MANY_LEVELS for c in range(N_COLS)]


def make_many_level_data(task, n_train, n_eval, seed=0, repeats=5):
    """Training and held-out rows on categorical columns of many levels (MANY_LEVELS), the training
    rows each repeated with a label of their own per copy."""
    rng = np.random.default_rng(seed)
    n = n_train // repeats + n_eval
    x = np.empty((n, N_COLS))
    x[:, 0:2] = rng.standard_normal((n, 2))
    x[:, 2] = rng.lognormal(0.0, 1.0, n)
    uniform, zipf, noise = MANY_LEVELS.values()
    x[:, 3] = rng.integers(0, uniform, n)
    unseen = np.arange(n) >= n - n_eval
    unseen &= rng.random(n) < 0.1
    x[unseen, 3] = uniform + rng.integers(0, uniform // 10, unseen.sum())
    x[:, 4] = np.minimum(rng.zipf(1.3, n) - 1, zipf - 1)
    x[:, 5] = rng.integers(0, noise, n)
    effect_uniform, effect_zipf = rng.standard_normal(uniform + uniform // 10), rng.standard_normal(zipf)
    x, n_train = _repeat_rows(x, n_train, repeats)
    z = x.astype(int)
    signal = x[:, 0] + 0.3 * x[:, 1] + 0.5 * effect_uniform[z[:, 3]] + 0.5 * effect_zipf[z[:, 4]]
    return _with_labels(task, x, signal, rng, n_train)


# The sweep runs only the categorical options (MANY_LEVEL_CASES) on the many-level kind.
DATA_KINDS["many_levels"] = (make_many_level_data, MANY_CAT_FEATURES)


def make_heavy_counts(task, n_train, n_eval, seed=0):
    """"poisson" counts of a heavy-tailed rate: exp(0.5·x0 + 0.3·x1 + 0.8·log1p(x2) - 1) with x0
    Student-t of 3 degrees, x1 normal and x2 log-normal; three more normal columns without effect."""
    assert task == "poisson"
    rng = np.random.default_rng(seed)
    n = n_train + n_eval
    x = rng.standard_normal((n, N_COLS))
    x[:, 0] = rng.standard_t(3, n)
    x[:, 2] = rng.lognormal(0.0, 1.0, n)
    y = rng.poisson(np.exp(0.5 * x[:, 0] + 0.3 * x[:, 1] + 0.8 * np.log1p(x[:, 2]) - 1.0)).astype(float)
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


def make_ten_classes(task, n_train, n_eval, seed=0):
    """Ten classes, the deciles of x0 + 0.5·x1 + noise, on 6 normal columns."""
    assert task == "multiclass"
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_train + n_eval, N_COLS))
    z = x[:, 0] + 0.5 * x[:, 1] + 0.5 * rng.standard_normal(len(x))
    y = np.digitize(z, np.quantile(z, np.linspace(0.1, 0.9, 9))).astype(float)
    return x[:n_train], y[:n_train], x[n_train:], y[n_train:]


@dataclass(frozen=True)
class PlainKind:
    """Data where fits once walked away, for the long fit's checks (plain_faults): its maker,
    categorical columns, tasks, training rows, settings besides the defaults, and the round whose
    training loss the last round's may not rise above and whose held-out loss must beat the
    constant model's (a fit of the default length, or of the rounds the settings are sound for)."""
    make: object
    cats: list
    tasks: tuple
    rows: int
    options: dict = field(default_factory=dict)
    checkpoint: int = 100
    held_out: bool = True  # whether the checkpoint's held-out loss is held to the constant's


# Repeated rows (a copy of a row leaned against the row's own label), columns of many levels
# (held-out rows worse than the constant model's), heavy-tailed counts ("poisson" leaves that
# stepped past their optimum), and ten classes at the largest step without a ridge (class leaves
# that overshot together). Those ten classes' training loss is held, not their held-out loss: at
# learning rate 1 without a ridge 15 rounds fit the rows' noise (training loss 0.14), and a peer's
# held-out loss there is barely below the constant's (2.19 against 2.31).
PLAIN_KINDS = {
    "repeated": PlainKind(make_repeated_data, [False] * N_COLS, TASKS, 3000),
    "many_levels": PlainKind(make_many_level_data, MANY_CAT_FEATURES, TASKS, 3000),
    "heavy_counts": PlainKind(make_heavy_counts, [False] * N_COLS, ("poisson",), 1000),
    "ten_classes": PlainKind(make_ten_classes, [False] * N_COLS, ("multiclass",), 3000,
                             dict(learning_rate=1.0, lambda_reg=0.0), checkpoint=15, held_out=False),
}
# Held-out rows, rounds of the long fit, and how far past the checkpoint's training loss the last
# round's may rise (a share of the constant model's loss).
PLAIN_HELD_OUT, PLAIN_ROUNDS, PLAIN_RISE = 1000, 600, 0.01
# The categorical options' cases, which also run on the many-level data.
MANY_LEVEL_CASES = ["cat_smooth", "cat_lookup_smooth", "adaptive_cat_lookup_smooth", "max_cat_bins",
                    "cat_audit_strength", "cat_fold_evidence", "cfe_smooth", "cat_offset_smooth",
                    "auto_cat_interactions", "jit_catpair_enabled", "jit_catpair_top_k"]


def make_weights(n, scaled, seed=1):
    """None, or weights x1,000 of which a quarter are 0."""
    if not scaled:
        return None
    rng = np.random.default_rng(seed)
    w = 1000.0 * rng.uniform(0.5, 2.0, n)
    w[rng.permutation(n)[: n // 4]] = 0.0
    return w


def scores(model, task, x):
    """The raw scores (log-scale for "poisson"; n x K for "multiclass")."""
    return scores_of(task, model.predict(x), len(x))


def loss(task, s, y, w=None):
    """The task's own weighted mean loss of raw scores s."""
    w = np.ones(len(y)) if w is None else w
    with np.errstate(over="ignore", invalid="ignore"):
        if task == "regression":
            per_row = (y - s) ** 2
        elif task == "binary":
            per_row = np.logaddexp(0.0, s) - y * s
        elif task == "poisson":
            per_row = np.exp(s) - y * s
        elif task == "multiclass":
            top = s.max(axis=1, keepdims=True)
            lse = top[:, 0] + np.log(np.exp(s - top).sum(axis=1))
            per_row = lse - s[np.arange(len(y)), y.astype(int)]
        else:
            pos, neg = y > 0.5, y <= 0.5
            margin = s[pos][:, None] - s[neg][None, :]
            pair_w = w[pos][:, None] * w[neg][None, :]
            return float((pair_w * np.logaddexp(0.0, -margin)).sum() / pair_w.sum())
        return float((w * per_row).sum() / w.sum())


def constant_scores(task, y, w, n):
    """The raw scores, for n rows, of the best constant model of labels y (weights w)."""
    w = np.ones(len(y)) if w is None else w
    if task == "regression":
        return np.full(n, np.average(y, weights=w))
    if task == "binary":
        p = np.average(y, weights=w)
        return np.full(n, np.log(p / (1 - p)))
    if task == "poisson":
        return np.full(n, np.log(np.average(y, weights=w)))
    if task == "multiclass":
        freq = np.bincount(y.astype(int), weights=w, minlength=N_CLASSES) / w.sum()
        # A class no weighted row holds gets probability 0: a score of -inf, on purpose.
        with np.errstate(divide="ignore"):
            return np.tile(np.log(freq), (n, 1))
    return np.zeros(n)


def constant_loss(task, y, w=None):
    """The loss of the best constant model."""
    if task == "rank":
        return float(np.log(2.0))
    return loss(task, constant_scores(task, y, w, len(y)), y, w)


def fit(task, options, data, weights, n_rounds, base, cat_features=CAT_FEATURES):
    """A trained model and its training and held-out scores."""
    x, y, ex, ey = data
    m = QuorvelModel(task=task, cat_features=cat_features, **{"seed": 5, **base, **options})
    m.fit(x, y, n_rounds, eval_x=ex, eval_y=ey, sample_weight=weights)
    return m, scores(m, task, x), scores(m, task, ex)


# The least share of the plain fit's gain over the constant model (constant loss - training loss)
# that a sound fit keeps.
MIN_GAIN_SHARE = 0.2


def faults(task, s, y, w, plain_s):
    """What is unsound about training scores s, against the plain fit's plain_s: [] when sound."""
    found = []
    if not np.all(np.isfinite(s)):
        found.append("scores not finite")
        return found
    trained, constant = loss(task, s, y, w), constant_loss(task, y, w)
    if not trained < constant:
        found.append(f"training loss {trained:.4g} >= constant {constant:.4g}")
    elif np.all(np.isfinite(plain_s)):
        plain_gain = constant - loss(task, plain_s, y, w)
        if plain_gain > 0.0 and not constant - trained >= MIN_GAIN_SHARE * plain_gain:
            found.append(f"gain over the constant {constant - trained:.4g} < {MIN_GAIN_SHARE} x plain's "
                         f"{plain_gain:.4g} (training loss {trained:.4g}, constant {constant:.4g})")
    largest, plain_largest = np.abs(s).max(), np.abs(plain_s).max()
    if largest > 10.0 * plain_largest:
        found.append(f"largest |score| {largest:.4g} > 10 x plain {plain_largest:.4g}")
    return found


def plain_faults(task, kind, seed=0, rounds=PLAIN_ROUNDS):
    """What is unsound about a long fit on a PlainKind's data: its training loss (from predict on the
    training rows), at the checkpoint or at the end, at or above the constant model's, or risen from
    the checkpoint to the end by more than PLAIN_RISE of the constant's; where the kind holds it, its held-out loss at the
    checkpoint at or above that of the constant model of the training labels; for "poisson", a
    held-out prediction beyond 10 times the largest training label. [] when sound.
    The held-out loss at the end is not held to the constant: 600 rounds at the default step may
    overfit columns of many levels (a peer's fit of the same depth, step and rounds does)."""
    x, y, ex, ey = kind.make(task, kind.rows, PLAIN_HELD_OUT, seed)
    checkpoint = kind.checkpoint
    m = QuorvelModel(task=task, cat_features=kind.cats, seed=5, **kind.options)
    m.fit(x, y, rounds)
    per_round = m.n_trees() // rounds

    def at(rows, trees):
        s = np.asarray(m.predict_truncated(rows, trees * per_round), dtype=float)
        return scores_of(task, s, len(rows))

    found = []
    s, s_early, es, es_early = at(x, rounds), at(x, checkpoint), at(ex, rounds), at(ex, checkpoint)
    if not all(np.all(np.isfinite(v)) for v in (s, es)):
        return ["scores not finite"]
    constant = constant_loss(task, y)
    trained, early = loss(task, s, y), loss(task, s_early, y)
    for n_rounds, value in ((checkpoint, early), (rounds, trained)):
        if not value < constant:
            found.append(f"training loss at {n_rounds} rounds {value:.4g} >= constant {constant:.4g}")
    if not trained <= early + PLAIN_RISE * constant:
        found.append(f"training loss rose from {early:.4g} at {checkpoint} rounds to {trained:.4g} at {rounds}")
    held_constant = constant_held_out_loss(task, y, ey)
    held = loss(task, es_early, ey)
    if kind.held_out and not held < held_constant:
        found.append(f"held-out loss at {checkpoint} rounds {held:.4g} >= constant {held_constant:.4g}")
    if task == "poisson" and not np.exp(es).max() <= 10.0 * y.max():
        found.append(f"largest held-out prediction {np.exp(es).max():.4g} > 10 x largest label {y.max():.4g}")
    return found


def scores_of(task, p, n):
    """The raw scores of predictions p of n rows (log-scale for "poisson"; n x K for "multiclass")."""
    if task == "poisson":
        with np.errstate(divide="ignore"):
            return np.log(p)
    if task == "multiclass":
        return p.reshape(n, -1)
    return p


def constant_held_out_loss(task, y, ey):
    """The held-out loss (labels ey) of the best constant model of the training labels y."""
    if task == "rank":
        return float(np.log(2.0))
    return loss(task, constant_scores(task, y, None, len(ey)), ey)
