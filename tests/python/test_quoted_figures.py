"""The bench figures that README.md and docs/options.md quote are the ones the stored results hold
(bench/results/*.json, bench/purpose_table.json): read from the files, no bench is re-run."""
import importlib.util
import json
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _module(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "scripts" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


figures = _module("quoted_figures")


def _readme():
    return (ROOT / "README.md").read_text(encoding="utf-8")


def test_the_readme_quotes_what_the_stored_results_hold():
    found = [name for name, _ in figures.blocks(_readme())]
    assert set(found) == set(figures.BLOCKS), "every block is quoted, and only those"
    assert [name for name, _, _ in figures.stale(_readme())] == [], (
        "README.md's figures differ from the stored results: run scripts/quoted_figures.py")


def test_a_figure_changed_by_hand_is_found(tmp_path):
    copy = tmp_path / "README.md"
    text = _readme()
    for name, block in figures.blocks(text):
        number = re.search(r"\d\.\d\d", block)
        if number is None:
            continue
        changed = block[: number.start()] + str((int(number[0][0]) + 1) % 10) + block[number.start() + 1:]
        copy.write_text(text.replace(block, changed, 1), encoding="utf-8")
        assert [n for n, _, _ in figures.stale(copy.read_text(encoding="utf-8"))] == [name]
    copy.write_text(figures.regenerate(copy.read_text(encoding="utf-8")), encoding="utf-8")
    assert figures.stale(copy.read_text(encoding="utf-8")) == []


def test_the_measured_effects_of_the_options_page_are_the_stored_ones():
    page = (ROOT / "docs" / "options.md").read_text(encoding="utf-8")
    assert "\n## Measured effects\n" in page
    quoted = page[page.index("## Measured effects\n"):]
    assert quoted == figures.measured_effects(), (
        "docs/options.md's measured effects differ from the stored results: run scripts/option_reference.py")


def test_a_measured_effect_changed_in_the_results_is_found(monkeypatch):
    stored = figures.load("soundness")
    row = next(r for r in stored["rows"] if r.get("held_ratio") and r["case"] == "monotone_constraints")
    before = figures.measured_effects()
    row["held_ratio"] += 10.0
    monkeypatch.setattr(figures, "load", lambda name: stored if name == "soundness" else figures.json.loads(
        figures.results_path(name).read_text(encoding="utf-8")))
    assert figures.measured_effects() != before


def test_the_stored_results_say_how_they_were_measured():
    paths = sorted((ROOT / "bench" / "results").glob("*.json"))
    # Every results file is one that the refresh command rewrites.
    spec = importlib.util.spec_from_file_location("refresh_results", ROOT / "bench" / "refresh_results.py")
    refresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(refresh)
    assert {p.stem for p in paths} | {"purpose"} == set(refresh.BENCHES)
    assert all(figures.results_path(name).is_file() for name in refresh.BENCHES)
    for path in paths:
        doc = json.loads(path.read_text(encoding="utf-8"))
        commands = doc.get("commands") or [doc["command"]]
        assert doc["bench"] == path.stem and doc["rows"], path.name
        for command in commands:
            script = re.match(r"python3 (bench/\w+\.py)", command)
            assert script and (ROOT / script[1]).is_file(), (path.name, command)


# A figure of a bench outside the blocks: a loss or ratio of four decimals, or a range of two.
_FIGURE = re.compile(r"\b\d+\.\d{4}\b|\b\d+\.\d\d\s*[–-]\s*\d+\.\d\d\b")


def test_the_readme_quotes_no_figure_outside_the_blocks():
    prose = re.sub(r"^```.*?^```", "", _readme(), flags=re.M | re.S)
    prose = re.sub(r"^<!-- figures:\w+ -->\n.*?^<!-- /figures -->$", "", prose, flags=re.M | re.S)
    assert _FIGURE.findall(prose) == []
