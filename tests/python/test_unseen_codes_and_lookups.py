"""A category a node never saw -- a code unseen in training, a level without rows in the node --
is read as a category of no rows: at the credible mean of the node's categories, so beside a thin
tail of many levels it goes where the tail goes, not with the heaviest level. And an honest tree
re-estimates its lookup cells on its held-out rows when leaf experts are on, as it does without."""
import json

import numpy as np
import pytest

from quorvel import QuorvelModel


def _head_and_tail(seed, n=8000, head_share=0.9, tail_levels=900, head=(-1.0, 0.0, 1.0), tail_mean=1.5):
    """Three levels hold head_share of the rows, tail_levels thin levels the rest (effects
    tail_mean + 0.8 z), a numeric slope of 0.5 and noise 1; the first half trains."""
    rng = np.random.default_rng(seed)
    in_head = rng.random(n) < head_share
    code = np.where(in_head, rng.integers(0, len(head), n), len(head) + rng.integers(0, tail_levels, n))
    effect = np.r_[head, tail_mean + 0.8 * rng.normal(size=tail_levels)]
    z = rng.normal(size=n)
    truth = effect[code] + 0.5 * z
    y = truth + rng.normal(size=n)
    x = np.column_stack([code.astype(float), z])
    tr = np.arange(n) < n // 2
    return x[tr], y[tr], x[~tr], y[~tr], truth[~tr]


def test_unseen_codes_of_a_thin_tail_predict_the_tail():
    xtr, ytr, xte, yte, truth = _head_and_tail(0)
    m = QuorvelModel(task="regression", cat_features=[True, False])
    m.fit(xtr, ytr, 100)
    p = np.asarray(m.predict(xte), dtype=float)
    unseen = ~np.isin(xte[:, 0], xtr[:, 0])
    assert unseen.sum() > 200
    # Read as the heaviest level they predicted -0.98 against a truth of +1.43.
    assert abs(p[unseen].mean() - truth[unseen].mean()) < 0.5
    codes = QuorvelModel(task="regression")
    codes.fit(xtr, ytr, 100)
    mse = np.mean((p - yte) ** 2)
    assert mse < np.mean((np.asarray(codes.predict(xte), dtype=float) - yte) ** 2)


def _link(task, p):
    """Predictions as scores: "binary" predicts its margin already, "poisson" its mean, "multiclass"
    its classes' scores (the top class's is taken)."""
    p = np.asarray(p, dtype=float)
    if task == "multiclass":
        p = p.reshape(-1, 3)
        return p[:, 2] - p.mean(axis=1)
    if task == "poisson":
        return np.log(p)
    return p


# (task, options, nearer): the unseen codes' mean score lies nearer the tail's seen levels than the
# head's (nearer), or at least above the head's, away from the heaviest level (where a node's
# categories show too little spread beyond noise to tell the tail from the head, a category of no
# rows stands at the node's mean and goes with the heavier child). extra_trees takes a categorical
# column's searched split, so it follows the plain fit.
CASES = [
    ("regression", {}, True),
    ("regression", {"grow_policy": "leafwise"}, True),
    ("regression", {"grow_policy": "oblivious"}, True),
    ("regression", {"extra_trees": True}, True),
    ("regression", {"lambda_reg": 0.0, "min_child_weight": 0.0}, True),
    ("regression", {"weights": "zero_and_scaled"}, True),
    ("binary", {}, False),
    ("binary", {"grow_policy": "leafwise"}, False),
    ("binary", {"grow_policy": "oblivious"}, False),
    ("binary", {"extra_trees": True}, False),
    ("poisson", {}, True),
    ("poisson", {"extra_trees": True}, True),
    ("multiclass", {}, True),
    ("multiclass", {"multi_output_tree": True}, True),
    ("multiclass", {"multi_output_tree": True, "grow_policy": "oblivious"}, False),
]


@pytest.mark.parametrize("task,options,nearer", CASES)
def test_unseen_codes_go_where_the_tail_goes(task, options, nearer):
    """A head of three levels (84 % of the rows) below a tail of 400 thin levels: unseen codes
    predict nearer the tail's seen levels than the head's, in every grower and task."""
    options = dict(options)
    xtr, f, xte, _, _ = _head_and_tail(5, n=6000, head_share=0.84, tail_levels=400, head=(-1.0, -0.5, 0.0),
                                       tail_mean=1.2)
    rng = np.random.default_rng(6)
    ftr = f
    if task == "binary":
        y = (rng.random(ftr.size) < 1.0 / (1.0 + np.exp(-ftr))).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * ftr)).astype(float)
    elif task == "multiclass":
        y = np.digitize(ftr + 0.5 * rng.normal(size=ftr.size), [-0.5, 0.5]).astype(float)
    else:
        y = ftr
    fit = {}
    if options.pop("weights", None):
        w = np.where(rng.random(y.size) < 0.1, 0.0, 1000.0)
        fit["sample_weight"] = w
    m = QuorvelModel(task=task, cat_features=[True, False], seed=2, **options)
    m.fit(xtr, y, 60, **fit)
    seen = np.isin(xte[:, 0], xtr[:, 0])
    tail = xte[:, 0] >= 3
    s = _link(task, m.predict(xte))
    unseen_mean, tail_mean, head_mean = s[~seen].mean(), s[seen & tail].mean(), s[~tail].mean()
    assert tail_mean > head_mean
    if nearer:
        assert abs(unseen_mean - tail_mean) < abs(unseen_mean - head_mean), (unseen_mean, tail_mean, head_mean)
    else:
        assert unseen_mean > head_mean, (unseen_mean, tail_mean, head_mean)


def _lookup_tree(task, y, **options):
    cat = np.repeat(np.arange(len(y) // 100), 100).astype(float)
    m = QuorvelModel(task=task, cat_features=[True], cat_lookup_smooth=10, honest=True, honest_fraction=0.2,
                     **options)
    m.fit(cat[:, None], y, 1)
    return m


def _tree(m, tmp_path):
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]["trees"][0]


def test_an_honest_lone_root_lookup_is_re_estimated_on_the_held_out_rows(tmp_path):
    y = np.repeat([-3.0, -1.0, 1.0, 3.0], 100)
    t = _tree(_lookup_tree("regression", y, adaptive_leaf_experts=True), tmp_path)
    cells = t["cat_lookups"][0]["bin_values"]
    # 20 held-out rows pulled a third of the way toward the leaf; the 80 growing rows gave -2.64.
    assert -2.2 < cells[0] < -1.7
    assert 1.7 < cells[3] < 2.2


@pytest.mark.parametrize("task,labels", [("regression", [-3.0, -1.0, 1.0, 3.0, 0.5]),
                                         ("binary", [0.1, 0.3, 0.6, 0.9, 0.5])])
def test_honest_lookups_are_the_same_with_leaf_experts(tmp_path, task, labels):
    rng = np.random.default_rng(4)
    rate = np.repeat(labels, 100)
    y = (rng.random(rate.size) < rate).astype(float) if task == "binary" else rate + rng.normal(size=rate.size)
    plain_model, experts_model = _lookup_tree(task, y), _lookup_tree(task, y, adaptive_leaf_experts=True)
    plain, experts = _tree(plain_model, tmp_path), _tree(experts_model, tmp_path)
    assert plain["cat_lookups"][0] is not None
    np.testing.assert_allclose(experts["cat_lookups"][0]["bin_values"], plain["cat_lookups"][0]["bin_values"],
                               rtol=1e-12)
    probe = np.arange(len(labels) + 1, dtype=float)[:, None]
    np.testing.assert_allclose(experts_model.predict(probe), plain_model.predict(probe), rtol=1e-12)
