"""Models of default-option fits stay the same, byte for byte, as the code is reshaped.

The fixtures were written by an earlier build: each case fits a small deterministic data set
at default options (bar the task and categorical flags) and keeps the model file and the
predictions. Run with QUORVEL_WRITE_FIXTURES=1 to write them anew after a deliberate change.
"""
import os
import pathlib

import numpy as np
import pytest

import quorvel

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "stable"
WRITE = os.environ.get("QUORVEL_WRITE_FIXTURES") == "1"

# name: (task, missing fraction, categorical columns)
CASES = {
    "regression_plain": ("regression", 0.0, ()),
    "regression_missing": ("regression", 0.15, ()),
    "regression_categorical": ("regression", 0.1, (1, 4)),
    "binary_plain": ("binary", 0.0, ()),
    "binary_missing": ("binary", 0.15, ()),
    "binary_categorical": ("binary", 0.1, (1,)),
    "poisson_missing": ("poisson", 0.15, ()),
    "rank_plain": ("rank", 0.0, ()),
    "binary_binned": ("binary", 0.1, (4,)),
    "binary_categorical_arbitrated": ("binary", 0.1, (1, 4)),
}
BINNED = {"binary_binned"}
# name: (rows, category levels) where not (240, 6); this sample is large and varied enough that
# depthwise trees hold rows out to arbitrate their splits.
SHAPES = {"binary_categorical_arbitrated": (600, 40)}


def make_data(task, missing, cat_cols, n=240, levels=6, p=5, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p))
    for c in cat_cols:
        x[:, c] = rng.integers(0, levels, n).astype(float)
    signal = np.sin(x[:, 0]) + 0.5 * x[:, 2] - 0.3 * x[:, 3] ** 2
    for c in cat_cols:
        signal += 0.4 * (x[:, c] % 3 == 0)
    if missing > 0:
        x[rng.random((n, p)) < missing] = np.nan
    if task == "binary":
        y = (signal + 0.3 * rng.standard_normal(n) > 0.2).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.4 * signal)).astype(float)
    elif task == "rank":
        y = np.clip(np.round(signal + 1.5), 0, 4)
    else:
        y = signal + 0.1 * rng.standard_normal(n)
    return x, y


def fit_case(name, tmp_path):
    task, missing, cat_cols = CASES[name]
    n, levels = SHAPES.get(name, (240, 6))
    x, y = make_data(task, missing, cat_cols, n, levels)
    cat = [c in cat_cols for c in range(x.shape[1])] if cat_cols else []
    split = n * 3 // 4
    model = quorvel.QuorvelModel(task=task, cat_features=cat, early_stopping_rounds=4)
    if name in BINNED:
        data = quorvel.QuorvelDataset(x[:split], y[:split], cat_features=cat, eval_x=x[split:], eval_y=y[split:])
        model.fit_binned(data, 12)
    else:
        model.fit(x[:split], y[:split], 12, eval_x=x[split:], eval_y=y[split:])
    assert model.n_trees() > 1
    path = tmp_path / f"{name}.json"
    model.save_model(str(path))
    return path.read_bytes(), model.predict(x)


@pytest.mark.parametrize("name", sorted(CASES))
def test_default_fits_are_unchanged(name, tmp_path):
    data, pred = fit_case(name, tmp_path)
    model_file = FIXTURES / f"{name}.json"
    pred_file = FIXTURES / f"{name}.pred.npy"
    if WRITE:
        FIXTURES.mkdir(parents=True, exist_ok=True)
        model_file.write_bytes(data)
        np.save(pred_file, pred)
    assert data == model_file.read_bytes()
    expected = np.load(pred_file)
    assert pred.tobytes() == expected.tobytes()
    # The stored model predicts the same bits after a reload.
    again = quorvel.QuorvelModel.load_model(str(model_file))
    x, _ = make_data(*CASES[name], *SHAPES.get(name, (240, 6)))
    assert again.predict(x).tobytes() == expected.tobytes()
