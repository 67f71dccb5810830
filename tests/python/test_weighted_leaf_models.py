"""Leaf models (adaptive_leaf_experts) on a bootstrap sample of weighted rows, a quarter of weight 0,
without a ridge or a child weight floor: the ramps are fitted on the rows that carry weight, and no
ramp steps the rows it did not see past where the rows it saw would go. The training loss stays
below the best constant model's and no training score strays far beyond the labels."""
import numpy as np
import pytest

from quorvel import QuorvelModel
from soundness import MIXED_CAT_FEATURES, constant_loss, loss, make_mixed_data, make_weights

N_TRAIN, N_EVAL, N_ROUNDS = 400, 100, 25
# A regression fit's leaves are Newton steps of its squared loss, means of its rows' residuals:
# sound scores stay near the labels' range.
LABEL_REACH = 1.5

# (data seed, weight seed, model seed): seeds whose fits once stepped far off.
CASES = [(1, 1, 1), (1, 2, 1), (2, 2, 5), (0, 2, 5), (0, 1, 4)]


@pytest.mark.parametrize("data_seed, weight_seed, model_seed", CASES)
def test_bootstrap_leaf_models_on_zero_weight_rows_stay_sound(data_seed, weight_seed, model_seed):
    x, y, _, _ = make_mixed_data("regression", N_TRAIN, N_EVAL, seed=data_seed)
    w = make_weights(N_TRAIN, True, seed=weight_seed)
    m = QuorvelModel(task="regression", cat_features=MIXED_CAT_FEATURES, seed=model_seed, lambda_reg=0.0,
                     min_child_weight=0.0, adaptive_leaf_experts=True, use_bootstrap=True)
    m.fit(x, y, N_ROUNDS, sample_weight=w)
    s = np.asarray(m.predict(x))
    assert np.all(np.isfinite(s))
    assert loss("regression", s, y, w) < constant_loss("regression", y, w)
    assert np.abs(s).max() <= LABEL_REACH * np.abs(y).max()
