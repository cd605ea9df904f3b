#!/usr/bin/python3
"""Sends one large request on each of several connections at once, as a hostile local user would,
then prints what became of each as one JSON list: the answer, or "closed".

Usage: flood_client.py PORT CONNECTIONS KIND
KIND: "nested" (a "Save Configuration" of 10 MiB of "["), "deep" (a server call of the same),
"arrays" (a server call of 10 MiB of "[]," in one array), "long" (a server call holding one
string of 10 MiB), "strings" (a server call of 10 MiB holding strings of 1 KiB).
"""
import json
import socket
import sys
import threading

import wire

SIZE = 10 * 1024 * 1024  # the most a request may declare


def request(kind):
    if kind == "nested":
        return wire.request(wire.SAVE_CFG, b"[" * SIZE)
    if kind == "deep":
        return wire.request(wire.SERVER_CALL, b"[" * SIZE)
    if kind == "arrays":
        return wire.request(wire.SERVER_CALL, b"[" + b"[]," * ((SIZE - 4) // 3) + b"[]]")
    if kind == "long":
        head, tail = b'{"method":"recent_uploads","params":{"x":"', b'"}}'
        return wire.request(wire.SERVER_CALL, head + b"a" * (SIZE - len(head) - len(tail)) + tail)
    head, item, tail = b'{"method":"recent_uploads","params":{"x":[', b'"' + b"a" * 1022 + b'",', b'"a"]}}'
    n = (SIZE - len(head) - len(tail)) // len(item)
    text = head + item * n + tail
    return wire.request(wire.SERVER_CALL, text + b" " * (SIZE - len(text)))


def one(port, data, results, i):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            try:
                s.sendall(data)
            except OSError:
                pass  # closed while sending: what it answered first is read below
            results[i] = wire.read_json(s)
    except (OSError, EOFError, ValueError):
        results[i] = "closed"


def main():
    port, n, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    data = request(kind)
    results = [None] * n
    threads = [threading.Thread(target=one, args=(port, data, results, i)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(results))


if __name__ == "__main__":
    main()
