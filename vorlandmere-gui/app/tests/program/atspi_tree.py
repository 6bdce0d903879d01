#!/usr/bin/python3
# What a screen reader sees of a running program, read over AT-SPI: an
# independent look at the window's accessibility, for the window's tests.
#
#   atspi_tree.py tree --pid PID [--wait-role ROLE [--wait-name NAME]]
#       prints the program's accessible tree as one JSON document:
#       {"role", "name", "description", "states": [...], "actions": [...],
#        "interfaces": [...] ("Action", "EditableText", ...),
#        "extents": [x, y, width, height] (window coordinates),
#        "children": [...]}
#   atspi_tree.py do --pid PID --role ROLE [--name NAME] [--nth N] --action A
#       runs the named action of the Nth node (0 first, tree order) with that
#       role (and name) and prints {"done": true|false}
#   atspi_tree.py set-text --pid PID --role ROLE [--name NAME] [--nth N] --text T
#       replaces the node's whole text through its EditableText interface, as
#       a screen reader's user types or dictates it, and prints
#       {"done": true|false} ("done" false also when it has no such interface)
#
# Role names are those of AT-SPI ("page tab list", "push button", ...).
# Both wait up to --timeout seconds for the program to show up on the
# accessibility bus (and for a matching node); exit status 2 when it does
# not, with the reason on standard error.
import argparse
import json
import sys
import time

import pyatspi
from gi.repository import GLib


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def states_of(node):
    return sorted(pyatspi.stateToString(s) for s in node.getState().getStates())


def actions_of(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def interfaces_of(node):
    try:
        return sorted(node.get_interfaces())
    except Exception:
        return []


def extents_of(node):
    try:
        e = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    except NotImplementedError:
        return None
    return [e.x, e.y, e.width, e.height]


def describe(node, depth=0):
    d = {
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "states": states_of(node),
        "actions": actions_of(node),
        "interfaces": interfaces_of(node),
        "extents": extents_of(node),
        "children": [],
    }
    if depth < 64:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                d["children"].append(describe(child, depth + 1))
    return d


def matches(node, role, name):
    return node.getRoleName() == role and (name is None or (node.name or "") == name)


def find_all(node, role, name, out, depth=0):
    if matches(node, role, name):
        out.append(node)
    if depth < 64:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                find_all(child, role, name, out, depth + 1)
    return out


def wait_for(args, ready):
    """The program's application node once `ready(app)` holds for it."""
    deadline = time.monotonic() + args.timeout
    why = "no application with process id %d on the accessibility bus" % args.pid
    while True:
        app = find_app(args.pid)
        if app is not None:
            try:
                if app.childCount > 0 and ready(app):
                    return app
            except GLib.GError:
                # A node went while it was read: the window is rebuilding
                # that part; look again.
                pass
            why = "the application has no matching node yet"
        if time.monotonic() >= deadline:
            print(why, file=sys.stderr)
            sys.exit(2)
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["tree", "do", "set-text"])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--wait-role")
    parser.add_argument("--wait-name")
    parser.add_argument("--role")
    parser.add_argument("--name")
    parser.add_argument("--nth", type=int, default=0)
    parser.add_argument("--action")
    parser.add_argument("--text")
    args = parser.parse_args()

    if args.command == "tree":
        deadline = time.monotonic() + args.timeout
        while True:
            if args.wait_role:
                app = wait_for(args, lambda a: find_all(a, args.wait_role, args.wait_name, []))
            else:
                app = wait_for(args, lambda a: True)
            try:
                tree = describe(app)
            except GLib.GError:
                # A node went while the tree was read (a page being
                # replaced): read it again once the window has settled.
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)
                continue
            print(json.dumps(tree))
            return

    if not args.role or (args.action is None and args.text is None):
        parser.error("do needs --role and --action, set-text --role and --text")
    app = wait_for(args, lambda a: len(find_all(a, args.role, args.name, [])) > args.nth)
    node = find_all(app, args.role, args.name, [])[args.nth]
    if args.command == "set-text":
        try:
            editable = node.queryEditableText()
        except NotImplementedError:
            print(json.dumps({"done": False}))
            return
        print(json.dumps({"done": bool(editable.setTextContents(args.text))}))
        return
    try:
        action = node.queryAction()
    except NotImplementedError:
        print(json.dumps({"done": False}))
        return
    for i in range(action.nActions):
        if action.getName(i) == args.action:
            print(json.dumps({"done": bool(action.doAction(i))}))
            return
    print(json.dumps({"done": False}))


if __name__ == "__main__":
    main()
