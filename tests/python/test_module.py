import inspect
import pydoc

import numpy as np
import pytest

import quorvel

FUNCTIONS = ["pcf_hash_keys", "pcf_posterior_apply", "pcf_posterior_oof_apply"]
EXPORTS = ["QuorvelModel", "QuorvelDataset", *FUNCTIONS, "InternalFailure"]


def test_module_exports_and_docstring():
    assert quorvel.__all__ == EXPORTS
    assert "QuorvelModel" in quorvel.__doc__ and "QuorvelDataset" in quorvel.__doc__
    for name in EXPORTS:
        assert hasattr(quorvel, name)


def test_internal_failure_is_named_and_escapes_except_exception():
    failure = quorvel.InternalFailure
    assert issubclass(failure, BaseException) and not issubclass(failure, Exception)
    assert (failure.__module__, failure.__name__) == ("quorvel", "InternalFailure")


@pytest.mark.parametrize("cls", [quorvel.QuorvelModel, quorvel.QuorvelDataset])
def test_classes_report_builtins(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_belong_to_the_module(name):
    fn = getattr(quorvel, name)
    assert fn.__module__ == "quorvel"


METHOD_SIGNATURES = {
    "fit": "(self, /, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, eval_init_score=None, sample_weight=None)",
    "fit_binned": "(self, /, dataset, n_rounds, init_score=None, sample_weight=None)",
    "predict": "(self, /, x, init_score=None)",
    "set_soft_predict_bandwidth": "(self, /, bw)",
    "predict_pruned": "(self, /, x, tau)",
    "predict_with_tree_mask": "(self, /, x, mask)",
    "tree_info": "(self, /)",
    "tree_weights": "(self, /)",
    "set_tree_weights": "(self, /, weights)",
    "task_name": "(self, /)",
    "n_classes": "(self, /)",
    "split_op_counts": "(self, /)",
    "save_model": "(self, /, path)",
    "load_model": "(path)",
    "lookup_op_counts": "(self, /)",
    "val_loss_history": "(self, /)",
    "best_tree_count": "(self, /)",
    "add_leaf_corrections": "(self, /, tree_idx, node_idx, delta)",
    "leaf_indices": "(self, /, x)",
    "predict_truncated": "(self, /, x, n_trees, init_score=None)",
    "n_trees": "(self, /)",
    "feature_split_counts": "(self, /)",
    "predict_checkpoints": "(self, /, x, checkpoints, init_score=None)",
}


def test_model_methods_in_table_order_with_signatures():
    methods = [k for k, v in vars(quorvel.QuorvelModel).items() if callable(v) or isinstance(v, staticmethod)]
    methods = [m for m in methods if not m.startswith("__")]
    assert methods == list(METHOD_SIGNATURES)
    for name, sig in METHOD_SIGNATURES.items():
        assert str(inspect.signature(getattr(quorvel.QuorvelModel, name))) == sig, name


def test_load_model_is_static():
    assert isinstance(vars(quorvel.QuorvelModel)["load_model"], staticmethod)
    with pytest.raises(OSError):
        quorvel.QuorvelModel.load_model("/nonexistent/model.json")


def test_dataset_signature_docstring_and_properties():
    sig = str(inspect.signature(quorvel.QuorvelDataset))
    assert sig == "(x, y, cat_features=[], num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, split_pessimism=0.0)"
    doc = quorvel.QuorvelDataset.__doc__
    assert doc.strip() and "bin" in doc
    props = {k for k, v in vars(quorvel.QuorvelDataset).items() if inspect.isgetsetdescriptor(v)}
    assert props == {"n_rows", "n_features", "n_features_raw", "has_eval"}


FUNCTION_SIGNATURES = {
    "pcf_hash_keys": "(x, cols, hash_bins)",
    "pcf_posterior_apply": "(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)",
    "pcf_posterior_oof_apply": "(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)",
}


@pytest.mark.parametrize("name,sig", FUNCTION_SIGNATURES.items())
def test_function_signatures(name, sig):
    assert str(inspect.signature(getattr(quorvel, name))) == sig


def test_instances_hold_their_own_options():
    # Instances are independent objects with their own state.
    a, b = quorvel.QuorvelModel(task="binary"), quorvel.QuorvelModel()
    assert (a.task_name(), b.task_name()) == ("binary", "regression")


def _public_members(cls):
    return {k: v for k, v in vars(cls).items() if not k.startswith("_")}


def _documented_objects():
    """Every public name of the module and every public method and property of its classes."""
    yield "quorvel", quorvel
    for name in EXPORTS:
        obj = getattr(quorvel, name)
        yield name, obj
        if isinstance(obj, type) and obj.__module__ == "builtins":
            # Methods and properties (a property read on the class is its descriptor).
            for member in _public_members(obj):
                yield f"{name}.{member}", getattr(obj, member)


def test_every_public_name_has_a_docstring():
    missing = [name for name, obj in _documented_objects() if not (obj.__doc__ or "").strip()]
    assert missing == []


def _signed_callables():
    yield "QuorvelModel", quorvel.QuorvelModel
    yield "QuorvelDataset", quorvel.QuorvelDataset
    for name in FUNCTIONS:
        yield name, getattr(quorvel, name)
    for cls in (quorvel.QuorvelModel, quorvel.QuorvelDataset):
        for member, value in _public_members(cls).items():
            if not inspect.isgetsetdescriptor(value):
                yield f"{cls.__name__}.{member}", getattr(cls, member)


@pytest.mark.parametrize("name,obj", list(_signed_callables()))
def test_signatures_parse_and_hold_no_ellipsis(name, obj):
    params = inspect.signature(obj).parameters.values()
    assert [p.name for p in params if p.default is Ellipsis] == [], name


def _fit_and_save(model, path):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((200, 4))
    x[::9, 1] = np.nan
    y = x[:, 0] - 0.5 * np.nan_to_num(x[:, 1]) + 0.1 * rng.standard_normal(200)
    model.fit(x, y, 5, eval_x=x[:50], eval_y=y[:50])
    model.save_model(str(path))
    return path.read_bytes()


def test_model_signature_defaults_are_the_constructor_defaults(tmp_path):
    # The model file holds every option: a model built from the signature's defaults must save the
    # same document as one built with no arguments.
    defaults = {p.name: p.default for p in inspect.signature(quorvel.QuorvelModel).parameters.values()}
    assert len(defaults) == 147
    assert (defaults["task"], defaults["grow_policy"], defaults["cat_features"], defaults["seed"]) == (
        "regression", "depthwise", [], None)
    given = quorvel.QuorvelModel(**defaults)
    plain = quorvel.QuorvelModel()
    assert given.task_name() == plain.task_name() == defaults["task"]
    assert _fit_and_save(given, tmp_path / "given.json") == _fit_and_save(plain, tmp_path / "plain.json")


def test_dataset_signature_defaults_are_the_constructor_defaults():
    params = list(inspect.signature(quorvel.QuorvelDataset).parameters.values())
    defaults = {p.name: p.default for p in params if p.default is not inspect.Parameter.empty}
    rng = np.random.default_rng(4)
    x = rng.standard_normal((300, 3))
    x[:, 2] = np.arange(300) % 5
    y = x[:, 0] + x[:, 2]
    given, plain = quorvel.QuorvelDataset(x, y, **defaults), quorvel.QuorvelDataset(x, y)
    props = ("n_rows", "n_features", "n_features_raw", "has_eval")
    assert [getattr(given, p) for p in props] == [getattr(plain, p) for p in props]
    a, b = quorvel.QuorvelModel(), quorvel.QuorvelModel()
    a.fit_binned(given, 5)
    b.fit_binned(plain, 5)
    np.testing.assert_array_equal(a.predict(x), b.predict(x))


@pytest.mark.parametrize("obj", [quorvel.QuorvelModel, quorvel.QuorvelDataset, quorvel])
def test_help_shows_real_defaults(obj):
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert "Ellipsis" not in text and "=..." not in text
    if obj is quorvel.QuorvelModel:
        assert "task='regression'" in text and "cat_features=[]" in text and "monotone_constraints=[]" in text
