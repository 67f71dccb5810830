"""Quick start: train a regression and a binary model on synthetic tabular data.

The data mimics a housing table: numeric columns with missing values (NaN) and one
categorical column (neighbourhood id). Runs in a few seconds.
"""
import os
import tempfile

import numpy as np

import quorvel


def make_housing(n, rng):
    area = rng.lognormal(4.5, 0.4, n)                 # square metres
    rooms = np.clip(np.round(area / 25 + rng.normal(0, 1, n)), 1, None)
    age = rng.uniform(0, 80, n)                       # years
    distance = rng.exponential(8.0, n)                # km to the centre
    hood = rng.integers(0, 12, n).astype(float)       # categorical neighbourhood id
    hood_effect = np.linspace(-0.3, 0.4, 12)[hood.astype(int)]
    log_price = (11.5 + 0.9 * np.log(area) - 0.004 * age - 0.03 * distance
                 + 0.05 * rooms + hood_effect + rng.normal(0, 0.15, n))
    x = np.column_stack([area, rooms, age, distance, hood])
    x[rng.random(x.shape) < 0.03] = np.nan           # 3% missing cells
    return x, log_price


rng = np.random.default_rng(7)
x, y = make_housing(20_000, rng)
x_train, y_train, x_test, y_test = x[:16_000], y[:16_000], x[16_000:], y[16_000:]
cat_features = [False, False, False, False, True]

# Regression on the log price, with early stopping on a held-out set.
reg = quorvel.QuorvelModel(learning_rate=0.1, max_depth=6, early_stopping_rounds=20,
                           cat_features=cat_features, seed=1)
reg.fit(x_train, y_train, 300, eval_x=x_test, eval_y=y_test)
pred = reg.predict(x_test)
rmse = float(np.sqrt(np.mean((pred - y_test) ** 2)))
print(f"regression: {reg.n_trees()} trees (best {reg.best_tree_count()}), test RMSE {rmse:.4f}, "
      f"baseline {float(np.std(y_test)):.4f}")

# Binary: is the house above the median price? predict() returns margins (log-odds).
label = (y > np.median(y)).astype(float)
clf = quorvel.QuorvelModel(task="binary", learning_rate=0.1, max_depth=5, cat_features=cat_features)
clf.fit(x_train, label[:16_000], 200)
prob = 1.0 / (1.0 + np.exp(-clf.predict(x_test)))
accuracy = float(np.mean((prob > 0.5) == (label[16_000:] > 0.5)))
print(f"binary: test accuracy {accuracy:.3f}")

# Save, load, and check the loaded model predicts the same.
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "model.json")
    clf.save_model(path)
    again = quorvel.QuorvelModel.load_model(path)
    assert np.array_equal(again.predict(x_test), clf.predict(x_test))
    print(f"saved and reloaded {os.path.getsize(path)} bytes: predictions identical")
