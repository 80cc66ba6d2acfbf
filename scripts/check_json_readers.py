#!/usr/bin/env python3
"""Fails when product code outside common/ reads JSON text with nlohmann's own parser.

nlohmann's parse builds documents of any depth, and copying, printing or comparing such a
document recurses once per level: one deeply nested text from outside the process is a stack
overflow. Every JSON text is therefore read by the bounded readers of common/ (parse_strict
in json.hpp, parse_or_discarded, sax_parse_bounded, is_json_text in json_bounded.hpp, and
the record readers of json_sources.hpp), the one place that calls nlohmann's entry points.

Flagged outside common/, in C++ code with comments and string literals taken out:
- `X::parse(`, `X::accept(`, `X::sax_parse(` and `X::from_cbor(` (and the other binary
  formats) where X names a JSON type (nlohmann::json, ordered_json, basic_json, Json,
  OrderedJson, a local alias such as `json`, or a template parameter J);
- the `_json` literal, `operator>>` into a document and `>>` into a variable declared with a
  JSON type in the same file;
- nlohmann's parser and DOM builders (`detail::parser`, `json_sax_dom_parser`).

Test code parses its own fixtures and the output of the program under test, and is exempt:
unit tests (*_test.cpp), the libraries' test fixtures (test_*.hpp, *_fixture.hpp,
*test_support.hpp, testing/), tests/ and bench/. Fuzz targets are checked.

Takes the source tree as its argument (default: the one it is in). Prints one line per
offending call and exits 1; exits 0 silently when all is in order. The patterns are checked
against a table of samples first, so a broken pattern fails here rather than passing all.
"""
import os
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
CODE = (".cpp", ".hpp", ".h", ".cc", ".mm")
SKIPPED_TOP = ("common", "tests", "bench", "build", ".git")

JSON_TYPE = r"(?:\w*(?:json|Json|JSON)\w*|J)"
ENTRY = re.compile(JSON_TYPE + r"\s*::\s*(parse|accept|sax_parse|from_(?:cbor|msgpack|ubjson|bjdata|bson))\s*\(")
LITERAL = re.compile(r"(?:\"|\))_json\b")
EXTRACT = re.compile(r"\boperator\s*>>\s*\(")
BUILDERS = re.compile(r"\b(?:detail\s*::\s*parser\b|json_sax_dom_(?:callback_)?parser\b)")
DECLARED = re.compile(r"\b" + JSON_TYPE + r"\s*&?\s+(\w+)\s*[;=({]")
STREAM_INTO = re.compile(r">>\s*(\w+)")


HIDDEN = re.compile(r"""//[^\n]*|/\*.*?\*/|\bR"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'""", re.S)


def code_only(text):
    """The text with comments, string and character literals blanked (quotes and lines kept)."""
    def blank(m):
        inner = re.sub(r"[^\n]", " ", m.group(0))
        return ('"' + inner[1:-1] + '"') if m.group(0)[-1] == '"' else inner
    return HIDDEN.sub(blank, text)


def findings(text):
    """[(line number, what)] for one file's text."""
    code = code_only(text)
    found = []
    json_names = {m.group(1) for m in DECLARED.finditer(code)}
    for number, line in enumerate(code.splitlines(), 1):
        for pattern in (ENTRY, LITERAL, EXTRACT, BUILDERS):
            for m in pattern.finditer(line):
                found.append((number, m.group(0).strip()))
        for m in STREAM_INTO.finditer(line):
            if m.group(1) in json_names:
                found.append((number, m.group(0)))
    return found


SAMPLES = [
    ("auto v = nlohmann::json::parse(text);", True),
    ("Json v = Json::parse(text, nullptr, false);", True),
    ("auto v = OrderedJson::parse(text);", True),
    ("doc = json::parse(*before, nullptr, false);", True),
    ("bool ok = Json::accept(body);", True),
    ("json::Json::sax_parse(text, &reader);", True),
    ("auto v = J::parse(text);", True),
    ("auto v = nlohmann::json::from_cbor(bytes);", True),
    ('auto v = R"({"a":1})"_json;', True),
    ("nlohmann::json doc;\nstream >> doc;", True),
    ("std::istream& operator>>(std::istream& in, Thing& t);", True),
    ("nlohmann::detail::parser<Json, Adapter> p;", True),
    ("auto v = json::parse_strict(text);", False),
    ("Json v = json::parse_or_discarded(text);", False),
    ("auto url = RelayUrl::parse(text);", False),
    ("auto r = Request::parse(line);", False),
    ("// Json::parse(text) would recurse", False),
    ('fail("Json::parse(x) failed");', False),
    ("int n = 0;\nn = bits >> n;", False),
]


def check_samples():
    wrong = []
    for sample, flagged in SAMPLES:
        if bool(findings(sample)) != flagged:
            wrong.append(f"check_json_readers: the pattern {'misses' if flagged else 'flags'}: {sample!r}")
    return wrong


def exempt(relative):
    parts = relative.parts
    name = relative.name
    if parts[0] in SKIPPED_TOP or parts[0].startswith("build"):
        return True
    if "testing" in parts[:-1] or "fuzz_corpus" in parts:
        return True
    return (name.endswith("_test.cpp") or name.startswith("test_") or name.endswith("_fixture.hpp")
            or name.endswith("test_support.hpp"))


def add_problems(path, relative, problems):
    for number, what in findings(path.read_text(errors="replace")):
        problems.append(f"{relative}:{number}: `{what}` reads JSON unbounded; use the readers of common/json_bounded.hpp")


def main():
    problems = check_samples()
    for folder, subfolders, files in os.walk(root):
        here = pathlib.Path(folder).relative_to(root)
        if here.parts and exempt(here / "-"):
            subfolders.clear()
            continue
        subfolders.sort()
        for name in sorted(files):
            relative = here / name
            if pathlib.Path(name).suffix in CODE and not exempt(relative):
                add_problems(root / relative, relative, problems)
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
