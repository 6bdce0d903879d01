#!/usr/bin/python3
"""Checks a configuration file rewritten by a central policy.

Usage: policy_check.py BEFORE.toml AFTER.toml [SECTION.KEY=JSON ...]

Reads both files with tomllib; AFTER must equal BEFORE with each named key
set to the JSON value given, and nothing else changed. Prints "ok", or one
line per difference and exits 1.
"""
import json
import sys
import tomllib


def load(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


before = load(sys.argv[1])
after = load(sys.argv[2])
for change in sys.argv[3:]:
    name, _, value = change.partition("=")
    section, _, key = name.partition(".")
    before.setdefault(section, {})[key] = json.loads(value)

problems = []
for section in sorted(set(before) | set(after)):
    b, a = before.get(section), after.get(section)
    if not isinstance(b, dict) or not isinstance(a, dict):
        if a != b:
            problems.append(f"{section}: {b!r} became {a!r}")
        continue
    for key in sorted(set(b) | set(a)):
        if b.get(key, "<missing>") != a.get(key, "<missing>"):
            problems.append(f"{section}.{key}: expected {b.get(key, '<missing>')!r}, found {a.get(key, '<missing>')!r}")
print("\n".join(problems) if problems else "ok")
sys.exit(1 if problems else 0)
