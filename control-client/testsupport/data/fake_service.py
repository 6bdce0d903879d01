#!/usr/bin/python3
"""A scripted stand-in for the protection service's control socket.

Usage: fake_service.py <socket path> <script.json> <log file> [uid]

Listens on a sequenced-packet socket at the path (made 0666). With a uid it
binds as the caller and then becomes that user (group 65534) before
listening, so the peer credentials a client reads name that user.

The script is a JSON list of replies. For each request the first entry not
yet used whose "cmd" is absent or equals the request's "cmd" answers it;
an entry with "repeat" true is never used up. An entry holds "reply_hex"
(the reply's bytes), optionally "pass" (a file opened and sent beside the
reply), "close" (close the connection instead of replying) and "hold" (never
reply, as a service still working on the request; the connection stays open
and its next requests are read as usual). A request
that no entry answers gets {"ok":false,"error":"fake: no scripted reply"}.

The log gets one JSON line per happening, written before any reply:
  {"event":"connect","conn":n}
  {"event":"request","conn":n,"hex":"...","fd":[st_dev,st_ino] or null}
  {"event":"closed","conn":n}           the client closed the connection
When listening, it prints "ready" on standard output.
"""
import json
import os
import socket
import sys
import threading

MAX_PACKET = 1048576
# The send buffer the service asks for on each connection (1 MiB + 4096).
CONN_SEND_BUFFER = 1052672
SO_SNDBUFFORCE = getattr(socket, "SO_SNDBUFFORCE", 32)

path, script_path, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
uid = int(sys.argv[4]) if len(sys.argv) > 4 else None

with open(script_path) as f:
    script = json.load(f)
used = [False] * len(script)
lock = threading.Lock()
log = open(log_path, "a", buffering=1)


def note(**record):
    with lock:
        log.write(json.dumps(record) + "\n")
        log.flush()


def pick(cmd):
    with lock:
        for i, entry in enumerate(script):
            if used[i] or entry.get("cmd") not in (None, cmd):
                continue
            if not entry.get("repeat"):
                used[i] = True
            return entry
    return None


def serve(conn, n):
    with conn:
        while True:
            try:
                data, fds, _flags, _addr = socket.recv_fds(conn, MAX_PACKET, 4)
            except OSError:
                return
            if not data and not fds:
                note(event="closed", conn=n)
                return
            ident = None
            for i, fd in enumerate(fds):
                if i == 0:
                    st = os.fstat(fd)
                    ident = [st.st_dev, st.st_ino]
                os.close(fd)
            note(event="request", conn=n, hex=data.hex(), fd=ident)
            try:
                cmd = json.loads(data).get("cmd")
            except Exception:
                cmd = None
            entry = pick(cmd)
            if entry is None:
                entry = {"reply_hex": b'{"ok":false,"error":"fake: no scripted reply"}'.hex()}
            if entry.get("close"):
                return
            if entry.get("hold"):
                continue
            reply = bytes.fromhex(entry.get("reply_hex", ""))
            if entry.get("pass"):
                fd = os.open(entry["pass"], os.O_RDONLY)
                try:
                    socket.send_fds(conn, [reply], [fd])
                finally:
                    os.close(fd)
            else:
                conn.send(reply)


def main():
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    server.bind(path)
    os.chmod(path, 0o666)
    if uid is not None:
        os.setgroups([])
        os.setresgid(65534, 65534, 65534)
        os.setresuid(uid, uid, uid)
    # The peer credentials are those of the process that called listen().
    server.listen(64)
    print("ready", flush=True)
    n = 0
    while True:
        conn, _ = server.accept()
        # As the service does: a send buffer that takes its largest reply
        # (1 MiB) in one packet; without root only what the system allows.
        try:
            conn.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, CONN_SEND_BUFFER)
        except OSError:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, CONN_SEND_BUFFER)
        n += 1
        note(event="connect", conn=n)
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()


main()
