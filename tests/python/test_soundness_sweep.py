"""Every option, alone and in a seeded sample of pairs, trains a sound model on every task: finite
scores, a weighted training loss (the task's own) below the best constant model's, and scores within
10 times those of the plain fit. Each case runs at the defaults, with lambda_reg=0, and with
lambda_reg=0 and min_child_weight=0, each without weights and with weights x1,000 of which a quarter
are 0 ("multiclass" reads no weights). The pairs pinned in soundness.py run besides the sample.
bench/bench_soundness.py runs every pair on more rows.
"""
import functools
import inspect
import itertools
import os
import random
from concurrent.futures import ThreadPoolExecutor

import pytest

from quorvel import QuorvelModel
from soundness import (EXEMPT, PINNED_PAIRS, REGULARISATION, TASKS, VALUES, cases, faults, fit, make_data,
                        make_weights)

# Rows and rounds by regularisation setting: the faults at the defaults show on more rows and rounds,
# those without regularisation on few.
SIZES = {"defaults": (1500, 50), "lambda0": (400, 25), "lambda0_mcw0": (400, 25)}
N_EVAL, N_PAIRS = 100, 40
CASES = dict(cases())


def _pairs():
    """The seeded sample of pairs, then the pinned pairs it did not draw."""
    drawn = random.Random(2024).sample(list(itertools.combinations(sorted(CASES), 2)), N_PAIRS)
    return drawn + [p for p in (tuple(sorted(p)) for p in PINNED_PAIRS) if p not in drawn]


@functools.cache
def _data(task, n_train):
    return make_data(task, n_train, N_EVAL)


def _settings(task):
    """(name, regularisation, sample weights, training rows, rounds) of every setting of a task."""
    for (reg_name, reg), scaled in itertools.product(REGULARISATION.items(), (False, True)):
        if not (scaled and task == "multiclass"):
            rows, rounds = SIZES[reg_name]
            yield f"{reg_name}{', weights x1000' if scaled else ''}", reg, make_weights(rows, scaled), rows, rounds


def _training_scores(task, options, setting):
    _, reg, w, rows, rounds = setting
    try:
        return fit(task, options, _data(task, rows), w, rounds, reg)[1]
    except Exception as e:  # reported as the case's fault
        return f"{type(e).__name__}: {e}"


@pytest.fixture(scope="module")
def sweep():
    """The faults of every case, keyed by (options' case names, task). The fits run side by side on
    threads (fit releases the interpreter lock); each is deterministic on its own."""
    combos = [((name,), CASES[name]) for name in CASES] + [((a, b), {**CASES[a], **CASES[b]}) for a, b in _pairs()]
    jobs = [(task, setting, names, options) for task in TASKS for setting in _settings(task)
            for names, options in [((), {})] + combos]
    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        results = list(pool.map(lambda job: _training_scores(job[0], job[3], job[1]), jobs))
    plain = {(task, setting[0]): s for (task, setting, names, _), s in zip(jobs, results) if names == ()}
    found = {}
    for (task, (name, _, w, rows, _), names, _), s in zip(jobs, results):
        if names:
            found.setdefault((names, task), []).extend(
                f"{name}: {f}" for f in ([s] if isinstance(s, str) else
                                         faults(task, s, _data(task, rows)[1], w, plain[task, name])))
    return found


def test_every_option_is_in_the_sweep():
    options = set(inspect.signature(QuorvelModel).parameters)
    assert options == set(VALUES) | set(EXEMPT)
    assert not set(VALUES) & set(EXEMPT)


def test_pinned_pairs_are_pairs_of_sweep_cases():
    for a, b in PINNED_PAIRS:
        assert a in CASES and b in CASES and a != b


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("case", sorted(CASES))
def test_each_option_alone_trains_a_sound_model(case, task, sweep):
    assert sweep[(case,), task] == []


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("a,b", _pairs())
def test_options_in_pairs_train_sound_models(a, b, task, sweep):
    assert sweep[(a, b), task] == []
