import inspect

import pytest

import quorvel

FUNCTIONS = ["pcf_hash_keys", "pcf_posterior_apply", "pcf_posterior_oof_apply"]
EXPORTS = ["QuorvelModel", "QuorvelDataset", *FUNCTIONS, "InternalFailure"]


def test_module_exports_and_docstring():
    assert quorvel.__all__ == EXPORTS
    assert quorvel.__doc__ == ""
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
    assert fn.__doc__ is None  # the docstring is only the text signature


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
    assert sig == "(x, y, cat_features=Ellipsis, num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, split_pessimism=0.0)"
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
