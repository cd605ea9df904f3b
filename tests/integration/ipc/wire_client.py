#!/usr/bin/python3
"""Sends requests to the service, each on a connection of its own, and prints the answers as one
JSON list; for the access tests, which run it as other users and from another network namespace.

Usage: wire_client.py HOST PORT REQUESTS
HOST may be the path of the service's local socket (PORT is then ignored).
REQUESTS is a JSON list; each entry is {"tag": N, "body": ...} (a JSON answer), the same with
"lines": true (a configuration test's lines), or {"drop": [NAME, TEXT]}. An answer that cannot be
had is {"failed": "the error"}.
"""
import json
import socket
import sys

import wire


def connect(host, port):
    if host.startswith("/"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(60)
        s.connect(host)
        return s
    return socket.create_connection((host, port), timeout=60)


def ask(host, port, req):
    with connect(host, port) as s:
        if "drop" in req:
            name, text = req["drop"]
            data = text.encode()
            s.sendall(wire.drop_request([(name, len(data))], data))
            return wire.read_json(s)
        s.sendall(wire.request(req["tag"], req.get("body")))
        return wire.read_lines(s) if req.get("lines") else wire.read_json(s)


def main():
    host, port, requests = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    answers = []
    for req in requests:
        try:
            answers.append(ask(host, port, req))
        except (OSError, EOFError, ValueError) as e:
            answers.append({"failed": str(e)})
    print(json.dumps(answers))


if __name__ == "__main__":
    main()
