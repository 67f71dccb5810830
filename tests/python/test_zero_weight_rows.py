"""A row of sample weight 0 does not steer the model: two fits on the same rows and weights whose
labels differ only on the zero-weight rows save byte-identical model files, whatever the options.
"multiclass" reads no sample_weight and is left out.
"""
import inspect
import json

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

N_ROWS, N_COLS, CAT_COL = 400, 6, 5
N_ROUNDS = 8
N_EVAL = 80
BASE = dict(max_depth=3, learning_rate=0.2, seed=3, cat_features=[c == CAT_COL for c in range(N_COLS)])

# Option groups: every option that changes training is set in at least one group (see the
# coverage test below). A group may raise the round count when its option needs more trees.
GROUPS = {
    "plain": {},
    "regularisation": dict(lambda_reg=0.0, l1_reg=0.3, gamma=0.05, min_child_weight=2.0, max_delta_step=0.8,
                           base_score=0.1, num_bins=32, max_depth=4),
    "row_sampling": dict(subsample_rate=0.7, use_bootstrap=True, bagging_temperature=1.0),
    "column_sampling": dict(colsample_bytree=0.8, colsample_bylevel=0.7, feature_view_groups=[0, 0, 1, 1, 2, 2]),
    "goss": dict(goss_top_rate=0.2, goss_other_rate=0.3),
    "vertical_init": dict(vertical_init=True, vertical_init_cycles=3),
    "leafwise": dict(grow_policy="leafwise", max_leaves=6),
    "oblivious": dict(grow_policy="oblivious"),
    "trunk1_balanced": dict(grow_policy="trunk1_balanced"),
    "adaptive_policy": dict(grow_policy="adaptive"),
    "refine": dict(n_refine=2, refine_alpha=0.5),
    "leaf_splits": dict(n_leaf_splits=1),
    "refine_every": dict(refine_every=2),
    "leaf_correction": dict(leaf_correction=2),
    "soft_leaves": dict(soft_leaf_bandwidth=0.5, soft_leaf_passes=2, soft_predict_bandwidth=0.3),
    "leaf_terms": dict(leaf_linear=True, leaf_quadratic=True, n_refine=1),
    "corrective_refit": dict(corrective_block_refit=True, corrective_blocks=4, corrective_lambda=0.5,
                             corrective_blend=0.8, corrective_audit_fraction=0.25, n_rounds=16),
    "dart": dict(dart_rate=0.3, keep_all_trees=True),
    "rounds_of_three": dict(n_trees_per_round=3, ncl_lambda=0.5),
    "ordered_boost": dict(ordered_boost=True),
    "fold_ordered": dict(fold_ordered=3),
    "honest": dict(honest=True, honest_fraction=0.4, honest_arbitration=True),
    "random_splits": dict(thermal=0.5, thermal_n_exp=0.7, thermal_depth_gamma=0.8, random_strength=0.5,
                          extra_trees=True),
    "leaf_shrinkage": dict(stein_leaves=True, stein_levels=True, leaf_eb=True, leaf_eb_min_trees=5, leaf_eb_scale=0.5,
                           hierarchical_shrinkage=2.0, leaf_sibling_smooth=0.2, leaf_var_shrink=0.5),
    "robust_leaves": dict(leaf_trim_pct=0.1, leaf_median=True, leaf_median_blend=0.5, leaf_mad_clip=2.0,
                          leaf_adaptive_blend_kappa=1.0),
    "gradient_shaping": dict(grad_clip=2.0, grad_momentum=0.3, huber_delta=1.0, label_smooth=0.1, adam_beta2=0.9,
                             adam_eps=1e-6, ortho_alpha=0.5),
    "step_control": dict(lookahead_alpha=0.5, newton_decrement_cap=1.0, sign_confidence_gamma=1.0,
                         jensen_train_temp=2.0, lambda_schedule=0.5),
    "residual_focus": dict(residual_focus_alpha=1.0, residual_focus_max_scale=3.0, residual_focus_mode="split",
                           residual_focus_hessian_mode="raw", residual_focus_redescend_tau=2.0,
                           binary_focus_gamma=1.0, binary_focus_end_frac=0.5),
    "split_kinds": dict(sparse_oblique_splits=True, interval_splits=True, self_score_splits=True, hetero_trees=True),
    "split_penalties": dict(gain_penalty=0.1, split_pessimism=0.5, split_contrast_penalty=0.2, signal_gate=0.1,
                            cat_audit_strength=1.0, feature_gain_prior=[1.0, 0.5, 1.0, 1.0, 0.8, 1.0]),
    "split_criterion_rank": dict(split_criterion="rank"),
    "split_criterion_sign": dict(split_criterion="sign"),
    "split_criterion_auc": dict(split_criterion="auc"),
    "categorical": dict(cat_smooth=5.0, cat_lookup_smooth=3.0, adaptive_cat_lookup_smooth=True, max_cat_bins=8),
    "cat_offsets": dict(cat_offset_smooth=2.0, cat_offset_passes=2),
    "cat_fold_evidence": dict(cat_fold_evidence=True, cfe_max_pairs=2, cfe_max_triples=1, cfe_max_quads=1,
                              cfe_smooth=5.0, cfe_demote_raw=True, cfe_demote_min_card=4),
    "interactions": dict(auto_interactions=True, auto_cat_interactions=True, max_interaction_features=4),
    "jit_catpair": dict(jit_catpair_enabled=True, jit_catpair_top_k=2, jit_catpair_k_buckets=4,
                        jit_catpair_min_node_rows=16, jit_catpair_max_node_depth=2, jit_catpair_gain_margin=1.0),
    "jit_ltso": dict(jit_ltso_enabled=True),
    "supervised_bins": dict(supervised_bins=True),
    "cyclic": dict(cyclic_features=True, cyclic_max_features_per_round=3, adaptive_cyclic_order=True,
                   cyclic_partner_features=True, cyclic_partner_min_pressure_ratio=0.5, cyclic_partner_bins=4,
                   cyclic_feature_reuse=True, cyclic_revisit_trees=2),
    "main_effects": dict(main_effect_interval=2, main_effect_depth=2, adaptive_root_anchor=True),
    "phase_schedule": dict(phase_schedule="0.5:2,1.0:full", complement_debias_mode=2),
    "monotone": dict(monotone_constraints=[1, 0, -1, 0, 0, 0]),
    # The evaluation rows (fit takes no weights for them) are the same in both fits.
    "early_stopping": dict(early_stopping_rounds=2, eval_metric="auc"),
    "leaf_experts": dict(adaptive_leaf_experts=True, expert_leaf_admission=True, expert_min_leaf=16),
    "expert_admission": dict(expert_leaf_admission=True, expert_min_leaf=16),
    "rank_mix": dict(rank_mix_alpha=0.5, rank_mix_start_frac=0.3, rank_pair_temperature=2.0),
}

# Options in no group, and why they need none.
EXEMPT = {
    "task": "every group runs for every task that reads sample_weight",
    "seed": "every group sets it",
    "cat_features": "every group sets it",
    "verbose": "prints progress; trains the same",
    "multi_output_tree": "multiclass alone, which reads no sample_weight",
    "multiclass_pair_sequence": "multiclass alone, which reads no sample_weight",
    "multiclass_coupled_leaves": "multiclass alone, which reads no sample_weight",
    "class_weights": "multiclass alone, which reads no sample_weight",
}

TASKS = ["regression", "binary", "poisson", "rank"]


def _data(task, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((N_ROWS, N_COLS))
    x[:, CAT_COL] = rng.integers(0, 7, N_ROWS)
    x[rng.random((N_ROWS, N_COLS)) < 0.05] = np.nan
    signal = np.sin(np.nan_to_num(x[:, 0])) + 0.6 * np.nan_to_num(x[:, 1]) + 0.5 * (x[:, CAT_COL] % 3 == 0)
    weight = rng.uniform(0.5, 2.0, N_ROWS)
    zero = rng.random(N_ROWS) < 0.3
    weight[zero] = 0.0
    if task == "binary":
        y = (signal + 0.4 * rng.standard_normal(N_ROWS) > 0.3).astype(float)
        other = np.where(zero, 1.0 - y, y)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * signal)).astype(float)
        other = np.where(zero, rng.poisson(4.0, N_ROWS).astype(float), y)
    elif task == "rank":
        y = np.clip(np.round(signal + 1.5), 0, 4)
        other = np.where(zero, 4.0 - y, y)
    else:
        y = signal + 0.2 * rng.standard_normal(N_ROWS)
        other = np.where(zero, -3.0 * y + rng.standard_normal(N_ROWS), y)
    n = N_ROWS - N_EVAL
    return dict(x=x[:n], y=y[:n], other=other[:n], weight=weight[:n], eval_x=x[n:], eval_y=y[n:])


def _saved(options, task, data, labels, tmp_path, fixed=None):
    """The saved file of a fit; `fixed` sets internal fields that only a model file brings (the
    fit then starts from a loaded file holding them)."""
    x, weight, eval_x, eval_y = data["x"], data["weight"], data["eval_x"], data["eval_y"]
    options = dict(options)
    rounds = options.pop("n_rounds", N_ROUNDS)
    m = QuorvelModel(task=task, **{**BASE, **options})
    path = tmp_path / "model.json"
    if fixed:
        m.fit(x, data["y"], 1)
        m.save_model(str(path))
        doc = json.loads(path.read_text())
        doc["model"].update(fixed)
        path.write_text(json.dumps(doc))
        m = QuorvelModel.load_model(str(path))
    if options.get("early_stopping_rounds"):
        m.fit(x, labels, rounds, eval_x=eval_x, eval_y=eval_y, sample_weight=weight)
    else:
        m.fit(x, labels, rounds, sample_weight=weight)
    m.save_model(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("group", sorted(GROUPS))
def test_labels_of_zero_weight_rows_change_nothing(group, task, tmp_path):
    data = _data(task)
    assert _saved(GROUPS[group], task, data, data["y"], tmp_path) == _saved(GROUPS[group], task, data, data["other"],
                                                                            tmp_path)


# The residual rounds of the fold evidence ("regression" and "binary") are an internal setting a
# model file can bring.
@pytest.mark.parametrize("task", ["regression", "binary"])
def test_residual_rounds_from_a_model_file_read_no_zero_weight_row(task, tmp_path):
    data = _data(task)
    options, fixed = GROUPS["cat_fold_evidence"], {"cfe_residual_rounds": 3}
    a = _saved(options, task, data, data["y"], tmp_path, fixed)
    assert json.loads(a)["model"]["cfe_resid_tables"]
    assert a == _saved(options, task, data, data["other"], tmp_path, fixed)


# Ordered target statistics have no keyword: a model file turns them on. Two categorical columns
# that follow the signal join the categorical one, so that pairs (and, for "binary", a triple) are
# kept besides the single columns.
@pytest.mark.parametrize("task", TASKS)
def test_ordered_target_statistics_from_a_model_file_read_no_zero_weight_row(task, tmp_path):
    data = _data(task)
    x = data["x"] = data["x"].copy()
    x[:, 2], x[:, 4] = np.nan_to_num(x[:, 1]) > 0, np.nan_to_num(x[:, 0]) > 0
    options, fixed = dict(cat_features=[c in (2, 4, CAT_COL) for c in range(N_COLS)]), {"ordered_ctr": True}
    a = _saved(options, task, data, data["y"], tmp_path, fixed)
    model = json.loads(a)["model"]
    assert len(model["ordered_ctr_features"]) == 3 and model["ordered_ctr_pair_features"]
    assert len(model["ordered_ctr_triple_features"]) == (task == "binary")
    assert a == _saved(options, task, data, data["other"], tmp_path, fixed)


# fit_binned takes sample_weight as fit does; its corrective refit reads them.
@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("group", ["plain", "corrective_refit", "refine"])
def test_binned_fits_ignore_the_labels_of_zero_weight_rows(group, task, tmp_path):
    data = _data(task)
    options = dict(GROUPS[group])
    rounds = options.pop("n_rounds", N_ROUNDS)
    files = []
    for labels in (data["y"], data["other"]):
        dataset = QuorvelDataset(data["x"], labels, cat_features=BASE["cat_features"])
        m = QuorvelModel(task=task, **{**BASE, **options})
        m.fit_binned(dataset, rounds, sample_weight=data["weight"])
        m.save_model(str(tmp_path / "binned.json"))
        files.append((tmp_path / "binned.json").read_bytes())
    assert files[0] == files[1]


def test_every_option_that_changes_training_is_in_a_group():
    names = list(inspect.signature(QuorvelModel).parameters)
    grouped = {k for options in GROUPS.values() for k in options} | set(BASE)
    missing = [n for n in names if n not in grouped and n not in EXEMPT]
    assert missing == []
    assert sorted(set(EXEMPT) - set(names)) == []
