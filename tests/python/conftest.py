import numpy as np
import pytest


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
