"""Every option, alone and in a seeded sample of pairs, trains a sound model on every task: finite
scores, a weighted training loss (the task's own) below the best constant model's that keeps at
least a fifth of the plain fit's gain over it, and scores within 10 times those of the plain fit.
Each case runs on two kinds of data (one of a 7-level categorical column, one of columns of several
kinds with two categorical columns of 30 and 80 levels), and the categorical options also on a third
(columns of hundreds to thousands of levels, soundness.MANY_LEVEL_CASES), at the defaults, with
lambda_reg=0, and with lambda_reg=0 and min_child_weight=0, each without weights and with weights
x1,000 of which a quarter are 0 ("multiclass" reads no weights). The pairs pinned in soundness.py
run besides the sample. A seeded sample of the options that act in every round, and the long fits
pinned in soundness.py, also run for many rounds on few rows, with shallow trees.
The plain fit of every task runs long on the data where fits once walked away (soundness.PLAIN_KINDS:
repeated rows, columns of many levels, heavy-tailed counts at the defaults; ten classes at
learning_rate 1 without a ridge): its training loss below the constant model's and not rising over
the rounds, its held-out loss after the first 100 rounds (15 for ten classes) below the constant's,
no "poisson" prediction past 10 times the largest label.
bench/bench_soundness.py runs every pair on more rows.
"""
import functools
import inspect
import itertools
import multiprocessing
import os
import random
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import pytest

from quorvel import QuorvelModel
from soundness import (DATA_KINDS, EXEMPT, LONG_BASE, MANY_LEVEL_CASES, ONCE, PINNED_LONG, PINNED_PAIRS, PLAIN_KINDS,
                       REGULARISATION, TASKS, VALUES, cases, every_round_cases, faults, fit, make_weights,
                       plain_faults)

# Rows and rounds by regularisation setting: the faults at the defaults show on more rows and rounds,
# those without regularisation on few.
SIZES = {"defaults": (1500, 50), "lambda0": (400, 25), "lambda0_mcw0": (400, 25)}
# Rows and rounds of the long fits, at every regularisation setting.
LONG_SIZE = (300, 300)
N_EVAL, N_PAIRS, N_LONG = 100, 40, 16
CASES = dict(cases())
# The kinds every case runs on; the many-level kind runs the categorical options alone.
SWEPT_KINDS = ["classic", "mixed"]


def _pairs():
    """The seeded sample of pairs, then the pinned pairs it did not draw."""
    drawn = random.Random(2024).sample(list(itertools.combinations(sorted(CASES), 2)), N_PAIRS)
    return drawn + [p for p in (tuple(sorted(p)) for p in PINNED_PAIRS) if p not in drawn]


def _long_cases():
    """The seeded sample of the every-round cases run long, then the pinned long fits it did not draw."""
    drawn = [(name,) for name in random.Random(2025).sample(sorted(every_round_cases()), N_LONG)]
    return drawn + [names for names in PINNED_LONG if names not in drawn]


@functools.cache
def _data(kind, task, n_train):
    return DATA_KINDS[kind][0](task, n_train, N_EVAL)


def _settings(task, long):
    """(name, regularisation, sample weights, training rows, rounds) of every setting of a task."""
    for (reg_name, reg), scaled in itertools.product(REGULARISATION.items(), (False, True)):
        if not (scaled and task == "multiclass"):
            rows, rounds = LONG_SIZE if long else SIZES[reg_name]
            name = f"{'long, ' if long else ''}{reg_name}{', weights x1000' if scaled else ''}"
            yield name, {**LONG_BASE, **reg} if long else reg, make_weights(rows, scaled), rows, rounds


def _options(names):
    options = {}
    for name in names:
        options.update(CASES[name])
    return options


def _training_scores(kind, task, options, setting):
    _, reg, w, rows, rounds = setting
    try:
        return fit(task, options, _data(kind, task, rows), w, rounds, reg, DATA_KINDS[kind][1])[1]
    except Exception as e:  # reported as the case's fault
        return f"{type(e).__name__}: {e}"


def _job_scores(job):
    kind, task, _, setting, names = job
    return _training_scores(kind, task, _options(names), setting)


@pytest.fixture(scope="module")
def sweep():
    """The faults of every case, keyed by (options' case names, task, data kind, long). The fits run
    side by side in processes, each deterministic on its own: on threads of one process they took
    398 s against 282 s (8 processors), much of it in the kernel."""
    short = [(name,) for name in CASES] + _pairs()
    jobs = [(kind, task, long, setting, names) for kind in SWEPT_KINDS for task in TASKS
            for long, combos in ((False, short), (True, _long_cases()))
            for setting in _settings(task, long) for names in [()] + combos]
    jobs += [("many_levels", task, False, setting, names) for task in TASKS for setting in _settings(task, False)
             for names in [()] + [(name,) for name in MANY_LEVEL_CASES]]
    # The long fits first: the pool ends with the short ones.
    jobs.sort(key=lambda job: not job[2])
    # Spawned, not forked: the parent's thread pools do not survive a fork.
    with ProcessPoolExecutor(os.cpu_count() or 2, mp_context=multiprocessing.get_context("spawn")) as pool:
        results = list(pool.map(_job_scores, jobs, chunksize=8))
    plain = {(kind, task, setting[0]): s for (kind, task, _, setting, names), s in zip(jobs, results) if names == ()}
    found = {}
    for (kind, task, long, (name, _, w, rows, _), names), s in zip(jobs, results):
        if names:
            found.setdefault((names, task, kind, long), []).extend(
                f"{name}: {f}" for f in ([s] if isinstance(s, str) else
                                         faults(task, s, _data(kind, task, rows)[1], w, plain[kind, task, name])))
    return found


def test_every_option_is_in_the_sweep():
    options = set(inspect.signature(QuorvelModel).parameters)
    assert options == set(VALUES) | set(EXEMPT)
    assert not set(VALUES) & set(EXEMPT)
    assert ONCE <= set(VALUES)


@pytest.fixture(scope="module")
def plain():
    """The faults of the long plain fit of every task on every kind of PLAIN_KINDS, side by side."""
    jobs = [(kind, task) for kind, plain_kind in PLAIN_KINDS.items() for task in plain_kind.tasks]

    def one(job):
        try:
            return plain_faults(job[1], PLAIN_KINDS[job[0]])
        except Exception as e:  # a refused fit is the case's fault
            return [f"{type(e).__name__}: {e}"]

    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        return dict(zip(jobs, pool.map(one, jobs)))


def test_pinned_cases_are_sweep_cases():
    for a, b in PINNED_PAIRS:
        assert a in CASES and b in CASES and a != b
    for names in PINNED_LONG:
        assert set(names) <= set(every_round_cases()) and len(set(names)) == len(names)
    assert set(MANY_LEVEL_CASES) <= set(CASES) and set(SWEPT_KINDS) | {"many_levels"} == set(DATA_KINDS)


# Cells still unsound, each run and held to failing until it is mended.
# Early stopping at a patience of 3 rounds, beside ortho_alpha, on 400 weighted "poisson" rows at
# lambda_reg 0: rounds whose leaves the Stein shrinkage takes to about 0 leave the held-out loss
# where it was and count toward the patience, and the fit stops at 4 trees (held-out 0.977 against
# the plain fit's 0.901 at 25).
STILL_UNSOUND = {("early_stopping_rounds", "ortho_alpha[1]", "poisson", "mixed")}


def _still_unsound(request, key):
    if key in STILL_UNSOUND:
        request.applymarker(pytest.mark.xfail(strict=True, reason="still unsound"))


@pytest.mark.parametrize("kind", SWEPT_KINDS)
@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("case", sorted(CASES))
def test_each_option_alone_trains_a_sound_model(case, task, kind, sweep, request):
    _still_unsound(request, (case, task, kind))
    assert sweep[(case,), task, kind, False] == []


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("case", MANY_LEVEL_CASES)
def test_categorical_options_train_sound_models_on_many_levels(case, task, sweep):
    assert sweep[(case,), task, "many_levels", False] == []


@pytest.mark.parametrize("kind,task", [(kind, task) for kind, plain_kind in PLAIN_KINDS.items()
                                       for task in plain_kind.tasks])
def test_plain_fit_stays_sound_over_a_long_fit(kind, task, plain, request):
    _still_unsound(request, (kind, task))
    assert plain[kind, task] == []


@pytest.mark.parametrize("kind", SWEPT_KINDS)
@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("a,b", _pairs())
def test_options_in_pairs_train_sound_models(a, b, task, kind, sweep, request):
    _still_unsound(request, (a, b, task, kind))
    assert sweep[(a, b), task, kind, False] == []


@pytest.mark.parametrize("kind", SWEPT_KINDS)
@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("names", _long_cases(), ids="+".join)
def test_every_round_options_stay_sound_over_long_fits(names, task, kind, sweep):
    assert sweep[names, task, kind, True] == []
