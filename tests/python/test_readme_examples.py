"""Every python code block of README.md runs as written, on its own: in a fresh namespace, in a
temporary working directory (the blocks write files). Its links within the page lead to a heading,
and the files it names are there."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.M | re.S)
PROSE = re.sub(r"^```.*?^```", "", README.read_text(), flags=re.M | re.S)


def test_readme_has_python_blocks():
    assert len(BLOCKS) >= 2


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_block_runs_alone(index, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    exec(compile(BLOCKS[index], f"README.md python block {index + 1}", "exec"), {"__name__": "__readme__"})


def _anchor(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, spaces as dashes."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_links_within_the_page_lead_to_headings():
    anchors = {_anchor(h) for h in re.findall(r"^#+ (.+)$", PROSE, flags=re.M)}
    links = re.findall(r"\]\(#([^)]+)\)", PROSE)
    assert {"performance", "soundness-and-purpose-benches"} <= set(links)
    assert set(links) <= anchors


def test_named_files_exist_and_the_quality_benches_are_named():
    root = README.parent
    named = set(re.findall(r"`((?:bench|tests/python|scripts|docs)/[\w./-]+\.(?:py|json|md|cpp|sh))`", PROSE))
    assert {"bench/bench_soundness.py", "bench/bench_purpose.py", "bench/purpose_table.json",
            "tests/python/test_purpose.py"} <= named
    assert [n for n in named if not (root / n).is_file()] == []
