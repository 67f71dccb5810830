"""Writes the seed model files of the model-file fuzz harness: small fits of every task that
trains (categorical features and missing values included), multiclass files made by editing
a regression file, fits with engineered columns of every kind (fold evidence with its
residual tables, products, crosses; multiclass fold evidence; ordered target statistics), and
fits whose trees carry what plain fits lack: refined leaves and leaf terms, fold-ordered
rounds, categorical-pair cells and virtual features (three definitions, one keyed by category,
and virtual ids after engineered columns with the running-score column after them).

    PYTHONPATH=build/test python3 tests/fuzz/make_seeds.py tests/fuzz/seeds
"""
import json
import os
import sys

import numpy as np
import quorvel


def data(seed, n=48):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 2] = rng.integers(0, 5, size=n)  # categorical levels
    x[rng.random((n, 4)) < 0.15] = np.nan
    return x


def main(out):
    os.makedirs(out, exist_ok=True)
    x = data(1)
    y_reg = np.nan_to_num(x[:, 0]) + (x[:, 2] == 3)
    fits = {
        "regression": (dict(task="regression"), y_reg),
        "binary": (dict(task="binary"), (y_reg > 0.3).astype(float)),
        "poisson": (dict(task="poisson"), np.floor(np.abs(y_reg) * 2)),
        "rank": (dict(task="rank"), np.floor(np.abs(y_reg) * 2)),
        "regression_deep": (dict(task="regression", max_depth=5, num_bins=16), y_reg),
    }
    for name, (kw, y) in fits.items():
        kw = dict(dict(max_depth=3, num_bins=8), **kw)
        m = quorvel.QuorvelModel(cat_features=[False, False, True, False], **kw)
        m.fit(x, y, 3)
        m.save_model(os.path.join(out, name + ".json"))
    # Multiclass by editing: three classes, one tree per class and round.
    with open(os.path.join(out, "regression.json")) as f:
        doc = json.load(f)
    model = doc["model"]
    model["task"] = "multiclass"
    model["n_classes"] = 3
    model["class_base_scores"] = [0.1, -0.2, 0.1]
    model["trees"] = model["trees"][:3]
    model["dart_tree_weights"] = []
    model["tree_in_sample"] = model["tree_in_sample"][:3]
    with open(os.path.join(out, "multiclass.json"), "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    model["prob_avg"] = True
    model["multiclass_trees_per_class"] = 1
    model["n_classes"] = 2
    model["class_base_scores"] = [0.0, 0.0]
    model["trees"] = model["trees"][:2]
    model["tree_in_sample"] = model["tree_in_sample"][:2]
    with open(os.path.join(out, "multiclass_avg.json"), "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    crafted(out)
    engineered(out)
    tree_kinds(out)
    virtual_tables(out)


NONE = 4294967295


def crafted(out):
    """Walk kinds the small fits do not grow: leaf lookups, an oblique split, a split on the
    running score, a categorical-pair split; and a virtual feature."""
    with open(os.path.join(out, "binary.json")) as f:
        doc = json.load(f)
    model = doc["model"]
    t = model["trees"][0]
    leaves = [i for i, f in enumerate(t["split_features"]) if f == NONE]
    t["cat_lookups"][leaves[0]] = dict(feature=2, feature2=NONE, feature3=NONE, bin_values=[0.5, -0.25, 1.0],
                                       default_value=0.1, is_numeric=False, n_coarse_bins=0, pair_stride=0,
                                       triple_stride=0)
    t["cat_lookups"][leaves[1]] = dict(feature=0, feature2=1, feature3=NONE, bin_values=[0.1 * i for i in range(16)],
                                       default_value=-0.1, is_numeric=True, n_coarse_bins=4, pair_stride=4,
                                       triple_stride=0)
    t["cat_lookups"][leaves[2]] = dict(feature=2, feature2=3, feature3=0, bin_values=[0.2, 0.3], default_value=0.0,
                                       is_numeric=False, n_coarse_bins=0, pair_stride=0, triple_stride=0)
    u = model["trees"][1]
    u["is_oblique_split"][0] = True
    u["oblique_features"][0:2] = [0, 1]
    u["oblique_weights"][0:2] = [0.5, -0.25]
    u["oblique_thresholds"][0] = 2.5
    v = model["trees"][2]
    v["split_features"][0] = 4294967294
    v["oblique_thresholds"][0] = 0.25
    inner = [i for i, f in enumerate(t["split_features"]) if f not in (NONE, 4294967294)]
    node = inner[-1]
    # A pair names two categorical columns; these fits have one, so it is paired with itself.
    t["split_features"][node] = 2
    t["cat_pair_feat2"][node] = 2
    t["cat_pair_k_buckets"][node] = 2
    t["cat_pair_bucket_map_a"][node] = [0, 1, 0, 1, 1, 0]
    t["cat_pair_bucket_map_b"][node] = [1, 0, 1, 0, 0, 1]
    t["cat_pair_cell_mask"][node] = 5
    with open(os.path.join(out, "crafted.json"), "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    # A virtual feature, split on by the oblique tree.
    b = model["binned"]
    n_rows = b["n_rows"]
    b["virtual_first_id"] = b["n_features"]
    b["virtual_defs"] = [{"Ratio": {"i": 0, "j": 1, "eps_floor": 0.001}}]
    b["n_features"] += 1
    b["bin_indices"] += [i % 3 for i in range(n_rows)]
    b["bin_edges"].append([-1.0, 0.0, 1.0])
    b["is_categorical"].append(False)
    b["feature_has_missing"].append(False)
    b["feature_non_missing_count"].append(n_rows)
    b["non_missing_offsets"].append(b["non_missing_offsets"][-1])
    u["split_features"][1] = b["virtual_first_id"] if u["split_features"][1] != NONE else u["split_features"][1]
    with open(os.path.join(out, "virtual.json"), "w") as f:
        json.dump(doc, f, separators=(",", ":"))


def engineered(out):
    """Models whose predictions rebuild engineered columns from the raw rows."""
    rng = np.random.default_rng(2)
    n = 96
    x = rng.normal(size=(n, 5))
    x[:, 2] = rng.integers(0, 6, size=n)
    x[:, 4] = rng.integers(0, 6, size=n)
    x[rng.random((n, 5)) < 0.1] = np.nan
    a, b = np.nan_to_num(x[:, 2]), np.nan_to_num(x[:, 4])
    s = np.nan_to_num(x[:, 0] * x[:, 1]) + ((a + b) % 2 == 0) - (b == 1)
    kw = dict(max_depth=3, num_bins=8, cat_features=[False, False, True, False, True], seed=1, cat_fold_evidence=True)
    fits = {
        "engineered_binary": ("binary", (s > 0.3).astype(float), dict(auto_interactions=True, auto_cat_interactions=True)),
        "engineered_multiclass": ("multiclass", np.floor(np.abs(s)) % 3, {}),
    }
    for name, (task, y, extra) in fits.items():
        m = quorvel.QuorvelModel(task=task, **kw, **extra)
        m.fit(x, y, 3)
        m.save_model(os.path.join(out, name + ".json"))
    # Residual tables: `cfe_residual_rounds` has no keyword, so a file switches it on for a refit.
    path = os.path.join(out, "engineered_residual.json")
    m = quorvel.QuorvelModel(task="regression", cfe_demote_raw=False, **kw)
    m.fit(x, s, 1)
    m.save_model(path)
    with open(path) as f:
        doc = json.load(f)
    doc["model"]["cfe_residual_rounds"] = 2
    with open(path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    m = quorvel.QuorvelModel.load_model(path)
    m.fit(x, s, 3)
    m.save_model(path)
    ordered(out, x, (s > 0.3).astype(float), dict(kw, cat_fold_evidence=False))


def ordered(out, x, y, kw):
    """Ordered target statistics: `ordered_ctr` has no keyword, so a file switches it on for a refit."""
    path = os.path.join(out, "engineered_ordered.json")
    m = quorvel.QuorvelModel(task="binary", **kw)
    m.fit(x, y, 1)
    m.save_model(path)
    with open(path) as f:
        doc = json.load(f)
    doc["model"]["ordered_ctr"] = True
    with open(path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    m = quorvel.QuorvelModel.load_model(path)
    m.fit(x, y, 3)
    m.save_model(path)


def tree_kinds(out):
    """Fits that grow what the plain fits do not: re-solved leaves with and without linear
    terms, fold-ordered rounds, categorical-pair splits and virtual features."""
    rng = np.random.default_rng(3)
    n = 96
    x = rng.normal(size=(n, 4))
    x[:, 2] = rng.integers(0, 6, size=n)
    x[:, 3] = rng.integers(0, 4, size=n)
    x[rng.random((n, 4)) < 0.08] = np.nan
    a, b = np.nan_to_num(x[:, 2]), np.nan_to_num(x[:, 3])
    y = np.nan_to_num(x[:, 0] / (np.abs(x[:, 1]) + 0.5)) + ((a * 3 + b) % 4 < 2)
    kw = dict(max_depth=3, num_bins=8, seed=1, cat_features=[False, False, True, True])
    fits = {
        "refined": dict(task="regression", n_refine=1, n_leaf_splits=1),
        "refined_linear": dict(task="regression", leaf_linear=True, n_refine=1),
        "fold_ordered": dict(task="regression", fold_ordered=2),
        "catpair": dict(task="binary", jit_catpair_enabled=True, jit_catpair_min_node_rows=16),
    }
    for name, extra in fits.items():
        target = (y > np.median(y)).astype(float) if extra["task"] == "binary" else y
        m = quorvel.QuorvelModel(**kw, **extra)
        m.fit(x, target, 3)
        m.save_model(os.path.join(out, name + ".json"))
    # The virtual-feature search keeps a feature only with enough rows behind it.
    n = 320
    x = rng.normal(size=(n, 4))
    x[:, 3] = rng.integers(0, 4, size=n)
    y = x[:, 0] / (np.abs(x[:, 1]) + 0.5) + x[:, 2] * (x[:, 3] == 1)
    m = quorvel.QuorvelModel(jit_ltso_enabled=True, max_depth=3, num_bins=8, seed=1,
                             cat_features=[False, False, False, True])
    m.fit(x, y, 3)
    m.save_model(os.path.join(out, "virtual_fit.json"))


def virtual_tables(out):
    """Virtual features with the tables the loader checks: three definitions on ids 5 to 7, one
    of them per-level means by a categorical column; and virtual ids after product columns,
    with the running-score column appended after them."""
    saved = {k: os.environ.pop(k) for k in list(os.environ) if k.startswith("QUORVEL_LTSO_")}
    os.environ["QUORVEL_LTSO_MIXED_MAX_ACCEPT"] = "3"
    try:
        rng = np.random.default_rng(1)
        n = 320
        x = rng.normal(size=(n, 5))
        c = rng.integers(0, 4, size=n)
        mu = np.array([-2.0, -0.5, 1.0, 2.5])
        x[:, 4] = c
        x[:, 0] = mu[c] + rng.normal(size=n)
        y = 1.5 * (x[:, 0] - mu[c]) + 0.8 * (x[:, 1] - x[:, 2]) + np.where(x[:, 3] > 0.3, 1.0, 0.0)
        y = y + 0.1 * rng.normal(size=n)
        x[rng.random((n, 5)) < 0.05] = np.nan
        m = quorvel.QuorvelModel(jit_ltso_enabled=True, max_depth=3, seed=1, cat_features=[False] * 4 + [True])
        m.fit(x, y, 3)
        m.save_model(os.path.join(out, "virtual_category.json"))
        x = rng.normal(size=(n, 5))
        y = np.where(x[:, 0] > 0.3, x[:, 1], 0.0) + 0.8 * (x[:, 2] - x[:, 3]) + x[:, 0] * x[:, 4]
        m = quorvel.QuorvelModel(jit_ltso_enabled=True, max_depth=3, num_bins=8, seed=1, auto_interactions=True,
                                 self_score_splits=True)
        m.fit(x, y + 0.1 * rng.normal(size=n), 3)
        m.save_model(os.path.join(out, "virtual_layout.json"))
    finally:
        del os.environ["QUORVEL_LTSO_MIXED_MAX_ACCEPT"]
        os.environ.update(saved)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "seeds")
