"""The "multiclass" task: class layout of the trees, start scores, evaluation, early stopping and
progress lines, the training paths (per-class rounds, confused pairs, fold tracks, periodic
refits), the edge cases and determinism."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel


def _problem(n=600, k=3, d=4, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    score = np.stack([x[:, c % d] + 0.5 * (x[:, (c + 1) % d] > 0) for c in range(k)], axis=1)
    y = np.argmax(score + rng.normal(scale=0.6, size=score.shape), axis=1).astype(float)
    return x, y


def _scores(model, x):
    return np.asarray(model.predict(x)).reshape(len(x), model.n_classes())


def _logloss(scores, y):
    s = scores - scores.max(axis=1, keepdims=True)
    logp = s - np.log(np.exp(s).sum(axis=1, keepdims=True))
    return float(-np.mean(logp[np.arange(len(y)), y.astype(int)]))


def _start_scores(y, k):
    counts = np.array([np.sum(y.astype(int) == c) for c in range(k)], float) + 1.0
    prior = np.log(counts / (len(y) + k))
    return prior - prior.mean()


# (options, m): every round adds m trees per class, class 0 first: n_trees_per_round, times the 4
# ordered buckets of ordered multi-output rounds (which honest turns off).
@pytest.mark.parametrize(
    "options,per_class",
    [
        (dict(), 1),
        (dict(n_trees_per_round=2), 2),
        (dict(multi_output_tree=True), 1),
        (dict(multi_output_tree=True, n_trees_per_round=2), 2),
        (dict(ordered_boost=True, subsample_rate=0.7), 1),
        (dict(ordered_boost=True, multi_output_tree=True), 4),
        (dict(ordered_boost=True, multi_output_tree=True, n_trees_per_round=2), 8),
        (dict(ordered_boost=True, multi_output_tree=True, honest=True), 1),
        (dict(multiclass_pair_sequence=True), 1),
        (dict(multi_output_tree=True, multiclass_coupled_leaves=True), 1),
    ],
)
def test_tree_t_serves_class_t_div_m_mod_k_and_predict_adds_its_output_there(options, per_class):
    x, y = _problem(k=3)
    m = QuorvelModel(task="multiclass", max_depth=3, **options)
    m.fit(x, y, 2)
    k = 3
    assert m.n_classes() == k and m.n_trees() == 2 * k * per_class
    base = np.asarray(m.predict_with_tree_mask(x[:20], [False] * m.n_trees())).reshape(20, k)
    np.testing.assert_allclose(base, np.tile(_start_scores(y, k), (20, 1)), rtol=0, atol=1e-12)
    full = _scores(m, x[:1])
    leaves = np.asarray(m.leaf_indices(x[:1])).reshape(-1)
    for t in range(m.n_trees()):
        mask = [i == t for i in range(m.n_trees())]
        one = np.asarray(m.predict_with_tree_mask(x[:20], mask)).reshape(20, k)
        moved = np.flatnonzero(np.any(one != base, axis=0))
        assert list(moved) in ([], [(t // per_class) % k]), t
        # A correction on the leaf a row reaches moves that row's score of the tree's class only.
        m.add_leaf_corrections([t], [int(leaves[t])], [1.0])
        corrected = _scores(m, x[:1])
        m.add_leaf_corrections([t], [int(leaves[t])], [-1.0])
        assert list(np.flatnonzero(np.abs(corrected - full)[0] > 1e-9)) == [(t // per_class) % k], t


def test_training_learns_and_evaluation_losses_match_fresh_predictions():
    x, y = _problem(n=900)
    ex, ey = x[600:], y[600:]
    m = QuorvelModel(task="multiclass", max_depth=3, learning_rate=0.2)
    m.fit(x[:600], y[:600], 12, eval_x=ex, eval_y=ey)
    losses = m.val_loss_history()
    assert len(losses) == 12 and losses[-1] < losses[0]
    for r in (0, 5, 11):
        trunc = np.asarray(m.predict_truncated(ex, (r + 1) * 3)).reshape(len(ex), 3)
        assert losses[r] == pytest.approx(_logloss(trunc, ey), rel=1e-12, abs=1e-12)
    assert np.mean(_scores(m, ex).argmax(axis=1) == ey) > 0.6


def test_progress_lines_and_early_stopping_truncate_to_whole_rounds(capfd):
    x, y = _problem(n=900, seed=5)
    m = QuorvelModel(task="multiclass", max_depth=6, learning_rate=1.0, min_child_weight=0.0, verbose=10,
                     early_stopping_rounds=3)
    m.fit(x[:300], y[:300], 60, eval_x=x[300:], eval_y=y[300:])
    err = capfd.readouterr().err
    losses = m.val_loss_history()
    assert len(losses) < 60, "a learning rate of 1 on deep trees must overfit and stop"
    best = int(np.argmin(losses)) + 1
    stop = len(losses)
    assert stop == best + 3
    assert m.best_tree_count() == best * 3 and m.n_trees() == best * 3
    lines = err.strip().splitlines()
    shown = [int(re.match(r"\[(\d+)\]\tvalid-logloss=", ln).group(1)) for ln in lines[:-1]]
    assert shown == sorted({1, stop} | set(range(10, stop + 1, 10)))
    assert lines[-1] == f"early stopping at round {stop}, best_trees={best * 3}"
    last = lines[-2].split("\t")
    assert last[1] == f"valid-logloss={losses[-1]:.6f}" and last[2] == f"best={min(losses):.6f}"
    assert last[3] == f"best_trees={best * 3}"


def test_no_evaluation_set_keeps_every_tree_and_prints_nothing(capfd):
    x, y = _problem()
    m = QuorvelModel(task="multiclass", max_depth=2, verbose=1, early_stopping_rounds=1)
    m.fit(x, y, 4)
    assert capfd.readouterr().err == ""
    assert m.n_trees() == 12 and m.best_tree_count() == 0 and m.val_loss_history() == []


@pytest.mark.parametrize("bad,shown", [(3.0, "3"), (1.5, "1.5"), (7e20, "7e+20")])
def test_evaluation_labels_outside_the_training_classes_are_refused_before_training(bad, shown):
    x, y = _problem(k=3)
    ey = y[:50].copy()
    ey[7] = bad
    m = QuorvelModel(task="multiclass")
    message = f"^eval_y label {re.escape(shown)} at index 7 is not a class of the training labels \\(integers 0 to 2\\)$"
    with pytest.raises(ValueError, match=message):
        m.fit(x, y, 2, eval_x=x[:50], eval_y=ey)
    assert m.n_trees() == 0
    with pytest.raises(ValueError, match="^dataset " + message[1:]):
        m.fit_binned(QuorvelDataset(x, y, eval_x=x[:50], eval_y=ey), 2)
    assert m.n_trees() == 0
    # The same labels train other tasks.
    QuorvelModel().fit(x, y, 1, eval_x=x[:50], eval_y=ey)


@pytest.mark.parametrize(
    "labels,k",
    [
        ([0.0, 1.0], 2),       # two classes
        ([0.0, 2.0], 3),       # class 1 has no training row
    ],
)
def test_class_count_and_start_scores_from_the_labels(labels, k):
    x, _ = _problem(n=40)
    y = np.array([labels[i % 2] for i in range(40)])
    m = QuorvelModel(task="multiclass", max_depth=2)
    m.fit(x, y, 3)
    assert m.n_classes() == k and m.n_trees() == 3 * k
    classes = y.astype(float)
    start = np.asarray(m.predict_with_tree_mask(x[:3], [False] * m.n_trees())).reshape(3, k)
    np.testing.assert_allclose(start[0], _start_scores(classes, k), atol=1e-12)
    p = _scores(m, x)
    assert np.all(np.isfinite(p))
    if k == 3:
        assert np.all(p[:, 1] < p[:, 0]) and np.all(p[:, 1] < p[:, 2]), "the absent class only loses"


def test_a_single_row_trains():
    m = QuorvelModel(task="multiclass", max_depth=3)
    m.fit(np.array([[1.0, 2.0]]), np.array([2.0]), 3, eval_x=np.array([[1.0, 2.0]]), eval_y=np.array([2.0]))
    assert m.n_classes() == 3 and m.n_trees() == 9
    s = _scores(m, np.array([[1.0, 2.0]]))[0]
    assert s[2] > s[0] and s[2] > s[1]
    assert len(m.val_loss_history()) == 3


def test_fit_binned_trains_the_same_model_as_fit():
    x, y = _problem()
    a = QuorvelModel(task="multiclass", max_depth=3, subsample_rate=0.8, seed=4)
    a.fit(x, y, 5, eval_x=x[:100], eval_y=y[:100])
    b = QuorvelModel(task="multiclass", max_depth=3, subsample_rate=0.8, seed=4)
    b.fit_binned(QuorvelDataset(x, y, eval_x=x[:100], eval_y=y[:100]), 5)
    np.testing.assert_array_equal(_scores(a, x), _scores(b, x))
    assert a.val_loss_history() == b.val_loss_history()


def test_initial_scores_start_training_and_evaluation():
    x, y = _problem(k=3)
    init = np.zeros(len(x) * 3)
    init[0::3] = 3.0  # every row starts far toward class 0
    m = QuorvelModel(task="multiclass", max_depth=3)
    m.fit(x, y, 1, init_score=init, eval_x=x, eval_y=y, eval_init_score=init)
    plain = QuorvelModel(task="multiclass", max_depth=3)
    plain.fit(x, y, 1, eval_x=x, eval_y=y)
    with_init = np.asarray(m.predict(x, init)).reshape(-1, 3)
    assert m.val_loss_history()[0] == pytest.approx(_logloss(with_init, y), rel=1e-12)
    assert m.val_loss_history()[0] != plain.val_loss_history()[0]


def test_confused_pair_rounds_store_the_tree_its_negation_and_zero_copies():
    x, y = _problem(n=600, k=4)
    m = QuorvelModel(task="multiclass", max_depth=3, multiclass_pair_sequence=True)
    m.fit(x, y, 3, eval_x=x, eval_y=y)
    k = 4
    assert m.n_trees() == 3 * k and m.tree_weights() == [1.0] * (3 * k)
    losses = m.val_loss_history()
    assert losses[-1] < losses[0]
    for r in range(3):
        outs = []
        for c in range(k):
            mask = [t == r * k + c for t in range(m.n_trees())]
            outs.append(np.asarray(m.predict_with_tree_mask(x, mask)).reshape(-1, k)[:, c])
        base = _start_scores(y, k)
        deltas = [o - base[c] for c, o in enumerate(outs)]
        moving = [c for c in range(k) if np.any(np.abs(deltas[c]) > 1e-12)]
        assert len(moving) == 2, "one pair per round"
        a, b = moving
        np.testing.assert_allclose(deltas[a], -deltas[b], atol=1e-12)
    # With two classes the only pair is (0, 1).
    x2, y2 = _problem(k=2)
    m2 = QuorvelModel(task="multiclass", max_depth=2, multiclass_pair_sequence=True)
    m2.fit(x2, y2, 2)
    d0 = np.asarray(m2.predict_with_tree_mask(x2, [True, False, False, False])).reshape(-1, 2)
    d1 = np.asarray(m2.predict_with_tree_mask(x2, [False, True, False, False])).reshape(-1, 2)
    base = _start_scores(y2, 2)
    np.testing.assert_allclose(d0[:, 0] - base[0], -(d1[:, 1] - base[1]), atol=1e-12)


@pytest.mark.parametrize(
    "options",
    [
        dict(label_smooth=0.2),
        dict(class_weights=[1.0, 3.0, 0.5]),
        dict(jensen_train_temp=2.0),
        dict(fold_ordered=3),
        dict(refine_every=2),
        dict(refine_every=2, refine_alpha=0.5),
        dict(n_trees_per_round=2, subsample_rate=0.7),
        dict(max_delta_step=0.05),
        dict(main_effect_interval=2),
    ],
)
def test_each_option_changes_the_class_trees_and_still_learns(options):
    x, y = _problem(n=600)
    plain = QuorvelModel(task="multiclass", max_depth=3, seed=1)
    plain.fit(x[:400], y[:400], 6, eval_x=x[400:], eval_y=y[400:])
    m = QuorvelModel(task="multiclass", max_depth=3, seed=1, **options)
    m.fit(x[:400], y[:400], 6, eval_x=x[400:], eval_y=y[400:])
    assert not np.array_equal(_scores(m, x), _scores(plain, x))
    losses = m.val_loss_history()
    assert losses[-1] < losses[0]
    for r in (0, 5):
        per = m.n_trees() // 6
        trunc = np.asarray(m.predict_truncated(x[400:], (r + 1) * per)).reshape(-1, 3)
        if "refine_every" not in options:  # a refit moves trees after their round was evaluated
            assert losses[r] == pytest.approx(_logloss(trunc, y[400:]), rel=1e-9)


@pytest.mark.parametrize(
    "policy,takes_l1",
    [("leafwise", True), ("trunk1_balanced", True), ("oblivious", True), ("depthwise", False), ("adaptive", False)],
)
def test_l1_reg_reaches_the_leafwise_and_oblivious_class_trees_only(policy, takes_l1):
    x, y = _problem()
    fits = []
    for l1 in (0.0, 5.0):
        m = QuorvelModel(task="multiclass", grow_policy=policy, max_depth=3, max_leaves=6, l1_reg=l1, seed=1)
        m.fit(x, y, 4)
        fits.append(_scores(m, x))
    assert (not np.array_equal(fits[0], fits[1])) == takes_l1


def test_max_delta_step_caps_before_the_member_scale():
    x, y = _problem()
    m = QuorvelModel(task="multiclass", max_depth=3, n_trees_per_round=2, max_delta_step=0.01, learning_rate=1.0)
    m.fit(x, y, 1)
    base = _start_scores(y, 3)
    for t in range(m.n_trees()):
        mask = [i == t for i in range(m.n_trees())]
        out = np.asarray(m.predict_with_tree_mask(x, mask)).reshape(-1, 3) - base
        assert np.max(np.abs(out)) <= 0.005 + 1e-15
        assert np.max(np.abs(out)) == pytest.approx(0.005)


def test_fold_ordered_diagnostic_lines(capfd):
    x, y = _problem(n=11)
    env = dict(os.environ, QRV_DEBUG_FOB="")
    script = ("import numpy as np, quorvel, sys\n"
              "x = np.random.default_rng(1).normal(size=(N, 3)); y = (np.arange(N) % 3).astype(float)\n"
              "quorvel.QuorvelModel(task='multiclass', fold_ordered=3, max_depth=2).fit(x, y, 4)\n")
    for n, on in ((11, "use_fob=false fob_f=0"), (12, "use_fob=true fob_f=3")):
        r = subprocess.run([sys.executable, "-c", script.replace("N", str(n))], env=env, capture_output=True,
                           text=True, check=True, timeout=60)
        lines = r.stderr.splitlines()
        assert lines[0] == f"[fob-debug] fold_ordered=3 multi_output=false ordered_multi=false n_rows={n} -> {on}"
        rounds = [int(re.match(r"\[fob-debug\] round=(\d) k=0 track-divergence=\d+\.\d{6}$", ln).group(1))
                  for ln in lines[1:]]
        assert rounds == ([0, 1, 2] if n == 12 else [])


# More folds than the constructor keeps would overflow the fold tracks of a later fit: a file's
# count is normalised as the constructor's is (300 becomes 16).
@pytest.mark.parametrize("folds", [16, 300])
def test_a_file_keeps_no_more_folds_than_the_constructor_keeps(tmp_path, folds):
    x, y = _problem(n=200)
    m = QuorvelModel(task="multiclass", max_depth=2, fold_ordered=3)
    m.fit(x, y, 2)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["fold_ordered"] = folds
    path.write_text(json.dumps(doc))
    loaded = QuorvelModel.load_model(str(path))
    loaded.fit(x, y, 2)
    fresh = QuorvelModel(task="multiclass", max_depth=2, fold_ordered=folds)
    fresh.fit(x, y, 2)
    np.testing.assert_array_equal(_scores(loaded, x), _scores(fresh, x))


def test_save_load_save_is_byte_identical(tmp_path):
    x, y = _problem()
    m = QuorvelModel(task="multiclass", max_depth=3, label_smooth=0.1, multiclass_pair_sequence=True)
    m.fit(x, y, 4, eval_x=x[:80], eval_y=y[:80])
    first, second = tmp_path / "a.json", tmp_path / "b.json"
    m.save_model(str(first))
    loaded = QuorvelModel.load_model(str(first))
    loaded.save_model(str(second))
    assert first.read_bytes() == second.read_bytes()
    np.testing.assert_array_equal(_scores(loaded, x), _scores(m, x))
    record = json.loads(first.read_text())["model"]
    assert record["n_classes"] == 3 and record["multiclass_trees_per_class"] == 1


_CHILD = r"""
import os, sys
os.sched_setaffinity(0, {int(sys.argv[1])})
import numpy as np
import quorvel
data = np.load(sys.argv[2])
m = quorvel.QuorvelModel(**OPTIONS)
m.fit(data["x"], data["y"], 6, eval_x=data["x"][:500], eval_y=data["y"][:500])
m.save_model(sys.argv[3])
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs several processors")
@pytest.mark.parametrize(
    "options",
    [
        dict(task="multiclass", max_depth=4, subsample_rate=0.8, seed=3),
        dict(task="multiclass", max_depth=4, multiclass_pair_sequence=True, fold_ordered=4, refine_every=3),
    ],
)
def test_single_core_fit_is_bit_identical(tmp_path, options):
    x, y = _problem(n=8000, k=4, d=8)
    x[np.random.default_rng(2).random(x.shape) < 0.05] = np.nan
    np.savez(tmp_path / "data.npz", x=x, y=y)
    m = QuorvelModel(**options)
    m.fit(x, y, 6, eval_x=x[:500], eval_y=y[:500])
    m.save_model(str(tmp_path / "full.json"))
    cpu = min(os.sched_getaffinity(0))
    subprocess.run([sys.executable, "-c", _CHILD.replace("OPTIONS", repr(options)), str(cpu),
                    str(tmp_path / "data.npz"), str(tmp_path / "one.json")], check=True, env=dict(os.environ),
                   timeout=120)
    assert (tmp_path / "one.json").read_bytes() == (tmp_path / "full.json").read_bytes()


def test_fold_ordering_is_off_for_confused_pair_rounds():
    # Pair rounds never advance fold tracks; with the tracks on, every round's probabilities would
    # stay those of the start scores. The pair rounds run on the training scores instead.
    x, y = _problem(n=400, k=4)
    pairs = QuorvelModel(task="multiclass", max_depth=3, multiclass_pair_sequence=True)
    pairs.fit(x, y, 5, eval_x=x, eval_y=y)
    both = QuorvelModel(task="multiclass", max_depth=3, multiclass_pair_sequence=True, fold_ordered=4)
    both.fit(x, y, 5, eval_x=x, eval_y=y)
    np.testing.assert_array_equal(_scores(both, x), _scores(pairs, x))
    assert both.val_loss_history() == pairs.val_loss_history()


def test_periodic_refit_runs_after_every_refine_every_rounds_and_moves_leaf_values_only():
    x, y = _problem()

    def fit(rounds, **options):
        m = QuorvelModel(task="multiclass", max_depth=3, **options)
        m.fit(x, y, rounds)
        return m

    np.testing.assert_array_equal(_scores(fit(4, refine_every=5), x), _scores(fit(4), x))
    refit, plain = fit(5, refine_every=5), fit(5)
    assert not np.array_equal(_scores(refit, x), _scores(plain, x))
    assert refit.leaf_indices(x) == plain.leaf_indices(x)
    # Blending with weight 0 puts every value back (the scores move by rounding only).
    np.testing.assert_allclose(_scores(fit(4, refine_every=2, refine_alpha=0.0), x), _scores(fit(4), x),
                               rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("rounds, every, eval_start", [(12, 3, False), (13, 3, False), (10, 4, True)])
def test_loss_reported_after_a_refit_is_the_loss_of_predict(rounds, every, eval_start):
    # A refit changes trees already summed into the evaluation scores.
    x, y = _problem(n=900)
    ex, ey = x[600:], y[600:]
    start = np.linspace(-0.5, 0.5, 3 * len(ex)) if eval_start else None
    m = QuorvelModel(task="multiclass", max_depth=3, refine_every=every)
    m.fit(x[:600], y[:600], rounds, eval_x=ex, eval_y=ey, eval_init_score=start)
    assert len(m.val_loss_history()) == rounds
    scores = np.asarray(m.predict(ex, start)).reshape(len(ex), 3)
    assert m.val_loss_history()[-1] == pytest.approx(_logloss(scores, ey), rel=1e-9)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_early_stopping_with_refits_keeps_the_model_of_the_best_loss(seed):
    x, y = _problem(n=500, seed=seed)
    m = QuorvelModel(task="multiclass", max_depth=6, learning_rate=0.8, min_child_weight=0.0, refine_every=2,
                     early_stopping_rounds=4)
    m.fit(x[:300], y[:300], 40, eval_x=x[300:], eval_y=y[300:])
    losses = m.val_loss_history()
    # Refits after the best round changed its trees before training stopped.
    assert m.n_trees() == m.best_tree_count() <= 3 * (len(losses) - 2)
    assert min(losses) == pytest.approx(_logloss(_scores(m, x[300:]), y[300:]), rel=1e-9)


def test_an_immense_round_count_reserves_no_memory_up_front():
    # Room for K x n_rounds trees would be petabytes; training stops early long before.
    x, y = _problem(n=900, seed=5)
    m = QuorvelModel(task="multiclass", max_depth=6, learning_rate=1.0, min_child_weight=0.0, early_stopping_rounds=2)
    m.fit(x[:300], y[:300], 10**15, eval_x=x[300:], eval_y=y[300:])
    assert 0 < m.n_trees() == m.best_tree_count() < 300


# A tree of a round of k trees per class carries 1/k of the round's step (the rounds' model is the
# same for every k here): the refits must move it by that share, so that they change the held-out
# fit about as much whatever k is, instead of k times as far.
@pytest.mark.parametrize("options", [dict(n_refine=2), dict(refine_every=5), dict(n_leaf_splits=1)], ids=str)
def test_refits_move_rounds_of_several_trees_about_as_far_as_one(options):
    x, y = _problem(n=2600, seed=5)
    fit, held = slice(0, 1000), slice(1000, None)
    losses = {}
    for k in (1, 8):
        for opts in (dict(), options):
            m = QuorvelModel(task="multiclass", seed=3, max_depth=4, n_trees_per_round=k, **opts)
            m.fit(x[fit], y[fit], 20)
            losses[k, bool(opts)] = _logloss(_scores(m, x[held]), y[held])
    assert losses[1, False] == pytest.approx(losses[8, False], rel=1e-9)
    change = {k: losses[k, True] - losses[k, False] for k in (1, 8)}
    assert change[8] < max(change[1], 0.0) + 0.03


def _sigint_after(seconds):
    timer = threading.Timer(seconds, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    return timer


# Ctrl-C during the passes after the rounds (which can take far longer than the rounds) stops the
# fit promptly and leaves the model exactly as it was. Without a poll in the passes the fit ran
# to the end of them (6 to 10 s here) and then replaced the model.
@pytest.mark.parametrize("options", [dict(n_refine=100), dict(n_leaf_splits=32),
                                     dict(n_refine=100, multi_output_tree=True)], ids=str)
def test_ctrl_c_stops_the_passes_and_keeps_the_model(options):
    x, y = _problem(n=3000, k=4, d=5)
    m = QuorvelModel(task="multiclass", seed=1, max_depth=4, **options)
    m.fit(x[:200], y[:200], 2)
    before = _scores(m, x)
    timer = _sigint_after(0.5)
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            m.fit(x, y, 50)
            time.sleep(60)  # a fit that ended before the signal meets it here
        elapsed = time.monotonic() - start
    finally:
        timer.cancel()
    assert elapsed < 5.0
    assert m.n_trees() == 8
    assert np.array_equal(_scores(m, x), before)


# At lambda_reg 0 a leave-one-out row got its leaf's step without its own curvature or gradient,
# which drove the training scores away from the model's; leaves fitted at those scores reached
# scores of 1e4 ... 1e15 on this data.
@pytest.mark.parametrize("held, options", [
    (4000, dict(grow_policy="oblivious", lambda_reg=0.0)),
    (4000, dict(max_depth=2, lambda_reg=0.0, min_child_weight=0.0)),
    (4000, dict(class_weights=[1.0, 3.0, 0.5], lambda_reg=0.0, min_child_weight=0.0)),
    (1000, dict(class_weights=[1.0, 3.0, 0.5], grow_policy="oblivious", lambda_reg=0.0, min_child_weight=0.0)),
], ids=str)
def test_leave_one_out_scores_stay_with_the_model_at_lambda_0(held, options):
    sys.path.insert(0, os.path.dirname(__file__))
    from soundness import faults, fit, make_data

    data = make_data("multiclass", 2000, held)
    base = {k: v for k, v in options.items() if k in ("lambda_reg", "min_child_weight")}
    _, plain, _ = fit("multiclass", {}, data, None, 60, base)
    _, s, _ = fit("multiclass", options, data, None, 60, base)
    assert faults("multiclass", s, data[1], None, plain) == []


# An oblivious level splits every node by one rule and a multi-output structure checks the hessian
# floor on all classes together, so a class leaf could hold almost none of its class's curvature:
# at lambda_reg 0 its step -G/H reached scores of 150 ... 3e15 on these data.
@pytest.mark.parametrize("seed, options", [
    (2, dict(grow_policy="oblivious")),
    (0, dict(grow_policy="oblivious", multi_output_tree=True)),
], ids=str)
def test_class_leaves_below_the_hessian_floor_stay_sound_at_lambda_0(seed, options):
    sys.path.insert(0, os.path.dirname(__file__))
    from soundness import faults, fit, make_data

    data = make_data("multiclass", 2000, 1000, seed=seed)
    _, plain, _ = fit("multiclass", {}, data, None, 60, dict(lambda_reg=0.0))
    _, s, _ = fit("multiclass", options, data, None, 60, dict(lambda_reg=0.0))
    assert faults("multiclass", s, data[1], None, plain) == []



def _flipped_labels(seed, flip, n=900, n_eval=2000):
    """Three classes cut from x0 + 0.5 x1, a share `flip` of the labels drawn anew: the leaves of
    confident regions are nearly pure, each holding a few rows of another class."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n + n_eval, 6))
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1], [-0.5, 0.5])
    flipped = rng.random(len(y)) < flip
    y[flipped] = rng.integers(0, 3, flipped.sum())
    y = y.astype(float)
    return x[:n], y[:n], x[n:], y[n:]


# Refits at lambda_reg 0 took a Newton step over the hessian of rows their class already fits with
# near certainty: a nearly pure leaf was driven far past what the rounds gave it (the minority rows
# at probabilities of 1e-3), and the next round's leaf of such a row stepped by 1 / p. Scores
# reached 235 and 92 here against the plain fit's 5.5 and 8, and the held-out loss 2.3 and 2.2
# times the plain fit's.
@pytest.mark.parametrize("seed, flip, depth, rounds, options", [
    (1, 0.02, 3, 15, dict(refine_every=1)),
    (3, 0.05, 2, 25, dict(refine_every=3)),
    (3, 0.05, 2, 25, dict(refine_every=3, n_refine=1)),
], ids=str)
def test_refits_at_lambda_0_do_not_drive_nearly_pure_leaves_away(seed, flip, depth, rounds, options):
    sys.path.insert(0, os.path.dirname(__file__))
    from soundness import faults, fit, loss

    data = _flipped_labels(seed, flip)
    base = dict(max_depth=depth, learning_rate=0.3, lambda_reg=0.0, min_child_weight=0.0)
    _, plain, plain_held = fit("multiclass", {}, data, None, rounds, base, [False] * 6)
    _, s, held = fit("multiclass", options, data, None, rounds, base, [False] * 6)
    assert faults("multiclass", s, data[1], None, plain) == []
    assert loss("multiclass", held, data[3]) < 1.5 * loss("multiclass", plain_held, data[3])


# The same faults on the sweep's data, where they showed in the held-out loss: at lambda_reg 0
# and min_child_weight 0 the backfit's and the periodic refit's Newton steps fitted the training
# rows' noise, 1.27 ... 1.44 times the plain fit's held-out loss with n_refine, 1.67 ... 2.25 with
# refine_every (1,000 rows, 40 rounds).
@pytest.mark.parametrize("kind", ["classic", "mixed"])
@pytest.mark.parametrize("options, bound", [
    (dict(n_refine=1), 1.15),
    (dict(leaf_linear=True, leaf_quadratic=True, n_refine=1), 1.15),
    (dict(refine_every=3), 1.55),
    (dict(refine_every=3, n_refine=1), 1.55),
], ids=str)
def test_refits_at_lambda_0_keep_the_held_out_loss_near_the_plain_fits(kind, options, bound):
    sys.path.insert(0, os.path.dirname(__file__))
    from soundness import DATA_KINDS, faults, fit, loss

    make, cats = DATA_KINDS[kind]
    data = make("multiclass", 1000, 2000)
    base = dict(lambda_reg=0.0, min_child_weight=0.0)
    # The refits re-solve every tree's leaves by unshrunk Newton steps: they are held to the plain
    # fit of unshrunk leaves, which the bounds were measured against.
    _, plain, plain_held = fit("multiclass", dict(stein_leaves=False), data, None, 40, base, cats)
    _, s, held = fit("multiclass", options, data, None, 40, base, cats)
    assert faults("multiclass", s, data[1], None, plain) == []
    assert loss("multiclass", held, data[3]) < bound * loss("multiclass", plain_held, data[3])

@pytest.mark.parametrize("multi_output", [False, True])
def test_the_trees_of_a_round_are_alike_at_the_defaults_and_apart_when_drawn(tmp_path, multi_output):
    # Tree t of class c is member t mod 3 of its class's round (trees per class 3).
    x, y = _problem(300)
    alike = {}
    for draw in ({}, dict(subsample_rate=0.7)):
        m = QuorvelModel(task="multiclass", n_trees_per_round=3, multi_output_tree=multi_output, seed=2, **draw)
        m.fit(x, y, 4)
        m.save_model(str(tmp_path / "m.json"))
        trees = json.loads((tmp_path / "m.json").read_text())["model"]["trees"]
        members = [trees[i:i + 3] for i in range(0, len(trees), 3)]
        alike[bool(draw)] = [a == b == c for a, b, c in members]
    assert all(alike[False])
    assert not any(alike[True])
