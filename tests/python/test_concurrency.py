"""Borrowing across Python threads: a fit excludes readers, readers share a model."""
import threading

import numpy as np
import pytest

from quorvel import QuorvelDataset, QuorvelModel


def _data(n, d=8, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    return x, x[:, 0] + np.sin(x[:, 1] * 2)


def _while_fitting(model, fit_call, probe, attempts=4):
    """Runs fit_call on a thread and probes the model from here until the probe sees the borrow.

    Returns the exception the probe raised, or None when every fit ended before a probe hit it.
    """
    for _ in range(attempts):
        started = threading.Event()
        errors = []

        def run():
            started.set()
            try:
                fit_call()
            except BaseException as e:  # reported below
                errors.append(e)

        t = threading.Thread(target=run)
        t.start()
        started.wait()
        caught = None
        while t.is_alive() and caught is None:
            try:
                probe()
            except RuntimeError as e:
                caught = e
        t.join(timeout=60)
        assert not t.is_alive() and errors == []
        if caught is not None:
            return caught
    return None


FIT_X, FIT_Y = _data(20000)

READERS = [
    ("predict", lambda m: m.predict(FIT_X[:5])),
    ("n_trees", lambda m: m.n_trees()),
    ("leaf_indices", lambda m: m.leaf_indices(FIT_X[:5])),
    ("save_model", lambda m: m.save_model("/nonexistent-dir/m.json")),
]


@pytest.mark.parametrize("name,probe", READERS)
def test_reader_during_fit_fails_with_mutably_borrowed(name, probe):
    m = QuorvelModel(max_depth=6)
    m.fit(FIT_X[:50], FIT_Y[:50], 1)

    def guarded():
        try:
            probe(m)
        except OSError:
            pass  # a save that got through the borrow fails on the missing directory

    caught = _while_fitting(m, lambda: m.fit(FIT_X, FIT_Y, 40), guarded)
    assert caught is not None, "the fit ended before any probe ran"
    assert type(caught) is RuntimeError and str(caught) == "Already mutably borrowed"
    assert m.n_trees() == 40  # the fit itself completed


def test_second_writer_during_fit_fails_with_already_borrowed():
    m = QuorvelModel(max_depth=6)
    d = QuorvelDataset(FIT_X, FIT_Y)
    caught = _while_fitting(m, lambda: m.fit_binned(d, 40), lambda: m.set_tree_weights([]))
    assert caught is not None and str(caught) == "Already borrowed"
    # A fit_binned holds the dataset only shared: its properties stay readable meanwhile.
    caught = _while_fitting(m, lambda: m.fit_binned(d, 40), lambda: d.n_rows and m.n_trees())
    assert caught is not None and str(caught) == "Already mutably borrowed"


WRITERS = [
    ("set_tree_weights", lambda m: m.set_tree_weights([])),
    ("add_leaf_corrections", lambda m: m.add_leaf_corrections([], [], [])),
    ("set_soft_predict_bandwidth", lambda m: m.set_soft_predict_bandwidth(0.0)),
    # A fit that gets the model fails on its init_score and changes nothing.
    ("fit", lambda m: _refused(lambda: m.fit(FIT_X[:20], FIT_Y[:20], 0, init_score=np.zeros(1)), ValueError)),
]


def _refused(call, exc):
    try:
        call()
    except exc as e:
        if isinstance(e, RuntimeError):
            raise


@pytest.mark.parametrize("name,writer", WRITERS)
def test_writer_during_a_prediction_fails_with_already_borrowed(name, writer):
    m = QuorvelModel(max_depth=6)
    m.fit(FIT_X, FIT_Y, 30)
    big = np.tile(FIT_X, (20, 1))
    want = m.predict(FIT_X[:100])
    caught = _while_fitting(m, lambda: m.predict(big), lambda: writer(m))
    assert caught is not None and type(caught) is RuntimeError and str(caught) == "Already borrowed"
    np.testing.assert_array_equal(m.predict(FIT_X[:100]), want)


def test_parallel_predictions_share_the_model():
    m = QuorvelModel(max_depth=5)
    m.fit(FIT_X, FIT_Y, 20)
    x = FIT_X[:3000]
    want = m.predict(x)
    want_leaves = m.leaf_indices(x[:200])
    results, errors = [], []
    barrier = threading.Barrier(8)

    def work(i):
        try:
            barrier.wait(timeout=30)
            for _ in range(3):
                results.append(m.predict(x) if i % 2 else np.array(m.predict_truncated(x, 20)))
                assert m.leaf_indices(x[:200]) == want_leaves
                assert m.n_trees() == 20
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == [] and len(results) == 24
    for r in results:
        np.testing.assert_array_equal(r, want)


def test_fits_of_separate_models_run_side_by_side():
    # Each fit has its own pool: running them at once changes no result.
    configs = [dict(max_depth=4), dict(max_depth=3, subsample_rate=0.7, seed=2), dict(grow_policy="adaptive", n_trees_per_round=2, seed=4)]
    want = []
    for c in configs:
        m = QuorvelModel(**c)
        m.fit(FIT_X[:8000], FIT_Y[:8000], 10)
        want.append(m.predict(FIT_X[:500]))
    models = [QuorvelModel(**c) for c in configs]
    errors = []

    def fit(m):
        try:
            m.fit(FIT_X[:8000], FIT_Y[:8000], 10)
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=fit, args=(m,)) for m in models]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == []
    for m, w in zip(models, want):
        np.testing.assert_array_equal(m.predict(FIT_X[:500]), w)
