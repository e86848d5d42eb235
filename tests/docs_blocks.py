"""The code blocks of the README and of the docs pages, found by page and heading, and run as
written with only their addresses replaced.

A page's fenced blocks are of three kinds, told by the word after the opening fence: `python` is a
program the suite runs (tests/test_docs_examples.py and the tests that name a block), `console` a
shell command and `text` what a program prints, which only show. tests/test_docs_blocks.py checks
that every `python` block is named by a test and that no block is of another kind."""

import os
import re
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A fence may be indented, inside a list item: its block is read dedented.
FENCE = re.compile(r"^( *)```(\S*)\n(.*?)^\1```\s*$", re.S | re.M)
HEADING = re.compile(r"^(#{1,6}) (.+?)\s*$", re.M)
# The kinds of block a page may hold: run by the suite, or only shown.
RUN, SHOWN = "python", ("console", "text")


def pages():
    """Every page that holds code blocks: README.md and the docs site's pages, root-relative."""
    found = ["README.md"]
    for folder, dirs, files in os.walk(os.path.join(ROOT, "docs")):
        dirs[:] = sorted(d for d in dirs if d != "_pending")  # drafts to fold in, no page of the site
        found += sorted(os.path.relpath(os.path.join(folder, f), ROOT) for f in files if f.endswith(".md"))
    return found


def _text(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return f.read()


def _without_fences(text):
    """The text with every fenced block blanked (its length kept, so that places match), so that a
    `# comment` in code is no heading."""
    return FENCE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def sections(page):
    """(heading, level, start, end) for each heading of `page`: the section runs to the next heading
    of the same or a higher level."""
    text = _text(page)
    heads = [(m.group(2), len(m.group(1)), m.start()) for m in HEADING.finditer(_without_fences(text))]
    found = []
    for i, (title, level, start) in enumerate(heads):
        end = next((s for t, lv, s in heads[i + 1:] if lv <= level), len(text))
        found.append((title, level, start, end))
    return text, found


def blocks(page):
    """(heading, index, kind, code) for every fenced block of `page`, under the nearest heading
    above it, numbered from 0 within that heading's own text."""
    text, heads = sections(page)
    found, counts = [], {}
    for m in FENCE.finditer(text):
        heading = max((h for h in heads if h[2] < m.start()), key=lambda h: h[2], default=("", 0, 0, 0))[0]
        index = counts.get(heading, 0)
        counts[heading] = index + 1
        found.append((heading, index, m.group(2), textwrap.dedent(m.group(3))))
    return found


def block(page, heading, index=0):
    """The `python` block number `index` directly under `heading` (the heading's text, without its
    #s) of `page`."""
    matches = [code for h, i, kind, code in blocks(page) if h == heading and i == index]
    assert matches, f"{page} has no block {index} under the heading {heading!r}"
    return matches[0]


def run_block(page, heading, addresses, capsys, namespace=None, index=0):
    """Runs the block with each of its addresses replaced by a fake's or a simulator's (in
    `namespace`, a fresh one by default); returns the printed lines."""
    code = block(page, heading, index)
    for written, actual in addresses.items():
        assert written in code, f"{written!r} is not in {page} {heading!r} block {index}"
        code = code.replace(written, actual)
    capsys.readouterr()
    exec(compile(code, f"{page}: {heading}", "exec"), {} if namespace is None else namespace)
    return capsys.readouterr().out.splitlines()
