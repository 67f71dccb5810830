import sys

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


def _layouts(a):
    """The same values as C-ordered (read in place), Fortran-ordered and strided arrays (copied)."""
    wide = np.zeros((a.shape[0], 2 * a.shape[1]))
    wide[:, ::2] = a
    return {"c": np.ascontiguousarray(a), "fortran": np.asfortranarray(a), "strided": wide[:, ::2]}


def test_fit_and_dataset_read_every_layout_alike():
    rng = np.random.default_rng(8)
    x = rng.standard_normal((400, 5))
    x[rng.random(x.shape) < 0.05] = np.nan
    y = np.nan_to_num(x[:, 0]) * 2.0 + rng.standard_normal(400) * 0.1
    ex, ey = x[:100] + 0.1, y[:100]
    want = None
    for name, xs in _layouts(x).items():
        for ename, exs in _layouts(ex).items():
            m = quorvel.QuorvelModel(max_depth=3, early_stopping_rounds=50)
            m.fit(xs, y, 6, eval_x=exs, eval_y=ey)
            d = quorvel.QuorvelModel(max_depth=3, early_stopping_rounds=50)
            d.fit_binned(quorvel.QuorvelDataset(xs, y, eval_x=exs, eval_y=ey), 6)
            got = (m.predict(x), m.val_loss_history(), d.predict(x), d.val_loss_history())
            if want is None:
                want = got
            for a, b in zip(got, want):
                np.testing.assert_array_equal(a, b, err_msg=f"{name} / {ename}")


def test_dataset_holds_a_contiguous_x_until_it_dies():
    rng = np.random.default_rng(9)
    y = rng.standard_normal(200)
    for name, x in _layouts(rng.standard_normal((200, 3))).items():
        before = sys.getrefcount(x)
        d = quorvel.QuorvelDataset(x, y)
        # The dataset copies x whatever its layout: it holds no reference to the caller's array.
        assert sys.getrefcount(x) == before, name
        del d
        assert sys.getrefcount(x) == before, name
    # A failed construction keeps no reference either.
    x = np.zeros((10, 2))
    before = sys.getrefcount(x)
    with pytest.raises(ValueError):
        quorvel.QuorvelDataset(x, np.zeros(9))
    with pytest.raises(ValueError):
        quorvel.QuorvelDataset(x, np.zeros(10), eval_x=np.zeros((2, 3)), eval_y=np.zeros(2))
    assert sys.getrefcount(x) == before
    # fit keeps none after it returns.
    quorvel.QuorvelModel().fit(x, np.zeros(10), 1)
    assert sys.getrefcount(x) == before
