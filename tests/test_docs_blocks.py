"""Every code block of the README and of the docs pages is run by the suite or marked as one that
only shows (a shell command, a program's output): a `python` block that no test names, or a block
of any other kind, fails here. A test names a block by a call with the page and the heading as
literal texts (and `index=` for the second block under one heading), as docs_blocks.run_block
takes them."""

import ast
import os

from docs_blocks import ROOT, RUN, SHOWN, blocks, pages

TESTS = os.path.join(ROOT, "tests")
PAGE_NAMES = {"README": "README.md", "RMI": "docs/interfaces/rmi.md", "STMO": "docs/interfaces/stream-motion.md",
              "HMI": "docs/interfaces/snpx-hmi.md", "HSPO": "docs/interfaces/hspo.md",
              "TUTORIAL": "docs/tutorial/first-session.md"}


def named_blocks():
    """(page, heading, index) of every call in tests/ whose first two arguments are a page (a text,
    or one of test_docs_examples' page constants) and a heading."""
    found = set()
    for name in os.listdir(TESTS):
        if not name.endswith(".py"):
            continue
        with open(os.path.join(TESTS, name), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        for node in ast.walk(tree):
            if not isinstance(node, ast.Call) or len(node.args) < 2:
                continue
            page, heading = node.args[:2]
            if isinstance(page, ast.Name):
                page = PAGE_NAMES.get(page.id)
            elif isinstance(page, ast.Constant) and isinstance(page.value, str) and page.value.endswith(".md"):
                page = page.value
            else:
                continue
            if page is None or not (isinstance(heading, ast.Constant) and isinstance(heading.value, str)):
                continue
            index = next((k.value.value for k in node.keywords if k.arg == "index" and isinstance(k.value, ast.Constant)),
                         0)
            found.add((page, heading.value, index))
    return found


def test_every_block_is_run_or_only_shown():
    named = named_blocks()
    wrong = []
    for page in pages():
        for heading, index, kind, _ in blocks(page):
            if kind == RUN and (page, heading, index) not in named:
                wrong.append(f"{page}: block {index} under {heading!r} is run by no test")
            elif kind != RUN and kind not in SHOWN:
                wrong.append(f"{page}: block {index} under {heading!r} is marked {kind!r}, not python, console or text")
    assert not wrong, "\n".join(wrong)


def test_every_named_block_exists():
    """A test that names a block no page has (a heading renamed) fails here, not only in its own
    run."""
    present = {(page, heading, index) for page in pages() for heading, index, kind, _ in blocks(page) if kind == RUN}
    assert sorted(named_blocks() - present) == []
