import ast
import importlib.util
import inspect
import json
import pathlib
import pydoc
import re

import numpy as np
import pytest

import quorvel

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _reference():
    spec = importlib.util.spec_from_file_location("option_reference", ROOT / "scripts" / "option_reference.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


TYPES = {float: "float", int: "int", bool: "bool", str: "str", list: "list of "}


def test_every_option_has_an_entry_that_matches_the_signature():
    entries = _reference().parameters(quorvel.QuorvelModel.__doc__)
    params = list(inspect.signature(quorvel.QuorvelModel).parameters.values())
    assert [e[0] for e in entries] == [p.name for p in params]
    for (name, kind, default, text), p in zip(entries, params):
        assert ast.literal_eval(default) == p.default and type(ast.literal_eval(default)) is type(p.default), name
        if p.default is None:
            assert kind == "int or None", name
        else:
            assert kind.startswith(TYPES[type(p.default)]), (name, kind)
        assert len(text.split()) >= 6 and text.endswith((".", ")")), (name, text)


def test_the_environment_variables_are_listed():
    env = _reference().entries(_reference().sections(quorvel.QuorvelModel.__doc__).get("Environment", []))
    assert any(line.startswith("QUORVEL_LTSO_DEBUG") for line in env)


def test_the_options_page_is_the_generated_reference():
    page = (ROOT / "docs" / "options.md").read_text(encoding="utf-8")
    assert page == _reference().render(quorvel.QuorvelModel.__doc__), (
        "docs/options.md is out of date: run scripts/option_reference.py")


def test_help_opens_with_a_fit_example_that_runs(tmp_path, monkeypatch):
    """The example (train, evaluate, save, load) comes before the reference and runs as shown."""
    import doctest

    doc = quorvel.QuorvelModel.__doc__
    assert doc.index("\nExamples\n--------\n") < doc.index("\nParameters\n----------\n")
    example = doc[doc.index("\nExamples\n"):doc.index("\nParameters\n")]
    assert all(call in example for call in (".fit(", ".predict(", ".save_model(", ".load_model("))
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(example, {}, "QuorvelModel example", None, 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0 and runner.summarize(verbose=False).attempted >= 8


def test_help_renders_the_reference():
    text = pydoc.render_doc(quorvel.QuorvelModel, renderer=pydoc.plaintext)
    assert "Parameters" in text and "learning_rate : float, default 0.3" in text
    assert max(len(line) for line in quorvel.QuorvelModel.__doc__.splitlines()) <= 100


# ---- Numbers that restate the bounds and the clamps ----
# A floor or ceiling that the help text or the README states for an option must be the one the
# constructor applies, so that a table change cannot leave the text behind.

_PROBE_X = np.arange(32, dtype=float).reshape(16, 2)
_PROBE_Y = np.arange(16, dtype=float)


def _stored(name, value, path):
    """What the constructor makes of `name=value`: the bound it names when it refuses the value
    (negated for a floor probe of a magnitude bound), else the value a trained model stores."""
    try:
        m = quorvel.QuorvelModel(**{name: value})
    except ValueError as e:
        limit = float(re.search(r" must be at (?:most|least) (\S+?)(?:,| in magnitude)", str(e))[1])
        return -limit if " in magnitude" in str(e) and value < 0 else limit
    m.fit(_PROBE_X, _PROBE_Y, 1)
    m.save_model(str(path))
    stored = json.loads(path.read_text())["model"][name]
    return float(stored[0] if isinstance(value, list) else stored)


@pytest.fixture(scope="module")
def limits(tmp_path_factory):
    """{numeric option: (floor or None, ceiling or None)}, probed with the extremes of its kind (a
    float list with a list of one item)."""
    path = tmp_path_factory.mktemp("limits") / "m.json"
    out = {}
    for p in inspect.signature(quorvel.QuorvelModel).parameters.values():
        if type(p.default) is float:
            extremes = (-1e300, 1e300)
        elif type(p.default) is int:
            # The two byte-sized options refuse anything above 255.
            extremes = (0, 255 if p.name in ("jit_catpair_k_buckets", "complement_debias_mode") else 2**64 - 1)
        elif type(p.default) is list:
            try:  # only the float lists take a float item
                quorvel.QuorvelModel(**{p.name: [0.5]})
            except (TypeError, OverflowError, ValueError):
                continue
            extremes = ([-1e300], [1e300])
        else:
            continue
        if p.name == "honest_fraction":
            # Its range holds for the values above 0; 0 or below turns the share off.
            extremes = (1e-300, extremes[1])
        lo, hi = (_stored(p.name, v, path) for v in extremes)
        if lo == hi:  # a value the fit replaces (base_score)
            continue
        ends = [float(e[0] if isinstance(e, list) else e) for e in extremes]
        out[p.name] = (lo if lo != ends[0] else None, hi if hi != ends[1] else None)
    return out


_NUM = r"(-?\d[\d,]*(?:\.\d+)?(?:e-?\d+)?)"
# "at most N" / "at least N" not followed by a unit ("at least 8 rows" counts rows), "[a, b]" as a
# range the value is clamped to or taken in, and, in the README, "a to b" before a punctuation mark.
_AT = re.compile(rf"\bat (most|least) {_NUM}(?!\w)(?! (?!in magnitude)[a-z])")
_RANGE = re.compile(rf"\b(?:to|in|range) \[{_NUM}, {_NUM}\]")
_TO = re.compile(rf"\b{_NUM} to {_NUM}(?=[,;.)])")


def _number(text):
    return float(text.replace(",", ""))


def _stated_limits(text, own, names, spans, at=_AT):
    """(subject, side, number, statement, head, tail) for each limit the text states, head and tail
    the rest of its sentence before and after it. The subject is the name (option or method) last
    mentioned before the statement in its sentence, else `own`; a parenthesised "(at most N)" is
    about the word just before it."""
    for sentence in re.split(r"(?<=[.;])\s+", text):
        found = [(m, m[1].lower(), m[2]) for m in at.finditer(sentence)]
        found += [(m, "range", (m[1], m[2])) for m in _RANGE.finditer(sentence)]
        if spans:
            found += [(m, "range", (m[1], m[2])) for m in _TO.finditer(sentence)]
        for m, side, said in found:
            head = sentence[: m.start()]
            if side in ("most", "least") and head.endswith("("):
                word = re.search(r"`?([A-Za-z_][\w|]*)`?\s*\($", head)
                subject = word[1] if word and word[1] in names else None
            else:
                mentioned = [w for w in re.findall(r"[a-z][a-z0-9_]*", head) if w in names]
                subject = mentioned[-1] if mentioned else own
            if subject is not None:
                yield subject, side, said, m[0], head, sentence[m.end():]


def _wrong_limits(text, own, limits, names, spans):
    checked, wrong = 0, []
    for subject, side, said, statement, _, _ in _stated_limits(text, own, names, spans):
        lo, hi = limits.get(subject, (None, None))
        pairs = [(lo, said[0]), (hi, said[1])] if side == "range" else [(hi if side == "most" else lo, said)]
        for want, number in pairs:
            if want is None:
                continue
            checked += 1
            if _number(number) != want:
                wrong.append((subject, statement, want))
    return checked, wrong


def test_stated_floors_and_ceilings_are_the_ones_applied(limits):
    names = set(limits) | {n for n in dir(quorvel.QuorvelModel) if not n.startswith("_")}
    checked, wrong = 0, []
    for name, _, _, text in _reference().parameters(quorvel.QuorvelModel.__doc__):
        c, w = _wrong_limits(text, name, limits, names, spans=False)
        checked, wrong = checked + c, wrong + w
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for paragraph in readme.split("\n\n"):
        c, w = _wrong_limits(" ".join(paragraph.replace("`", " ").split()), None, limits, names, spans=True)
        checked, wrong = checked + c, wrong + w
    assert wrong == []
    # The statements are found at all: the entries alone state some forty of them.
    assert checked > 40



# ---- What a value beyond a stated bound does ----
# Some bounds refuse a value beyond them and others clamp it, so an entry that names a ceiling or a
# floor of its option says which: "(ValueError beyond)" / "(ValueError below)", or "Clamped to
# [a, b]" / "(larger values become N)" / "(smaller values become N)". A bound the entry leaves
# unqualified must be no bound of the value (num_bins' "at most 32" bins under 132 rows, say).

_AT_ANY_CASE = re.compile(_AT.pattern, re.I)


def _bound_statements():
    """(option, "ceiling" or "floor", bound, what the entry says a value beyond it does: "refused",
    "clamped" or None) for every bound an entry states of a numeric option."""
    params = inspect.signature(quorvel.QuorvelModel).parameters
    numeric = {n for n, p in params.items() if type(p.default) in (int, float) or isinstance(p.default, list)}
    names = set(params) | {n for n in dir(quorvel.QuorvelModel) if not n.startswith("_")}
    out = []
    for name, _, _, text in _reference().parameters(quorvel.QuorvelModel.__doc__):
        for subject, side, said, _, head, tail in _stated_limits(text, name, names, False, _AT_ANY_CASE):
            if subject in params and subject not in numeric:  # a switch named before the entry's own bound
                subject = name
            if subject not in numeric:
                continue
            if side == "range":
                says = "clamped" if re.search(r"\bclamped $", head, re.I) else None
                out += [(subject, "floor", _number(said[0]), says), (subject, "ceiling", _number(said[1]), says)]
                continue
            kind = "ceiling" if side == "most" else "floor"
            if re.match(rf"(?: in magnitude)? \(ValueError {'beyond' if kind == 'ceiling' else 'below'}\b", tail):
                says = "refused"
            else:
                become = re.match(r" \([^)]*\bbecomes? (\S+?)\)", tail)
                says = "clamped" if become and _number(become[1]) == _number(said) else None
            out.append((subject, kind, _number(said), says))
    return out


def _beyond(name, kind, bound, path):
    """What the constructor and a fit make of a value past `bound`: "refused" (ValueError),
    "clamped" (stored as the bound) or "none" (stored as given)."""
    default = inspect.signature(quorvel.QuorvelModel).parameters[name].default
    if type(default) is int:
        value = int(bound) + (1 if kind == "ceiling" else -1)
    else:
        value = bound + max(1.0, abs(bound)) if kind == "ceiling" else bound / 2 if bound > 0 else bound - 1.0
    try:
        m = quorvel.QuorvelModel(**{name: [value] if isinstance(default, list) else value})
    except ValueError:
        return "refused"
    except OverflowError:  # below the integer kind's range: no value lies past the floor
        return "none"
    m.fit(_PROBE_X, _PROBE_Y, 1)
    m.save_model(str(path))
    stored = json.loads(path.read_text())["model"][name]
    stored = float(stored[0] if isinstance(stored, list) else stored)
    return "clamped" if stored == bound else "none" if stored == value else f"stored as {stored}"


@pytest.mark.parametrize("name,kind,bound,says", _bound_statements(), ids=lambda v: str(v))
def test_a_stated_bound_says_whether_it_refuses_or_clamps(name, kind, bound, says, tmp_path):
    assert _beyond(name, kind, bound, tmp_path / "m.json") == (says or "none"), (
        f"{name}: its entry names the {kind} {bound:g} as {says or 'neither refused nor clamped'}")


def test_the_bounds_of_the_entries_are_found():
    stated = {(n, kind, says) for n, kind, _, says in _bound_statements()}
    assert {("learning_rate", "ceiling", "refused"), ("n_refine", "ceiling", "refused"),
            ("cfe_max_pairs", "ceiling", "clamped"), ("dart_rate", "ceiling", "clamped"),
            ("class_weights", "ceiling", "refused"), ("lambda_reg", "floor", "refused"),
            ("leaf_eb_min_trees", "floor", "clamped")} <= stated


# ---- The integer ranges the README lists ----
# Every integer the binding converts gets its kind's range, named in the OverflowError. The README
# lists the ranges and the arguments and options of each; they must be the ones the module applies,
# and every option or argument outside the 64-bit unsigned range must be listed.

_X3 = np.zeros((2, 3))
# The method arguments converted to another kind than 64-bit unsigned, probed with an item.
_ARGUMENT_PROBES = {
    "mask": lambda v: quorvel.QuorvelModel().predict_with_tree_mask(_X3, [v]),
    "tree_idx": lambda v: quorvel.QuorvelModel().add_leaf_corrections([v], [0], [0.0]),
    "node_idx": lambda v: quorvel.QuorvelModel().add_leaf_corrections([0], [v], [0.0]),
    "hash_bins": lambda v: quorvel.pcf_hash_keys(_X3, [0], v),
    "n_rounds": lambda v: quorvel.QuorvelModel().fit(_PROBE_X, _PROBE_Y, v),
}


def _applied_range(call):
    with pytest.raises(OverflowError) as err:
        call(2**70)
    lo, hi = re.search(r"must be an integer in \[(-?\d+), (-?\d+)\]", str(err.value)).groups()
    return int(lo), int(hi)


def _option_probe(name, default):
    return lambda v: quorvel.QuorvelModel(**{name: [v] if isinstance(default, list) else v})


def _readme_ranges():
    """{name or "most": (lo, hi)} from the README's list of the ranges."""
    text = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    listing = re.search(r"The ranges: (.*?\))\. ", text)
    assert listing, "the README lists no integer ranges"
    listing = listing[1]
    bound = r"(−?(?:\d+|2\*\*\d+)(?: − 1)?)"
    value = lambda b: eval(b.replace("−", "-"), {})  # noqa: E731 (digits, ** and - only)
    out = {}
    for clause in listing.split("; "):
        m = re.match(rf"{bound} … {bound} for (.*)$", clause)
        assert m, clause
        lo, hi = value(m[1]), value(m[2])
        names = re.findall(r"`(\w+)`", m[3]) or ["most"]
        out.update({n: (lo, hi) for n in names})
    return out


def test_the_readme_lists_the_integer_ranges_applied():
    stated = _readme_ranges()
    probes = dict(_ARGUMENT_PROBES)
    for p in inspect.signature(quorvel.QuorvelModel).parameters.values():
        if type(p.default) is int or (isinstance(p.default, list) and p.name in _INTEGER_LISTS):
            probes[p.name] = _option_probe(p.name, p.default)
    # The binding's other conversions of a narrower kind are probed above.
    source = "".join(f.read_text() for f in (ROOT / "src" / "python").glob("*.cpp"))
    narrow = set(re.findall(r'arg\("(\w+)", to_(?:i64|u32|u8|i8)(?:_list)?\(', source))
    assert narrow and narrow <= set(probes)
    u64 = (0, 2**64 - 1)
    assert stated["most"] == u64
    for name, probe in probes.items():
        applied = _applied_range(probe)
        assert stated.get(name, u64) == applied, name
    # The other names are the methods and functions that own the arguments.
    assert all(hasattr(quorvel.QuorvelModel, n) or hasattr(quorvel, n) for n in set(stated) - set(probes) - {"most"})


# The list options of integers, from the option list.
_INTEGER_LISTS = {name for name, kind in re.findall(
    r"^  X\((\w+), (\w+_list),", (ROOT / "src" / "model" / "options.h").read_text(), flags=re.M)
    if kind in ("u32_list", "i8_list")}


def _string_option_values():
    """The values every string option accepts, as the constructor's refusal lists them."""
    values = set()
    for p in inspect.signature(quorvel.QuorvelModel).parameters.values():
        if type(p.default) is str:
            with pytest.raises(ValueError) as err:
                quorvel.QuorvelModel(**{p.name: "\x01"})
            values |= set(re.findall(r'"([^"]*)"', str(err.value).split(", found ")[0]))
    return values


def test_every_name_in_the_reference_exists():
    """Every snake_case name in the option texts is an option, a method or argument of the
    module's API, or a value of a string option: a renamed or imagined one reads as a real call."""
    known = set(inspect.signature(quorvel.QuorvelModel).parameters) | _string_option_values()
    for owner in (quorvel, quorvel.QuorvelModel, quorvel.QuorvelDataset):
        for attr in dir(owner):
            known.add(attr)
            try:
                known |= set(inspect.signature(getattr(owner, attr)).parameters)
            except (TypeError, ValueError):
                pass
    known.add("n_eff")  # a symbol that ncl_lambda's entry defines in its formula
    # The bench scripts whose runs an entry's figures name (bench/<name>.py), and the test files
    # whose data they name.
    known |= {p.stem for p in (ROOT / "bench").glob("*.py")} | {p.stem for p in (ROOT / "tests" / "python").glob("*.py")}
    text = " ".join(t for _, _, _, t in _reference().parameters(quorvel.QuorvelModel.__doc__))
    names = set(re.findall(r"\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b", text))
    assert names - known == set()


# ---- The mechanism sections the entries name ----
# An entry keeps to what the option does and names the section of docs/mechanisms.md that tells
# how it works: every section named must exist, and every section must be named by an entry.

def test_the_mechanism_sections_named_exist_and_are_named():
    headings = set(re.findall(r"^## (.+)$", (ROOT / "docs" / "mechanisms.md").read_text(encoding="utf-8"), re.M))
    named = set()
    for _, _, _, text in _reference().parameters(quorvel.QuorvelModel.__doc__):
        for reference in re.findall(r'docs/mechanisms\.md, ((?:"[^"]+"(?:,| and| or)? ?)+)', text):
            named |= set(re.findall(r'"([^"]+)"', reference))
    assert named - headings == set()
    assert headings - named == set()
