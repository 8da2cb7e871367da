#!/usr/bin/env python3
"""Peak memory of pelvarix-server for one large pushed record.

For each case a fresh server (SQLite in a temporary folder) is started, an
account registered, and one note pushed whose raw JSON is just under the
record cap, just over it, or 100 MiB. After start-up and registration the
server's peak resident memory is reset (/proc/<pid>/clear_refs) and its
resident size read; after the push its peak (VmHWM from /proc/<pid>/status)
is read again. The answer's status is printed with it.

By hand, not part of the test suite:
    bench/record_size_memory.py [--server build/test/server/pelvarix-server]
                                [--cap-mb 80] [--pass-cap]
--cap-mb names the cap the sizes are taken from (the server's default unless
--pass-cap also hands it to the server as --record-limit-mb).
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20


def status_kib(pid, key):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + key)


def reset_peak(pid):
    """Starts VmHWM afresh from the current resident size (the start-up's
    password hashing would otherwise hide smaller peaks)."""
    with open(f"/proc/{pid}/clear_refs", "w", encoding="ascii") as f:
        f.write("5")


def start_server(exe, folder, extra):
    args = [exe, "--listen", "127.0.0.1:0", "--db", os.path.join(folder, "server.db"), "--quiet",
            "--threads", "4"] + extra
    proc = subprocess.Popen(args, stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    m = re.search(r"port (\d+)", line)
    if not m:
        proc.kill()
        proc.wait()
        raise RuntimeError(f"server did not start: {line!r}")
    return proc, int(m.group(1))


def stop_server(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stderr.close()


def request(port, method, path, body, token=None, chunk=1 * MIB):
    """One request on its own connection. The answer is read while the body
    is still being sent, so an early answer (413) is seen even when the
    server stops reading."""
    sock = socket.create_connection(("127.0.0.1", port))
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    received = bytearray()

    def read_all():
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            received.extend(data)

    reader = threading.Thread(target=read_all)
    reader.start()
    try:
        sock.sendall(head.encode("ascii"))
        view = memoryview(body)
        for at in range(0, len(body), chunk):
            sock.sendall(view[at:at + chunk])
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # the server answered early and stopped reading
    reader.join(timeout=600)
    sock.close()
    text = bytes(received)
    head_end = text.find(b"\r\n\r\n")
    if head_end < 0:
        return 0, b""
    status = int(text.split(b" ", 2)[1])
    payload = text[head_end + 4:]
    if b"transfer-encoding: chunked" in text[:head_end].lower():
        out = bytearray()
        pos = 0
        while True:
            eol = payload.find(b"\r\n", pos)
            size = int(payload[pos:eol], 16)
            if size == 0:
                break
            out.extend(payload[eol + 2:eol + 2 + size])
            pos = eol + 2 + size + 2
        payload = bytes(out)
    return status, payload


def note_record(raw_size):
    """A note whose raw JSON is exactly raw_size bytes."""
    head = ('{"id":"big1","notebookId":"nb1","title":"Groß","content":"<p>')
    tail = ('</p>","text":"x","tagIds":[],"pinned":false,"reminderAt":null,"reminderDone":false,'
            '"trashedAt":null,"sourceUrl":null,"shareToken":null,"createdAt":1,"updatedAt":2,"deleted":false}')
    fixed = len(head.encode()) + len(tail.encode())
    return head.encode() + b"x" * (raw_size - fixed) + tail.encode()


def sync_body(record):
    lists = ["stacks", "notebooks", "tags", "notes", "attachments", "templates", "savedSearches"]
    parts = []
    for name in lists:
        parts.append(b'"' + name.encode() + b'":[' + (record if name == "notes" else b"") + b"]")
    return b'{"since":0,"changes":{' + b",".join(parts) + b"}}"


def run_case(exe, extra, name, raw_size):
    with tempfile.TemporaryDirectory(prefix="pelvarix-bench-") as folder:
        proc, port = start_server(exe, folder, extra)
        try:
            status, payload = request(port, "POST", "/api/auth/register",
                                      b'{"email":"bench@example.org","password":"geheim1234"}')
            if status != 200:
                raise RuntimeError(f"register: {status} {payload!r}")
            token = json.loads(payload)["token"]
            start_peak = status_kib(proc.pid, "VmHWM")
            reset_peak(proc.pid)
            base = status_kib(proc.pid, "VmRSS")
            body = sync_body(note_record(raw_size))
            started = time.monotonic()
            status, payload = request(port, "POST", "/api/sync", body, token)
            seconds = time.monotonic() - started
            del body
            peak = status_kib(proc.pid, "VmHWM")
            stored = None
            if status == 200:
                # The note is in a pull from 0 of a second device.
                s2, p2 = request(port, "POST", "/api/sync", sync_body(b""), token)
                stored = s2 == 200 and b'"big1"' in p2
            text = ""
            if status != 200:
                try:
                    text = json.loads(payload)["error"]
                except (ValueError, KeyError):
                    text = payload[:80].decode("utf-8", "replace")
            return {
                "case": name,
                "record_mib": round(raw_size / MIB, 3),
                "status": status,
                "error": text,
                "stored": stored,
                "seconds": round(seconds, 2),
                "vmhwm_after_start_mib": round(start_peak / 1024, 1),
                "vmrss_before_push_mib": round(base / 1024, 1),
                "vmhwm_after_push_mib": round(peak / 1024, 1),
                "push_peak_mib": round((peak - base) / 1024, 1),
            }
        finally:
            stop_server(proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default="build/test/server/pelvarix-server")
    ap.add_argument("--cap-mb", type=int, default=80)
    ap.add_argument("--pass-cap", action="store_true")
    args = ap.parse_args()
    extra = ["--record-limit-mb", str(args.cap_mb)] if args.pass_cap else []
    cap = args.cap_mb * MIB
    cases = [("just under the cap", cap - 64 * 1024), ("just over the cap", cap + 64 * 1024),
             ("100 MiB", 100 * MIB)]
    results = []
    for name, size in cases:
        r = run_case(args.server, extra, name, size)
        results.append(r)
        print(json.dumps(r, ensure_ascii=False), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
