import numpy as np
import pytest

import quorvel


@pytest.mark.parametrize("label", [65536.0, 1e12, np.inf])
def test_multiclass_fit_refuses_absurd_class_counts(label):
    x = np.zeros((4, 2))
    y = np.array([0.0, 1.0, 0.0, label])
    with pytest.raises(ValueError, match="at most 65536 are supported"):
        quorvel.QuorvelModel(task="multiclass").fit(x, y, 1)
    data = quorvel.QuorvelDataset(x, y)
    with pytest.raises(ValueError, match="at most 65536 are supported"):
        quorvel.QuorvelModel(task="multiclass").fit_binned(data, 1)
