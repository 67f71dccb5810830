import ast
import importlib.util
import inspect
import pathlib
import pydoc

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


def test_help_renders_the_reference():
    text = pydoc.render_doc(quorvel.QuorvelModel, renderer=pydoc.plaintext)
    assert "Parameters" in text and "learning_rate : float, default 0.3" in text
    assert max(len(line) for line in quorvel.QuorvelModel.__doc__.splitlines()) <= 100
