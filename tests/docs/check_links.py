#!/usr/bin/env python3
"""Checks the relative links of README.md and docs/*.md: each must name a file
that exists and, with a '#fragment', a heading of that file whose anchor, by
the rule the repository's web view uses, is that fragment.

Usage: check_links.py SOURCE_DIR
Exit status 0 when every link holds, 1 with one line per broken link."""

import glob
import os
import re
import sys
import unicodedata

FENCE = re.compile(r"^\s{0,3}(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
# [text](target) and ![alt](target); a target ends at a space (a title
# follows) or at its closing parenthesis.
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")


def anchor_of(heading):
    """The anchor of a heading's text: the text as shown (link targets,
    emphasis and code marks dropped), lower case, every character that is
    neither a letter, a digit, a space, '-' nor '_' dropped, spaces to '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").replace("*", "")
    text = text.strip().lower()
    kept = []
    for ch in text:
        cat = unicodedata.category(ch)
        if ch in " -_" or cat[0] in "LN" or cat == "Mn":
            kept.append(ch)
    return "".join(kept).replace(" ", "-")


def scan(path):
    """The anchors of a Markdown file's headings and its links as
    (line number, target), outside fenced code and code spans."""
    anchors, links = set(), []
    seen = {}
    in_fence = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                in_fence = not in_fence
                continue
            if in_fence:
                continue
            m = HEADING.match(line)
            if m:
                base = anchor_of(m.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                anchors.add(base if n == 0 else f"{base}-{n}")
            for target in LINK.findall(CODE_SPAN.sub("", line)):
                links.append((number, target))
    return anchors, links


def is_external(target):
    return re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) is not None


def check(source_dir):
    pages = [os.path.join(source_dir, "README.md")]
    pages += sorted(glob.glob(os.path.join(source_dir, "docs", "*.md")))
    anchors_of = {}

    def anchors(path):
        if path not in anchors_of:
            anchors_of[path] = scan(path)[0]
        return anchors_of[path]

    broken = []
    count = 0
    for page in pages:
        for number, target in scan(page)[1]:
            if is_external(target):
                continue
            count += 1
            where = f"{os.path.relpath(page, source_dir)}:{number}: {target}"
            file_part, _, fragment = target.partition("#")
            path = (os.path.normpath(os.path.join(os.path.dirname(page), file_part))
                    if file_part else page)
            if not os.path.exists(path):
                broken.append(f"{where}: no file {os.path.relpath(path, source_dir)}")
                continue
            if fragment:
                if not path.endswith(".md"):
                    broken.append(f"{where}: an anchor into a file that is not Markdown")
                elif fragment not in anchors(path):
                    broken.append(f"{where}: no heading with the anchor #{fragment} in "
                                  f"{os.path.relpath(path, source_dir)}")
    return count, broken


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    count, broken = check(sys.argv[1])
    for line in broken:
        print(line)
    if count == 0:
        print("no relative links found: the pages were not read", file=sys.stderr)
        return 1
    print(f"{count} relative links checked, {len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
