#!/usr/bin/python3
"""Reads an application's accessibility tree over AT-SPI, as a screen reader does.

  accessibility_reader.py list APP          one JSON line per object of APP's windows
  accessibility_reader.py wait APP TEXT...  waits until every TEXT is the name of an object,
                                            or a part of one; --timeout SECONDS (default 30)
  accessibility_reader.py press APP NAME    waits for an object named NAME in any of APP's
                                            windows and does its first action ("click"), as
                                            a screen reader's press does; --role ROLE takes
                                            only an object of that role ("menu item")

APP is the application's accessible name. Exit status 0, or 1 when the texts did not show
in time (the names seen last go to standard error), 2 when the bus is unreachable.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# How often a wait reads the tree again; each read asks the app for its objects anew.
POLL_SECONDS = 0.1


def find_app(name):
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def states_of(obj):
    names = []
    states = obj.get_state_set()
    for state in ("enabled", "focused", "selected", "checked", "expanded", "modal", "editable"):
        if states.contains(getattr(Atspi.StateType, state.upper())):
            names.append(state)
    return names


def record(obj):
    out = {"name": obj.get_name() or "", "role": obj.get_role_name(), "states": states_of(obj)}
    description = obj.get_description()
    if description:
        out["description"] = description
    try:
        box = obj.get_extents(Atspi.CoordType.WINDOW)
        out["bounds"] = [box.x, box.y, box.width, box.height]
    except Exception:  # an object without the component interface
        pass
    if "Text" in obj.get_interfaces():
        out["value"] = Atspi.Text.get_text(obj, 0, -1)
    return out


def walk(obj, out, depth=0):
    # The app's own tree is three levels deep; a deeper one is not ours.
    if obj is None or depth > 8:
        return
    obj.clear_cache()
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is None:
            continue
        out.append(record(child))
        walk(child, out, depth + 1)


def read(name):
    app = find_app(name)
    if app is None:
        return None
    out = []
    walk(app, out)
    return out


def find_named(obj, name, role=None, depth=0):
    if obj is None or depth > 8:
        return None
    obj.clear_cache()
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is None:
            continue
        if child.get_name() == name and (role is None or child.get_role_name() == role):
            return child
        found = find_named(child, name, role, depth + 1)
        if found is not None:
            return found
    return None


def press(app_name, name, timeout, role=None):
    deadline = time.monotonic() + timeout
    while True:
        try:
            app = find_app(app_name)
            target = find_named(app, name, role) if app is not None else None
            if target is not None and "Action" in target.get_interfaces():
                action = target.get_action_iface()
                if action.get_n_actions() > 0 and action.do_action(0):
                    return 0
        except Exception:  # the tree changed under the walk: look again
            pass
        if time.monotonic() > deadline:
            print(f"no object named {name!r} that can be pressed", file=sys.stderr)
            return 1
        time.sleep(POLL_SECONDS)


def main(argv):
    timeout = 30.0
    if "--timeout" in argv:
        at = argv.index("--timeout")
        timeout = float(argv[at + 1])
        del argv[at:at + 2]
    role = None
    if "--role" in argv:
        at = argv.index("--role")
        role = argv[at + 1]
        del argv[at:at + 2]
    if len(argv) < 2 or argv[0] not in ("list", "wait", "press"):
        print(__doc__, file=sys.stderr)
        return 2
    command, app = argv[0], argv[1]
    if command == "list":
        objects = read(app)
        if objects is None:
            print(f"no application named {app!r} on the accessibility bus", file=sys.stderr)
            return 1
        for o in objects:
            print(json.dumps(o, ensure_ascii=False))
        return 0
    if command == "press":
        return press(app, argv[2], timeout, role)
    texts = argv[2:]
    deadline = time.monotonic() + timeout
    names = []
    while True:
        try:
            objects = read(app) or []
        except Exception:  # the tree changed under the walk: read it again
            objects = []
        names = [o["name"] for o in objects]
        missing = [t for t in texts if not any(t in n for n in names)]
        if not missing:
            return 0
        if time.monotonic() > deadline:
            print("missing: " + json.dumps(missing, ensure_ascii=False), file=sys.stderr)
            print("names: " + json.dumps(names, ensure_ascii=False), file=sys.stderr)
            return 1
        time.sleep(POLL_SECONDS)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
