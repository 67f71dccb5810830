"""extra_trees beside a categorical column: drawn numeric cuts regularize the fit as they do
without the column, and the column itself is split as without extra_trees.

The case: the noisy data extra_trees is for (eight numeric columns, sin(2 x0) + x1 x2 + 0.5 x3,
noise 1.5 on the standardized signal) with a 90-level column of filled levels beside it, each level
an effect of standard deviation 1; 800 training rows, 100 rounds. Beside it, data of its own: the
90 levels beside a sine of one of three numeric columns, noise 0.5, 1,500 rows, 60 rounds."""
import numpy as np
import pytest

from quorvel import QuorvelModel

TASKS = ("regression", "binary", "poisson", "multiclass")


def noisy_with_levels(rng, n, levels=90):
    x = rng.standard_normal((n, 8))
    f = np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3]
    code = rng.integers(0, levels, n)
    f = f + rng.standard_normal(levels)[code]
    return np.column_stack([code.astype(float), x]), f


def levels_beside_three(rng, n):
    x = rng.standard_normal((n, 3))
    code = rng.integers(0, 90, n)
    f = rng.standard_normal(90)[code] + 0.7 * np.sin(2 * x[:, 0])
    return np.column_stack([code.astype(float), x]), f


def labels(rng, task, f, noise):
    f = (f - f.mean()) / f.std()
    if task == "regression":
        return f + noise * rng.standard_normal(len(f))
    if task == "binary":
        return (rng.random(len(f)) < 1.0 / (1.0 + np.exp(-2.0 * f / (0.5 + noise)))).astype(float)
    if task == "poisson":
        return rng.poisson(np.exp(0.6 * f / max(1.0, noise))).astype(float)
    z = f + noise * rng.standard_normal(len(f))
    return np.digitize(z, np.quantile(f, [1 / 3, 2 / 3])).astype(float)


def held_out_loss(task, m, x, y):
    """The task's own mean loss of the held-out rows ("poisson": less its saturated part)."""
    s = np.asarray(m.predict(x), dtype=float)
    if task == "regression":
        return float(np.mean((s - y) ** 2))
    if task == "binary":
        return float(np.mean(np.logaddexp(0.0, s) - y * s))
    if task == "poisson":
        return float(np.mean(s - y * np.log(s) - np.where(y > 0, y - y * np.log(np.maximum(y, 1.0)), 0.0)))
    s = s.reshape(len(y), -1)
    top = s.max(axis=1)
    return float(np.mean(top + np.log(np.exp(s - top[:, None]).sum(axis=1)) - s[np.arange(len(y)), y.astype(int)]))


def extra_over_plain(signal, noise, task, seed, rows, rounds, keep_column=True):
    """Held-out loss with extra_trees over that without, the categorical column 0 kept or dropped."""
    rng = np.random.default_rng([seed, TASKS.index(task)])
    x, f = signal(rng, 2 * rows)
    y = labels(rng, task, f, noise)
    if not keep_column:
        x = x[:, 1:]
    cats = [keep_column] + [False] * (x.shape[1] - 1)
    losses = []
    for extra in (True, False):
        m = QuorvelModel(task=task, cat_features=cats, extra_trees=extra, seed=3)
        m.fit(x[:rows], y[:rows], rounds)
        losses.append(held_out_loss(task, m, x[rows:], y[rows:]))
    return losses[0] / losses[1]


@pytest.mark.parametrize("task", TASKS)
def test_extra_trees_beside_levels_no_worse_than_off(task):
    # The noisy data extra_trees is for, where a fit of drawn cuts gains over the searched one.
    ratios = [extra_over_plain(noisy_with_levels, 1.5, task, seed, 800, 100) for seed in (0, 1, 2)]
    assert np.mean(ratios) <= 1.0, ratios


@pytest.mark.parametrize("task", TASKS)
def test_levels_cost_extra_trees_nothing(task):
    # Filled levels beside a clean signal of few columns, where drawn cuts may cost: with the
    # column, extra_trees costs no more than off or than it costs without the column.
    seeds = (0, 1, 2)
    with_column = [extra_over_plain(levels_beside_three, 0.5, task, s, 1500, 60) for s in seeds]
    without = [extra_over_plain(levels_beside_three, 0.5, task, s, 1500, 60, keep_column=False) for s in seeds]
    # Within 1 %: the searched category-set split now credits the levels' thin cells below the
    # column's first cut, which moves "binary" by 0.3 % either way over the seeds.
    assert np.mean(with_column) <= max(1.0, np.mean(without)) + 0.01, (with_column, without)
