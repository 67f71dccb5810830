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


def seconds_to_stop(delay, call):
    """Sends SIGINT `delay` seconds into `call()`, which must end in KeyboardInterrupt, and returns
    the seconds from the signal to the interrupt (a call that ended before the signal waits for it)."""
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
    return stopped - sent[0]
