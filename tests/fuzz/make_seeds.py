#!/usr/bin/python3
"""Writes the seed corpus of the two IPC fuzz targets (run from this folder)."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration", "ipc"))
import wire  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

stub = {
    "ping": wire.request(wire.PING),
    "pipelined": wire.request(wire.IS_RUNNING) + wire.request(wire.GET_CFG) + wire.request(wire.RESUME)
    + wire.request(wire.GET_UPLOADS) + wire.request(wire.PING),
    "pause": wire.request(wire.PAUSE, {"delAll": True}),
    "save_cfg": wire.request(wire.SAVE_CFG, {"AccountId": "a", "SpoolerId": "12", "IgnoredExtension": ["tmp", 5],
                                             "ReceiveFolder": "/in", "IpcPort": 0}),
    "server_call": wire.request(wire.SERVER_CALL, {"method": "recent_uploads", "params": {"n": 1},
                                                   "inetCfg": {"ServerUrl": "https://x/"}}),
    "test_cfg": wire.request(wire.TEST_CFG, {"EnableLogging": True}),
    "drop_one": wire.drop_request([("report.pdf", 5)], b"hello"),
    "drop_folder": wire.drop_request([("a.pdf", 2), ("b.xml", 0), ("c", 3)], b"ab" + b"cde"),
    "drop_bad_name": wire.drop_request([("../x", 1)], b"x"),
    "drop_twice": wire.drop_request([("a", 1), ("a", 1)], b"xy"),
    "drop_negative": wire.drop_request([("a", -1)]),
    "drop_short": wire.drop_request([("a", 100)], b"xyz"),
    "zero_length": bytes([wire.SAVE_CFG]) + struct.pack("<Q", 0),
    "too_long": bytes([wire.SAVE_CFG]) + struct.pack("<Q", 10_485_761),
    "not_object": wire.request(wire.SAVE_CFG, b"[1]"),
    "unknown_tag": b"\x02",
}
proxy = {
    "ping_ok": b"\x00\x01",
    "ping_bad": b"\x00\x02",
    "is_running": b"\x01" + wire.frame(b'{"resp":true}'),
    "is_running_empty": b"\x01" + wire.frame(b"{}"),
    "get_cfg": b"\x02" + wire.frame(wire.compact({"AccountId": "a", "SrvFileExts": ["pdf", 1], "BackupExpireSecs": -1})),
    "save_cfg": b"\x03" + wire.frame(b'{"ok":true,"msg":"saved"}'),
    "resume": b"\x04" + wire.frame(b'{"ok":1,"msg":[]}'),
    "pause": b"\x05" + wire.frame(b'{"ok":true}'),
    "server_call": b"\x06" + wire.frame(b'{"result":{"files":[]}}'),
    "test_lines": b"\x07" + wire.frame(b"+ one") + wire.frame(b" ") + wire.frame(b""),
    "test_line_too_long": b"\x07" + struct.pack("<Q", 1_048_577),
    "drop": b"\x08" + wire.frame(b'{"ok":true}'),
    "uploads": b"\x09" + wire.frame(b'{"vals":[{"name":"a","sts":"b"}]}'),
    "zero_length": b"\x01" + struct.pack("<Q", 0),
    "too_long": b"\x02" + struct.pack("<Q", 1_073_741_825),
    "truncated": b"\x02" + struct.pack("<Q", 50) + b"{",
}
for folder, seeds in (("stub_request", stub), ("proxy_response", proxy)):
    os.makedirs(os.path.join(HERE, "corpus", folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(HERE, "corpus", folder, name), "wb") as f:
            f.write(data)
