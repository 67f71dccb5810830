"""Long "binary", "multiclass" and "rank" fits on rows that share leaves with rows of other labels
(copies of a row with their own noisy labels, categorical columns of about one row a level): the
model's own training loss ("rank": over every pair of a positive and a negative row) keeps falling,
or stays, from round 100 to 600 and ends below the constant model's, whatever the weights, ridge,
tree counts and grow policy."""
import numpy as np
import pytest

from quorvel import QuorvelModel
from soundness import MANY_CAT_FEATURES, make_many_level_data


def _repeated(task, seed=0, distinct=1000, copies=5):
    """Each of `distinct` rows of 4 normal columns `copies` times, every copy its own label."""
    rng = np.random.default_rng(seed)
    x = np.repeat(rng.normal(size=(distinct, 4)), copies, axis=0)
    n = len(x)
    if task in ("binary", "rank"):
        return x, (x[:, 0] + rng.normal(size=n) > 0).astype(float), None
    return x, np.argmax(x[:, :3] + rng.normal(size=(n, 3)), axis=1).astype(float), None


def _many_levels(task, seed=0, n=1500, k=5):
    """Categorical columns of n / 6 and n levels and a normal one; the labels follow the first."""
    rng = np.random.default_rng(seed)
    a, b, z = rng.integers(0, n // 6, n), rng.integers(0, n, n), rng.normal(size=n)
    x = np.stack([a, b, z], axis=1).astype(float)
    y = np.argmax(0.5 * rng.normal(size=(n // 6, k))[a] + rng.normal(size=(n, k)), axis=1)
    return x, y.astype(float), [True, True, False]


def _levels_and_copies(task, seed=0):
    """Columns of 300, 2,000 (Zipf) and 1,000 levels beside normal ones, every row 5 times over with
    a label of its own per copy (soundness.make_many_level_data)."""
    x, y, _, _ = make_many_level_data(task, 3000, 0, seed)
    return x, y, MANY_CAT_FEATURES


def _losses(x, y, task, checkpoints, weight, scores):
    """The weighted mean training loss of the model's predictions at each checkpoint, and the
    constant model's."""
    k = int(y.max()) + 1
    w = np.ones(len(y)) if weight is None else weight
    yi = y.astype(int)
    if task == "rank":
        pos, neg = y > 0.5, y <= 0.5
        pair_w = w[pos][:, None] * w[neg][None, :]
        return [float(np.sum(pair_w * np.logaddexp(0.0, s[neg][None, :] - s[pos][:, None])) / np.sum(pair_w))
                for s in scores], float(np.log(2.0))
    out = []
    for s in scores:
        if task == "binary":
            loss = np.maximum(s, 0) + np.log1p(np.exp(-np.abs(s))) - y * s
        else:
            s = s.reshape(len(y), k)
            s = s - s.max(axis=1, keepdims=True)
            loss = np.log(np.exp(s).sum(axis=1)) - s[np.arange(len(y)), yi]
        out.append(float(np.sum(w * loss) / np.sum(w)))
    p = np.bincount(yi, weights=w, minlength=k) / np.sum(w)
    constant = float(-np.sum(w * np.log(p[yi])) / np.sum(w))
    return out, constant


def _weights(kind, n):
    rng = np.random.default_rng(7)
    if kind == "zero":
        return np.where(rng.random(n) < 0.2, 0.0, 1.0)
    if kind == "x1000":
        return np.where(rng.random(n) < 0.3, 1000.0, 1.0)
    return None


@pytest.mark.parametrize(
    "task,data,options,weight",
    [
        ("binary", _repeated, {}, None),
        ("binary", _repeated, {}, "zero"),
        ("binary", _repeated, {}, "x1000"),
        ("binary", _repeated, dict(lambda_reg=0.0), None),
        ("binary", _repeated, dict(min_child_weight=0.0), None),
        ("binary", _repeated, dict(n_trees_per_round=3), None),
        ("binary", _repeated, dict(grow_policy="leafwise"), None),
        ("binary", _repeated, dict(grow_policy="oblivious"), None),
        ("multiclass", _repeated, {}, None),
        ("multiclass", _repeated, dict(n_trees_per_round=2), None),
        ("multiclass", _repeated, dict(multi_output_tree=True), None),
        ("multiclass", _repeated, dict(grow_policy="oblivious", min_child_weight=0.0), None),
        ("multiclass", _repeated, dict(class_weights=[1.0, 3.0, 0.5]), None),
        ("multiclass", _repeated, dict(multiclass_pair_sequence=True), None),
        # Unshrunk leaves, which go on pushing the scores: Stein-shrunk ones stop at 0.95 x the
        # constant's training loss here, where held-out rows hold no more signal (their loss 0.996 x
        # the constant's, against 1.21 x for unshrunk leaves).
        ("multiclass", _many_levels, dict(max_depth=3, stein_leaves=False), None),
        ("rank", _repeated, dict(lambda_reg=0.0), None),
        ("rank", _levels_and_copies, {}, "zero"),
        ("rank", _levels_and_copies, {}, "x1000"),
        ("rank", _levels_and_copies, dict(lambda_reg=0.0), None),
        ("rank", _levels_and_copies, dict(min_child_weight=0.0), None),
        ("rank", _levels_and_copies, dict(n_trees_per_round=2), None),
    ],
)
def test_the_models_training_loss_does_not_rise_over_a_long_fit(task, data, options, weight):
    x, y, cat = data(task)
    w = _weights(weight, len(y))
    model = QuorvelModel(task=task, seed=1, cat_features=cat or [], **options)
    model.fit(x, y, 600, sample_weight=w)
    per_round = model.n_trees() // 600
    scores = [np.asarray(model.predict_truncated(x, r * per_round)) for r in (100, 600)]
    (at_100, at_600), constant = _losses(x, y, task, (100, 600), w, scores)
    assert at_600 <= at_100 * 1.01 + 1e-4, (at_100, at_600)
    assert at_600 < 0.9 * constant, (at_600, constant)



# Here the rounds' step bound keeps nothing of the class trees from round 24 on, while the
# leave-one-out update goes on holding back their values: the training scores move back every
# round and the same trees grow again. Read as the training scores plus what was held back, the
# model's loss rose only at round 447 and 467, and its full step raised it by 0.0994 %, under the
# watch's tolerance: the rounds stalled. A round the bound keeps nothing of sets the update aside,
# and the class scores are then the model's own, rebuilt from its trees, for the later rounds to
# fit it again (taken as the training scores plus what was held back, they lay up to 182 away
# from the model's, and every later round raised its loss and was kept at weight 0).
@pytest.mark.parametrize("options", [dict(class_weights=[1.0, 3.0, 0.5]), dict(multiclass_pair_sequence=True)])
def test_the_rounds_after_the_drift_watch_fires_fit_the_models_own_scores(options):
    x, y, _ = _repeated("multiclass")
    # Unshrunk leaves, which go on fitting after the watch fires: Stein-shrunk ones have taken all the
    # signal by round 50 here (every later leaf near 0; held-out loss 0.63 and 0.80 from then on, the
    # unshrunk fits' 0.70-0.91).
    model = QuorvelModel(task="multiclass", seed=1, stein_leaves=False, **options)
    model.fit(x, y, 600)
    per_round = model.n_trees() // 600
    w = np.asarray(options["class_weights"])[y.astype(int)] if "class_weights" in options else None
    rounds = (50, 150, 400, 600)
    scores = [np.asarray(model.predict_truncated(x, r * per_round)) for r in rounds]
    (at_50, at_150, at_400, at_600), _ = _losses(x, y, "multiclass", rounds, w, scores)
    assert at_150 < 0.98 * at_50, (at_50, at_150)
    assert at_600 <= 1.001 * at_400 and at_600 < 0.96 * at_50, (at_50, at_400, at_600)
