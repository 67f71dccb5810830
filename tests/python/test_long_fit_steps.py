"""Fits whose steps could walk away from their data: ten classes at learning rate 1 and above (the
class leaves step together), and the pair term of rank_mix_alpha over long fits (it has no finite
minimum once the training pairs are separated). Each fit's training loss stays below the constant
model's and does not climb as rounds are added."""
import numpy as np
import pytest

from quorvel import QuorvelModel


def _softmax_loss(scores, y, class_weights=None):
    s = scores - scores.max(axis=1, keepdims=True)
    loss = np.log(np.exp(s).sum(axis=1)) - s[np.arange(len(y)), y]
    w = np.ones(len(y)) if class_weights is None else np.asarray(class_weights)[y]
    return float(np.sum(w * loss) / np.sum(w))


def _log_loss(s, y):
    return float(np.mean(np.logaddexp(0.0, s) - y * s))


def _ten_classes(n=1500, repeat=1, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = np.clip(((x[:, 0] + 0.5 * x[:, 1] + 0.5 * rng.normal(size=n)) * 2 + 5).astype(int), 0, 9)
    return np.repeat(x, repeat, axis=0), np.repeat(y, repeat)


def _constant_softmax_loss(y):
    share = np.bincount(y) / len(y)
    share = share[share > 0]
    return float(-np.sum(share * np.log(share)))


def _class_losses(opts, x, y, rounds):
    """Training softmax loss after each count of rounds, each a fit of its own."""
    out = []
    for r in rounds:
        m = QuorvelModel(task="multiclass", seed=1, **opts)
        m.fit(x, y.astype(float), r)
        out.append(_softmax_loss(np.asarray(m.predict(x)).reshape(len(x), -1), y, opts.get("class_weights")))
    return out


@pytest.mark.parametrize(
    "opts",
    [
        dict(lambda_reg=0.0, learning_rate=1.0),
        dict(lambda_reg=0.0, learning_rate=1.0, min_child_weight=0.0),
        dict(lambda_reg=0.0, learning_rate=1.0, n_trees_per_round=3),
        dict(lambda_reg=0.0, learning_rate=1.0, grow_policy="leafwise"),
        dict(lambda_reg=0.0, learning_rate=1.0, grow_policy="oblivious"),
        dict(lambda_reg=0.0, learning_rate=1.0, multi_output_tree=True),
        dict(lambda_reg=0.0, learning_rate=1.0, multi_output_tree=True, grow_policy="oblivious"),
        dict(lambda_reg=0.0, learning_rate=3.0),
        dict(learning_rate=20.0),
        dict(lambda_reg=0.0, learning_rate=1000.0, multi_output_tree=True),
    ],
)
def test_ten_classes_at_large_learning_rates_keep_below_the_constant(opts):
    x, y = _ten_classes()
    losses = _class_losses(opts, x, y, (5, 15))
    assert losses[-1] < 0.8 * _constant_softmax_loss(y), losses
    assert losses[1] <= losses[0] + 0.02, losses


@pytest.mark.parametrize("weights", [None, [1000.0] * 10, [0.0] + [1.0] * 9])
def test_ten_classes_on_repeated_rows_at_learning_rate_one(weights):
    # Deep trees on rows repeated five times: every leaf's rows share one label pattern. The class
    # weights stand in for row weights, which "multiclass" does not read; the loss weighs the rows
    # by them, as training does.
    x, y = _ten_classes(n=600, repeat=5, seed=1)
    opts = dict(learning_rate=1.0, max_depth=10)
    if weights is not None:
        opts["class_weights"] = weights
    losses = _class_losses(opts, x, y, (10, 30))
    assert losses[-1] < 0.5 * _constant_softmax_loss(y), losses
    assert losses[1] <= losses[0] + 0.02, losses


def _rare_positives(n=3000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    return x, (x[:, 0] + rng.normal(size=n) > 3.0).astype(float)


@pytest.mark.parametrize(
    "opts,weight",
    [
        (dict(rank_mix_alpha=0.5), None),
        (dict(rank_mix_alpha=0.2), None),
        (dict(rank_mix_alpha=0.5, lambda_reg=0.0, min_child_weight=0.0), None),
        (dict(rank_mix_alpha=0.5, rank_pair_temperature=0.05), None),
        (dict(rank_mix_alpha=0.5, n_trees_per_round=3), None),
        (dict(rank_mix_alpha=0.5, grow_policy="leafwise"), None),
        (dict(rank_mix_alpha=0.5, grow_policy="oblivious"), None),
        (dict(rank_mix_alpha=0.5), 0.0),
        (dict(rank_mix_alpha=0.5), 1000.0),
    ],
)
def test_rank_mix_over_long_fits_stays_below_the_constant(opts, weight):
    x, y = _rare_positives()
    w = None
    if weight is not None:
        w = np.ones(len(y))
        w[::5] = weight
    p = y.mean()
    constant = -(p * np.log(p) + (1 - p) * np.log(1 - p))
    losses = []
    for r in (30, 300):
        m = QuorvelModel(task="binary", max_depth=3, seed=1, **opts)
        m.fit(x, y, r, sample_weight=w)
        losses.append(_log_loss(np.asarray(m.predict(x)), y))
    assert losses[-1] < constant, losses
    assert losses[1] <= losses[0] + 0.01, losses
