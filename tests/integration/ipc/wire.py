"""The IPC byte layout, written from the protocol description alone (not from the C++ code).

Request:  tag (1 byte) [+ length (8 bytes, unsigned little-endian) + compact UTF-8 JSON]
          [+ raw file bytes, for a file drop, in the order of its "files" list]
Response: length (8 bytes, unsigned little-endian) + compact UTF-8 JSON;
          a ping (tag 1) is answered by one byte, the tag;
          a configuration test (tag 9) answers with line frames (length + text), ended by length 0.
"""
import json
import socket
import struct

PING, IS_RUNNING, GET_CFG, SAVE_CFG, RESUME, PAUSE, SERVER_CALL, TEST_CFG, FILE_DROP, GET_UPLOADS, RETRY = (
    1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def frame(text):
    return struct.pack("<Q", len(text)) + text


def request(tag, body=None):
    out = bytes([tag])
    if body is not None:
        out += frame(body if isinstance(body, bytes) else compact(body))
    return out


def drop_request(entries, contents=b""):
    """entries: list of (name, size); contents: the raw bytes that follow."""
    return request(FILE_DROP, {"files": [{"name": n, "size": s} for n, s in entries]}) + contents


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(n - len(data), 1 << 20))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return bytes(data)


def read_frame(sock):
    (n,) = struct.unpack("<Q", read_exact(sock, 8))
    return read_exact(sock, n)


def read_json(sock):
    return json.loads(read_frame(sock).decode("utf-8"))


def state(answer):
    """An "Is Running" answer without the member "service" (the service's version and totals,
    which change as it works); anything else as it is."""
    return {k: v for k, v in answer.items() if k != "service"} if isinstance(answer, dict) else answer


def closed_by_peer(sock, within=5.0):
    """True when the peer closes the connection without sending anything."""
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def read_lines(sock):
    """The line frames of a configuration test, up to the empty frame that ends them."""
    lines = []
    while True:
        line = read_frame(sock)
        if not line:
            return lines
        lines.append(line.decode("utf-8"))
