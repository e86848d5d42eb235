#!/usr/bin/env python3
"""Lists the facts of an earlier version of the docs that the docs of the checkout no longer hold.

    tools/docs-facts.py REF [FILE ...]     (default: README.md docs/reference.md)

Each paragraph, list item and table row of FILE at git REF is reduced to its key facts: the names
in backticks, the texts in double quotes and the numbers with their units. A fact counts as kept
when the README, a page of docs/, CHANGELOG.md or a script of examples/ holds it (spaces and line
breaks aside). Prints each paragraph that lost a fact, with the facts lost."""

import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def units(text):
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    for para in re.split(r"\n\s*\n", text):
        lines = para.split("\n")
        if all(line.startswith("|") for line in lines if line.strip()):
            yield from (line for line in lines if not re.fullmatch(r"\|[-| ]+\|", line))
        else:
            yield from re.split(r"\n(?=- )", para)


def facts(unit):
    found = set(re.findall(r"`([^`]+)`", unit)) | set(re.findall(r'"([^"]{3,})"', unit))
    found |= set(re.findall(r"\b\d[\d,.]*\s?(?:ms|µs|s|MiB|KiB|MB|KB|mm|kg|%|°/s³|°/s²|°/s)\b", unit))
    return {" ".join(f.split()) for f in found}


def main():
    ref = sys.argv[1]
    files = sys.argv[2:] or ["README.md", "docs/reference.md"]
    corpus = ""
    for path in ["README.md", "CHANGELOG.md", *glob.glob("docs/**/*.md", recursive=True), *glob.glob("examples/*.py")]:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            corpus += " " + f.read()
    corpus = " ".join(corpus.split())
    lost_any = 0
    for name in files:
        old = subprocess.run(["git", "show", f"{ref}:{name}"], cwd=ROOT, capture_output=True, text=True, check=True).stdout
        for unit in units(old):
            lost = sorted(f for f in facts(unit) if f not in corpus)
            if lost:
                lost_any += 1
                print(f"{name}: {' '.join(unit.split())[:160]}\n    lost: {lost}")
    print(f"{lost_any} paragraphs with a fact not found")
    return 1 if lost_any else 0


if __name__ == "__main__":
    sys.exit(main())
