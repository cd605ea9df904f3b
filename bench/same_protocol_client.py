#!/usr/bin/python3
"""Same-protocol anchor for the service: per file, exactly the calls the service makes for an item
("get_session" with an RSA token made for that file, the PUT, "session_state" with name, size and
SHA-1, and "end_session"), written straight onto kept-alive sockets (each request's head and body
in one send, the answer read by its Content-Length), with CONCURRENCY items at a time. Nothing
is read, hashed or encrypted before the clock starts. Prints items/s and, after a space, the CPU
time (user+sys, seconds) this process used while the clock ran.

Usage: same_protocol_client.py SITE ACCOUNT_JSON FOLDER CONCURRENCY
"""
import base64
import hashlib
import json
import os
import queue
import socket
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding


def main():
    site, account_file, folder, concurrency = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    account = json.load(open(account_file))
    key = serialization.load_pem_public_key(account["PublicKey"].encode())
    url = urllib.parse.urlsplit(site)
    items = queue.Queue()
    for name in sorted(os.listdir(folder)):
        items.put(name)
    failures = []

    class Connection:
        """One kept-alive HTTP/1.1 connection on a bare socket."""

        def __init__(self):
            self.sock = socket.create_connection((url.hostname, url.port))
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.pending = b""

        def request(self, method, path, body, content_type=None):
            head = f"{method} {path} HTTP/1.1\r\nHost: {url.netloc}\r\nContent-Length: {len(body)}\r\n"
            if content_type:
                head += f"Content-Type: {content_type}\r\n"
            self.sock.sendall(head.encode() + b"\r\n" + body)
            while b"\r\n\r\n" not in self.pending:
                self.pending += self.receive()
            head, self.pending = self.pending.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split(" ", 2)[1])
            length = next((int(line.split(":", 1)[1]) for line in lines[1:]
                           if line.lower().startswith("content-length:")), 0)
            while len(self.pending) < length:
                self.pending += self.receive()
            reply, self.pending = self.pending[:length], self.pending[length:]
            if not 200 <= status <= 299:
                raise RuntimeError(f"{method} {path}: HTTP {status} {reply[:200]!r}")
            return reply

        def receive(self):
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("the server closed the connection")
            return data

    def rpc(conn, method, params):
        body = json.dumps({"json_rpc": "2.0", "id": 1, "method": method, "params": params}).encode()
        reply = json.loads(conn.request("POST", url.path + "publicinterface/jsonrpc", body, "application/json"))
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result")

    def worker():
        conn = Connection()
        while True:
            try:
                name = items.get_nowait()
            except queue.Empty:
                return
            try:
                token = key.encrypt(json.dumps({"time": int(time.time()), "account": account["AccountId"],
                                                "node": str(account["SpoolerId"])}).encode(), padding.PKCS1v15())
                session = rpc(conn, "get_session", {"key_id": str(account["KeyId"]),
                                                    "token": base64.b64encode(token).decode()})["session_id"]
                data = open(os.path.join(folder, name), "rb").read()
                conn.request("PUT", f"{url.path}direct_upload/{session}/{urllib.parse.quote(name)}", data)
                state = rpc(conn, "session_state", {"id": session, "upload_completed": True, "files": [
                    {"name": name, "sz": len(data), "sha1": hashlib.sha1(data).hexdigest()}]})
                if state.get("result") != "OK":
                    raise RuntimeError(f"session_state: {state}")
                rpc(conn, "end_session", {"id": session})
            except Exception as e:  # noqa: BLE001 - a benchmark reports and goes on
                failures.append(f"{name}: {e}")

    cpu_started = os.times()
    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    cpu_ended = os.times()
    cpu = (cpu_ended.user - cpu_started.user) + (cpu_ended.system - cpu_started.system)
    if failures:
        sys.exit("anchor failures: " + "; ".join(failures[:5]))
    print(f"{len(os.listdir(folder)) / elapsed:.1f} {cpu:.3f}")


if __name__ == "__main__":
    main()
