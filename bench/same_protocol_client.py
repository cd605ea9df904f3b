#!/usr/bin/python3
"""Same-protocol anchor for the service: per file, exactly the calls the service makes for an item
("get_session" with an RSA token, the PUT, "session_state" with name, size and SHA-1, and
"end_session"), on kept-alive connections, with CONCURRENCY items at a time. Prints items/s.

Usage: same_protocol_client.py SITE ACCOUNT_JSON FOLDER CONCURRENCY
"""
import base64
import hashlib
import http.client
import json
import os
import queue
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

    def rpc(conn, method, params):
        body = json.dumps({"json_rpc": "2.0", "id": 1, "method": method, "params": params})
        conn.request("POST", url.path + "publicinterface/jsonrpc", body, {"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result")

    def worker():
        conn = http.client.HTTPConnection(url.hostname, url.port)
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
                conn.getresponse().read()
                state = rpc(conn, "session_state", {"id": session, "upload_completed": True, "files": [
                    {"name": name, "sz": len(data), "sha1": hashlib.sha1(data).hexdigest()}]})
                if state.get("result") != "OK":
                    raise RuntimeError(f"session_state: {state}")
                rpc(conn, "end_session", {"id": session})
            except Exception as e:  # noqa: BLE001 - a benchmark reports and goes on
                failures.append(f"{name}: {e}")

    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    if failures:
        sys.exit("anchor failures: " + "; ".join(failures[:5]))
    print(f"{len(os.listdir(folder)) / elapsed:.1f}")


if __name__ == "__main__":
    main()
