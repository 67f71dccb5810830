"""vertical_init: a per-feature additive start score, fitted before the first tree and kept in the
model for prediction."""
import json

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel


def _problem(task, n=600, seed=4):
    rng = np.random.default_rng(seed)

    def rows(k):
        x = rng.normal(size=(k, 4))
        x[rng.random(x.shape) < 0.05] = np.nan
        s = np.sin(1.5 * np.nan_to_num(x[:, 0])) + 0.8 * (np.nan_to_num(x[:, 1]) > 0.3) + rng.normal(scale=0.4, size=k)
        if task == "binary":
            return x, (s > 0.4).astype(float)
        if task == "poisson":
            return x, np.floor(np.exp(0.5 * s) * 2)
        if task == "multiclass":
            return x, np.digitize(s, [0.0, 0.8]).astype(float)
        return x, s

    return (*rows(n), *rows(250))


def _document(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


def _loss(task, score, y):
    if task == "regression":
        return float(np.mean((score - y) ** 2))
    p = np.clip(1.0 / (1.0 + np.exp(-score)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


@pytest.mark.parametrize("task", ["regression", "binary", "poisson", "rank", "multiclass"])
def test_the_prior_changes_the_model_only_where_it_applies(tmp_path, task):
    x, y, _, _ = _problem(task)
    plain, prior = QuorvelModel(task=task, max_depth=3), QuorvelModel(task=task, max_depth=3, vertical_init=True)
    plain.fit(x, y, 5)
    prior.fit(x, y, 5)
    a, b = _document(plain, tmp_path, "a.json"), _document(prior, tmp_path, "b.json")
    assert b.pop("vertical_init") and not a.pop("vertical_init")
    if task in ("regression", "binary"):
        vp = b["vertical_prior"]
        assert len(vp["edges"]) == len(vp["effects"]) == 4
        assert all(len(f) == len(e) + 2 for e, f in zip(vp["edges"], vp["effects"]) if e)
        assert np.max(np.abs(plain.predict(x) - prior.predict(x))) > 0.1
    else:
        assert b["vertical_prior"] == {"mean": 0.0, "edges": [], "effects": []}
        assert a == b


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("eval_start", [False, True])
def test_evaluation_loss_is_the_loss_of_predict(task, eval_start):
    # The evaluation rows start from the prior as prediction does (their initial scores if given).
    x, y, ex, ey = _problem(task)
    start = np.linspace(-0.5, 0.5, len(ex)) if eval_start else None
    m = QuorvelModel(task=task, max_depth=3, vertical_init=True)
    m.fit(x, y, 6, eval_x=ex, eval_y=ey, eval_init_score=start)
    assert len(m.val_loss_history()) == 6
    assert m.val_loss_history()[-1] == pytest.approx(_loss(task, np.asarray(m.predict(ex, start)), ey), rel=1e-9)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_initial_scores_replace_the_prior(tmp_path, task):
    x, y, _, _ = _problem(task)
    init = np.cos(np.arange(len(y)))
    a, b = QuorvelModel(task=task, max_depth=3), QuorvelModel(task=task, max_depth=3, vertical_init=True)
    a.fit(x, y, 4, init_score=init)
    b.fit(x, y, 4)
    b.fit(x, y, 4, init_score=init)  # a refit with initial scores drops the earlier prior
    da, db = _document(a, tmp_path, "a.json"), _document(b, tmp_path, "b.json")
    db["vertical_init"] = False
    assert da == db


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_zero_weight_rows_take_no_part(task):
    # No rounds: the model is its prior (the trees' bins are built from every row).
    x, y, _, _ = _problem(task)
    w = np.ones(len(y))
    w[::5] = 0.0
    x2, y2 = x.copy(), y.copy()
    x2[::5] = 50.0
    y2[::5] = 1.0 - y[::5] if task == "binary" else y[::5] + 10.0
    a = QuorvelModel(task=task, max_depth=3, vertical_init=True)
    b = QuorvelModel(task=task, max_depth=3, vertical_init=True)
    a.fit(x, y, 0, sample_weight=w)
    b.fit(x2, y2, 0, sample_weight=w)
    assert np.ptp(a.predict(x)) > 0.5
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_round_trip_and_pre_binned_fit(tmp_path, task):
    x, y, ex, ey = _problem(task)
    options = dict(task=task, max_depth=3, vertical_init=True, vertical_init_cycles=3)
    a, b = QuorvelModel(**options), QuorvelModel(**options)
    a.fit(x, y, 5, eval_x=ex, eval_y=ey)
    b.fit_binned(QuorvelDataset(x, y, eval_x=ex, eval_y=ey), 5)
    assert a.val_loss_history() == b.val_loss_history()
    np.testing.assert_array_equal(a.predict(ex), b.predict(ex))
    a.save_model(str(tmp_path / "a.json"))
    back = QuorvelModel.load_model(str(tmp_path / "a.json"))
    np.testing.assert_array_equal(back.predict(ex), a.predict(ex))
    back.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == (tmp_path / "a.json").read_bytes()


# The prior's ridge, gate and centring read weights in units of their mean positive weight, as the
# other weighted stages do: scaling every weight changes nothing. On columns of few distinct values
# (exact bins) without a ridge or child floor, weights x1e6 moved raw-unit priors by 0.4 to 2.5.
# With rows of weight 0 the prior alone is compared (no rounds), and their labels are changed too.
@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("zeros", [False, True], ids=["positive", "a quarter zero"])
def test_scaling_every_weight_leaves_the_prior_and_the_fit(task, zeros):
    x, y, _, _ = _problem(task)
    x = np.round(np.nan_to_num(x) * 2.0).clip(-6, 5)  # 12 distinct values a column
    rng = np.random.default_rng(3)
    w = rng.uniform(0.5, 2.0, len(y))
    y2 = y.copy()
    if zeros:
        zero = rng.random(len(y)) < 0.25
        w[zero] = 0.0
        y2[zero] = 1.0 - y[zero] if task == "binary" else y[zero] + 10.0
    fits = []
    for scale, labels in ((1.0, y), (1e6, y2)):
        m = QuorvelModel(task=task, max_depth=3, vertical_init=True, lambda_reg=0.0, min_child_weight=0.0)
        m.fit(x, labels, 0 if zeros else 10, sample_weight=w * scale)
        fits.append(np.asarray(m.predict(x), dtype=float))
    assert len(set(np.round(fits[0], 6))) > 12  # the prior (and the trees) act
    np.testing.assert_allclose(fits[1], fits[0], rtol=0, atol=1e-9)
