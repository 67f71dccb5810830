import inspect
import math

import numpy as np
import pytest

import quorvel
from quorvel import pcf_hash_keys, pcf_posterior_apply, pcf_posterior_oof_apply

NOT_BLOCK = "The given array is not contiguous or is misaligned."
LN2 = math.log(2.0)
M64 = (1 << 64) - 1


def i64(*v):
    return np.array(v, dtype=np.int64)


def H(*ps):
    """Entropy over probabilities clamped to [1e-15, 1]."""
    return -sum(q * math.log(q) for q in (min(max(p, 1e-15), 1.0) for p in ps))


# ---- naive twins -------------------------------------------------------------------------------


def naive_row(counts, total, alpha, prior, h0):
    d = alpha + total
    post = [(p * alpha + c) / d for p, c in zip(prior, counts)]
    h = 0.0
    for p in post:
        q = p if math.isnan(p) else min(max(p, 1e-15), 1.0)
        h = h - q * math.log(q)
    return post + [math.log1p(total), total / d if d > 0 else 0.0, h0 - h]


def naive_apply(keys_fit, y_fit, keys_apply, nc, alpha, prior):
    h0 = H(*prior)
    rows = []
    for k in keys_apply:
        hits = [y for kk, y in zip(keys_fit, y_fit) if kk == k]
        if not hits:
            rows.append(list(prior) + [0.0, 0.0, h0 - h0])
        else:
            rows.append(naive_row([hits.count(c) for c in range(nc)], len(hits), alpha, prior, h0))
    return np.array(rows, dtype=np.float64).reshape(len(keys_apply), nc + 3)


def naive_oof(keys_fit, y_fit, folds, nc, alpha, prior):
    h0 = H(*prior)
    rows = []
    for k, f in zip(keys_fit, folds):
        if f < 0:
            rows.append([0.0] * (nc + 3))
            continue
        hits = [y for kk, y, ff in zip(keys_fit, y_fit, folds) if kk == k and ff != f]
        if not hits:
            rows.append(list(prior) + [0.0, 0.0, 0.0])
        else:
            rows.append(naive_row([hits.count(c) for c in range(nc)], len(hits), alpha, prior, h0))
    return np.array(rows, dtype=np.float64).reshape(len(keys_fit), nc + 3)


def cell(v):
    if math.isnan(v):
        return 0
    if v >= 2.0**63:
        return 2**63 - 1
    if v <= -(2.0**63):
        return -(2**63)
    return int(v)


def splitmix(x):
    z = (x + 0x9E3779B97F4A7C15) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def naive_key(row, cols, bins):
    vals = [cell(row[c]) for c in cols]
    if len(cols) == 1:
        return vals[0]
    if bins == 0:
        h, p = 0xCBF29CE484222325, 0x9E3779B97F4A7C15
        for k in vals:
            m = splitmix(p ^ (k & M64))
            h = splitmix(((h ^ m) * 0x100000001B3) & M64)
            p = (p + 0x9E3779B97F4A7C15) & M64
        return h & 0x7FFFFFFFFFFFFFFF
    acc, s = 0, 2655435764
    for k in vals:
        acc ^= ((k & M64) * s) & M64
        s += 2654435761
    acc = acc - (1 << 64) if acc >= 1 << 63 else acc
    r = abs(acc) % bins * (1 if acc >= 0 else -1)  # remainder of the truncating division
    return r + bins if r < 0 else r


# ---- worked values -------------------------------------------------------------------------------


def test_posterior_worked_row_and_unseen_key():
    out = pcf_posterior_apply(i64(9, 9, 9), i64(0, 0, 0), i64(9, 4), 2, 1.0, [0.5, 0.5])
    want0 = [0.875, 0.125, math.log(4.0), 0.75, LN2 + 0.875 * math.log(0.875) + 0.125 * math.log(0.125)]
    np.testing.assert_allclose(out[0], want0, rtol=1e-14)
    assert out[0, 4] == pytest.approx(0.316, abs=5e-4)
    assert out[1].tolist() == [0.5, 0.5, 0.0, 0.0, 0.0]


def test_posterior_matches_naive_counting():
    rng = np.random.default_rng(3)
    for nc, alpha in [(1, 1.0), (2, 0.0), (3, 2.5), (4, -1.0)]:
        keys_fit = rng.integers(-3, 4, size=40).astype(np.int64)
        y = rng.integers(0, nc, size=40).astype(np.int64)
        keys_apply = rng.integers(-5, 6, size=25).astype(np.int64)
        prior = list(rng.random(nc))
        got = pcf_posterior_apply(keys_fit, y, keys_apply, nc, alpha, prior)
        want = naive_apply(keys_fit.tolist(), y.tolist(), keys_apply.tolist(), nc, alpha, prior)
        np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-15)


def test_oof_worked_rows():
    oof, app = pcf_posterior_oof_apply(i64(7, 7, 7), i64(0, 1, 1), i64(0, 1, 1), i64(7, 8), 2, 1.0, [0.5, 0.5])
    np.testing.assert_allclose(oof[0], [1 / 6, 5 / 6, math.log(3), 2 / 3, LN2 - H(1 / 6, 5 / 6)], rtol=1e-14)
    for r in (1, 2):
        np.testing.assert_allclose(oof[r], [0.75, 0.25, LN2, 0.5, LN2 - H(0.75, 0.25)], rtol=1e-14)
    np.testing.assert_allclose(app[0], [(0.5 + 1) / 4, (0.5 + 2) / 4, math.log(4), 0.75, LN2 - H(1.5 / 4, 2.5 / 4)],
                               rtol=1e-14)
    assert app[1].tolist() == [0.5, 0.5, 0.0, 0.0, 0.0]
    oof, _ = pcf_posterior_oof_apply(i64(5, 5), i64(1, 0), i64(-1, 3), i64(), 2, 1.0, [0.5, 0.5])
    assert oof[0].tolist() == [0.0] * 5
    np.testing.assert_allclose(oof[1], [0.25, 0.75, LN2, 0.5, LN2 - H(0.25, 0.75)], rtol=1e-14)


def test_oof_matches_naive_counting_and_apply_array_ignores_folds():
    rng = np.random.default_rng(8)
    for nc in (1, 2, 3):
        n = 50
        keys = rng.integers(0, 6, size=n).astype(np.int64)
        y = rng.integers(0, nc, size=n).astype(np.int64)
        folds = rng.integers(-1, 4, size=n).astype(np.int64)
        apply_keys = rng.integers(0, 8, size=13).astype(np.int64)
        prior = list(rng.random(nc))
        oof, app = pcf_posterior_oof_apply(keys, y, folds, apply_keys, nc, 0.7, prior)
        np.testing.assert_allclose(oof, naive_oof(keys.tolist(), y.tolist(), folds.tolist(), nc, 0.7, prior),
                                   rtol=1e-13, atol=1e-15)
        assert np.array_equal(app, pcf_posterior_apply(keys, y, apply_keys, nc, 0.7, prior))
        renamed = np.where(folds < 0, folds, folds * 1_000_000_000_000 + 5)
        oof2, _ = pcf_posterior_oof_apply(keys, y, renamed, apply_keys, nc, 0.7, prior)
        assert np.array_equal(oof, oof2)


def test_oof_row_kinds():
    prior = [0.3, 0.7]
    oof, _ = pcf_posterior_oof_apply(i64(1, 1, 2), i64(0, 1, 0), i64(-1, -5, -1), i64(), 2, 1.0, prior)
    assert oof.tolist() == [[0.0] * 5] * 3
    oof, _ = pcf_posterior_oof_apply(i64(1, 1, 2), i64(0, 1, 0), i64(4, 4, 4), i64(), 2, 1.0, prior)
    assert oof.tolist() == [prior + [0.0, 0.0, 0.0]] * 3
    # a NaN prior: unseen apply rows get a NaN entropy drop, unseen out-of-fold rows an exact 0
    oof, app = pcf_posterior_oof_apply(i64(1), i64(0), i64(0), i64(2), 2, 1.0, [0.5, float("nan")])
    assert oof[0, 2:].tolist() == [0.0, 0.0, 0.0]
    assert math.isnan(app[0, 4]) and app[0, 2:4].tolist() == [0.0, 0.0]


@pytest.mark.parametrize(
    "row, cols, bins, key",
    [
        ([1.0, 2.0], [0, 1], 0, 7491564471195523743),
        ([1.0, 2.0], [0, 1], 8, 6),
        ([-1.5, float("nan")], [0, 1], 3, 1),
        ([2.9, 0.0], [0], 5, 2),
        ([-2.9, 0.0], [0], 0, -2),
        ([float("inf"), 0.0], [0], 1, 2**63 - 1),
        ([-1e19, 0.0], [0], 0, -(2**63)),
        ([float("nan"), 0.0], [0], 0, 0),
    ],
)
def test_hash_keys_worked_values(row, cols, bins, key):
    assert pcf_hash_keys(np.array([row]), cols, bins).tolist() == [key]


def test_hash_keys_match_naive_twin():
    rng = np.random.default_rng(4)
    x = rng.integers(-20, 20, size=(30, 4)) * 1.7
    x[rng.random(x.shape) < 0.1] = np.nan
    x[0, 0], x[1, 1], x[2, 2] = np.inf, -np.inf, 3e19
    for cols in ([2], [0, 1], [3, 1, 1, 0]):
        for bins in (0, 1, 7, 2**40):
            got = pcf_hash_keys(x, cols, bins).tolist()
            assert got == [naive_key(r, cols, bins) for r in x.tolist()], (cols, bins)
    assert pcf_hash_keys(x, [1, 0], 0).tolist() != pcf_hash_keys(x, [0, 1], 0).tolist()
    assert pcf_hash_keys(x, [1, 1], 0).tolist() != pcf_hash_keys(x, [1], 0).tolist()


def test_hash_keys_any_layout_gives_the_same_keys():
    rng = np.random.default_rng(6)
    base = np.ascontiguousarray(rng.integers(-9, 9, size=(12, 5)) * 1.5)
    rec = np.zeros(12, dtype=[("tag", "i1"), ("v", "<f8", (5,))])  # packed: strides of 41 and 8 bytes
    rec["v"] = base
    views = {
        "fortran": np.asfortranarray(base),
        "reversed": base[::-1, ::-1].copy()[::-1, ::-1],
        "transposed": np.ascontiguousarray(base.T).T,
        "packed": rec["v"],
    }
    big = np.zeros((24, 10))
    big[::2, ::2] = base
    views["strided"] = big[::2, ::2]
    for cols, bins in [([3], 0), ([0, 4, 2], 0), ([1, 3], 16)]:
        want = pcf_hash_keys(base, cols, bins)
        for name, v in views.items():
            assert np.array_equal(v, base)
            assert np.array_equal(pcf_hash_keys(v, cols, bins), want), name


# ---- results -------------------------------------------------------------------------------------


def check_result(a, dtype, shape):
    assert type(a) is np.ndarray
    assert a.dtype == dtype and a.shape == shape
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.aligned
    assert not a.flags.owndata
    assert a.base is not None and not isinstance(a.base, np.ndarray)


def test_result_arrays_own_their_buffers():
    x = np.arange(12.0).reshape(4, 3)
    k = pcf_hash_keys(x, [0, 2], 0)
    check_result(k, np.int64, (4,))
    assert k.strides == (8,)
    a = pcf_posterior_apply(i64(1, 2), i64(0, 1), i64(1, 2, 3), 2, 1.0, [0.5, 0.5])
    check_result(a, np.float64, (3, 5))
    assert a.strides == (40, 8)
    res = pcf_posterior_oof_apply(i64(1, 2), i64(0, 1), i64(0, 1), i64(1), 1 + 1, 1.0, [0.5, 0.5])
    assert type(res) is tuple and len(res) == 2
    check_result(res[0], np.float64, (2, 5))
    check_result(res[1], np.float64, (1, 5))
    # writing into a result changes nothing else; a view keeps the buffer alive
    again = pcf_posterior_apply(i64(1, 2), i64(0, 1), i64(1, 2, 3), 2, 1.0, [0.5, 0.5])
    view = a[1:]
    del a
    view[:] = -1.0
    assert (view == -1.0).all() and not (again == -1.0).any()


@pytest.mark.parametrize(
    "call, shapes",
    [
        (lambda: [pcf_hash_keys(np.zeros((0, 3)), [2, 0], 0)], [(0,)]),
        (lambda: [pcf_posterior_apply(i64(1), i64(0), i64(), 3, 1.0, [0.2, 0.3, 0.5])], [(0, 6)]),
        (lambda: list(pcf_posterior_oof_apply(i64(), i64(), i64(), i64(), 1, 1.0, [1.0])), [(0, 4), (0, 4)]),
    ],
)
def test_empty_results_are_valid_arrays(call, shapes):
    arrays = call()
    for a, shape in zip(arrays, shapes):
        assert type(a) is np.ndarray and a.shape == shape and not a.flags.owndata
        assert a.flags.writeable and a.base is not None
        if a.ndim == 2:
            assert a.strides == (0, 0)
        assert a.__array_interface__["data"][0] != 0
        assert a.sum() == 0 and a.copy().shape == shape


def test_same_array_may_fill_several_parameters():
    k = i64(3, 3, 4)
    a = pcf_posterior_apply(k, i64(0, 1, 1), k, 2, 1.0, [0.5, 0.5])
    assert np.array_equal(a[0], a[1])
    oof, app = pcf_posterior_oof_apply(k, i64(0, 1, 1), i64(0, 1, 1), k, 2, 1.0, [0.5, 0.5])
    assert app.shape == (3, 5) and oof.shape == (3, 5)


def test_signatures_and_docs():
    assert [p for p in inspect.signature(pcf_hash_keys).parameters] == ["x", "cols", "hash_bins"]
    assert list(inspect.signature(pcf_posterior_oof_apply).parameters) == [
        "keys_fit", "y_fit", "fold_ids", "keys_apply", "n_classes", "alpha", "global_prior"]
    for f in (pcf_hash_keys, pcf_posterior_apply, pcf_posterior_oof_apply):
        assert f.__doc__.strip() and f.__module__ == "quorvel"
    assert pcf_hash_keys(hash_bins=0, cols=[1], x=np.array([[1.0, 5.5]])).tolist() == [5]


# ---- errors, in their order ----------------------------------------------------------------------

X = np.arange(6.0).reshape(2, 3)
K = i64(1, 2)
GAPPED = np.arange(8, dtype=np.int64)[::2]  # four elements that do not lie side by side


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: pcf_hash_keys(X, [0], 0, 1), TypeError, "pcf_hash_keys() takes 3 positional arguments but 4 were given"),
        (lambda: pcf_hash_keys(X, [0], 0, 1, bins=0), TypeError, "pcf_hash_keys() takes 3 positional arguments but 4 were given"),
        (lambda: pcf_hash_keys(X), TypeError, "pcf_hash_keys() missing 2 required positional arguments: 'cols' and 'hash_bins'"),
        (lambda: pcf_posterior_apply(K, K, K), TypeError,
         "pcf_posterior_apply() missing 3 required positional arguments: 'n_classes', 'alpha', and 'global_prior'"),
        (lambda: pcf_hash_keys(X, [0], 0, x=X), TypeError, "pcf_hash_keys() got multiple values for argument 'x'"),
        (lambda: pcf_hash_keys(X, [0], bins=0), TypeError, "pcf_hash_keys() got an unexpected keyword argument 'bins'"),
        (lambda: pcf_hash_keys(X, bins=0), TypeError, "pcf_hash_keys() got an unexpected keyword argument 'bins'"),
        # taking arguments
        (lambda: pcf_posterior_apply([1, 2], K, K, 2, 1.0, [0.5, 0.5]), TypeError,
         "argument 'keys_fit': 'list' object is not an instance of 'ndarray'"),
        (lambda: pcf_posterior_apply(None, K, K, 2, 1.0, [0.5, 0.5]), TypeError,
         "argument 'keys_fit': 'None' is not an instance of 'ndarray'"),
        # The arrays are taken before the other arguments are checked.
        (lambda: pcf_posterior_apply(K.astype(np.int32), K, K, 2, 1.0, [0.5]), TypeError,
         "argument 'keys_fit': expected a 1-D int64 ndarray, got a 1-D int32 ndarray"),
        (lambda: pcf_hash_keys(X.astype(np.float32), [], -1), TypeError,
         "argument 'x': expected a 2-D float64 ndarray, got a 2-D float32 ndarray"),
        (lambda: pcf_hash_keys(X, {0}, 0), TypeError, "argument 'cols': 'set' object is not an instance of 'Sequence'"),
        (lambda: pcf_hash_keys(X, [0, -1], 0), OverflowError, None),
        (lambda: pcf_hash_keys(X, [0, 1.5], "x"), TypeError, "argument 'cols': "),
        (lambda: pcf_hash_keys(X, "01", 0), TypeError, "argument 'cols': "),
        (lambda: pcf_hash_keys(X, [], 2**63), OverflowError, None),
        (lambda: pcf_hash_keys(X, [], 1.5), TypeError, "argument 'hash_bins': "),
        (lambda: pcf_posterior_apply(K, K, K, 2.0, 1.0, [0.5, 0.5]), TypeError, "argument 'n_classes': "),
        (lambda: pcf_posterior_apply(K, K, K, -1, 1.0, [0.5, 0.5]), OverflowError, None),
        (lambda: pcf_posterior_apply(K, K, K, 0, "1", []), TypeError, "argument 'alpha': "),
        (lambda: pcf_posterior_apply(K, K, K, 2, 1.0, [0.5, "a"]), TypeError, "argument 'global_prior': "),
        (lambda: pcf_posterior_oof_apply(K, K, [0, 1], K, 0, 1.0, []), TypeError,
         "argument 'fold_ids': 'list' object is not an instance of 'ndarray'"),
        (lambda: pcf_posterior_apply(K, K, "k", 0, 1.0, []), TypeError,
         "argument 'keys_apply': 'str' object is not an instance of 'ndarray'"),
        # hash keys' own checks
        (lambda: pcf_hash_keys(X, [], -1), ValueError, "cols must not be empty"),
        (lambda: pcf_hash_keys(X, [7], -1), ValueError, "hash_bins must be non-negative; use 0 for full tuple keys"),
        (lambda: pcf_hash_keys(np.zeros((4, 10)), [1, 9, 12, 10], 0), ValueError, "column 12 outside n_features=10"),
        (lambda: pcf_hash_keys(np.zeros((0, 10)), [10], 0), ValueError, "column 10 outside n_features=10"),
        (lambda: pcf_hash_keys(np.zeros((3, 0)), [2, 0], 0), ValueError, "column 2 outside n_features=0"),
        (lambda: pcf_hash_keys(X, [0, 2**64 - 1], 0), ValueError, "column 18446744073709551615 outside n_features=3"),
        # posterior apply's own checks
        (lambda: pcf_posterior_apply(K, i64(1), K, 0, 1.0, []), ValueError, "n_classes must be positive"),
        (lambda: pcf_posterior_apply(K, i64(1), K, 2, 1.0, [1.0]), ValueError, "global_prior length must equal n_classes"),
        (lambda: pcf_posterior_apply(GAPPED, i64(1), K, 2, 1.0, [0.5, 0.5]), TypeError, NOT_BLOCK),
        (lambda: pcf_posterior_apply(K, GAPPED, K, 2, 1.0, [0.5, 0.5]), TypeError, NOT_BLOCK),
        (lambda: pcf_posterior_apply(K, i64(1), GAPPED, 2, 1.0, [0.5, 0.5]), ValueError,
         "keys_fit and y_fit must have the same length"),
        (lambda: pcf_posterior_apply(K, i64(0, 9), GAPPED, 2, 1.0, [0.5, 0.5]), TypeError, NOT_BLOCK),
        (lambda: pcf_posterior_apply(K, i64(0, 2), i64(), 2, 1.0, [0.5, 0.5]), ValueError, "label 2 outside [0, 2)"),
        (lambda: pcf_posterior_apply(i64(1, 1, 1), i64(1, -1, 5), K, 3, 1.0, [0.2, 0.3, 0.5]), ValueError,
         "label -1 outside [0, 3)"),
        # out-of-fold apply's own checks
        (lambda: pcf_posterior_oof_apply(K, i64(1), K, K, 0, 1.0, []), ValueError, "n_classes must be positive"),
        (lambda: pcf_posterior_oof_apply(K, i64(1), K, K, 2, 1.0, []), ValueError, "global_prior length must equal n_classes"),
        (lambda: pcf_posterior_oof_apply(K, i64(1), GAPPED, K, 2, 1.0, [0.5, 0.5]), TypeError, NOT_BLOCK),
        (lambda: pcf_posterior_oof_apply(K, i64(1), K, GAPPED, 2, 1.0, [0.5, 0.5]), TypeError, NOT_BLOCK),
        (lambda: pcf_posterior_oof_apply(K, K, i64(0), K, 2, 1.0, [0.5, 0.5]), ValueError,
         "keys_fit, y_fit, and fold_ids must have the same length"),
        (lambda: pcf_posterior_oof_apply(K, i64(0, 3), i64(-1, -1), i64(), 2, 1.0, [0.5, 0.5]), ValueError,
         "label 3 outside [0, 2)"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    text = str(info.value)
    if message is None:
        assert not text.startswith("argument ")
    elif message.endswith(": "):
        assert text.startswith(message)
    else:
        assert text == message


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(cols=(2, 0)), dict(cols=range(2, -1, -2)), dict(cols=np.array([2, 0], dtype=np.uint8)),
        dict(hash_bins=np.int64(0)), dict(hash_bins=False),
    ],
)
def test_argument_conversions_accepted(kwargs):
    args = dict(x=X, cols=[2, 0], hash_bins=0)
    args.update(kwargs)
    assert np.array_equal(pcf_hash_keys(**args), pcf_hash_keys(X, [2, 0], 0))


def test_scalar_and_list_conversions_of_the_posterior_arguments():
    want = pcf_posterior_apply(K, i64(0, 0), K, 1, 1.0, [1.0])
    for n_classes, alpha, prior in [(True, 1, (1,)), (np.uint8(1), np.float32(1.0), np.array([1.0]))]:
        assert np.array_equal(pcf_posterior_apply(K, i64(0, 0), K, n_classes, alpha, prior), want)
    nan_alpha = pcf_posterior_apply(K, i64(0, 0), K, 1, float("nan"), [1.0])
    assert math.isnan(nan_alpha[0, 0]) and nan_alpha[0, 2] == 0.0


def test_empty_arrays_pass_the_block_rule_whatever_their_strides():
    empty = np.zeros(4, dtype=np.int64)[::-2][:0]
    out = pcf_posterior_apply(empty, empty, i64(1), 1, 1.0, [1.0])
    assert out.tolist() == [[1.0, 0.0, 0.0, 0.0]]
    single = np.arange(6, dtype=np.int64)[::3][:1]
    assert pcf_posterior_apply(single, i64(0), single, 1, 0.0, [1.0])[0, 0] == 1.0


def test_subclass_of_ndarray_is_taken():
    class Sub(np.ndarray):
        pass

    keys = i64(1, 2).view(Sub)
    assert pcf_posterior_apply(keys, i64(0, 0), keys, 1, 1.0, [1.0]).shape == (2, 4)
    assert pcf_hash_keys(X.view(Sub), [1], 0).tolist() == [1, 4]


def test_length_hint_does_not_reserve_memory():
    class Liar:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= 1:
                raise IndexError
            return 1

    assert pcf_hash_keys(X, Liar(), 0).tolist() == [1, 4]
    with pytest.raises(ValueError, match="global_prior length"):
        pcf_posterior_apply(K, i64(0, 0), K, 3, 1.0, Liar())

