"""Leaf post-processing, expert leaves, residual focus, ordered boosting and the sibling block
correction through the Python API."""
import json

import numpy as np
import pytest

import quorvel


def _data(task, n=1500, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    s = 1.5 * x[:, 0] + np.where(x[:, 1] > 0.3, 1.0, -0.5) + 0.3 * rng.normal(size=n)
    return x, (s > 0.2).astype(float) if task == "binary" else s


CASES = [
    ("regression", dict(leaf_eb=True, leaf_eb_min_trees=5, leaf_eb_scale=0.5)),
    ("regression", dict(leaf_sibling_smooth=0.5)),
    ("binary", dict(sign_confidence_gamma=2.0)),
    ("regression", dict(newton_decrement_cap=0.2)),
    ("regression", dict(expert_leaf_admission=True, expert_min_leaf=32)),
    ("binary", dict(residual_focus_alpha=1.5, residual_focus_max_scale=3.0, residual_focus_redescend_tau=1.0)),
    ("regression", dict(residual_focus_alpha=1.0, residual_focus_mode="structure", residual_focus_hessian_mode="true")),
    ("regression", dict(ordered_boost=True, subsample_rate=0.7)),
]


@pytest.mark.parametrize("task,options", CASES)
def test_each_option_trains_and_changes_the_model(task, options):
    x, y = _data(task)
    plain = quorvel.QuorvelModel(task=task, max_depth=3, subsample_rate=options.get("subsample_rate", 1.0))
    plain.fit(x, y, 10)
    model = quorvel.QuorvelModel(task=task, max_depth=3, **options)
    model.fit(x, y, 10)
    again = quorvel.QuorvelModel(task=task, max_depth=3, **options)
    again.fit(x, y, 10)
    p = model.predict(x)
    assert np.all(np.isfinite(p))
    assert not np.array_equal(p, plain.predict(x))
    assert np.array_equal(p, again.predict(x))


def test_sibling_block_correction_runs_from_a_model_file(tmp_path):
    """The correction has no keyword: a saved model given a positive strength refits with it."""
    x, y = _data("regression", n=600)
    base = quorvel.QuorvelModel(n_trees_per_round=2, max_depth=3)
    base.fit(x, y, 4)
    path = tmp_path / "m.json"
    base.save_model(str(path))
    doc = json.loads(path.read_text())
    assert doc["model"]["sibling_block_correction"] == 0.0
    errors = {}
    for strength in (0.0, 1.0):
        doc["model"]["sibling_block_correction"] = strength
        edited = tmp_path / f"m{strength}.json"
        edited.write_text(json.dumps(doc))
        model = quorvel.QuorvelModel.load_model(str(edited))
        model.fit(x, y, 4)
        errors[strength] = float(np.mean((model.predict(x) - y) ** 2))
    # Rounds of two trees each scaled by 1/2 under-fit; the joint multipliers recover the step.
    assert errors[1.0] < errors[0.0]
