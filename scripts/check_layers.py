#!/usr/bin/env python3
"""Fails when a library includes a header of a library listed after it.

Each top-level folder is one library, in the order of the tovrel_folder(...) calls in the
root CMakeLists.txt; a call's LAYERS orders subfolders inside its library the same way. Tests follow the same order as
their library; only unit tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and the libraries'
test fixtures (test_*.hpp, *_fixture.hpp, *test_support.hpp, testing/) include the shared
test support in tests/. A listed folder without code is an error too.

Takes the source tree as its argument (default: the one it is in). Prints one line per
offending include and exits 1; exits 0 silently when all is in order.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
CALL = re.compile(r"^\s*tovrel_folder\(([^)]*)\)", re.MULTILINE)
TEST_SUPPORT = "tests/"
CODE = (".cpp", ".hpp")


def libraries():
    """[(folder, [layer subfolders])] in list order."""
    text = (root / "CMakeLists.txt").read_text()
    text = re.sub(r"#.*", "", text)
    out = []
    for call in CALL.finditer(text):
        words = call.group(1).split()
        folder, layers, key = words[0], [], None
        for word in words[1:]:
            if word in ("DEPS", "LAYERS"):
                key = word
            elif key == "LAYERS":
                layers.append(f"{folder}/{word}")
        out.append((folder, layers))
    return out


def owner(path, folders):
    """The listed top-level folder that holds `path`, or None."""
    top = path.split("/", 1)[0]
    return top if top in folders else None


def layer(path, layers):
    for i, sub in enumerate(layers):
        if path.startswith(sub + "/"):
            return i
    return None


def may_use_test_support(rel):
    name = rel.rsplit("/", 1)[-1]
    return (name.endswith("_test.cpp") or name.endswith("_fuzz.cpp") or name.startswith("test_")
            or name.endswith("_fixture.hpp") or name.endswith("test_support.hpp") or "/testing/" in rel)


def main():
    libs = libraries()
    if not libs:
        print("check_layers: no tovrel_folder(...) calls found in CMakeLists.txt", file=sys.stderr)
        return 1
    folders = [folder for folder, _ in libs]
    problems = [f"CMakeLists.txt: {folder} is not a top-level folder; a library is one" for folder in folders if "/" in folder]
    rank = {folder: i for i, folder in enumerate(folders)}
    layers_of = dict(libs)
    for folder in folders:
        base = root / folder
        files = sorted(p for p in base.rglob("*") if p.suffix in CODE and p.is_file()) if base.is_dir() else []
        if not files:
            problems.append(f"CMakeLists.txt: {folder} is listed but has no code")
            continue
        for path in files:
            rel = path.relative_to(root).as_posix()
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1)
                where = f"{rel}:{number}"
                if header.startswith(TEST_SUPPORT):
                    if not may_use_test_support(rel):
                        problems.append(f'{where}: "{header}" is test support, which only tests and fixtures include')
                    continue
                target = owner(header, folders)
                if target is None:
                    if (root / header.split("/", 1)[0]).is_dir():
                        problems.append(f'{where}: "{header}" belongs to no library of CMakeLists.txt')
                    continue
                if rank[target] > rank[folder]:
                    problems.append(f'{where}: {folder} includes "{header}" of {target}, listed after it')
                elif target == folder:
                    own, theirs = layer(rel, layers_of[folder]), layer(header, layers_of[folder])
                    if own is not None and theirs is not None and theirs > own:
                        problems.append(f'{where}: {layers_of[folder][own]} includes "{header}" of '
                                        f"{layers_of[folder][theirs]}, a layer listed after it")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
