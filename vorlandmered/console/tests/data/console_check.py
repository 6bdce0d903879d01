#!/usr/bin/python3
"""Checks a request body of the console client the way a console would.

Usage: console_check.py enroll IDENTITY_KEY TOKEN OS < body
       console_check.py signed PUBKEY_HEX < body
       console_check.py batch PUBKEY_HEX < body

Prints one line per problem and exits 1 when there is any; prints "ok"
and exits 0 otherwise. A batch is a signed envelope whose payload is an
event batch; after "ok" come its events, one compact JSON text a line. The body must be compact JSON written exactly as
Python writes it with separators (",", ":") and ensure_ascii off, which
escapes only the quotation mark, the reverse solidus and control
characters (\\b \\t \\n \\f \\r by name, the others as lower-case \\u00xx).
"""
import json
import re
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

problems = []


def keys_in_order(obj, keys, what):
    found = [k for k, _ in obj]
    if found != keys:
        problems.append(f"{what}: keys {found}, expected {keys}")
    return dict(obj)


def read_batch(payload):
    """The events of a batch payload, checked as the body is."""
    events = []
    try:
        value = json.loads(payload, object_pairs_hook=lambda pairs: pairs)
        plain = json.loads(payload)
    except ValueError as e:
        problems.append(f"payload is not JSON: {e}")
        return events
    if json.dumps(plain, separators=(",", ":"), ensure_ascii=False) != payload:
        problems.append("payload is not compact JSON as expected")
    top = keys_in_order(value, ["events", "ts"], "batch")
    ts = plain.get("ts") if isinstance(plain, dict) else None
    if not isinstance(ts, int) or isinstance(ts, bool) or ts < 0:
        problems.append(f"ts {ts!r} is not a whole number of seconds")
    if not isinstance(plain.get("events"), list) or not plain["events"]:
        problems.append("events is not a list of events")
        return events
    for event in plain["events"]:
        events.append(json.dumps(event, separators=(",", ":"), ensure_ascii=False))
    return events


def main():
    mode = sys.argv[1]
    body = sys.stdin.buffer.read().decode("utf-8")
    value = json.loads(body, object_pairs_hook=lambda pairs: pairs)
    plain = json.loads(body)
    again = json.dumps(plain, separators=(",", ":"), ensure_ascii=False)
    if again != body:
        problems.append(f"not compact JSON as expected: {body!r} vs {again!r}")
    if mode == "enroll":
        identity, token, os_name = sys.argv[2], sys.argv[3], sys.argv[4]
        top = keys_in_order(value, ["token", "pubkey_hex", "host"], "enrolment")
        host = keys_in_order(top.get("host", []), ["hostname", "os", "kernel", "arch"], "host")
        if top.get("token") != token:
            problems.append("token differs")
        if host.get("os") != os_name:
            problems.append(f"os {host.get('os')!r}, expected {os_name!r}")
        if host.get("arch") != "x86_64":
            problems.append("arch is not x86_64")
        seed = open(identity, "rb").read()
        if len(seed) != 32:
            problems.append(f"identity.key has {len(seed)} bytes")
        else:
            public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            if top.get("pubkey_hex") != public.hex():
                problems.append("pubkey_hex is not the public key of identity.key")
    elif mode in ("signed", "batch"):
        top = keys_in_order(value, ["agent_id", "payload", "signature_hex"], "envelope")
        sig = top.get("signature_hex", "")
        if not re.fullmatch("[0-9a-f]{128}", sig):
            problems.append(f"signature_hex {sig!r} is not 128 lower-case hexadecimal digits")
        else:
            key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2]))
            try:
                key.verify(bytes.fromhex(sig), top.get("payload", "").encode("utf-8"))
            except InvalidSignature:
                problems.append("the signature does not verify over the payload")
        if mode == "batch":
            events = read_batch(top.get("payload", ""))
    else:
        problems.append(f"unknown mode {mode}")
    for p in problems:
        print(p)
    if not problems:
        print("ok")
        if mode == "batch":
            for event in events:
                print(event)
    return 1 if problems else 0


sys.exit(main())
