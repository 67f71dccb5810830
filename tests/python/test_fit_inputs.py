import numpy as np
import pytest

import quorvel


@pytest.mark.parametrize("label", [65536.0, 1e12, np.inf])
def test_multiclass_fit_refuses_absurd_class_counts(label):
    x = np.zeros((4, 2))
    y = np.array([0.0, 1.0, 0.0, label])
    with pytest.raises(ValueError, match="at most 65536 are supported"):
        quorvel.QuorvelModel(task="multiclass").fit(x, y, 1)
    data = quorvel.QuorvelDataset(x, y)
    with pytest.raises(ValueError, match="at most 65536 are supported"):
        quorvel.QuorvelModel(task="multiclass").fit_binned(data, 1)


def test_model_trained_on_infinite_values_saves_and_reloads(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((600, 3))
    x[:20, 0] = np.inf
    x[20:30, 1] = -np.inf
    y = np.nan_to_num(x[:, 0], posinf=4.0) + x[:, 2]
    model = quorvel.QuorvelModel()
    model.fit(x, y, 5)
    path = tmp_path / "inf.json"
    model.save_model(str(path))
    again = quorvel.QuorvelModel.load_model(str(path))
    assert np.array_equal(again.predict(x), model.predict(x))
