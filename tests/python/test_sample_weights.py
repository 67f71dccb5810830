"""Sample weights act by their ratios: scaling every weight trains the same model, whatever the
options that weigh hessian sums against a fixed amount (lambda_reg, min_child_weight, gamma,
max_delta_step) and whatever samples the rows."""
import numpy as np
import pytest

import quorvel
from quorvel import QuorvelModel
from soundness import CAT_FEATURES, loss, make_data, make_weights

OPTIONS = {
    "plain": {},
    "regularised": dict(lambda_reg=3.0, min_child_weight=5.0, gamma=0.2, max_delta_step=0.5),
    "row_samples": dict(subsample_rate=0.6, seed=4),
    "bootstrap": dict(use_bootstrap=True, subsample_rate=0.8, seed=4),
    "goss": dict(goss_top_rate=0.2, goss_other_rate=0.3, seed=4),
    "leafwise": dict(grow_policy="leafwise", max_leaves=8, min_child_weight=3.0),
}


def _fit(task, options, weights, tmp_path):
    x, y, _, _ = make_data(task, 600, 0)
    m = QuorvelModel(task=task, cat_features=CAT_FEATURES, max_depth=5, **options)
    m.fit(x, y, 15, sample_weight=weights)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return m.predict(x), path.read_bytes()


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
@pytest.mark.parametrize("options", sorted(OPTIONS))
def test_scaling_every_weight_trains_the_same_model(task, options, tmp_path):
    w = make_weights(600, True) / 1000.0
    pred, saved = _fit(task, OPTIONS[options], w, tmp_path)
    for scale in (1024.0, 2.0 ** -12):
        assert _fit(task, OPTIONS[options], scale * w, tmp_path)[1] == saved
    # Another factor changes the sums in their last bits, which in time breaks a near tie between two
    # rules (or, for gradient-based samples, two rows' gradients) the other way: the fit is as good,
    # not the same. "As good" is within the fit's own spread: on these 600 rows the bootstrap's
    # training loss ranges over 0.094-0.140 across seeds, the row samples' ("regression") over
    # 0.118-0.168 (their shrunk leaves fit the rows less closely, and less alike, than Newton
    # steps), and one weighting of a seed against another over as much.
    x, y, _, _ = make_data(task, 600, 0)
    kept = w > 0
    scaled = _fit(task, OPTIONS[options], 1000.0 * w, tmp_path)[0]
    if task == "poisson":
        pred, scaled = np.log(pred), np.log(scaled)
    assert loss(task, scaled, y, w) == pytest.approx(loss(task, pred, y, w), rel=0.5)


# Equal weights are no weights: whatever their value, each row weighs exactly 1 and the fit is
# the unweighted one, byte for byte (a one-row child stays at min_child_weight 1).
@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
@pytest.mark.parametrize("options", ["plain", "regularised", "row_samples", "passes"])
def test_equal_weights_train_the_unweighted_model(task, options, tmp_path):
    settings = {**OPTIONS, "passes": dict(n_refine=2, n_leaf_splits=1, min_child_weight=1.0)}[options]
    saved = _fit(task, settings, None, tmp_path)[1]
    # 1e306 and 1.7e308: 600 of them sum beyond the largest float (every tree was one leaf).
    for value in (0.7, 0.1, 1.0 / 600.0, 0.001, 1e306, 1.7e308):
        assert _fit(task, settings, np.full(600, value), tmp_path)[1] == saved, value


# Unequal weights whose sum overflows train by their ratios, in fit and fit_binned alike (every
# tree was one leaf): the same file as the weights 2**1010 times smaller.
@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank"])
@pytest.mark.parametrize("binned", [False, True])
def test_weights_whose_sum_overflows_train_by_their_ratios(task, binned, tmp_path):
    x, y, _, _ = make_data(task, 600, 0)
    w = make_weights(600, True)
    huge = w * 2.0**1010
    with np.errstate(over="ignore"):
        assert np.isinf(huge.sum()) and np.isfinite(huge).all()
    data = quorvel.QuorvelDataset(x, y, cat_features=CAT_FEATURES) if binned else None
    saved = []
    for weights in (w, huge):
        m = QuorvelModel(task=task, cat_features=CAT_FEATURES, max_depth=5)
        if binned:
            m.fit_binned(data, 15, sample_weight=weights)
        else:
            m.fit(x, y, 15, sample_weight=weights)
        assert np.ptp(m.predict(x)) > 0
        m.save_model(str(tmp_path / "m.json"))
        saved.append((tmp_path / "m.json").read_bytes())
    assert saved[1] == saved[0]
