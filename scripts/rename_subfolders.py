#!/usr/bin/env python3
"""Gives every subfolder whose name another library also uses a name of its own.

Two libraries with a subfolder of one name ("relay/sync" beside "sync/", "relay/proxy" beside
"broker/proxy") read as one folder to a person and to the tools that draw the project's
structure. Each pair in RENAMES is moved with `git mv`, and every mention of the old path in
the tree follows it: #include lines, the root CMakeLists.txt (paths, and the library-relative
LAYERS words and FUZZ_SOURCES patterns of the folder's own tovrel_folder call), scripts,
tests and prose. Conventions that every library shares on purpose keep their names:
`testing/` (test fixtures, which scripts/check_layers.py recognises), `exe/` (a program's
entry) and the `builtin/` data folders.

Run it from anywhere inside the work tree; it works on the tree it is in (or the one given as
its argument). It is idempotent: a folder already moved is skipped, and a second run changes
nothing. Prints each move and the number of files rewritten.
"""
import pathlib
import re
import subprocess
import sys

# Old path -> new path, from the root. A folder nested in a renamed one is named by its old
# path; the nested one moves first. Each new name sorts among its siblings where the old one
# did, so every library lists its files in the same order and its unity batches hold the same
# units (a batch that gained a neighbour could meet two file-local helpers of one name);
# `order_kept` checks it before anything moves.
RENAMES = {
    # sync, three ways
    "relay/sync": "relay/sync_routes",             # the relay's snapshot sync routes and store
    "sync/relay": "sync/relay_client",             # relay sync's client: session, calls, passes
    "vault/sync": "vault/sync_copies",             # a vault's sync copies and their strip
    "desktop/ui/sync/relay": "desktop/ui/sync/relay_sync",  # the window's relay-sync sheets
    "desktop/ui/sync": "desktop/ui/sync_screens",  # the window's sync screens
    # questions, approvals
    "relay/questions": "relay/question_routes",    # the relay's owner-question routes
    "broker/approvals": "broker/approval_queue",   # the approval queue and owner gate
    "questions/approvals": "questions/approval_records",  # the approval vocabulary shared with devices
    # proxies
    "relay/proxy": "relay/proxy_swap",             # the relay's swap proxy on "/p/"
    "broker/proxy": "broker/proxy_per_run",        # the per-run HTTPS proxy
    # accounts
    "relay/account": "relay/account_service",      # the hosted account service's routes
    "connect/account": "connect/account_client",   # the client's account: state, sign-in, operations
    "desktop/ui/connect": "desktop/ui/connect_screens",  # Settings > Connect
    # devices
    "relay/devices": "relay/device_sign_in",       # device sign-in and its nonces
    "vault/devices": "vault/device_records",       # trusted, relay, companion and cloud devices
    "desktop/ui/devices": "desktop/ui/devices_page",  # Settings > Devices
    # tunnels
    "relay/tunnel": "relay/tunnel_broker",         # the node tunnel's broker and ingress
    "node/tunnel": "node/tunnel_link",             # the node's link to a relay
    "connect/tunnel": "connect/tunnel_access",     # the tunnel's account sign-in and registration
    # stores and records
    "relay/store": "relay/store_teams",            # the store handle and the team store's schemas
    "owner/store": "owner/store_session",          # the owner session's records
    "vault/store": "vault/storage",                # the vault file: keying, schema, backup
    "relay/records": "relay/records_api",          # the relay API's records
    "vault/records": "vault/records_usage",        # usage, waiting runs, overview
    # the rest
    "relay/start": "relay/serving",                # the relay's start and serving threads
    "desktop/ui/start": "desktop/ui/start_screens",
    "relay/cli": "relay/cli_team",                 # `tovrel team`
    "broker/learning": "broker/learned_answers",   # remembered answers and patterns in a run
    "vault/learning": "vault/learning_store",      # the stored answers, decisions, calibration
    "broker/bouncer": "broker/bouncer_model",      # the bouncer model's client
    "desktop/ui/bouncer": "desktop/ui/bouncer_pages",
    "vault/items": "vault/items_store",            # items, drafts, history, folders, passkeys
    "desktop/ui/items": "desktop/ui/item_screens",
    "vault/import": "vault/importers",             # CSV, ZIP and 1Password readers
    "desktop/ui/import": "desktop/ui/import_screens",
    "vault/agents": "vault/agent_records",         # agents, tokens, grants, bindings
    "desktop/ui/agents": "desktop/ui/agents_page",
    "app/desktop": "app/desktop_app",              # the desktop app core and its window
}

# Files whose text is rewritten (git's tracked files with these endings or names).
TEXT_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".cmake", ".txt", ".py", ".sh", ".md", ".json", ".js", ".mjs",
                 ".ts", ".toml", ".yml", ".yaml", ".sb", ".in", ".supp", ".service", ".cfg"}
TEXT_NAMES = {"CMakeLists.txt", "run", "Makefile", ".gitignore", ".gitattributes"}


def git(root, *args):
    return subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True, text=True).stdout


def full_map():
    """Every old path with its final new path, nested renames resolved, longest first."""
    out = {}
    for old, new in RENAMES.items():
        final = new
        # A folder inside a renamed parent ends below the parent's new name.
        for parent_old, parent_new in RENAMES.items():
            if parent_old != old and new.startswith(parent_old + "/"):
                final = parent_new + new[len(parent_old):]
        out[old] = final
        # The old path inside an already renamed parent, for a second run after a partial one.
        for parent_old, parent_new in RENAMES.items():
            if parent_old != old and old.startswith(parent_old + "/"):
                out[parent_new + old[len(parent_old):]] = final
    return dict(sorted(out.items(), key=lambda kv: -len(kv[0])))


def order_kept(files):
    """The renames that would move a file to another place in its library's sorted list."""
    mapping = full_map()

    def renamed(path):
        for old, new in mapping.items():
            if path.startswith(old + "/"):
                return new + path[len(old):]
        return path

    tracked = [f for f in files if f]
    before = sorted(tracked)
    after = [renamed(f) for f in before]
    moved = []
    for lib in {f.split("/", 1)[0] for f in tracked}:
        mine = [(a, b) for a, b in zip(before, after) if a.startswith(lib + "/")]
        if [b for _, b in mine] != sorted(b for _, b in mine):
            moved.append(lib)
    return sorted(moved)


def move(root):
    moved = []
    # Deepest first, so a nested folder moves inside its old parent, then the parent moves.
    for old in sorted(RENAMES, key=lambda p: -p.count("/")):
        new = RENAMES[old]
        source = root / old
        target = root / new
        if not source.is_dir():
            continue
        tracked = git(root, "ls-files", "--", old).strip()
        if not tracked:
            continue
        if target.exists():
            # A branch merged after an earlier run brought files back under the old name:
            # they join the folder that was moved before.
            for name in tracked.split("\n"):
                destination = root / (new + name[len(old):])
                if destination.exists():
                    sys.exit(f"rename_subfolders: {destination} exists already beside {name}")
                destination.parent.mkdir(parents=True, exist_ok=True)
                git(root, "mv", name, str(destination.relative_to(root)))
        else:
            git(root, "mv", old, new)
        moved.append((old, new))
    return moved


def path_pattern(mapping):
    # One pass over the text for every old path, the longest first at each place. A whole path
    # component run: not the tail of a longer name ("ui/sync" in "ui/syncs"), not a file beside
    # the folder ("relay/sync.hpp").
    keys = "|".join(re.escape(old) for old in mapping)
    return re.compile(r"(?<![\w\-.])(?:" + keys + r")(?![\w\-])(?!\.[A-Za-z])")


def rewrite_paths(text, mapping, pattern):
    def replace(match):
        start = match.start()
        if start > 0 and text[start - 1] == "/":
            # Preceded by another component: follow only below a variable that names the tree
            # or a parent folder ("${PROJECT_SOURCE_DIR}/relay/sync", "../relay/sync");
            # "desktop/ui/sync/relay" is not "sync/relay", nor "/vaults/0/sync/relay".
            if not (text[:start].endswith("}/") or text[:start].endswith("../")):
                return match.group(0)
        return mapping[match.group(0)]

    return pattern.sub(replace, text)


def rewrite_cmake_calls(text, libs_map):
    """LAYERS words and FUZZ_SOURCES patterns are relative to their library's folder."""
    def call(match):
        body = match.group(1)
        words = body.split()
        if not words:
            return match.group(0)
        lib = words[0]
        renames = libs_map.get(lib, {})
        if not renames:
            return match.group(0)
        lines = []
        for line in body.split("\n"):
            code, hash_, comment = line.partition("#")
            for rel_old, rel_new in sorted(renames.items(), key=lambda kv: -len(kv[0])):
                code = re.sub(r"(?<![\w\-./])" + re.escape(rel_old) + r"(?=[/\s)]|$)", rel_new, code)
            lines.append(code + hash_ + comment)
        body = "\n".join(lines)
        return "tovrel_folder(" + body + ")"

    return re.sub(r"tovrel_folder\(([^)]*)\)", call, text)


def main():
    here = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    root = pathlib.Path(git(here, "rev-parse", "--show-toplevel").strip())
    mapping = full_map()
    unordered = order_kept(git(root, "ls-files").split("\n"))
    # Checked on the first run only: files that come back under an old name later are new
    # files, placed like any file added to the moved folder.
    first_run = not any(root.joinpath(new).exists() for new in RENAMES.values())
    if unordered and first_run:
        sys.exit("rename_subfolders: the new names would reorder the files of " + ", ".join(unordered))
    moved = move(root)

    libs_map = {}
    for old, new in mapping.items():
        lib, _, rel_old = old.partition("/")
        new_lib, _, rel_new = new.partition("/")
        if lib == new_lib:
            libs_map.setdefault(lib, {})[rel_old] = rel_new

    pattern = path_pattern(mapping)
    # Most files name none of the folders: a plain search passes them by.
    quick = re.compile("|".join(re.escape(old) for old in mapping))
    changed = 0
    for name in git(root, "ls-files").split("\n"):
        if not name:
            continue
        path = root / name
        if path.is_symlink() or not path.is_file():
            continue
        if path.suffix not in TEXT_SUFFIXES and path.name not in TEXT_NAMES:
            continue
        if name == "scripts/rename_subfolders.py":
            continue
        try:
            text = path.read_text()
        except UnicodeDecodeError:
            continue
        if name != "CMakeLists.txt" and not quick.search(text):
            continue
        new_text = rewrite_paths(text, mapping, pattern)
        if name == "CMakeLists.txt":
            new_text = rewrite_cmake_calls(new_text, libs_map)
        if new_text != text:
            path.write_text(new_text)
            changed += 1
    for old, new in moved:
        print(f"moved {old} -> {new}")
    print(f"{len(moved)} folders moved, {changed} files rewritten")


if __name__ == "__main__":
    main()
