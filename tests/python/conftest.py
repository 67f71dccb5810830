import math
import signal
import threading
import time

import numpy as np
import pytest

import quorvel


def make_matrix(rows, cols, nan_frac=0.1, seed=0):
    """Seeded float64 matrix, standard normal, with about nan_frac of the cells missing."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    if nan_frac > 0:
        x[rng.random((rows, cols)) < nan_frac] = np.nan
    return x


@pytest.fixture
def matrix():
    return make_matrix


@pytest.fixture
def model():
    import quorvel

    return quorvel.QuorvelModel()


def option_entry(name):
    """The option's entry in the class docstring, on one line (without its "name : type" head)."""
    doc = quorvel.QuorvelModel.__doc__
    start = doc.index(f"\n{name} : ") + 1
    end = doc.find("\n", doc.index("\n", start) + 1)
    while end != -1 and doc[end + 1:end + 5] == "    ":
        end = doc.find("\n", end + 1)
    return " ".join(doc[start:end].split()[3:])


def seconds_to_stop(delay, call, tries=2):
    """Sends SIGINT `delay` seconds into `call()`, which must end in KeyboardInterrupt, and returns
    the seconds from the signal to the interrupt (a call that ended before the signal waits for it).
    Of `tries` such calls the fastest counts: a stop that waits for work is slow every time, a
    loaded machine only now and then."""
    fastest = float("inf")
    for _ in range(tries):
        sent = []
        timer = threading.Timer(delay, lambda: (sent.append(time.monotonic()), signal.raise_signal(signal.SIGINT)))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                call()
                time.sleep(60)
            stopped = time.monotonic()
        finally:
            timer.cancel()
        assert sent
        fastest = min(fastest, stopped - sent[0])
    return fastest


def sound_fit_figures(task, options, base, weighted, rounds=40, n=600, seed=4):
    """Fits `options` and `base` (the same fit without the option under test) on a small seeded
    set of 6 columns, one categorical; with `weighted`, weights x1,000 of which about a quarter are
    0. Returns (the fit's weighted training loss under the task's own loss, the best constant
    model's, its largest |score|, the base fit's largest |score|); the loss is inf when the fit
    refuses its overflowing scores. "rank": the pairwise logistic loss over all pairs of different
    labels weighed by w_i w_j; "poisson": on the log score."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 6))
    x[:, 5] = rng.integers(0, 6, n)
    f = x[:, 0] + np.sin(2 * x[:, 1]) + 0.5 * x[:, 2] * x[:, 3] + 0.4 * (x[:, 5] % 3 == 0)
    if task == "regression":
        y = f + 0.5 * rng.standard_normal(n)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * f)).astype(float)
    elif task == "multiclass":
        y = np.digitize(f + 0.5 * rng.standard_normal(n), [-0.7, 0.7]).astype(float)
    else:
        y = (rng.random(n) < 1 / (1 + np.exp(-2 * f))).astype(float)
    w = rng.uniform(0.5, 2.0, n) * 1000.0
    w[rng.random(n) < 0.25] = 0.0
    if not weighted:
        w = np.ones(n)

    def loss(s):
        if task == "rank":
            pair = (y[:, None] > y[None, :]) * w[:, None] * w[None, :]
            return float(np.sum(pair * np.logaddexp(0.0, s[None, :] - s[:, None])) / np.sum(pair))
        if task == "multiclass":
            s = s.reshape(n, -1)
            s = s - s.max(axis=1, keepdims=True)
            per_row = np.log(np.exp(s).sum(axis=1)) - s[np.arange(n), y.astype(int)]
        elif task == "regression":
            per_row = (s - y) ** 2
        elif task == "poisson":
            per_row = np.exp(s) - y * s
        else:
            per_row = np.logaddexp(0.0, s) - y * s
        return float(np.average(per_row, weights=w))

    mean = np.average(y, weights=w)
    if task == "rank":
        constant = math.log(2.0)
    elif task == "multiclass":
        constant = loss(np.tile(np.log([np.average(y == c, weights=w) for c in range(3)]), n))
    elif task == "poisson":
        constant = loss(np.full(n, math.log(mean)))
    else:
        constant = loss(np.full(n, mean if task == "regression" else math.log(mean / (1 - mean))))

    def scores(opts):
        m = quorvel.QuorvelModel(task=task, seed=2, cat_features=[False] * 5 + [True], **opts)
        try:
            with np.errstate(all="ignore"):
                m.fit(x, y, rounds, **({"sample_weight": w} if weighted else {}))
        except ValueError:
            return None
        p = np.asarray(m.predict(x))
        with np.errstate(all="ignore"):
            return np.log(p) if task == "poisson" else p

    s, b = scores(options), scores(base)
    with np.errstate(all="ignore"):
        trained = math.inf if s is None else loss(s)
    return trained, constant, math.inf if s is None else float(np.max(np.abs(s))), float(np.max(np.abs(b)))


def assert_sound(figures):
    """Finite scores, a training loss below the constant model's, scores within 10 times the base's."""
    trained, constant, top, base_top = figures
    assert math.isfinite(trained) and math.isfinite(top), figures
    assert trained < constant, figures
    assert top <= 10.0 * base_top, figures
