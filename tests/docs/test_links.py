"""Every relative link and image of the Markdown documents points to a file of the tree, and its
#fragment, where it has one, to a heading of that document as GitHub anchors it. Links to other
sites are not followed: the test needs no network.

OSTRA_SOURCE_DIR names the source tree (by default the one this file lies in).
"""

import os
import re
import tempfile
import unittest

SOURCE_DIR = os.environ.get("OSTRA_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
# [text](target) and ![alt](target); the text may hold one level of brackets (an image in a link).
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML_LINK = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*[\"']([^\"']*)[\"']", re.I)
HTML_ANCHOR = re.compile(r"<a\b[^>]*?\b(?:name|id)\s*=\s*[\"']([^\"']*)[\"']", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def documents(root):
    """The Markdown files of the source tree, build folders (those with a CMakeCache.txt) and
    hidden folders left out."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                         and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        found += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".md")]
    return found


def prose_lines(text):
    """(line number, line, line with its code spans blanked out) of the lines outside fenced and
    indented code blocks."""
    fence = None
    previous_blank = True
    in_indented_code = False
    for number, line in enumerate(text.split("\n"), 1):
        blank = not line.strip()
        if fence:
            m = FENCE.match(line)
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            continue
        m = FENCE.match(line)
        if m:
            fence = m.group(1)
            continue
        indented = line.startswith("    ") or line.startswith("\t")
        if indented and (previous_blank or in_indented_code):
            in_indented_code = True
            continue
        if not blank:
            in_indented_code = False
        previous_blank = blank
        yield number, line, CODE_SPAN.sub(lambda s: " " * len(s.group(0)), line)


def heading_slug(text):
    """GitHub's anchor for a heading: the text as rendered (links as their text, no code or
    emphasis marks), lower case, without punctuation but hyphens and underscores, blanks as
    hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = text.replace("`", "").replace("*", "")
    text = re.sub(r"(?<!\w)_+|_+(?!\w)", "", text)
    return re.sub(r"[^\w\- ]", "", text.strip().lower()).replace(" ", "-")


def anchors(text):
    """The anchors of a document: its headings' slugs (a repeated one numbered -1, -2, ... as
    GitHub does) and the names of its HTML anchors."""
    found = set()
    count = {}
    for _, line, prose in prose_lines(text):
        m = ATX_HEADING.match(line)
        if m:
            slug = heading_slug(m.group(2))
            n = count.get(slug, 0)
            count[slug] = n + 1
            found.add(slug if n == 0 else f"{slug}-{n}")
        found.update(HTML_ANCHOR.findall(prose))
    return found


def targets(text):
    """(line number, target) of every link, image and reference definition in the prose."""
    for number, _, line in prose_lines(text):
        for m in INLINE_LINK.finditer(line):
            yield number, m.group(1)
        m = REFERENCE_DEFINITION.match(line)
        if m:
            yield number, m.group(1)
        for target in HTML_LINK.findall(line):
            yield number, target


def broken_links(root):
    """'file:line: target: why' for every relative link that does not resolve."""
    problems = []
    anchor_cache = {}
    for document in documents(root):
        with open(document, encoding="utf-8") as f:
            text = f.read()
        for number, target in targets(text):
            target = target.strip("<>")
            if not target or SCHEME.match(target) or target.startswith("//"):
                continue
            path, _, fragment = target.partition("#")
            path = path.split("?", 1)[0]
            resolved = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
            where = f"{os.path.relpath(document, root)}:{number}: {target}"
            if not os.path.exists(resolved):
                problems.append(f"{where}: no such file")
                continue
            if not fragment:
                continue
            if not resolved.endswith(".md"):
                problems.append(f"{where}: a fragment into a file that is not Markdown")
                continue
            if resolved not in anchor_cache:
                with open(resolved, encoding="utf-8") as f:
                    anchor_cache[resolved] = anchors(f.read())
            if fragment not in anchor_cache[resolved]:
                problems.append(f"{where}: no heading with that anchor")
    return problems


class DocumentLinks(unittest.TestCase):

    def test_every_relative_link_resolves(self):
        self.assertTrue(os.path.isfile(os.path.join(SOURCE_DIR, "README.md")), SOURCE_DIR)
        self.assertEqual(broken_links(SOURCE_DIR), [])


class TheCheckItself(unittest.TestCase):
    """The check on a small tree of its own: what it must find, and what it must let pass."""

    CASES = [
        # (link in a.md, broken?)
        ("[b](b.md)", False),
        ("[b](./sub/../b.md)", False),
        ("![picture](sub/picture.png)", False),
        ("[folder](sub)", False),
        ("[heading](b.md#the-heading)", False),
        ("[heading with code](b.md#the-ostractl-command)", False),
        ("[second of two](b.md#twice-1)", False),
        ("[own heading](#own-heading)", False),
        ("[html anchor](b.md#kept)", False),
        ("[site](https://example.org/missing.md)", False),
        ("[mail](mailto:someone@example.org)", False),
        ("`[in code](missing.md)`", False),
        ("[missing](missing.md)", True),
        ("![missing picture](sub/missing.png)", True),
        ("[missing heading](b.md#no-such-heading)", True),
        ("[third of two](b.md#twice-2)", True),
        ("[heading of this file](#no-such-heading)", True),
        ("[fragment into a picture](sub/picture.png#x)", True),
        ("[ref]: missing.md", True),
        ('<img src="missing.png">', True),
    ]

    def test_cases(self):
        for link, broken in self.CASES:
            with self.subTest(link=link), tempfile.TemporaryDirectory() as root:
                os.mkdir(os.path.join(root, "sub"))
                open(os.path.join(root, "sub", "picture.png"), "wb").close()
                with open(os.path.join(root, "b.md"), "w") as f:
                    f.write("# The heading\n\n## The `ostractl` command\n\n## Twice\n\n## Twice\n\n"
                            '<a name="kept"></a>\n')
                with open(os.path.join(root, "a.md"), "w") as f:
                    f.write(f"# Own heading\n\n{link}\n\n    [indented code](missing.md)\n\n"
                            "```\n[fenced code](missing.md)\n```\n")
                problems = broken_links(root)
                self.assertEqual(len(problems), 1 if broken else 0, problems)
                if broken:
                    self.assertTrue(problems[0].startswith("a.md:3: "), problems)


if __name__ == "__main__":
    unittest.main()
