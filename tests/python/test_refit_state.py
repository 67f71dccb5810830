"""A refit replaces the whole trained state: nothing a loaded or earlier model learned survives it."""
import json

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel

CAT = [False, False, True]
OPTIONS = dict(task="binary", cat_features=CAT, max_depth=3)


def _data(seed=4, n=240):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    x[:, 2] = rng.integers(0, 4, n)
    x[rng.random(x.shape) < 0.05] = np.nan
    y = ((np.nan_to_num(x[:, 0]) + (x[:, 2] == 1) + rng.normal(scale=0.5, size=n)) > 0.5).astype(float)
    return x, y


def _fit(model, how, x, y):
    if how == "fit":
        model.fit(x, y, 4)
    else:
        model.fit_binned(QuorvelDataset(x, y, cat_features=CAT), 4)


# Trained state planted into a saved file: each value changes what the file holds, and the
# first two change predictions of a "binary" model as well.
PLANTED = [
    ("cat_offset_maps", [{}, {}, {"1": 0.75, "3": -0.5}], True),
    ("dart_tree_weights", [0.5, 0.5, 0.5, 0.5], True),
    ("feature_usage_ema", [0.1, 0.2, 0.3], False),
    ("val_losses", [0.7, 0.6], False),
    ("best_round", 2, False),
    ("multiclass_tree_lr_scale", 0.5, False),
    ("multiclass_trees_per_class", 2, False),
]


@pytest.mark.parametrize("how", ["fit", "fit_binned"])
@pytest.mark.parametrize("field, value, shifts_predictions", PLANTED, ids=[p[0] for p in PLANTED])
def test_refit_of_a_loaded_model_forgets_its_trained_state(tmp_path, how, field, value, shifts_predictions):
    x, y = _data()
    trained = QuorvelModel(**OPTIONS)
    _fit(trained, how, x, y)
    path = tmp_path / "planted.json"
    trained.save_model(str(path))
    doc = json.loads(path.read_text())
    assert doc["model"][field] != value
    doc["model"][field] = value
    path.write_text(json.dumps(doc))

    loaded = QuorvelModel.load_model(str(path))
    if shifts_predictions:  # the planted value is in force before the refit
        assert not np.array_equal(loaded.predict(x), trained.predict(x))

    # The refit gives exactly the model a fresh fit gives: same predictions, same file.
    _fit(loaded, how, x, y)
    fresh = QuorvelModel(**OPTIONS)
    _fit(fresh, how, x, y)
    np.testing.assert_array_equal(loaded.predict(x), fresh.predict(x))
    loaded.save_model(str(tmp_path / "refit.json"))
    fresh.save_model(str(tmp_path / "fresh.json"))
    assert json.loads((tmp_path / "refit.json").read_text())["model"][field] != value
    assert (tmp_path / "refit.json").read_bytes() == (tmp_path / "fresh.json").read_bytes()
