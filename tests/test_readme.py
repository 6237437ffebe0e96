"""Every ```python block of README.md runs.

The blocks of one ``##`` section run in order in one namespace (a section's
later block may use what an earlier one defined); sections start afresh. A
block that needs an optional extra says so on the line before its fence,
``<!-- extra: NAME -->`` (NAME an extra of pyproject.toml), and is skipped,
with the reason, only when that extra's packages are not installed. Blocks
without one need only what ``pip install ".[test]"`` installs.
"""

from __future__ import annotations

import importlib.metadata as md
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional

import pytest
from packaging.requirements import Requirement

README = Path(__file__).resolve().parents[1] / "README.md"
EXTRA = re.compile(r"^<!--\s*extra:\s*([\w-]+)\s*-->$")


@dataclass
class Block:
    line: int  # line of the first code line, from 1
    code: str
    extra: Optional[str]


def python_blocks(text: str) -> Dict[str, List[Block]]:
    """The python blocks of each ## section, in order."""
    sections: Dict[str, List[Block]] = {}
    section = "(before the first section)"
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip()
        elif line.strip().startswith("```"):
            lang = line.strip()[3:].strip()
            start = i + 1
            i = start
            while i < len(lines) and lines[i].strip() != "```":
                i += 1
            assert i < len(lines), f"README.md:{start}: a code fence is never closed"
            if lang == "python":
                before = next((lines[k].strip() for k in range(start - 2, -1, -1) if lines[k].strip()), "")
                m = EXTRA.match(before)
                sections.setdefault(section, []).append(
                    Block(start + 1, "\n".join(lines[start:i]) + "\n", m.group(1) if m else None))
        i += 1
    return sections


SECTIONS = python_blocks(README.read_text(encoding="utf-8"))


def missing_for(extra: str) -> List[str]:
    """The requirements of the extra that are not installed (named as in
    the package's metadata); refuses an extra the package does not declare."""
    requires = [Requirement(r) for r in md.requires("ravo_physics") or []]
    wanted = [r for r in requires if r.marker is not None and "extra" in str(r.marker)
              and r.marker.evaluate({"extra": extra})]
    assert wanted, f"README names the extra {extra!r}, which ravo_physics does not declare"
    out = []
    for r in wanted:
        try:
            md.version(r.name)
        except md.PackageNotFoundError:
            out.append(str(r))
    return out


def test_readme_has_the_examples_of_every_part():
    assert {"Usage", "Many pairs per frame", "Meshes"} <= set(SECTIONS), sorted(SECTIONS)


@pytest.mark.parametrize("section", SECTIONS, ids=list(SECTIONS))
def test_section_blocks_run(section):
    namespace: Dict[str, object] = {"__name__": "__readme__"}
    for block in SECTIONS[section]:
        if block.extra is not None:
            missing = missing_for(block.extra)
            if missing:
                pytest.skip(f"README.md:{block.line} needs the {block.extra!r} extra "
                            f"(pip install \".[{block.extra}]\"): {', '.join(missing)} not installed")
        # padded so that a traceback names the README's own line
        exec(compile("\n" * (block.line - 1) + block.code, str(README), "exec"), namespace)


@pytest.mark.parametrize("text, want", [
    ("## A\n```python\nx = 1\n```\n```sh\nls\n```\n## B\n<!-- extra: bench -->\n\n```python\ny = 2\n```\n",
     {"A": [(3, "x = 1\n", None)], "B": [(12, "y = 2\n", "bench")]}),
    ("## A\ntext\n```python\na\nb\n```\n```python\nc\n```\n",
     {"A": [(4, "a\nb\n", None), (8, "c\n", None)]}),
], ids=["extras and other languages", "two blocks in a section"])
def test_blocks_are_found_with_their_lines_and_extras(text, want):
    got = {k: [(b.line, b.code, b.extra) for b in v] for k, v in python_blocks(text).items()}
    assert got == want


def test_an_extra_counts_as_missing_when_one_of_its_packages_is(monkeypatch):
    requires = ['numpy>=1.22', 'scipy>=1.8; extra == "sci"', 'numpy>=1.22; extra == "sci"',
                'other; extra == "else"']
    installed = {"numpy"}

    def version(name):
        if name not in installed:
            raise md.PackageNotFoundError(name)
        return "1"

    monkeypatch.setattr(md, "requires", lambda dist: requires)
    monkeypatch.setattr(md, "version", version)
    assert missing_for("sci") == ['scipy>=1.8; extra == "sci"']
    installed.add("scipy")
    assert missing_for("sci") == []
    with pytest.raises(AssertionError, match="does not declare"):
        missing_for("nowhere")
