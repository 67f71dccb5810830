"""Leaves whose rows have lost their curvature take no step when no ridge bounds it.

At lambda_reg 0 a leaf's Newton step is -G/H: where the rows' hessian has all but vanished (classes
whose probability has gone to 0, pairs far apart) a leaf of one or two rows would step without
bound. Every grower holds such a leaf at 0.
"""
import json

import numpy as np
import pytest

from quorvel import QuorvelModel

CURVATURE = 1e-3  # the hessian per unit of row weight a leaf needs to take a step
LEAF = 0xFFFFFFFF
POLICIES = ["depthwise", "leafwise", "trunk1_balanced", "oblivious", "adaptive"]
NO_RIDGE = dict(max_depth=3, learning_rate=0.6, lambda_reg=0.0, min_child_weight=0.0)


def _multiclass(n=1500, k=5, d=5, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    score = np.stack([2.0 * x[:, c % d] - x[:, (c + 2) % d] for c in range(k)], axis=1)
    y = np.argmax(score + rng.normal(scale=0.3, size=score.shape), axis=1).astype(float)
    return x, y


def _rank(n=600, d=5, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    s = 2.0 * x[:, 0] - x[:, 1] ** 2 + np.sin(3.0 * x[:, 2]) + 0.3 * rng.normal(size=n)
    return x, np.clip(np.round(s - s.mean()), 0, 3)


CASES = {
    "multiclass": (_multiclass, dict(task="multiclass")),
    "multiclass label_smooth": (_multiclass, dict(task="multiclass", label_smooth=0.1)),
    "rank": (_rank, dict(task="rank")),
}
EXTRAS = {"plain": {}, "three trees a round": dict(n_trees_per_round=3), "fold_ordered": dict(fold_ordered=3)}


def _trees(model, tmp_path):
    path = tmp_path / "m.json"
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]["trees"]


def _fit(case, options, weight=None):
    make, task = CASES[case]
    x, y = make()
    m = QuorvelModel(**NO_RIDGE, **task, **options)
    m.fit(x, y, 30, sample_weight=None if weight is None else np.full(len(y), weight))
    return m, x


# The adaptive admission check keeps most such leaves from being grown, and so do oblivious
# levels under fold ordering on these data: each is tried where it grows some.
GROWN = [(p, c, e) for p in POLICIES for c in sorted(CASES) for e in sorted(EXTRAS)
         if (p != "adaptive" or c == "multiclass") and (p != "oblivious" or e != "fold_ordered")]


# Stein-shrunk leaves keep the smoothed classes' probabilities off 0 over these 30 rounds (every
# leaf keeps a hessian of at least 1.2e-3 per row): only unshrunk Newton leaves grow flat ones there.
TO_FLATTEN = {"multiclass label_smooth": dict(stein_leaves=False)}


@pytest.mark.parametrize(("policy", "case", "extra"), GROWN)
def test_a_leaf_without_curvature_takes_no_step(policy, case, extra, tmp_path):
    # Every row weighs the same, so a leaf's rows weigh its row count in units of their mean.
    weight = None if CASES[case][1]["task"] == "multiclass" else 1000.0
    m, _ = _fit(case, dict(grow_policy=policy, **EXTRAS[extra], **TO_FLATTEN.get(case, {})), weight)
    flat = 0
    for t in _trees(m, tmp_path):
        for f, v, h, n in zip(t["split_features"], t["values"], t["node_h_sum"], t["node_count"]):
            if f == LEAF and n > 0 and h < CURVATURE * n:
                flat += 1
                assert v == 0.0, (h, n, v)
    assert flat > 0  # the fit has such leaves, or the test shows nothing


@pytest.mark.parametrize("oblivious", [False, True], ids=["multi_output", "multi_output oblivious"])
@pytest.mark.parametrize("smooth", [0.0, 0.1], ids=["one-hot", "label_smooth"])
def test_class_leaves_of_a_shared_structure_stay_within_the_curvature_bound(oblivious, smooth, tmp_path):
    # A class gradient p - t lies within [-1, 1], so a leaf of n rows and hessian of at least
    # CURVATURE per row steps at most 1 / CURVATURE; leaves below that take none.
    x, y = _multiclass()
    m = QuorvelModel(task="multiclass", multi_output_tree=True, label_smooth=smooth, **NO_RIDGE,
                     **(dict(grow_policy="oblivious") if oblivious else {}))
    m.fit(x, y, 30)
    largest = max(max(abs(v) for v in t["values"]) for t in _trees(m, tmp_path))
    assert largest <= 1.0 / CURVATURE
    assert np.isfinite(np.asarray(m.predict(x))).all()


@pytest.mark.parametrize("case", sorted(CASES))
def test_held_leaves_keep_training_loss_below_the_constant_model(case):
    make, task = CASES[case]
    x, y = make()
    m, _ = _fit(case, {})
    s = np.asarray(m.predict(x), dtype=float)
    if task["task"] == "multiclass":
        s = s.reshape(len(y), -1)
        k = s.shape[1]
        z = s - s.max(axis=1, keepdims=True)
        loss = np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)])
        prior = np.bincount(y.astype(int), minlength=k) / len(y)
        constant = -np.mean(np.log(prior[y.astype(int)]))
    else:
        pos, neg = s[y > 0.5], s[y <= 0.5]
        loss = np.mean(np.logaddexp(0.0, -(pos[:, None] - neg[None, :])))
        constant = np.log(2.0)
    assert np.isfinite(s).all()
    assert loss < constant
