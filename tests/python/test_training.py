"""Training through fit: start scores, leaf values, missing values, early stopping, determinism."""
import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from quorvel import QuorvelModel

from conftest import assert_sound, option_entry, sound_fit_figures


def _saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


# --- start scores -------------------------------------------------------------------------------

Y6 = np.array([0.0, 1.0, 1.0, 3.0, 0.0, 1.0])


def _logit(p):
    p = min(max(p, 1e-6), 0.999999)
    return math.log(p / (1 - p))


@pytest.mark.parametrize(
    "task,y,weights,expected",
    [
        ("regression", Y6, None, Y6.mean()),
        ("regression", Y6, np.array([1.0, 0.0, 2.0, 1.0, 0.0, 0.0]), (0 + 2 * 1 + 3) / 4),
        # Weights that sum to nothing fall back to the plain mean (non-finite and negative ones are refused).
        ("regression", Y6, np.zeros(6), Y6.mean()),
        # Without class weights the label mean itself is the positive rate (0.4 is not rounded).
        ("binary", np.array([0.0, 1, 1, 1, 0, 0.4]), None, math.log(3.4 / 2.6)),
        ("binary", np.array([1.0, 1, 1, 0, 1, 1]), None, math.log(5.0)),
        ("binary", np.array([1.0, 1, 0, 0, 0, 0]), np.array([3.0, 1, 1, 1, 0, 0]), math.log(4.0 / 2.0)),
        # The positive rate is clipped away from 0 and 1.
        ("binary", np.zeros(6), None, _logit(0.0)),
        ("binary", np.ones(6), None, _logit(1.0)),
        ("binary", np.array([1.0, 0, 0, 0, 0, 0]), None, math.log(1 / 5)),
        ("poisson", Y6, None, math.log(Y6.mean())),
        ("poisson", np.zeros(6), None, math.log(1e-6)),
    ],
)
def test_start_score_of_an_empty_ensemble(task, y, weights, expected):
    x = np.arange(12.0).reshape(6, 2)
    m = QuorvelModel(task=task)
    m.fit(x, y, 0, sample_weight=weights)
    assert m.n_trees() == 0
    got = np.asarray(m.predict(x))
    want = math.exp(expected) if task == "poisson" else expected
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)
    # The truncated variant and the checkpoints agree on the start value.
    np.testing.assert_allclose(m.predict_truncated(x, 5), got, rtol=0, atol=0)
    np.testing.assert_allclose(m.predict_checkpoints(x, [0]), got, rtol=0, atol=0)
    # The masked and pruned walks stay on the raw scale; there are no leaves to report.
    np.testing.assert_allclose(m.predict_with_tree_mask(x, b""), expected, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(m.predict_pruned(x, 1.0), expected, rtol=1e-12, atol=1e-15)
    assert m.leaf_indices(x) == []


@pytest.mark.parametrize(
    "class_weights,weights,expected",
    [
        ([1.0, 5.0], None, math.log(5.0 / 5.0)),
        ([2.0, 1.0, 7.0], None, math.log(1.0 / 10.0)),
        # Weights that are not positive count as 1 (a non-finite one is refused at construction).
        ([-3.0, 0.0], None, math.log(1 / 5)),
        ([1.0, 4.0], np.array([1.0, 2.0, 2.0, 0.0, 0.0, 0.0]), math.log(4.0 / 4.0)),
        ([5.0], None, math.log(1 / 5)),  # fewer than two entries: the label mean
    ],
)
def test_binary_start_score_uses_class_weights(class_weights, weights, expected):
    x = np.arange(12.0).reshape(6, 2)
    y = np.array([1.0, 0, 0, 0, 0, 0])
    m = QuorvelModel(task="binary", class_weights=class_weights)
    m.fit(x, y, 0, sample_weight=weights)
    np.testing.assert_allclose(m.predict(x), expected, rtol=0, atol=1e-12)


# --- leaf values --------------------------------------------------------------------------------

LEAF = 0xFFFFFFFF  # split feature of a leaf in the model file
X1 = np.arange(1.0, 7.0).reshape(6, 1)
Y1 = np.array([0.0, 0.0, 0.0, 10.0, 10.0, 10.0])


def _leaf(G, H, n, lam):
    return -G / (H + (lam / math.sqrt(max(n, 1)) + lam))


@pytest.mark.parametrize("lam,lr", [(1.0, 0.3), (4.0, 1.0), (0.0, 0.5), (2.5, 0.1)])
def test_one_split_follows_the_leaf_formula(tmp_path, lam, lr):
    m = QuorvelModel(max_depth=1, lambda_reg=lam, learning_rate=lr, min_child_weight=0.0)
    m.fit(X1, Y1, 1)
    start = Y1.mean()
    # Squared error: gradient start - y, hessian 1 per row; three rows on each side.
    left, right = _leaf(3 * (start - 0.0), 3.0, 3, lam), _leaf(3 * (start - 10.0), 3.0, 3, lam)
    want = np.where(X1[:, 0] <= 3, start + lr * left, start + lr * right)
    np.testing.assert_allclose(m.predict(X1), want, rtol=1e-14, atol=1e-14)
    tree = _saved(m, tmp_path)["trees"][0]
    assert tree["split_features"][0] == 0 and tree["split_features"][1:] == [LEAF, LEAF]
    values = sorted(tree["values"][1:])
    np.testing.assert_allclose(values, sorted([left, right]), rtol=1e-14)
    # The root keeps the value of all its rows: the gradients sum to zero.
    assert abs(tree["values"][0]) < 1e-12
    assert m.tree_info() == [(2, 1)]


def test_second_round_starts_from_the_first(tmp_path):
    lam, lr = 1.0, 0.5
    m = QuorvelModel(max_depth=1, lambda_reg=lam, learning_rate=lr, min_child_weight=0.0)
    m.fit(X1, Y1, 2)
    start = Y1.mean()
    v1 = _leaf(15.0, 3.0, 3, lam)
    p1 = start + lr * v1  # left rows after round one; right rows mirror them
    v2 = _leaf(3 * (p1 - 0.0), 3.0, 3, lam)
    want = np.where(X1[:, 0] <= 3, p1 + lr * v2, 2 * start - (p1 + lr * v2))
    np.testing.assert_allclose(m.predict(X1), want, rtol=1e-13)


# --- missing values -----------------------------------------------------------------------------


@pytest.mark.parametrize("nan_label,goes_left", [(0.0, True), (10.0, False)])
def test_missing_values_follow_the_learned_direction(tmp_path, nan_label, goes_left):
    x = np.vstack([X1, [[np.nan], [np.nan]]])
    y = np.concatenate([Y1, [nan_label, nan_label]])
    m = QuorvelModel(max_depth=1, learning_rate=1.0, min_child_weight=0.0)
    m.fit(x, y, 1)
    tree = _saved(m, tmp_path)["trees"][0]
    assert tree["split_features"][0] == 0
    assert bool(tree["missing_goes_left"][0]) is goes_left
    child = tree["left_children"][0] if goes_left else tree["right_children"][0]
    leaves = np.array(m.leaf_indices(x))
    assert list(leaves[-2:]) == [child, child]
    side = 0 if goes_left else 5
    pred = m.predict(x)
    assert pred[-1] == pred[side] and pred[-2] == pred[side]
    # The missing rows take part in their side's leaf value.
    start = y.mean()
    g = np.where(np.isnan(x[:, 0]), start - nan_label, start - y)
    rows = leaves == child
    np.testing.assert_allclose(tree["values"][child], _leaf(g[rows].sum(), rows.sum(), rows.sum(), 1.0), rtol=1e-13)


def _nan_regression(n=4000, p=5, missing=0.02, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p))
    y = np.sin(2 * x[:, 0]) + 0.5 * x[:, 1] * x[:, 2] + (x[:, 3] > 0.3) + 0.3 * rng.standard_normal(n)
    x[rng.random(x.shape) < missing] = np.nan
    return x, y


@pytest.mark.parametrize("scale", [0.01, 100.0])
def test_features_with_missing_values_split_alike_whatever_the_target_units(scale):
    # The cost of a feature with missing rows is stated in the gain's own units, so a fit on
    # scale * y predicts scale times the fit on y (up to rounding).
    x, y = _nan_regression()
    base = QuorvelModel()
    base.fit(x, y, 30)
    scaled = QuorvelModel()
    scaled.fit(x, scale * y, 30)
    np.testing.assert_allclose(scaled.predict(x), scale * base.predict(x), rtol=1e-9, atol=1e-9 * scale)


# --- evaluation set, early stopping and progress lines ------------------------------------------


def _eval_problem(n=200, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    ex = rng.normal(size=(60, 3))
    return x, x[:, 0] * 2.0, ex


def _fixed6(v):
    """Six digits after the point; NaN and infinities spelled NaN, inf, -inf."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.6f}"


def _expected_progress(losses, verbose, patience):
    """Lines, best tree count and stop flag of an evaluation run with one tree per round."""
    best, best_trees, since, lines = sys.float_info.max, 0, 0, []
    for r, loss in enumerate(losses):
        if best > loss:
            best, best_trees, since, stop = loss, r + 1, 0, False
        else:
            since += 1
            stop = patience != 0 and since >= patience
        if verbose and (r == 0 or (r + 1) % verbose == 0 or stop):
            lines.append(f"[{r + 1}]\tvalid-loss={_fixed6(loss)}\tbest={_fixed6(best)}\tbest_trees={best_trees}\n")
        if stop:
            if verbose:
                lines.append(f"early stopping at round {r + 1}, best_trees={best_trees}\n")
            return "".join(lines), best_trees, True
    return "".join(lines), best_trees, False


@pytest.mark.parametrize(
    "verbose,patience,keep_all,labels,rounds",
    [
        (1, 3, False, "opposite", 20),  # eval labels opposite to the training signal: best after round 1
        (1, 3, True, "opposite", 20),
        (4, 2, False, "opposite", 20),
        (3, 0, False, "same", 10),  # no early stopping: every round, no truncation
        (1, 50, False, "same", 8),  # patience never reached
        (0, 2, False, "opposite", 20),  # silent
        # A NaN or infinite evaluation label is refused.
        (1, 2, False, "nan", 6),
        (2, 3, True, "inf", 6),
    ],
)
def test_early_stopping_and_progress_lines(capfd, verbose, patience, keep_all, labels, rounds):
    x, y, ex = _eval_problem()
    ey = ex[:, 0] * (-2.0 if labels == "opposite" else 2.0)
    m = QuorvelModel(max_depth=2, early_stopping_rounds=patience, verbose=verbose, keep_all_trees=keep_all)
    if labels in ("nan", "inf"):
        # A non-finite evaluation label is refused before any tree is grown.
        ey[7] = math.nan if labels == "nan" else math.inf
        with pytest.raises(ValueError, match=f"^eval_y must be finite, found {labels} at index 7$"):
            m.fit(x, y, rounds, eval_x=ex, eval_y=ey)
        assert (m.n_trees(), m.val_loss_history()) == (0, [])
        return
    capfd.readouterr()
    m.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    err = capfd.readouterr().err
    losses = m.val_loss_history()
    text, best_trees, stopped = _expected_progress(losses, verbose, patience)
    assert err == text
    assert m.best_tree_count() == best_trees
    if labels == "same":
        assert not stopped and len(losses) == rounds and best_trees > 1
    else:
        assert stopped and len(losses) == (1 if labels == "opposite" else 0) + patience
        assert best_trees == (1 if labels == "opposite" else 0)
    kept = best_trees if patience and not keep_all else len(losses)
    assert m.n_trees() == kept
    # Each recorded loss is the mean squared error of the ensemble after that round.
    for r in range(min(len(losses), m.n_trees())):
        p = np.asarray(m.predict_truncated(ex, r + 1))
        np.testing.assert_allclose(losses[r], np.mean((p - ey) ** 2), rtol=1e-9)


def test_without_an_evaluation_set_nothing_is_printed(capfd):
    x, y, _ = _eval_problem()
    m = QuorvelModel(max_depth=2, early_stopping_rounds=1, verbose=1)
    capfd.readouterr()
    m.fit(x, y, 5)
    assert capfd.readouterr().err == ""
    assert (m.n_trees(), m.best_tree_count(), m.val_loss_history()) == (5, 0, [])
    # eval_x alone is no evaluation set either.
    m.fit(x, y, 5, eval_x=x)
    assert capfd.readouterr().err == "" and m.val_loss_history() == []


def test_second_fit_starts_a_fresh_history():
    x, y, ex = _eval_problem()
    m = QuorvelModel(max_depth=2)
    m.fit(x, y, 6, eval_x=ex, eval_y=ex[:, 0])
    first = m.val_loss_history()
    assert len(first) == 6
    m.fit(x, y, 4, eval_x=ex, eval_y=ex[:, 0])
    assert m.val_loss_history() == first[:4]
    m.fit(x, y, 3)
    assert m.val_loss_history() == [] and m.best_tree_count() == 0 and m.n_trees() == 3


# --- determinism across worker counts -----------------------------------------------------------

_CHILD = r"""
import os, sys
os.sched_setaffinity(0, {int(sys.argv[1])})
import numpy as np
import quorvel
data = np.load(sys.argv[2])
m = quorvel.QuorvelModel(**OPTIONS)
m.fit(data["x"], data["y"], ROUNDS)
m.save_model(sys.argv[3])
np.save(sys.argv[4], m.predict(data["x"]))
"""

DETERMINISM_CASES = [
    ({"max_depth": 4}, 30),
    ({"max_depth": 3, "subsample_rate": 0.7, "colsample_bytree": 0.6, "seed": 5}, 30),
    ({"grow_policy": "adaptive", "n_trees_per_round": 3, "seed": 2}, 10),
]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs several processors")
@pytest.mark.parametrize("options,rounds", DETERMINISM_CASES)
def test_single_core_fit_is_bit_identical(tmp_path, options, rounds):
    # 6000 rows x 8 features x 30 trees: the work estimate asks for several workers.
    rng = np.random.default_rng(11)
    x = rng.normal(size=(6000, 8))
    x[rng.random(x.shape) < 0.05] = np.nan
    y = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1]) * 3) + rng.normal(scale=0.2, size=6000)
    np.savez(tmp_path / "data.npz", x=x, y=y)
    m = QuorvelModel(**options)
    m.fit(x, y, rounds)
    m.save_model(str(tmp_path / "full.json"))
    cpu = min(os.sched_getaffinity(0))
    script = _CHILD.replace("OPTIONS", repr(options)).replace("ROUNDS", str(rounds))
    subprocess.run([sys.executable, "-c", script, str(cpu), str(tmp_path / "data.npz"), str(tmp_path / "one.json"),
                    str(tmp_path / "one.npy")], check=True, env=dict(os.environ), timeout=120)
    np.testing.assert_array_equal(np.load(tmp_path / "one.npy"), m.predict(x))
    assert (tmp_path / "one.json").read_bytes() == (tmp_path / "full.json").read_bytes()


def test_evaluation_starts_from_eval_init_score():
    x, y, ex = _eval_problem()
    ey, start = ex[:, 0] * 2.0, np.linspace(-1, 1, len(ex))
    m = QuorvelModel(max_depth=2)
    m.fit(x, y, 4, eval_x=ex, eval_y=ey, eval_init_score=start)
    losses = m.val_loss_history()
    assert len(losses) == 4
    for r, loss in enumerate(losses):
        p = np.asarray(m.predict_truncated(ex, r + 1, start))
        np.testing.assert_allclose(loss, np.mean((p - ey) ** 2), rtol=1e-12)


def test_best_tree_count_counts_trees_not_rounds():
    x, y, ex = _eval_problem()
    m = QuorvelModel(max_depth=2, early_stopping_rounds=2, n_trees_per_round=3, seed=1)
    m.fit(x, y, 10, eval_x=ex, eval_y=ex[:, 0] * -2.0)
    assert (len(m.val_loss_history()), m.best_tree_count(), m.n_trees()) == (3, 3, 3)


# --- periodic refinement and the evaluation ------------------------------------------------------


def _noisy_problem(task, n=300, seed=5, noise=1.0):
    rng = np.random.default_rng(seed)

    def rows(k):
        x = rng.normal(size=(k, 4))
        s = x[:, 0] + 0.5 * x[:, 1] ** 2 + rng.normal(scale=noise, size=k)
        return x, s if task == "regression" else (s > 0.5).astype(float)

    return (*rows(n), *rows(200))


def _loss_of_scores(task, score, y):
    if task == "regression":
        return float(np.mean((score - y) ** 2))
    p = np.clip(1.0 / (1.0 + np.exp(-score)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("rounds, every, eval_start", [(12, 3, False), (13, 3, False), (10, 4, True)])
def test_loss_reported_after_a_refinement_is_the_loss_of_predict(task, rounds, every, eval_start):
    # A refinement changes trees already summed into the evaluation predictions.
    x, y, ex, ey = _noisy_problem(task, n=800, noise=0.3)
    start = np.linspace(-0.5, 0.5, len(ex)) if eval_start else None
    m = QuorvelModel(task=task, max_depth=3, refine_every=every)
    m.fit(x, y, rounds, eval_x=ex, eval_y=ey, eval_init_score=start)
    assert len(m.val_loss_history()) == rounds
    p = np.asarray(m.predict(ex, start))
    assert m.val_loss_history()[-1] == pytest.approx(_loss_of_scores(task, p, ey), rel=1e-9)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_early_stopping_with_refinement_keeps_the_model_of_the_best_loss(seed):
    x, y, ex, ey = _noisy_problem("regression", seed=seed)
    m = QuorvelModel(max_depth=6, learning_rate=0.8, min_child_weight=0.0, refine_every=2, early_stopping_rounds=4)
    m.fit(x, y, 40, eval_x=ex, eval_y=ey)
    losses = m.val_loss_history()
    # Refinements after the best round changed its trees before training stopped.
    assert m.n_trees() == m.best_tree_count() <= len(losses) - 2
    p = np.asarray(m.predict(ex))
    assert min(losses) == pytest.approx(_loss_of_scores("regression", p, ey), rel=1e-9)


# --- unbounded work: interrupts, memory ---------------------------------------------------------

# Fits a model, saves it, then starts an endless second fit and reports how it ended. The parent
# sends SIGINT once the child says it is fitting. The address space is capped `limit_mb` above
# what the process already uses, so a fit that reserved memory by the round or tree count fails
# instead of running until interrupted.
_INTERRUPT_CHILD = r"""
import json, resource, sys, time
import numpy as np
from quorvel import QuorvelDataset, QuorvelModel

case, before_path, after_path, limit_mb = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
rng = np.random.default_rng(0)
x = rng.standard_normal((2000, 5))
y = x[:, 0] + 0.1 * rng.standard_normal(2000)
x2 = rng.standard_normal((2000, 7))
# Long work inside one round: as many trees as a round may hold, or as many correction passes of
# its one tree as a model may ask for (endless rounds of either).
endless = {"trees_per_round": {"n_trees_per_round": 65536}, "leaf_correction": {"leaf_correction": 128}}
m = QuorvelModel(max_depth=3, seed=3, **endless.get(case, {}))
if case == "residual_rounds":  # endless rounds of the fold-evidence residual probe, set in a model file
    x[:, 3], x[:, 4] = rng.integers(0, 30, 2000), rng.integers(0, 20, 2000)
    y, x2 = x[:, 0] + x[:, 3] % 3 + x[:, 4] % 2, x
    m = QuorvelModel(max_depth=3, seed=3, cat_features=[False] * 3 + [True] * 2, cat_fold_evidence=True)
    m.fit(x, y, 2)
    m.save_model(before_path)
    doc = json.load(open(before_path))
    doc["model"]["cfe_residual_rounds"] = 2**62
    json.dump(doc, open(before_path, "w"))
    m = QuorvelModel.load_model(before_path)


def snapshot(path):
    try:
        m.save_model(path)
    except RuntimeError as e:  # an untrained model has no file
        open(path, "w").write(str(e))


if case in ("rounds", "binned"):
    m.fit(x, y, 4)
snapshot(before_path)
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + limit_mb * 2**20, resource.RLIM_INFINITY))
print("fitting", flush=True)
try:
    if case == "binned":
        m.fit_binned(QuorvelDataset(x2, y), 2**63)
    elif case not in ("rounds", "trees_per_round", "leaf_correction"):
        m.fit(x2, y, 1)
    else:
        m.fit(x2, y, 2**63)
    print(json.dumps({"ended": "normally"}))
except KeyboardInterrupt:
    snapshot(after_path)
    print(json.dumps({"ended": "interrupt"}))
"""


@pytest.mark.parametrize("case", ["rounds", "binned", "trees_per_round", "leaf_correction", "residual_rounds"])
def test_ctrl_c_stops_a_fit_and_leaves_the_model_unchanged(tmp_path, case):
    import signal
    import time

    before, after = tmp_path / "before.json", tmp_path / "after.json"
    proc = subprocess.Popen([sys.executable, "-c", _INTERRUPT_CHILD, case, str(before), str(after), "1500"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "fitting"
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    assert result["ended"] == "interrupt"
    # Trees, bins and the width of the interrupted call's x alike: the model is the one saved before.
    assert after.read_bytes() == before.read_bytes()


# A Ctrl-C that arrives after the fit's last poll: a watcher thread sends SIGINT to the main thread
# as soon as it finds the model borrowed by a fit. The watcher needs the interpreter lock for that,
# which the fit gives up only while it trains (or waits to take the lock back), so the signal always
# comes before the fit decides to keep what it trained, and a fit this short (a few milliseconds)
# never reaches its first poll. The fit must raise KeyboardInterrupt and keep the model as it was.
_LATE_INTERRUPT_CHILD = r"""
import json, signal, sys, threading
import numpy as np
from quorvel import QuorvelDataset, QuorvelModel

how, task = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(0)
x = rng.standard_normal((3000, 4))
y = (x[:, 0] > 0).astype(float) + (x[:, 1] > 1) if task == "multiclass" else x[:, 0] + x[:, 1]
m = QuorvelModel(task=task, max_depth=3, seed=1)
m.fit(x, y, 3)
main = threading.main_thread().ident
fired = kept = 0
for attempt in range(20):
    x2 = x * (1.0 + attempt) + attempt  # every fit trains another model
    data = QuorvelDataset(x2, y)
    trees, predictions = m.n_trees(), m.predict(x)
    done, sent = threading.Event(), threading.Event()

    def watch():
        while not done.is_set():
            try:
                m.n_trees()
            except RuntimeError:  # borrowed by the fit
                signal.pthread_kill(main, signal.SIGINT)
                sent.set()
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        try:
            if how == "fit_binned":
                m.fit_binned(data, 20 + attempt % 2)
            else:
                m.fit(x2, y, 20 + attempt % 2)
        finally:
            done.set()
            watcher.join()
    except KeyboardInterrupt:
        pass
    if sent.is_set():
        fired += 1
        kept += m.n_trees() == trees and np.array_equal(m.predict(x), predictions)
print(json.dumps({"fired": fired, "kept": kept}))
"""


@pytest.mark.parametrize("how", ["fit", "fit_binned"])
@pytest.mark.parametrize("task", ["regression", "multiclass"])
def test_ctrl_c_after_the_last_poll_still_leaves_the_model_unchanged(how, task):
    proc = subprocess.run([sys.executable, "-c", _LATE_INTERRUPT_CHILD, how, task], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert result["fired"] > 0
    assert result["kept"] == result["fired"]


_MEMORY_CHILD = r"""
import json, resource, sys
import numpy as np
from quorvel import QuorvelModel

before_path, after_path = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(1)
x = rng.standard_normal((2_000_000, 12))
y = x[:, 0].copy()
m = QuorvelModel(max_depth=2)
# A warm-up fit large enough for the pool's full thread count, so that every worker thread exists
# before the cap: a thread the pool could not start under the cap ends the process inside the
# thread library, before training could report it.
m.fit(x[:200_000, :5], y[:200_000], 4)
m.save_model(before_path)
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 40 * 2**20, resource.RLIM_INFINITY))
try:
    m.fit(x, y, 3)
    print(json.dumps({"ended": "normally"}))
except MemoryError as e:
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    m.save_model(after_path)
    print(json.dumps({"ended": "MemoryError", "message": str(e)}))
"""


def test_running_out_of_memory_during_fit_is_a_memory_error(tmp_path):
    before, after = tmp_path / "before.json", tmp_path / "after.json"
    proc = subprocess.run([sys.executable, "-c", _MEMORY_CHILD, str(before), str(after)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    # What was asked, and that nothing of it was kept.
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {
        "ended": "MemoryError",
        "message": "out of memory training 3 rounds of 1 tree on 2000000 rows x 12 features; the model is left as it was",
    }
    assert after.read_bytes() == before.read_bytes()


# --- "rank" under sample weights -----------------------------------------------------------------

# 1,500 rows, one categorical column, 30% of the rows at weight 0 whose labels the second label
# vector flips.
def _rank_weighted(seed=7):
    rng = np.random.default_rng(seed)
    n = 1500
    x = rng.standard_normal((n, 6))
    x[:, 5] = rng.integers(0, 8, n)
    x[rng.random((n, 6)) < 0.03] = np.nan
    f = np.nan_to_num(x[:, 0]) + np.sin(2 * np.nan_to_num(x[:, 1])) + 0.3 * (np.nan_to_num(x[:, 5]) % 3)
    y = (f + 0.7 * rng.standard_normal(n) > 0.3).astype(float)
    w = np.where(rng.random(n) < 0.3, 0.0, 0.5 + rng.random(n))
    ex = rng.standard_normal((300, 6))
    ex[:, 5] = rng.integers(0, 8, 300)
    return x, y, np.where(w == 0, 1 - y, y), w, ex, (ex[:, 0] > 0).astype(float)


def _rank_model(**options):
    return QuorvelModel(task="rank", seed=3, max_depth=4, cat_features=[False] * 5 + [True], **options)


# The mean pairwise logistic loss of the scores over the (positive, negative) pairs of rows of
# positive weight, each pair weighed by the product of their weights.
def _rank_pair_loss(s, y, w):
    pos, neg = (y > 0.5) & (w > 0), (y <= 0.5) & (w > 0)
    pair_w = w[pos][:, None] * w[neg][None, :]
    return float(np.sum(pair_w * np.logaddexp(0.0, s[neg][None, :] - s[pos][:, None])) / np.sum(pair_w))


RANK_WEIGHT_GROUPS = {
    "plain": {}, "n_leaf_splits": dict(n_leaf_splits=2), "n_refine": dict(n_refine=2),
    "refine_every": dict(refine_every=5), "leaf_correction": dict(leaf_correction=2),
    "soft_leaf_bandwidth": dict(soft_leaf_bandwidth=0.5), "soft_leaf_bandwidth auto": dict(soft_leaf_bandwidth=-1.0),
    "corrective_block_refit": dict(corrective_block_refit=True), "dart": dict(dart_rate=0.2),
    "rounds of 3": dict(n_trees_per_round=3), "negative correlation": dict(n_trees_per_round=3, ncl_lambda=0.5),
    "ordered_boost": dict(ordered_boost=True, subsample_rate=0.6), "fold_ordered": dict(fold_ordered=3, refine_every=4),
    "vertical_init": dict(vertical_init=True), "leafwise": dict(grow_policy="leafwise"),
    "oblivious": dict(grow_policy="oblivious"), "adaptive": dict(grow_policy="adaptive"),
    "trunk1_balanced": dict(grow_policy="trunk1_balanced"), "cat_lookup_smooth": dict(cat_lookup_smooth=5.0),
    "cat_smooth": dict(cat_smooth=3.0, max_cat_bins=4), "auto_cat_interactions": dict(auto_cat_interactions=True),
    "early stopping": dict(early_stopping_rounds=3, refine_every=4), "sparse_oblique_splits": dict(sparse_oblique_splits=True),
    "interval_splits": dict(interval_splits=True), "split_criterion rank": dict(split_criterion="rank"),
    "split_criterion auc": dict(split_criterion="auc"), "goss": dict(goss_top_rate=0.2, goss_other_rate=0.2),
    "leaf_linear": dict(leaf_linear=True, n_refine=1),
}


# A row of weight 0 is nobody's partner: its label reaches no gradient, refit or loss, and the two
# fits write the same file. Rows of weight 0 used to be drawn as partners like any other row.
@pytest.mark.parametrize("group", list(RANK_WEIGHT_GROUPS), ids=str)
def test_rank_model_does_not_read_the_labels_of_zero_weight_rows(tmp_path, group):
    x, y, flipped, w, ex, ey = _rank_weighted()
    files = []
    for labels in (y, flipped):
        m = _rank_model(**RANK_WEIGHT_GROUPS[group])
        m.fit(x, labels, 20, sample_weight=w, **(dict(eval_x=ex, eval_y=ey) if group == "early stopping" else {}))
        files.append(_saved_bytes(m, tmp_path))
    assert files[0] == files[1]


def _saved_bytes(model, tmp_path):
    model.save_model(str(tmp_path / "m.json"))
    return (tmp_path / "m.json").read_bytes()


# Rows of weight 0 whose labels contradict the others fit as if they were not there: the weighted
# pairwise loss is that of a fit without them, and periodic refinement keeps the scores in the range
# that fit reaches (they pulled it to 0.30 against 0.07, and refine_every to scores of -1,600).
@pytest.mark.parametrize("options", [dict(), dict(refine_every=5), dict(n_refine=2), dict(n_leaf_splits=1)], ids=str)
def test_rank_pair_loss_on_weighted_rows_is_that_of_a_fit_without_the_zero_weight_rows(options):
    x, y, flipped, w, _, _ = _rank_weighted()
    keep = w > 0
    scores = []
    for xs, ys, ws in ((x, flipped, w), (x[keep], y[keep], w[keep])):
        m = _rank_model(learning_rate=0.3, **options)
        m.fit(xs, ys, 60, sample_weight=ws)
        scores.append(np.asarray(m.predict(x))[keep])
    with_rows, without = (_rank_pair_loss(s, y[keep], w[keep]) for s in scores)
    assert with_rows <= without + 0.02
    assert np.max(np.abs(scores[0])) <= 2 * np.max(np.abs(scores[1]))


# Weights that are all 1 are no weights; every pair weighs the product of its rows' weights over the
# classes' summed weights, so weights scaled alike fit, without a ridge, the same model, as for
# "binary".
@pytest.mark.parametrize("task", ["binary", "rank"])
def test_rank_weights_act_by_their_ratios(tmp_path, task):
    x, y, _, w, _, _ = _rank_weighted()
    x = x[:, :5]

    def fit(weights, rounds):
        m = QuorvelModel(task=task, seed=3, max_depth=4, lambda_reg=0.0, min_child_weight=0.0)
        m.fit(x, y, rounds, sample_weight=weights)
        return _saved_bytes(m, tmp_path), np.asarray(m.predict(x))

    # Eight rounds ("rank": five): later ones meet splits on two columns that part the weighted rows
    # alike, whose tie the rounding of either weight scale breaks (and so route rows of weight 0;
    # for "rank" from the sixth, a cut between two rows of positive weight whose gains differ by
    # rounding alone). A power of 2 scales every sum exactly: the same model bit for bit, all rounds.
    rounds = 8 if task == "binary" else 5
    assert fit(None, rounds)[0] == fit(np.ones(len(y)), rounds)[0]
    np.testing.assert_allclose(fit(1000 * w, rounds)[1], fit(w, rounds)[1], rtol=1e-9, atol=1e-9)
    assert np.array_equal(fit(1024 * w, 8)[1], fit(w, 8)[1])


# --- soundness of the periodic refit --------------------------------------------------------------

def _sound_data(task, n=2000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 6))
    x[:, 5] = rng.integers(0, 8, n)
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.3 * (x[:, 5] % 3)
    if task == "multiclass":
        return x, np.digitize(f + 0.5 * rng.standard_normal(n), [-0.5, 0.7]).astype(float)
    return x, (rng.random(n) < 1 / (1 + np.exp(-1.5 * f))).astype(float)


def _heavy_weights(n, seed=5):
    rng = np.random.default_rng(seed)
    w = rng.uniform(0.5, 1.5, n) * 1000.0
    w[rng.random(n) < 0.25] = 0.0
    return w


def _task_loss(task, y, s, w):
    """The task's own weighted training loss and that of the best constant model."""
    w = np.ones(len(y)) if w is None else w
    if task == "multiclass":
        s = s.reshape(len(y), -1)
        z = s - s.max(1, keepdims=True)
        lp = z - np.log(np.exp(z).sum(1, keepdims=True))
        share = np.bincount(y.astype(int)) / len(y)
        return -lp[np.arange(len(y)), y.astype(int)].mean(), -np.sum(share * np.log(share))
    if task == "binary":
        p = np.average(y, weights=w)
        const = -(p * math.log(p) + (1 - p) * math.log(1 - p))
        return np.average(np.logaddexp(0, s) - y * s, weights=w), const
    # "rank": the logistic loss of every (positive, negative) pair, weighing w_i x w_j.
    pos = y > 0.5
    d = s[pos][:, None] - s[~pos][None, :]
    ww = w[pos][:, None] * w[~pos][None, :]
    return np.sum(ww * np.logaddexp(0, -d)) / ww.sum(), math.log(2)


def _fit_scores(task, x, y, w, rounds, **options):
    m = QuorvelModel(task=task, seed=1, cat_features=[False] * 5 + [True], **options)
    m.fit(x, y, rounds, sample_weight=w)
    return np.asarray(m.predict(x), dtype=float)


NO_RIDGE_OR_FLOOR = dict(lambda_reg=0.0, min_child_weight=0.0)

REFIT_CASES = [
    # One partner a row is no gradient of the loss over every pair: the refit chased a shift of
    # every score that the pairs never pay for.
    ("rank", dict(refine_every=3), dict(lambda_reg=0.0), False, 2000),
    ("rank", dict(refine_every=3, grad_clip=0.5), dict(lambda_reg=0.0), True, 2000),
    ("rank", dict(refine_every=3, grad_momentum=0.5, n_trees_per_round=3), dict(lambda_reg=0.0), False, 2000),
    ("rank", dict(refine_every=3), {}, True, 2000),
    # Leaves whose rows had lost their curvature took steps of gradient / vanishing hessian.
    ("binary", dict(refine_every=3, random_strength=1.0), dict(lambda_reg=0.0), True, 5000),
    ("binary", dict(refine_every=3, random_strength=1.0), dict(lambda_reg=0.0, min_child_weight=0.0), False, 5000),
    ("multiclass", dict(refine_every=3), dict(lambda_reg=0.0, min_child_weight=0.0), False, 2000),
]


@pytest.mark.parametrize("task,options,setting,weighted,n", REFIT_CASES)
def test_periodic_refit_trains_a_sound_model(task, options, setting, weighted, n):
    """Finite scores, a training loss (the task's own) below the best constant's, and scores
    within 10 times those of the same fit without the refit."""
    x, y = _sound_data(task, n=n)
    w = _heavy_weights(len(y)) if weighted else None
    plain = _fit_scores(task, x, y, w, 100, **setting, **{k: v for k, v in options.items() if k != "refine_every"})
    s = _fit_scores(task, x, y, w, 100, **setting, **options)
    assert np.all(np.isfinite(s))
    loss, const = _task_loss(task, y, s, w)
    assert loss < const
    assert np.max(np.abs(s)) <= 10 * np.max(np.abs(plain))



# (options, settings, weighted, training and held-out rows of the data, its seed). "binary" gives each training row the
# value of its leaf without the row's own gradient. Without a ridge, a row whose hessian exceeded
# lambda took the other rows' own Newton step, unbounded as their hessian vanishes: the training
# scores drifted from the model's, and leaves fitted at them reached scores of 1e4 (learning rate
# 0.6), 6e7 (weights x1,000) and a loss above the constant's (second-moment scaling).
TRACK_CASES = {
    "learning rate 0.6": (dict(learning_rate=0.6), NO_RIDGE_OR_FLOOR, False, (2000, 4000), 0),
    "learning rate 0.6 weighted": (dict(learning_rate=0.6), NO_RIDGE_OR_FLOOR, True, (2000, 4000), 0),
    "second moment": (dict(adam_beta2=0.9), NO_RIDGE_OR_FLOOR, False, (2000, 4000), 0),
    "second moment weighted": (dict(adam_beta2=0.9), NO_RIDGE_OR_FLOOR, True, (2000, 4000), 0),
    "second moment, eps 1e-3, weighted": (dict(adam_beta2=0.9, adam_eps=1e-3), NO_RIDGE_OR_FLOOR, True,
                                          (2000, 4000), 0),
    "plain": (dict(), NO_RIDGE_OR_FLOOR, False, (5000, 2000), 1),
}


@pytest.mark.parametrize("case", list(TRACK_CASES))
def test_binary_training_scores_follow_the_model_without_a_ridge(case):
    # Sound against the same fit without the options ("plain": with the library's ridge).
    from soundness import faults, fit, make_data, make_weights
    options, settings, weighted, (n, n_held), seed = TRACK_CASES[case]
    data = make_data("binary", n, n_held, seed=seed)
    w = make_weights(n, weighted)
    _, base, _ = fit("binary", {}, data, w, 60, settings if options else {})
    _, s, _ = fit("binary", options, data, w, 60, settings)
    assert faults("binary", s, data[1], w, base) == []


# --- soundness of row samples and orthogonalised gradients ---------------------------------------

NO_RIDGE = dict(lambda_reg=0.0)
NO_FLOOR = dict(lambda_reg=0.0, min_child_weight=0.0)
# (task, options, settings, weighted). A tree fitted on a row sample moves every row by its leaf
# values: a leaf whose few sampled rows had a small hessian asked for a step the rows outside the
# sample could not bear, and without a ridge "multiclass" and "binary" reached scores of 1e10,
# "rank" 1e15. Orthogonalisation gave rows of weight 0 a gradient without a hessian, and its leaf
# values were Newton steps on the shifted gradient: scores to 1e11 ("rank"), an overflow ("poisson").
SOUND_CASES = {
    "multiclass bootstrap": ("multiclass", dict(subsample_rate=0.7, use_bootstrap=True), NO_FLOOR, False),
    "multiclass subsample": ("multiclass", dict(subsample_rate=0.5), NO_FLOOR, False),
    "multiclass subsample, rounds of 3": ("multiclass", dict(subsample_rate=0.5, n_trees_per_round=3), NO_FLOOR,
                                          False),
    "multiclass honest bootstrap": ("multiclass", dict(subsample_rate=0.7, use_bootstrap=True, honest=True),
                                    NO_FLOOR, False),
    "binary bootstrap": ("binary", dict(subsample_rate=0.7, use_bootstrap=True), NO_FLOOR, False),
    "binary subsample weighted": ("binary", dict(subsample_rate=0.5), NO_FLOOR, True),
    "binary gradient-based sampling": ("binary", dict(goss_top_rate=0.2, goss_other_rate=0.2), NO_FLOOR, False),
    "poisson bootstrap weighted": ("poisson", dict(subsample_rate=0.5, use_bootstrap=True), NO_FLOOR, True),
    "rank bootstrap weighted": ("rank", dict(subsample_rate=0.5, use_bootstrap=True), NO_FLOOR, True),
    "regression subsample weighted": ("regression", dict(subsample_rate=0.5), NO_FLOOR, True),
    "ortho binary": ("binary", dict(ortho_alpha=0.5), NO_FLOOR, False),
    "ortho binary weighted": ("binary", dict(ortho_alpha=1.0), NO_RIDGE, True),
    "ortho binary weighted, default ridge": ("binary", dict(ortho_alpha=0.5), {}, True),
    "ortho regression weighted": ("regression", dict(ortho_alpha=0.5), NO_FLOOR, True),
    "ortho poisson weighted": ("poisson", dict(ortho_alpha=2.0), NO_FLOOR, True),
    "ortho rank weighted": ("rank", dict(ortho_alpha=2.0), NO_FLOOR, True),
    "ortho rank weighted, default ridge": ("rank", dict(ortho_alpha=0.5), {}, True),
    "ortho with clipping and momentum": ("binary", dict(ortho_alpha=1.0, grad_clip=0.5, grad_momentum=0.3), NO_FLOOR,
                                         True),
    "ortho and bootstrap, rounds of 3": ("binary", dict(ortho_alpha=0.5, subsample_rate=0.7, use_bootstrap=True,
                                                        n_trees_per_round=3, ncl_lambda=0.8), NO_FLOOR, True),
}


# Cases whose fault shows on another size than the default 600 rows and 40 rounds.
SOUND_CASE_SIZES = {"multiclass honest bootstrap": dict(n=400, rounds=25)}


@pytest.mark.parametrize("case", list(SOUND_CASES))
def test_sampled_and_orthogonalised_fits_train_sound_models(case):
    # Better than a constant model, with scores within 10 times those of the same fit without the
    # options, at the library's step sizes.
    task, options, settings, weighted = SOUND_CASES[case]
    base = dict(settings, max_depth=6, learning_rate=0.3)
    if "n_trees_per_round" in options:
        base["n_trees_per_round"] = options["n_trees_per_round"]
    assert_sound(sound_fit_figures(task, dict(base, **options), base, weighted, **SOUND_CASE_SIZES.get(case, {})))


def test_orthogonalisation_does_not_hang_on_the_weight_scale(tmp_path):
    # The shift a row takes is its hessian times its leaf's gradient per unit of hessian: weights
    # scaled alike scale the gradient and hessian alike, and (without a ridge) fit the same trees.
    rng = np.random.default_rng(8)
    x = rng.standard_normal((400, 4))
    y = (x[:, 0] + 0.5 * rng.standard_normal(400) > 0).astype(float)
    w = np.where(rng.random(400) < 0.25, 0.0, rng.uniform(0.5, 2.0, 400))
    preds = []
    for scale in (1.0, 1024.0):
        m = QuorvelModel(task="binary", seed=1, max_depth=4, lambda_reg=0.0, min_child_weight=0.0, ortho_alpha=1.0)
        m.fit(x, y, 15, sample_weight=w * scale)
        preds.append(np.asarray(m.predict(x)))
    np.testing.assert_allclose(preds[0], preds[1], rtol=1e-6, atol=1e-6)


# --- the evaluation loss of "rank" ---------------------------------------------------------------


def _pair_loss(s, y):
    """Mean logistic loss of every positive row (label above 0.5) against every negative one."""
    pos, neg = s[y > 0.5], s[y <= 0.5]
    return float(np.logaddexp(0.0, neg[None, :] - pos[:, None]).mean())


def _rank_problem(n=400, n_eval=300, seed=6):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n + n_eval, 4))
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1] + 0.7 * rng.normal(size=n + n_eval), [-0.5, 0.3, 1.0]).astype(float)
    return x[:n], y[:n], x[n:], y[n:]  # labels 0, 1, 2, 3


@pytest.mark.parametrize("options", [dict(), dict(n_trees_per_round=3), dict(early_stopping_rounds=4, lambda_reg=0.0)],
                         ids=str)
def test_rank_evaluation_loss_is_the_pair_loss_of_the_scores(options):
    x, y, ex, ey = _rank_problem()
    w = np.random.default_rng(1).uniform(0.0, 2.0, len(y))
    m = QuorvelModel(task="rank", max_depth=3, seed=2, **options)
    m.fit(x, y, 30, eval_x=ex, eval_y=ey, sample_weight=w)
    losses = m.val_loss_history()
    per_round = max(1, options.get("n_trees_per_round", 1))
    for r, loss in enumerate(losses[: m.n_trees() // per_round]):
        s = np.asarray(m.predict_truncated(ex, (r + 1) * per_round))
        np.testing.assert_allclose(loss, _pair_loss(s, ey), rtol=1e-12)
    assert all(0.0 < loss < math.log(2.0) for loss in losses)
    best = int(np.argmin(losses))
    assert m.best_tree_count() == (best + 1) * per_round
    if "early_stopping_rounds" in options:
        assert m.n_trees() == m.best_tree_count()


def test_rank_evaluation_loss_ignores_a_shift_of_every_score():
    x, y, ex, ey = _rank_problem()
    runs = []
    for shift in (0.0, 5.0, -40.0):
        m = QuorvelModel(task="rank", max_depth=3, seed=2)
        m.fit(x, y, 10, eval_x=ex, eval_y=ey, eval_init_score=np.full(len(ey), shift))
        runs.append(m.val_loss_history())
    np.testing.assert_allclose(runs[1], runs[0], rtol=1e-12)
    np.testing.assert_allclose(runs[2], runs[0], rtol=1e-12)


def test_rank_evaluation_set_of_one_class_has_no_pairs():
    # Every label above 0.5: no pair, and the log-loss of the labels read as training reads them (1).
    x, y, ex, ey = _rank_problem()
    m = QuorvelModel(task="rank", max_depth=3, seed=2)
    m.fit(x, y, 5, eval_x=ex, eval_y=np.full(len(ey), 2.0))
    losses = m.val_loss_history()
    assert len(losses) == 5
    for r, loss in enumerate(losses):
        s = np.asarray(m.predict_truncated(ex, r + 1))
        np.testing.assert_allclose(loss, np.mean(np.logaddexp(0.0, -s)), rtol=1e-9)


# --- second-moment scaling over long fits ---------------------------------------------------------

# (task, options, weighted). Once a row's running mean square is its squared gradient, the scaled
# gradient is about the gradient's sign: a "binary" leaf stepped on it moved toward its majority
# label every round, whatever the scores already were, and the fit walked back past the constant
# model's loss over a few hundred rounds ("poisson" and "rank" crept back up).
MOMENT_CASES = {
    "binary": ("binary", dict(adam_beta2=0.9), False),
    "binary, eps 1e-3": ("binary", dict(adam_beta2=0.9, adam_eps=1e-3), False),
    "binary weighted": ("binary", dict(adam_beta2=0.9), True),
    "binary rank mix": ("binary", dict(adam_beta2=0.9, rank_mix_alpha=0.5), False),
    "binary rounds of 3": ("binary", dict(adam_beta2=0.9, n_trees_per_round=3), False),
    "poisson": ("poisson", dict(adam_beta2=0.9), False),
    "rank": ("rank", dict(adam_beta2=0.9), False),
    "rank without a ridge": ("rank", dict(adam_beta2=0.9, lambda_reg=0.0), False),
    "regression": ("regression", dict(adam_beta2=0.9), False),
}
MOMENT_CHECKPOINTS = (30, 100, 300, 600)


@pytest.mark.parametrize("case", list(MOMENT_CASES))
def test_second_moment_scaling_holds_its_gain_over_long_fits(case):
    # On few rows a long fit keeps what it has gained: at every checkpoint the training loss is
    # below the constant model's, and never more than 1 % of the constant's loss above the best
    # loss of the checkpoints before.
    from soundness import constant_loss, loss, make_data, make_weights
    task, options, weighted = MOMENT_CASES[case]
    x, y, _, _ = make_data(task, 300, 1)
    w = make_weights(300, weighted)
    m = QuorvelModel(task=task, seed=1, max_depth=3, cat_features=[False] * 5 + [True], **options)
    m.fit(x, y, MOMENT_CHECKPOINTS[-1], sample_weight=w)
    per_round = options.get("n_trees_per_round", 1)
    losses = []
    for rounds in MOMENT_CHECKPOINTS:
        s = np.asarray(m.predict_truncated(x, rounds * per_round), dtype=float)
        losses.append(loss(task, np.log(s) if task == "poisson" else s, y, w))
    constant = constant_loss(task, y, w)
    assert all(np.isfinite(losses)), losses
    assert max(losses) < constant, losses
    assert all(losses[k] <= min(losses[:k]) + 0.01 * constant for k in range(1, len(losses))), losses


# The ridge that lambda_reg's entry points to (docs/mechanisms.md, "Leaf values and the ridge"), on one split of two leaves of n rows each (labels 0 and 3,
# or 0 and 1), one round at learning_rate 1: a grown leaf takes -G / (H + lambda (1 + 1/sqrt(n))),
# so a one-row leaf at lambda 1 takes a third of its residual; a leaf re-solved on the round's own
# gradient after the tree grew on the second-moment vectors takes -G / (H + lambda max(10/n, 1)).
@pytest.mark.parametrize("task,n,lam,extra,step", [
    ("regression", 1, 1.0, {}, 1.5 / 3.0),
    ("regression", 1, 4.0, {}, 1.5 / 9.0),
    ("regression", 4, 1.0, {}, 6.0 / 5.5),
    ("binary", 4, 1.0, {}, 2.0 / 2.5),
    ("binary", 4, 1.0, {"adam_beta2": 0.9}, 2.0 / 3.5),
    ("binary", 20, 1.0, {"adam_beta2": 0.9}, 10.0 / 6.0),
])
def test_leaf_ridge_is_the_one_lambda_reg_states(task, n, lam, extra, step):
    assert '"Leaf values and the ridge"' in option_entry("lambda_reg")
    mechanisms = " ".join((pathlib.Path(__file__).parents[2] / "docs" / "mechanisms.md").read_text().split())
    section = mechanisms.split("## Leaf values and the ridge ", 1)[1].split(" ## ", 1)[0]
    assert "-G / (H + lambda_reg x (1 + 1 / sqrt(n)))" in section
    assert "-G / (H + lambda_reg x max(10 / n, 1))" in section and "adam_beta2" in section
    x = np.repeat([[0.0], [1.0]], n, axis=0)
    y = np.repeat([0.0, 3.0 if task == "regression" else 1.0], n)
    m = QuorvelModel(task=task, learning_rate=1.0, max_depth=1, lambda_reg=lam, min_child_weight=0.0, **extra)
    m.fit(x, y, 1)
    base = 1.5 if task == "regression" else 0.0
    assert np.asarray(m.predict(x))[[0, n]] == pytest.approx([base - step, base + step], rel=1e-9)
