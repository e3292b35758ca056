"""The README's Python section works as written: its blocks run in order, in a folder holding
the example cases."""

import os
import re
import shutil

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def python_blocks():
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = text[text.index("## Python: the module `kiv`"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_readme_examples_run(tmp_path, monkeypatch):
    blocks = python_blocks()
    assert len(blocks) == 4
    os.makedirs(tmp_path / "docs")
    shutil.copy(os.path.join(ROOT, "docs", "example-cases.csv"), tmp_path / "docs")
    monkeypatch.chdir(tmp_path)
    names = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), names)
    assert names["r"].summary["peak_day"] > 0
    assert names["text"].startswith("R_0,mean,result,")
    assert abs(names["f"].values["R_0"] - 2.2) < 0.1
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        pytest.skip("matplotlib is not installed: no chart drawn")
    assert os.path.getsize(tmp_path / "run.png") > 0
