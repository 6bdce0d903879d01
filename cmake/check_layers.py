#!/usr/bin/python3
"""Checks the build's target graph: no cycle between the suite's targets,
the parser fuzz targets of the lower layers reach neither the catalog nor
the configuration, a client of the shared layers (and the client library's
exchange with the service) reaches none of the engine's libraries, and the
window's shell reaches no GUI toolkit.

Usage: check_layers.py <source dir> <scratch dir>
It configures the source twice (normal and fuzz build) with --graphviz."""
import os
import re
import subprocess
import sys

src, scratch = sys.argv[1], sys.argv[2]
EDGE = re.compile(r'^\s*"node\d+" -> "node\d+".*// (\S+) -> (\S+)\s*$')


def graph(name, *options):
    build = os.path.join(scratch, name)
    dot = os.path.join(scratch, name + ".dot")
    subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", f"--graphviz={dot}", *options],
                   check=True, stdout=subprocess.DEVNULL)
    edges = {}
    with open(dot) as f:
        for line in f:
            m = EDGE.match(line)
            # gtest_discover_tests makes each test program name itself.
            if m and m.group(1) != m.group(2):
                edges.setdefault(m.group(1), set()).add(m.group(2))
    return edges


def reach(edges, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in edges.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def cycle(edges):
    own = {n for n in edges if n.startswith("vorlandmere_")}
    state = {}
    for root in own:
        if root in state:
            continue
        stack = [(root, iter(sorted(edges.get(root, ()))))]
        state[root] = 1
        path = [root]
        while stack:
            node, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                state[node] = 2
                stack.pop()
                path.pop()
            elif state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            elif nxt not in state and nxt in own:
                state[nxt] = 1
                stack.append((nxt, iter(sorted(edges.get(nxt, ())))))
                path.append(nxt)
    return None


faults = []
normal = graph("normal")
fuzz = graph("fuzz", "-DVORLANDMERE_FUZZ=ON", "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++")
for name, edges in (("build", normal), ("fuzz build", fuzz)):
    c = cycle(edges)
    if c:
        faults.append(f"{name}: cycle " + " -> ".join(c))
for target in ("fuzz_toml", "fuzz_security_event", "fuzz_quarantine_item", "fuzz_reply_records", "fuzz_reply_reader", "fuzz_rfc3339",
               "fuzz_request", "fuzz_sensor_record", "fuzz_shell_text", "fuzz_mountinfo"):
    if target not in fuzz:
        faults.append(f"fuzz build: no target {target}")
        continue
    bad = reach(fuzz, target) & {"vorlandmere_catalog", "vorlandmere_config"}
    if bad:
        faults.append(f"{target} links {sorted(bad)}")
engine_libs = {"PkgConfig::YARA", "PkgConfig::SODIUM", "ZLIB::ZLIB", "BZip2::BZip2", "LibLZMA::LibLZMA",
               "PkgConfig::ZSTD", "vorlandmere_core"}
# The probe stands for the small clients; the client library's exchange with
# the service is what the tray links of it, and the tray's polling builds on it.
# The display of settings, rules and records serves the window and the command line without the engine.
for client in ("vorlandmere_client_probe", "vorlandmere_exchange", "vorlandmere_bandeja_sondeo", "vorlandmere_display"):
    linked = reach(normal, client)
    if not linked:
        faults.append(f"no target {client}")
    elif linked & engine_libs:
        faults.append(f"{client} links {sorted(linked & engine_libs)}")
# The tray program as a whole talks to the service and never scans; zlib comes
# with the PNG decoder of its icons.
tray = reach(normal, "vorlandmere-bandeja")
if not tray:
    faults.append("no target vorlandmere-bandeja")
elif tray & (engine_libs - {"ZLIB::ZLIB"}):
    faults.append(f"vorlandmere-bandeja links {sorted(tray & (engine_libs - {'ZLIB::ZLIB'}))}")
# The window's shell is tested headless: it must not reach the GUI toolkit.
shell = reach(normal, "vorlandmere_gui_shell")
if "vorlandmere_gui_shell" not in normal:
    faults.append("no target vorlandmere_gui_shell")
elif any(n.startswith("Qt") for n in shell):
    faults.append(f"vorlandmere_gui_shell links {sorted(n for n in shell if n.startswith('Qt'))}")
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
