#!/usr/bin/env python3
"""The texts the programs show name this computer as a computer and its folders as Linux keeps
them: no string literal in the product sources calls a computer that runs Tovrel a Mac or points
into ~/Library.

Usage: scripts/check_texts.py [ROOT]   (exit 1 and one line per text found)
"""
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The libraries whose texts reach the window, the command line or a peer's screen.
DIRS = ["app", "desktop", "connect", "sync", "questions", "companion", "node", "broker", "vault", "agent",
        "owner", "helpers", "programs", "cli"]
WRONG = [
    (re.compile(r"\bMacs?\b"), "names a computer a Mac"),
    (re.compile(r"~/Library\b|\bLibrary/(Application Support|Logs|Group Containers|Caches)\b"),
     "points into ~/Library"),
]


# Texts that name a Mac on purpose: the word for a peer that reports its platform as macOS,
# and the placeholder a request body carries where the service names the device itself.
MEANT = {
    ("desktop/ui/connect_screens/sheets.cpp", "Mac"),
    ("desktop/companion_relay/connect.cpp", "Mac"),
    ("questions/feed.cpp", "feed.mac is not a Mac"),
}


def literals(text):
    """The string literals of C++ source text, with their line numbers; comments skipped."""
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            close = text.find(")" + delim + '"', open_paren)
            close = n if close < 0 else close
            yield line, text[open_paren + 1:close]
            line += text.count("\n", i, close)
            i = close + len(delim) + 2
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if c == '"':
                yield line, text[i + 1:j]
            i = j + 1
        else:
            i += 1


def main():
    found = []
    for d in DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, d)):
            dirnames[:] = sorted(x for x in dirnames if x != "testing")
            for name in sorted(filenames):
                if not name.endswith((".cpp", ".hpp")) or name.endswith("_test.cpp"):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                rel = os.path.relpath(path, ROOT)
                for line, literal in literals(text):
                    if (rel, literal) in MEANT:
                        continue
                    for rx, why in WRONG:
                        if rx.search(literal):
                            found.append(f"{rel}:{line}: {why}: \"{literal[:100]}\"")
    for f in found:
        print(f)
    if found:
        print(f"check_texts: {len(found)} texts to mend", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
