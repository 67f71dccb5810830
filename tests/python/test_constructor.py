import inspect
import itertools
import json
import re

import numpy as np
import pytest

import quorvel
from conftest import option_entry
from quorvel import QuorvelModel

# (name, kind, default) for every option, in signature order.
OPTIONS = [
    ("learning_rate", "float", '0.3'),
    ("max_depth", "integer", '6'),
    ("subsample_rate", "float", '1.0'),
    ("base_score", "float", '0.0'),
    ("vertical_init", "flag", 'False'),
    ("vertical_init_cycles", "integer", '2'),
    ("lambda_reg", "float", '1.0'),
    ("gamma", "float", '0.0'),
    ("min_child_weight", "float", '1.0'),
    ("colsample_bytree", "float", '1.0'),
    ("task", "string", '"regression"'),
    ("num_bins", "integer", '256'),
    ("seed", "optional integer", 'None'),
    ("grow_policy", "string", '"depthwise"'),
    ("max_leaves", "integer", '0'),
    ("n_refine", "integer", '0'),
    ("n_leaf_splits", "integer", '0'),
    ("refine_every", "integer", '0'),
    ("early_stopping_rounds", "integer", '0'),
    ("eval_metric", "string", '"auto"'),
    ("verbose", "integer", '0'),
    ("l1_reg", "float", '0.0'),
    ("refine_alpha", "float", '1.0'),
    ("honest", "flag", 'False'),
    ("honest_fraction", "float", '0.5'),
    ("honest_arbitration", "flag", 'False'),
    ("feature_gain_prior", "float list", 'empty'),
    ("thermal", "float", '0.0'),
    ("stein_leaves", "flag", 'True'),
    ("stein_levels", "flag", 'True'),
    ("thermal_n_exp", "float", '0.5'),
    ("thermal_depth_gamma", "float", '1.0'),
    ("colsample_bylevel", "float", '1.0'),
    ("n_trees_per_round", "integer", '1'),
    ("cat_features", "flag list", 'empty'),
    ("grad_clip", "float", '0.0'),
    ("random_strength", "float", '0.0'),
    ("bagging_temperature", "float", '0.0'),
    ("huber_delta", "float", '0.0'),
    ("cat_smooth", "float", '0.0'),
    ("cat_lookup_smooth", "float", '0.0'),
    ("monotone_constraints", "int8 list", 'empty'),
    ("max_cat_bins", "integer", '0'),
    ("leaf_linear", "flag", 'False'),
    ("leaf_quadratic", "flag", 'False'),
    ("leaf_correction", "integer", '0'),
    ("grad_momentum", "float", '0.0'),
    ("gain_penalty", "float", '0.0'),
    ("split_pessimism", "float", '0.0'),
    ("cat_audit_strength", "float", '0.0'),
    ("split_contrast_penalty", "float", '0.0'),
    ("signal_gate", "float", '0.0'),
    ("supervised_bins", "flag", 'False'),
    ("fold_ordered", "integer", '0'),
    ("cat_fold_evidence", "flag", 'False'),
    ("cfe_max_pairs", "integer", '12'),
    ("cfe_max_triples", "integer", '8'),
    ("cfe_max_quads", "integer", '6'),
    ("cfe_smooth", "float", '20.0'),
    ("cfe_demote_raw", "flag", 'True'),
    ("cfe_demote_min_card", "integer", '64'),
    ("self_score_splits", "flag", 'False'),
    ("hetero_trees", "flag", 'False'),
    ("dart_rate", "float", '0.0'),
    ("max_delta_step", "float", '0.0'),
    ("main_effect_interval", "integer", '0'),
    ("main_effect_depth", "integer", '1'),
    ("cyclic_features", "flag", 'False'),
    ("cyclic_max_features_per_round", "integer", '0'),
    ("auto_interactions", "flag", 'False'),
    ("auto_cat_interactions", "flag", 'False'),
    ("max_interaction_features", "integer", '20'),
    ("lambda_schedule", "float", '0.0'),
    ("use_bootstrap", "flag", 'False'),
    ("extra_trees", "flag", 'False'),
    ("label_smooth", "float", '0.0'),
    ("multi_output_tree", "flag", 'False'),
    ("multiclass_pair_sequence", "flag", 'False'),
    ("complement_debias_mode", "byte integer", '0'),
    ("phase_schedule", "string", 'empty string'),
    ("ncl_lambda", "float", '0.0'),
    ("adaptive_cyclic_order", "flag", 'False'),
    ("cyclic_partner_features", "flag", 'False'),
    ("cyclic_partner_min_pressure_ratio", "float", '0.0'),
    ("cyclic_partner_bins", "integer", '8'),
    ("cyclic_feature_reuse", "flag", 'False'),
    ("cyclic_revisit_trees", "integer", '0'),
    ("adaptive_root_anchor", "flag", 'False'),
    ("sparse_oblique_splits", "flag", 'False'),
    ("interval_splits", "flag", 'False'),
    ("adam_beta2", "float", '0.0'),
    ("adam_eps", "float", '1e-8'),
    ("ortho_alpha", "float", '0.0'),
    ("split_criterion", "string", '"newton"'),
    ("rank_mix_alpha", "float", '0.0'),
    ("rank_mix_start_frac", "float", '0.0'),
    ("rank_pair_temperature", "float", '1.0'),
    ("binary_focus_gamma", "float", '0.0'),
    ("binary_focus_end_frac", "float", '0.0'),
    ("residual_focus_alpha", "float", '0.0'),
    ("residual_focus_max_scale", "float", '2.0'),
    ("residual_focus_mode", "string", '"full"'),
    ("residual_focus_hessian_mode", "string", '"equal"'),
    ("residual_focus_redescend_tau", "float", '0.0'),
    ("feature_view_groups", "uint32 list", 'empty'),
    ("leaf_trim_pct", "float", '0.0'),
    ("leaf_median", "flag", 'False'),
    ("leaf_median_blend", "float", '0.0'),
    ("leaf_mad_clip", "float", '0.0'),
    ("leaf_adaptive_blend_kappa", "float", '0.0'),
    ("ordered_boost", "flag", 'False'),
    ("goss_top_rate", "float", '0.0'),
    ("goss_other_rate", "float", '0.0'),
    ("keep_all_trees", "flag", 'False'),
    ("corrective_block_refit", "flag", 'False'),
    ("corrective_blocks", "integer", '16'),
    ("corrective_lambda", "float", '1.0'),
    ("corrective_blend", "float", '1.0'),
    ("corrective_audit_fraction", "float", '0.0'),
    ("leaf_eb", "flag", 'False'),
    ("leaf_eb_min_trees", "integer", '10'),
    ("leaf_eb_scale", "float", '1.0'),
    ("leaf_sibling_smooth", "float", '0.0'),
    ("hierarchical_shrinkage", "float", '0.0'),
    ("multiclass_coupled_leaves", "flag", 'False'),
    ("class_weights", "float list", 'empty'),
    ("adaptive_leaf_experts", "flag", 'False'),
    ("adaptive_cat_lookup_smooth", "flag", 'False'),
    ("cat_offset_smooth", "float", '0.0'),
    ("cat_offset_passes", "integer", '0'),
    ("expert_leaf_admission", "flag", 'False'),
    ("expert_min_leaf", "integer", '64'),
    ("newton_decrement_cap", "float", '0.0'),
    ("lookahead_alpha", "float", '0.0'),
    ("sign_confidence_gamma", "float", '0.0'),
    ("soft_predict_bandwidth", "float", '0.0'),
    ("soft_leaf_bandwidth", "float", '0.0'),
    ("soft_leaf_passes", "integer", '1'),
    ("leaf_var_shrink", "float", '0.0'),
    ("jensen_train_temp", "float", '1.0'),
    ("jit_catpair_enabled", "flag", 'False'),
    ("jit_catpair_top_k", "integer", '4'),
    ("jit_catpair_k_buckets", "byte integer", '8'),
    ("jit_catpair_min_node_rows", "integer", '512'),
    ("jit_catpair_max_node_depth", "integer", '2'),
    ("jit_catpair_gain_margin", "float", '1.05'),
    ("jit_ltso_enabled", "flag", 'False'),
]

PY_KIND = {
    "float": "float",
    "integer": "u64",
    "byte integer": "u8",
    "optional integer": "opt",
    "flag": "flag",
    "string": "str",
    "float list": "flist",
    "uint32 list": "u32list",
    "int8 list": "i8list",
    "flag list": "flaglist",
}

U64 = "must be an integer in [0, 18446744073709551615], found"

# Per kind: values the constructor accepts, and values it refuses as
# (value, exception type, message fragment, whether the option is named in the message).
ACCEPT = {
    "float": [1, True, 0.25, np.float32(0.5), np.int64(3)],
    "u64": [0, 3, True, np.int64(7), 2**64 - 1],
    "u8": [0, 255, np.uint8(9)],
    "opt": [None, 0, 2**64 - 1],
    "flag": [True, False, np.bool_(True)],
    "str": ["", "unknown value"],
    "flist": [[], [1, 2.5], (0.5,), np.array([1.0, 2.0])],
    "u32list": [[], [0, 2**32 - 1], range(3)],
    "i8list": [[], [1, 0, -1], (-128, 127)],
    "flaglist": [[], (True, False), [np.bool_(True)]],
}
REFUSE = {
    "float": [("0.1", TypeError, "must be real number, not str", True), (None, TypeError, "NoneType", True)],
    "u64": [
        (6.0, TypeError, "'float' object cannot be interpreted as an integer", True),
        (-1, OverflowError, f"{U64} -1", False),
        (2**64, OverflowError, f"{U64} 18446744073709551616", False),
        (None, TypeError, "NoneType", True),
    ],
    "u8": [
        (256, OverflowError, "must be an integer in [0, 255], found 256", False),
        (-1, OverflowError, "must be an integer in [0, 255], found -1", False),
        (1.0, TypeError, "float", True),
    ],
    "opt": [(-1, OverflowError, f"{U64} -1", False), (2**70, OverflowError, f"{U64} {2**70}", False),
            ("1", TypeError, "str", True)],
    "flag": [
        (1, TypeError, "'int' object is not an instance of 'bool'", True),
        (None, TypeError, "'None' is not an instance of 'bool'", True),
    ],
    "str": [
        (None, TypeError, "'None' is not an instance of 'str'", True),
        (b"abc", TypeError, "'bytes' object is not an instance of 'str'", True),
    ],
    "flist": [
        ("abc", TypeError, "Can't extract `str` to `Vec`", True),
        (5, TypeError, "'int' object is not an instance of 'Sequence'", True),
        ({1.0}, TypeError, "'set' object is not an instance of 'Sequence'", True),
        (["a"], TypeError, "must be real number, not str", True),
    ],
    "u32list": [
        ([0, 1, 2**32], OverflowError, "must be an integer in [0, 4294967295], found 4294967296 at index 2", False),
        ([-1], OverflowError, "must be an integer in [0, 4294967295], found -1 at index 0", False),
        ([1.5], TypeError, "float", True),
        ("01", TypeError, "Can't extract `str` to `Vec`", True),
    ],
    "i8list": [
        ([1, 200], OverflowError, "must be an integer in [-128, 127], found 200 at index 1", False),
        ([-129], OverflowError, "must be an integer in [-128, 127], found -129 at index 0", False),
        ([1.5], TypeError, "float", True),
    ],
    "flaglist": [
        ([1, 0], TypeError, "'int' object is not an instance of 'bool'", True),
        ("ab", TypeError, "Can't extract `str` to `Vec`", True),
        (None, TypeError, "'None' is not an instance of 'Sequence'", True),
    ],
}


def test_signature_lists_every_option_in_order_with_its_default():
    params = list(inspect.signature(QuorvelModel).parameters.values())
    assert [p.name for p in params] == [name for name, _, _ in OPTIONS]
    for p, (name, kind, default) in zip(params, OPTIONS):
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        # The signature shows the real default, lists and strings included.
        value = {"empty": [], "empty string": ""}.get(default) if default.startswith("empty") else eval(default)
        assert p.default == value, name
        assert type(p.default) is type(value), name


def test_class_docstring_follows_the_signature():
    assert QuorvelModel.__doc__.strip()
    assert QuorvelModel.__text_signature__.startswith("(learning_rate=0.3, max_depth=6, subsample_rate=1.0, base_score=0.0")


def test_defaults_and_prefixes():
    assert QuorvelModel().task_name() == "regression"
    QuorvelModel(0.1, 8)
    assert QuorvelModel(0.3, 6, 1.0, 0.0, False, 2, 1.0, 0.0, 1.0, 1.0, "rank").task_name() == "rank"


# Options whose values have a largest magnitude (a conversion that succeeds can still be refused).
CEILINGS = {"learning_rate": 1000, "n_trees_per_round": 65536, "n_refine": 100, "n_leaf_splits": 32,
            "leaf_correction": 128}
# Options whose values have a smallest one.
FLOORS = {"lambda_reg": 0.0, "gamma": 0.0, "refine_alpha": 0.0}


@pytest.mark.parametrize("name,kind", [(n, PY_KIND[k]) for n, k, _ in OPTIONS])
def test_every_option_converts_by_its_kind(name, kind):
    for value in ACCEPT[kind]:
        if name in CEILINGS and abs(value) > CEILINGS[name]:
            with pytest.raises(ValueError, match=f"^{name} must be at most "):
                QuorvelModel(**{name: value})
            continue
        if kind == "str":
            # Any str converts; a value outside the option's values is then refused by name.
            try:
                QuorvelModel(**{name: value})
            except ValueError as e:
                assert str(e).startswith(f"{name} must be "), str(e)
            continue
        QuorvelModel(**{name: value})
    for value, exc, fragment, named in REFUSE[kind]:
        with pytest.raises(exc) as info:
            QuorvelModel(**{name: value})
        assert type(info.value) is exc
        msg = str(info.value)
        assert fragment in msg
        assert msg.startswith(f"argument '{name}': ") == named, msg
        if exc is OverflowError:
            # An integer out of range names the option, its kind's range and the value.
            assert msg == f"{name} {fragment}"


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((0,) * 148, {}, "QuorvelModel.__new__() takes from 0 to 147 positional arguments but 148 were given"),
        ((), {"foo": 1}, "QuorvelModel.__new__() got an unexpected keyword argument 'foo'"),
        ((0.1,), {"learning_rate": 0.2}, "QuorvelModel.__new__() got multiple values for argument 'learning_rate'"),
        ((0.1, 2, 1.0), {"subsample_rate": 1.0}, "QuorvelModel.__new__() got multiple values for argument 'subsample_rate'"),
    ],
)
def test_argument_matching_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        QuorvelModel(*args, **kwargs)
    assert str(info.value) == message


def test_first_option_in_signature_order_reports_its_error():
    with pytest.raises(TypeError, match="^argument 'learning_rate': "):
        QuorvelModel(max_depth="y", learning_rate="x")
    with pytest.raises(OverflowError, match="^max_depth "):
        QuorvelModel(task=None, max_depth=-1)  # max_depth precedes task


def test_conversion_messages_of_the_spec_examples():
    for kwargs in ({"learning_rate": 1}, {"learning_rate": True}, {"max_depth": True}, {"honest": np.bool_(True)},
                   {"seed": None}, {"seed": 2**64 - 1}, {"task": "rank"}, {"jit_catpair_k_buckets": 200},
                   {"cat_features": (True, False)}, {"cat_features": [np.bool_(True)]},
                   {"monotone_constraints": [1, 0, -1]}):
        QuorvelModel(**kwargs)
    for kwargs, message in [
        ({"jit_catpair_k_buckets": 300}, "jit_catpair_k_buckets must be an integer in [0, 255], found 300"),
        ({"complement_debias_mode": -1}, "complement_debias_mode must be an integer in [0, 255], found -1"),
        # What other libraries take for "no limit" is refused, saying what the option takes.
        ({"max_depth": -1}, f"max_depth {U64} -1"),
        ({"max_depth": np.int64(-1)}, f"max_depth {U64} -1"),
        ({"seed": -(2**80)}, f"seed {U64} {-(2**80)}"),
    ]:
        with pytest.raises(OverflowError) as info:
            QuorvelModel(**kwargs)
        assert type(info.value) is OverflowError
        assert str(info.value) == message
    with pytest.raises(TypeError, match="^argument 'cat_features': Can't extract `str` to `Vec`$"):
        QuorvelModel(cat_features="abc")


def test_conversion_errors_are_plain_type_errors_with_the_cause_kept():
    class Weird:
        def __float__(self):
            raise TypeError("inner") from KeyError("why")

    with pytest.raises(TypeError) as info:
        QuorvelModel(learning_rate=Weird())
    assert str(info.value) == "argument 'learning_rate': inner"
    assert isinstance(info.value.__cause__, KeyError)


def test_non_type_errors_pass_unchanged():
    class Bad:
        def __float__(self):
            raise ValueError("no float here")

    with pytest.raises(ValueError, match="^no float here$"):
        QuorvelModel(gamma=Bad())

    class SubTypeError(TypeError):
        pass

    class Bad2:
        def __index__(self):
            raise SubTypeError("subclass")

    with pytest.raises(SubTypeError, match="^subclass$"):
        QuorvelModel(max_depth=Bad2())


NON_FINITE = [(float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")]


def _small_fit_data(task):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((120, 3))
    if task == "regression":
        return x, x[:, 0] + 0.1 * rng.standard_normal(120)
    if task == "binary":
        return x, (x[:, 0] > 0).astype(float)
    return x, np.digitize(x[:, 0], [-0.5, 0.5]).astype(float)


def _fits_finite_and_round_trips(tmp_path, name, value):
    """A model with `name=value` that trains predicts finite values and saves and loads to the same."""
    for task in ("regression", "binary", "multiclass"):
        x, y = _small_fit_data(task)
        m = QuorvelModel(task=task, max_depth=3, seed=1, **{name: value})
        m.fit(x, y, 4)
        pred = m.predict(x)
        assert np.isfinite(pred).all(), (name, value, task)
        m.save_model(str(tmp_path / "m.json"))
        np.testing.assert_array_equal(QuorvelModel.load_model(str(tmp_path / "m.json")).predict(x), pred)


def _infinities_taken(name):
    """{inf: stored value, -inf: stored value} as the option's entry states them; an infinity the
    entry gives no finite value for is absent (refused)."""
    text = option_entry(name).lower()
    taken = {}
    clamp = re.search(r"(?:clamped to|taken in) \[(-?[0-9.e-]+), (-?[0-9.e-]+)\]", text)
    if clamp:
        taken = {float("inf"): float(clamp[2]), float("-inf"): float(clamp[1])}
        if "0 or below becomes 0" in text:
            taken[float("-inf")] = 0.0
        return taken
    floor = re.search(r"floored at (-?[0-9.e-]+?)[ .,(]|(?:values below|negative values count as) 0", text)
    if floor:
        taken[float("-inf")] = float(floor[1]) if floor[1] else 0.0
    return taken


def _stored_options(tmp_path, **options):
    """The option values a model built with `options` saves (after a fit of no rounds)."""
    x, y = _small_fit_data("regression")
    m = QuorvelModel(**options)
    m.fit(x, y, 0)
    m.save_model(str(tmp_path / "stored.json"))
    return json.loads((tmp_path / "stored.json").read_text())["model"]


# NaN names no value: every float option and every item of a float list refuses it, naming the
# option, whatever the option's normalisation would make of it (a floor stored thermal=nan as 0.0).
@pytest.mark.parametrize("name,kind", [(n, k) for n, k, _ in OPTIONS if k in ("float", "float list")])
def test_nan_float_options_are_refused(name, kind):
    given = [1.0, float("nan"), 1.0] if kind == "float list" else float("nan")
    with pytest.raises(ValueError) as err:
        QuorvelModel(**{name: given})
    assert str(err.value) == f"{name} must be finite, found nan" + (" at index 1" if kind == "float list" else "")


# An infinity is judged by what the record would store: an option whose entry states a range takes
# both to its bounds, one whose entry states a floor takes -inf to the floor (the stored value is
# the one the entry names), and every other infinity is refused. The models that the accepted ones
# give train, predict finite values and save and load for each kind of task.
@pytest.mark.parametrize("name,kind", [(n, k) for n, k, _ in OPTIONS if k in ("float", "float list")])
def test_infinite_float_options_are_refused_or_harmless(tmp_path, name, kind):
    taken = _infinities_taken(name)
    for value, shown in NON_FINITE[1:]:
        given = [1.0, value, 1.0] if kind == "float list" else value
        try:
            QuorvelModel(**{name: given})
        except ValueError as e:
            where = " at index 1" if kind == "float list" else ""
            assert str(e) == f"{name} must be finite, found {shown}{where}"
            assert value not in taken, (name, shown)
            continue
        assert value in taken, (name, shown)
        assert _stored_options(tmp_path, **{name: given})[name] == taken[value], (name, shown)
        _fits_finite_and_round_trips(tmp_path, name, given)


# Values that trained a model predicting NaN, or one that could not be saved: refused before
# any training, the first offending option in signature order named.
@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"learning_rate": float("nan")}, "learning_rate must be finite, found nan"),
        ({"learning_rate": float("-inf")}, "learning_rate must be finite, found -inf"),
        ({"task": "multiclass", "class_weights": [1, float("nan"), 1]},
         "class_weights must be finite, found nan at index 1"),
        ({"task": "multiclass", "jensen_train_temp": float("nan")}, "jensen_train_temp must be finite, found nan"),
        ({"cat_lookup_smooth": float("inf"), "adaptive_leaf_experts": True},
         "cat_lookup_smooth must be finite, found inf"),
        ({"l1_reg": float("inf"), "random_strength": float("nan")}, "l1_reg must be finite, found inf"),
        ({"thermal": float("inf"), "lambda_reg": float("nan")}, "lambda_reg must be finite, found nan"),
    ],
)
def test_poisoning_float_options_are_value_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        QuorvelModel(**kwargs)
    assert str(info.value) == message


# Finite values beyond an option's largest useful one: refused at once, saying what was asked and
# why; the largest allowed value itself is accepted.
@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"learning_rate": 1e200}, "learning_rate must be at most 1000 in magnitude, found 1e+200"),
        ({"learning_rate": -1e100, "n_refine": 1}, "learning_rate must be at most 1000 in magnitude, found -1e+100"),
        ({"learning_rate": 1000.5, "leaf_linear": True}, "learning_rate must be at most 1000 in magnitude, found 1000.5"),
        ({"learning_rate": 1e200, "adaptive_leaf_experts": True, "dart_rate": 0.5, "n_trees_per_round": 3},
         "learning_rate must be at most 1000 in magnitude, found 1e+200"),
        ({"n_trees_per_round": 2**62}, "n_trees_per_round must be at most 65536, found 4611686018427387904"),
        ({"n_trees_per_round": 65537}, "n_trees_per_round must be at most 65536, found 65537"),
        # Passes that each re-solve every tree: 2**62 of them ran until the process was killed.
        ({"n_refine": 2**62}, "n_refine must be at most 100, found 4611686018427387904"),
        ({"n_refine": 101, "task": "multiclass"}, "n_refine must be at most 100, found 101"),
        ({"n_leaf_splits": 2**64 - 1}, "n_leaf_splits must be at most 32, found 18446744073709551615"),
        ({"n_leaf_splits": 33, "n_refine": 2}, "n_leaf_splits must be at most 32, found 33"),
        # Leaf correction passes: 4,096 took 56 s on 2,000 rows and predicted as 16 did; 2**62 never ended.
        ({"leaf_correction": 2**62}, "leaf_correction must be at most 128, found 4611686018427387904"),
        ({"leaf_correction": 129, "task": "binary"}, "leaf_correction must be at most 128, found 129"),
        # No value below 0 has a meaning (lambda_reg=-1 took a fit's training RMSE from 0.07 to 0.82).
        ({"lambda_reg": -1}, "lambda_reg must be at least 0, found -1"),
        ({"lambda_reg": -1e-300, "gamma": -1.0}, "lambda_reg must be at least 0, found -1e-300"),
        ({"gamma": -0.5}, "gamma must be at least 0, found -0.5"),
        ({"refine_alpha": -2.0, "n_refine": 2}, "refine_alpha must be at least 0, found -2"),
        # The first option in signature order is the one named.
        ({"refine_alpha": -1.0, "n_refine": 1000}, "n_refine must be at most 100, found 1000"),
        # Weights that overflowed a fit, which then named a field of the model instead ("base_score",
        # "val_losses[1]").
        ({"class_weights": [1e308, 1e308], "task": "binary"},
         "class_weights must be at most 1000000, found 1e+308 at index 0"),
        ({"class_weights": [1.0, 2.0, 1e7], "task": "multiclass"},
         "class_weights must be at most 1000000, found 10000000 at index 2"),
        # A Bayesian bootstrap at 1e305 overflowed the trees' hessian sums, and the fit then named
        # "trees[0].node_h_sum[0]".
        ({"bagging_temperature": 1e305}, "bagging_temperature must be at most 1000000, found 1e+305"),
        ({"bagging_temperature": 1000000.5, "task": "binary"},
         "bagging_temperature must be at most 1000000, found 1.0000005e+06"),
    ],
)
def test_options_beyond_their_bounds_are_value_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        QuorvelModel(**kwargs)
    assert str(info.value).startswith(message + " (")
    assert str(info.value).endswith(")")


TASKS = ("regression", "binary", "poisson", "rank", "multiclass")


def _bounds_in_docstring():
    lines = QuorvelModel.__doc__.split("\nBounds: ", 1)[1].splitlines()
    listed = {}
    for line in lines[2:]:
        if not line.startswith("    "):
            break
        name, bound = line.strip().split(" ", 1)
        listed.setdefault(name, set()).add(bound)
    return listed


def test_docstring_lists_exactly_the_bounds_the_constructor_enforces():
    # Under every task, so that a floor one task alone holds ("at least 0 for \"multiclass\"") is
    # listed as well.
    enforced = {}
    for name, kind, _ in OPTIONS:
        probes = {"float": (1e300, -1e300), "integer": (2**64 - 1,), "float list": ([1e300], [-1e300])}.get(kind, ())
        for value, task in itertools.product(probes, TASKS):
            try:
                QuorvelModel(**{"task": task, name: value})
            except ValueError as e:
                bound = str(e).split(" must be ", 1)[1].split(", found ", 1)[0]
                enforced.setdefault(name, set()).add(bound)
    assert {"learning_rate", "n_refine", "lambda_reg"} <= enforced.keys()
    assert 'at least 0 for "multiclass"' in enforced["class_weights"]
    assert _bounds_in_docstring() == enforced


def test_bounds_themselves_are_accepted():
    QuorvelModel(learning_rate=1000.0, n_trees_per_round=65536, n_refine=100, n_leaf_splits=32, leaf_correction=128)
    QuorvelModel(class_weights=[1e6, 0.0, 1e6], task="multiclass")
    QuorvelModel(learning_rate=-1000.0)
    QuorvelModel(lambda_reg=0.0, gamma=0.0, refine_alpha=0.0)
    QuorvelModel(lambda_reg=-0.0, gamma=-0.0, refine_alpha=-0.0)


@pytest.mark.parametrize("task", ["regression", "binary", "poisson"])
def test_largest_bagging_temperature_trains(task):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((2000, 3))
    y = {"regression": x[:, 0], "binary": (x[:, 0] > 0) * 1.0, "poisson": rng.poisson(np.exp(x[:, 0]))}[task]
    m = QuorvelModel(task=task, bagging_temperature=1e6, seed=2)
    m.fit(x, y * 1.0, 5)
    pred = m.predict(x)
    assert np.isfinite(pred).all() and np.std(pred) > 0


# refine_alpha trains as min(refine_alpha, 1) and is stored so: 5.0 was saved as 5.0.
def test_refine_alpha_above_one_is_stored_as_it_trains(tmp_path):
    assert _stored_options(tmp_path, refine_alpha=5.0)["refine_alpha"] == 1.0
    assert _stored_options(tmp_path, refine_alpha=0.5)["refine_alpha"] == 0.5
    x, y = _small_fit_data("regression")
    saved = []
    for alpha in (5.0, 1.0):
        m = QuorvelModel(refine_alpha=alpha, n_refine=2, refine_every=2, max_depth=3)
        m.fit(x, y, 6)
        m.save_model(str(tmp_path / "m.json"))
        saved.append((tmp_path / "m.json").read_bytes())
    assert saved[0] == saved[1]


# Every float option at a huge finite value of either sign: refused at once, or the model it
# gives trains, predicts finite values and saves and loads for each kind of task.
@pytest.mark.parametrize("name", [n for n, k, _ in OPTIONS if k == "float"])
def test_huge_float_options_are_refused_or_train_models_that_save(tmp_path, name):
    for value in (1e300, -1e300):
        try:
            QuorvelModel(**{name: value})
        except ValueError as e:
            side = "least" if name in FLOORS and value < 0 else "most"
            assert str(e).startswith(f"{name} must be at {side} ")
            continue
        _fits_finite_and_round_trips(tmp_path, name, value)



# "multiclass" weighs a class's rows by its entry as given: [-1, 1, 1] trained, and the evaluation
# loss climbed from 2.3 to 354. It is refused at once, as a negative sample_weight is, and a fit
# refuses it in a loaded model; "binary" keeps reading an entry that is not > 0 as 1.
@pytest.mark.parametrize(
    "weights, shown",
    [([-1.0, 1.0, 1.0], "-1 at index 0"), ([1.0, 2.0, -1e-300], "-1e-300 at index 2"),
     ([0.5, -3.0], "-3 at index 1")],
)
def test_negative_multiclass_class_weights_are_refused(tmp_path, weights, shown):
    message = f'class_weights must be at least 0 for "multiclass", found {shown} ('
    with pytest.raises(ValueError) as info:
        QuorvelModel(task="multiclass", class_weights=weights)
    assert str(info.value).startswith(message)
    rng = np.random.default_rng(3)
    x = rng.standard_normal((120, 3))
    y = (x[:, 0] > 0).astype(float) + (x[:, 1] > 0.5)
    model = QuorvelModel(task="multiclass", class_weights=[1.0] * len(weights))
    model.fit(x, y, 2)
    path = tmp_path / "m.json"
    model.save_model(str(path))
    doc = json.loads(path.read_text())
    doc["model"]["class_weights"] = weights
    path.write_text(json.dumps(doc))
    loaded = QuorvelModel.load_model(str(path))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    for refit in (lambda: loaded.fit(x, y, 2), lambda: loaded.fit_binned(quorvel.QuorvelDataset(x, y), 2)):
        with pytest.raises(ValueError) as info:
            refit()
        assert str(info.value).startswith(message)
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    # Zero weighs a class's rows out, and a negative entry means 1 to "binary".
    QuorvelModel(task="multiclass", class_weights=[0.0 if w < 0 else w for w in weights]).fit(x, y, 2)
    QuorvelModel(task="binary", class_weights=weights).fit(x, (y > 0).astype(float), 2)
