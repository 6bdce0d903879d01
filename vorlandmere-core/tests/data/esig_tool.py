"""Independent maker of signed signature bundles for the tests.

  keygen                      -> "<private hex> <public hex>" (throw-away key)
  make KEY SERIAL CREATED     entries as JSON [[name_b64, data_b64], ...] on
                              stdin -> bundle bytes, hex, on stdout
     [--openssl]              sign with the openssl command instead
     [--body-hex HEX]         sign this body as it is (no entries, no deflate)
     [--zeros N]              body: header with count 0, then N zero bytes
     [--cut N]                drop the last N bytes of the deflate stream
"""
import base64
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib
import hashlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

MAGIC = b"ESKSIG\x00\x01"


def raw_deflate_chunks(chunks, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    out = []
    for ch in chunks:
        out.append(c.compress(ch))
    out.append(c.flush())
    return b"".join(out)


def openssl_sign(priv, message):
    pem = priv.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
    with tempfile.TemporaryDirectory() as d:
        kp, mp, sp = (os.path.join(d, n) for n in ("k.pem", "m.bin", "s.bin"))
        with open(kp, "wb") as f:
            f.write(pem)
        with open(mp, "wb") as f:
            f.write(message)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", kp, "-rawin", "-in", mp, "-out", sp], check=True)
        with open(sp, "rb") as f:
            return f.read()


def main():
    args = sys.argv[1:]
    if args[0] == "keygen":
        k = Ed25519PrivateKey.generate()
        priv = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                               serialization.NoEncryption())
        pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        print(priv.hex(), pub.hex())
        return
    assert args[0] == "make"
    priv = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(args[1]))
    serial, created = int(args[2]), int(args[3])
    opts = args[4:]
    use_openssl = "--openssl" in opts
    if "--body-hex" in opts:
        body = bytes.fromhex(opts[opts.index("--body-hex") + 1])
    elif "--zeros" in opts:
        n = int(opts[opts.index("--zeros") + 1])
        head = struct.pack("<IQI", serial, created, 0)
        step = 1 << 20

        def gen():
            yield head
            left = n
            while left > 0:
                k = min(step, left)
                yield bytes(k)
                left -= k
        body = raw_deflate_chunks(gen(), 1)
    else:
        entries = json.load(sys.stdin)
        parts = [struct.pack("<IQI", serial, created, len(entries))]
        for name_b64, data_b64 in entries:
            name, data = base64.b64decode(name_b64), base64.b64decode(data_b64)
            parts.append(struct.pack("<H", len(name)) + name + struct.pack("<I", len(data)) + data)
        body = raw_deflate_chunks(parts)
    if "--cut" in opts:
        body = body[: len(body) - int(opts[opts.index("--cut") + 1])]
    pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    head16 = MAGIC + hashlib.sha256(pub).digest()[:8]
    message = head16 + body
    sig = openssl_sign(priv, message) if use_openssl else priv.sign(message)
    assert len(sig) == 64
    sys.stdout.write((head16 + sig + body).hex())


main()
