#!/usr/bin/python3
"""The service stub against an independent client speaking the wire format byte for byte.

Usage: stub_wire_test.py PATH/TO/ipc_stub_peer
"""
import hashlib
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import wire

STUB_PEER = None
MIB = 1 << 20


class StubPeer:
    """ipc_stub_peer on a free loopback port, with its own Incoming folder and product folder."""

    def __init__(self, max_idle=600, max_files=None):
        self.dir = tempfile.mkdtemp(prefix="ipcwire")
        self.incoming = os.path.join(self.dir, "Incoming")
        os.mkdir(self.incoming)
        port_file = os.path.join(self.dir, "port")
        env = dict(os.environ, CORVANE_PROGRAMDATA=os.path.join(self.dir, "pd"))
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))) if max_files else None
        self.proc = subprocess.Popen([STUB_PEER, self.incoming, port_file, str(max_idle)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, preexec_fn=limit)
        deadline = time.time() + 10
        while not os.path.exists(port_file):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("ipc_stub_peer did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def ask(self, data, read=wire.read_json):
        with self.connect() as s:
            s.sendall(data)
            return read(s)

    def log(self):
        path = os.path.join(self.dir, "pd", "Corvane", "log")
        return "".join(read_bytes(os.path.join(path, f)).decode(errors="replace") for f in os.listdir(path))

    def rss_tells_use(self):
        """False under a sanitizer, whose shadow memory the resident size counts as well."""
        with open("/proc/%d/maps" % self.proc.pid) as f:
            return not any("libasan" in line or "libtsan" in line for line in f)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def stop(self):
        """Ends the peer; returns the failures its processor was told of."""
        out, _ = self.proc.communicate(b"", timeout=20)
        shutil.rmtree(self.dir, ignore_errors=True)
        return [line[len("FAILED "):] for line in out.decode().splitlines() if line.startswith("FAILED ")]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def sha1sum(path):
    return subprocess.run(["sha1sum", path], check=True, capture_output=True, text=True).stdout.split()[0]


class StubWire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = StubPeer()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def tearDown(self):
        for name in os.listdir(self.peer.incoming):
            path = os.path.join(self.peer.incoming, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)

    def incoming(self):
        return sorted(os.listdir(self.peer.incoming))

    def assertRefused(self, data):
        with self.peer.connect() as s:
            s.sendall(data)
            self.assertTrue(wire.closed_by_peer(s), "the stub kept the connection")
        self.assertEqual(self.peer.ask(wire.request(wire.IS_RUNNING), wire.read_frame), b'{"resp":true}',
                         "the stub stopped serving others")

    def assertDropRefused(self, data, reason):
        """A drop the stub will not take is answered with its reason at once, then the connection ends."""
        with self.peer.connect() as s:
            s.sendall(data)
            self.assertEqual(wire.read_json(s), {"msg": "Drop refused: " + reason})
            self.assertTrue(wire.closed_by_peer(s), "the rest of the request cannot be told from a next one")

    def test_a_request_that_stops_arriving_ends_its_connection_in_10_seconds(self):
        # Idle between requests is allowed (up to the idle limit); inside a request each read has 10 s.
        idle, dripping = self.peer.connect(), self.peer.connect()
        self.addCleanup(idle.close)
        self.addCleanup(dripping.close)
        started = time.monotonic()
        dripping.sendall(bytes([wire.SAVE_CFG]))
        for byte in struct.pack("<Q", 2):  # the length, a byte every 1.5 s: 12 s in all
            if time.monotonic() - started > 8.5:
                break
            dripping.sendall(bytes([byte]))
            time.sleep(1.5)
        self.assertEqual(select.select([dripping], [], [], 0)[0], [], "still open after 8.5 s")
        self.assertTrue(wire.closed_by_peer(dripping, within=4), "closed by 12.5 s")
        self.assertLess(time.monotonic() - started, 12.5)
        idle.sendall(wire.request(wire.IS_RUNNING))
        self.assertEqual(wire.read_frame(idle), b'{"resp":true}', "a connection idle between requests stays")
        self.assertIn("a request did not arrive within 10 seconds", self.peer.log())

    def test_golden_answers_for_every_tag(self):
        golden = [
            (wire.request(wire.PING), lambda s: wire.read_exact(s, 1), b"\x01"),
            (wire.request(wire.IS_RUNNING), wire.read_frame, b'{"resp":true}'),
            (wire.request(wire.RESUME), wire.read_frame, b'{"ok":true}'),
            (wire.request(wire.PAUSE, {}), wire.read_frame, b'{"ok":true}'),
            (wire.request(wire.PAUSE, {"delAll": True}), wire.read_frame, b'{"ok":true,"msg":"delAll"}'),
            (wire.request(wire.SAVE_CFG, {"AccountId": "bob"}), wire.read_frame, b'{"ok":true,"msg":"saved bob"}'),
            (wire.request(wire.GET_UPLOADS), wire.read_frame,
             b'{"vals":[{"name":"report.pdf","sts":"uploading"}]}'),
        ]
        for data, read, expected in golden:
            with self.subTest(tag=data[0]):
                raw = self.peer.ask(data, read)
                self.assertEqual(raw, expected)
                if read is wire.read_frame:  # the length really is little-endian 64-bit
                    with self.peer.connect() as s:
                        s.sendall(data)
                        self.assertEqual(wire.read_exact(s, 8), struct.pack("<Q", len(expected)))

        cfg = self.peer.ask(wire.request(wire.GET_CFG))
        self.assertEqual((cfg["AccountId"], cfg["SpoolerId"]), ("acme", 7))

        call = self.peer.ask(wire.request(wire.SERVER_CALL, {"method": "recent_uploads", "params": {"n": 5}}))
        self.assertEqual(call, {"method": "recent_uploads", "params": {"n": 5}, "inetCfg": False,
                                "local": True, "uid": os.getuid()})

    def test_config_test_streams_lines_then_an_empty_frame(self):
        with self.peer.connect() as s:
            s.sendall(wire.request(wire.TEST_CFG, {"AccountId": "bob"}))
            frames = [wire.read_frame(s) for _ in range(4)]
        self.assertEqual(frames, [b"+ folders are fine", b" ", b"- the server is unreachable", b""])

    def test_pipelined_requests_are_answered_in_order(self):
        with self.peer.connect() as s:
            # The first answer is the slow one: the later ones are ready long before it.
            s.sendall(wire.request(wire.GET_UPLOADS) + wire.request(wire.IS_RUNNING) + wire.request(wire.PING)
                      + wire.request(wire.RESUME))
            self.assertIn(b"uploading", wire.read_frame(s))
            self.assertEqual(wire.read_frame(s), b'{"resp":true}')
            self.assertEqual(wire.read_exact(s, 1), b"\x01")
            self.assertEqual(wire.read_frame(s), b'{"ok":true}')

    def test_requests_are_read_at_most_32_ahead_of_their_answers(self):
        peer = StubPeer()
        self.addCleanup(peer.stop)
        read = lambda: peer.log().count(" receiving Ping request")
        with peer.connect() as s:
            # The slow first answer holds every later one: 1 + 31 requests are read, the rest wait.
            s.sendall(wire.request(wire.GET_UPLOADS) + wire.request(wire.PING) * 40)
            self.assertTrue(wait_for(lambda: read() >= 31), "31 pings read behind the slow request")
            time.sleep(0.05)
            held = read()
            if select.select([s], [], [], 0)[0]:
                self.skipTest("the slow answer went out before the pings read could be counted")
            self.assertEqual(held, 31, "the 32nd ping waits for an answer to go out")
            self.assertIn(b"uploading", wire.read_frame(s))
            self.assertEqual(wire.read_exact(s, 40), b"\x01" * 40, "every request answered, in order")

    def test_a_client_that_sends_and_never_reads_holds_no_answer_for_each_byte(self):
        peer = StubPeer()
        self.addCleanup(peer.stop)
        # The answers that go out wait in the kernel's buffers: its send buffer grows to
        # tcp_wmem's largest, the client's window stays small. The stub may read as many requests
        # as those buffers hold answers, and 32 more.
        answer_bytes = 8 + len(peer.ask(wire.request(wire.GET_CFG), wire.read_frame))
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            send_buffer = int(f.read().split()[2])
        may_read = (send_buffer + 64 * 1024) // answer_bytes + 32
        n = 2 * may_read
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting: a small window
        s.settimeout(30)
        s.connect(("127.0.0.1", peer.port))
        before = peer.rss_kib()
        s.sendall(wire.request(wire.GET_CFG) * n)
        time.sleep(2)
        read = peer.log().count(" receiving \"Get Configuration\" request") - 1
        self.assertLess(read, may_read, "the stub read %d of %d requests whose answers cannot go out" % (read, n))
        if peer.rss_tells_use():
            self.assertLess((peer.rss_kib() - before) / 1024, 20, "MiB taken by answers waiting to go out")
        for i in range(n):
            self.assertEqual(wire.read_json(s)["AccountId"], "acme", "answer %d" % i)
        s.sendall(wire.request(wire.IS_RUNNING))
        self.assertEqual(wire.read_frame(s), b'{"resp":true}', "the connection serves on")

    def test_unknown_tags_close_only_their_connection(self):
        for tag in (0, 2, 13, 255):
            with self.subTest(tag=tag), self.peer.connect() as other:
                self.assertRefused(bytes([tag]))
                other.sendall(wire.request(wire.IS_RUNNING))
                self.assertEqual(wire.read_frame(other), b'{"resp":true}')

    def test_json_length_limits(self):
        self.assertRefused(wire.request(wire.SAVE_CFG, b""))
        # Refused from the length alone: no body follows and none is waited for.
        self.assertRefused(bytes([wire.SAVE_CFG]) + struct.pack("<Q", 10_485_761))
        self.assertRefused(bytes([wire.SAVE_CFG]) + struct.pack("<Q", 1 << 63))
        # The most a request may be, in strings of up to 1 MiB each (a longer one is refused).
        head, item = b'{"delAll":true,"pad":["', b"x" * 1000 + b'","'
        n = (10_485_760 - len(head) - 3) // len(item)
        body = head + item * n + b"x" * (10_485_760 - len(head) - 3 - n * len(item)) + b'"]}'
        self.assertEqual(len(body), 10_485_760)
        self.assertEqual(self.peer.ask(wire.request(wire.PAUSE, body), wire.read_frame), b'{"ok":true,"msg":"delAll"}')

    def test_malformed_requests_close_the_connection(self):
        for body in (b"[1,2]", b"{", b'{"files":{}}', b'{"files":[5]}', b'{"files":[{"name":"a","size":"1"}]}',
                     b'{"files":[{"name":7,"size":1}]}'):
            with self.subTest(body=body):
                self.assertRefused(wire.request(wire.FILE_DROP, body))
        self.assertRefused(wire.request(wire.SERVER_CALL, {"method": "x", "params": []}))
        self.assertRefused(wire.request(wire.SERVER_CALL, {"method": 1, "params": {}}))
        self.assertRefused(wire.request(wire.SERVER_CALL, {"method": "x", "params": {}, "inetCfg": "y"}))
        self.assertEqual(self.incoming(), [])

    def drop(self, entries, contents):
        with self.peer.connect() as s:
            s.sendall(wire.drop_request(entries, contents))
            return wire.read_frame(s)

    def test_dropped_files_arrive_byte_for_byte(self):
        src = tempfile.mkdtemp(dir=self.peer.dir)
        for size in (0, MIB, MIB + 1):
            with self.subTest(size=size):
                data = os.urandom(size)
                path = os.path.join(src, "f%d" % size)
                with open(path, "wb") as f:
                    f.write(data)
                self.assertEqual(self.drop([("report.pdf", size)], data), b'{"ok":true}')
                got = os.path.join(self.peer.incoming, "report.pdf")
                self.assertEqual(sha1sum(got), sha1sum(path))
                os.unlink(got)

    def test_a_folder_arrives_as_tmp_holding_its_files(self):
        a, b = os.urandom(3000), os.urandom(MIB + 7)
        self.assertEqual(self.drop([("a.pdf", len(a)), ("b.xml", len(b))], a + b), b'{"ok":true}')
        self.assertEqual(self.drop([("c.pdf", 1), ("d.pdf", 0)], b"c"), b'{"ok":true}')
        self.assertEqual(self.incoming(), ["tmp", "tmp_1"])
        tmp = os.path.join(self.peer.incoming, "tmp")
        self.assertEqual(sorted(os.listdir(tmp)), ["a.pdf", "b.xml"])
        self.assertEqual(hashlib.sha1(read_bytes(os.path.join(tmp, "b.xml"))).digest(), hashlib.sha1(b).digest())
        self.assertEqual(os.path.getsize(os.path.join(self.peer.incoming, "tmp_1", "d.pdf")), 0)

    def test_a_taken_name_gets_the_next_index(self):
        for content in (b"first", b"second", b"third"):
            self.assertEqual(self.drop([("report.pdf", len(content))], content), b'{"ok":true}')
        self.assertEqual(self.incoming(), ["report.pdf", "report_1.pdf", "report_2.pdf"])
        self.assertEqual(read_bytes(os.path.join(self.peer.incoming, "report_1.pdf")), b"second")

    def test_names_that_are_not_plain_file_names_are_refused(self):
        # A NUL cannot be read into a name at all: the request is malformed, and closed unanswered.
        self.assertRefused(wire.drop_request([("a\0b", 1)], b"z"))
        for name in ("a/b.pdf", "../up.pdf", "/etc/passwd", "a\\b.pdf", ".", "..", "", "x" * 240):
            with self.subTest(name=name):
                reason = '"%s" is not a plain file name' % name
                self.assertDropRefused(wire.drop_request([(name, 1)], b"z"), reason)
                self.assertDropRefused(wire.drop_request([("ok.pdf", 1), (name, 1)], b"zz"), reason)
        # Content that reads like a next request is never taken for one.
        content = wire.request(wire.IS_RUNNING)
        self.assertDropRefused(wire.drop_request([("same.pdf", len(content)), ("same.pdf", 0)], content),
                               'the name "same.pdf" comes twice')
        self.assertEqual(self.incoming(), [])
        longest = "y" * 235 + ".pdf"
        self.assertEqual(self.drop([(longest, 1)], b"y"), b'{"ok":true}')
        self.assertEqual(self.incoming(), [longest])

    def test_sizes_and_counts_are_checked_before_writing(self):
        big = (1 << 63) - 1
        for entries, reason in (
                ([("a", big), ("b", big), ("c", big)], "the sizes add up to more than can be stored"),
                ([("a.pdf", 1 << 62)], "%d bytes do not fit in the free space of " % (1 << 62)),
                ([("f%d" % i, 0) for i in range(10_001)], "10001 files, more than 10000"),
                ([], "it holds no files")):
            with self.subTest(entries=entries[:3]):
                with self.peer.connect() as s:
                    s.sendall(wire.drop_request(entries))
                    answer = wire.read_json(s)
                self.assertNotIn("ok", answer)
                self.assertTrue(answer["msg"].startswith("Drop refused: " + reason), answer["msg"])
        self.assertRefused(wire.drop_request([("a.pdf", -1)]))  # not a size at all: no answer
        self.assertEqual(self.drop([("f%d" % i, 0) for i in range(10_000)], b""), b'{"ok":true}')
        shutil.rmtree(os.path.join(self.peer.incoming, "tmp"))
        self.assertEqual(self.incoming(), [])

    def test_links_and_existing_files_are_never_written_through_or_replaced(self):
        outside = os.path.join(self.peer.dir, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"keep me")
        os.symlink(outside, os.path.join(self.peer.incoming, "report.pdf.nocv"))
        os.symlink(outside, os.path.join(self.peer.incoming, "report.pdf"))
        os.symlink(outside, os.path.join(self.peer.incoming, "tmp.nocv"))
        self.assertEqual(self.drop([("report.pdf", 3)], b"new"), b'{"ok":true}')
        self.assertEqual(self.drop([("a", 1), ("b", 1)], b"ab"), b'{"ok":true}')
        self.assertEqual(read_bytes(outside), b"keep me")
        self.assertTrue(os.path.islink(os.path.join(self.peer.incoming, "report.pdf")))
        self.assertEqual(read_bytes(os.path.join(self.peer.incoming, "report_1.pdf")), b"new")
        self.assertTrue(os.path.isdir(os.path.join(self.peer.incoming, "tmp")))

    def test_a_broken_transfer_leaves_nothing_behind(self):
        made_by_someone = os.path.join(self.peer.incoming, "other.nocv")
        open(made_by_someone, "wb").close()
        for entries in ([("report.pdf", MIB)], [("a.pdf", 10), ("b.pdf", MIB)]):
            with self.subTest(entries=entries):
                with self.peer.connect() as s:
                    s.sendall(wire.drop_request(entries, b"x" * (MIB // 2)))
                    time.sleep(0.2)
                self.assertTrue(wait_for(lambda: self.incoming() == ["other.nocv"]), self.incoming())

    def test_declared_lengths_allocate_nothing_ahead_of_the_bytes(self):
        if not self.peer.rss_tells_use():
            self.skipTest("the resident size of a sanitized program does not tell what it uses")
        before = self.peer.rss_kib()
        socks = []
        for _ in range(40):
            s = self.peer.connect()
            s.sendall(bytes([wire.SAVE_CFG]) + struct.pack("<Q", 10_485_760) + b"{")
            socks.append(s)
        self.assertEqual(self.peer.ask(wire.request(wire.IS_RUNNING), wire.read_frame), b'{"resp":true}')
        grown_mib = (self.peer.rss_kib() - before) / 1024
        for s in socks:
            s.close()
        self.assertLess(grown_mib, 60, "40 declared 10 MiB requests took %d MiB" % grown_mib)

    def test_connections_beyond_the_cap_are_refused_and_logged(self):
        # A stub of its own: the shared one may still count the connections earlier tests closed
        # until it reads their ends.
        peer = StubPeer()
        self.addCleanup(peer.stop)
        held = [peer.connect() for _ in range(64)]
        try:
            # Each one answered has been taken by the stub, not just queued by the kernel: only
            # then is the next one beyond the cap.
            for s in held:
                s.sendall(wire.request(wire.IS_RUNNING))
                self.assertEqual(wire.read_frame(s), b'{"resp":true}')
            with peer.connect() as extra:
                self.assertTrue(wire.closed_by_peer(extra))
        finally:
            for s in held:
                s.close()
        self.assertIn("connections are open, the most it serves at once", peer.log())
        self.assertTrue(wait_for(lambda: ask_is_running(peer)))


def wait_for(condition, seconds=5.0):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class StubIdle(unittest.TestCase):
    def test_idle_connections_are_closed_by_a_timer(self):
        peer = StubPeer(max_idle=1)
        try:
            with peer.connect() as s:
                s.sendall(wire.request(wire.IS_RUNNING))
                self.assertEqual(wire.read_frame(s), b'{"resp":true}')
                started = time.time()
                self.assertTrue(wire.closed_by_peer(s, within=6))  # no other client connects meanwhile
                self.assertGreaterEqual(time.time() - started, 0.9)
        finally:
            peer.stop()


class StubOutOfDescriptors(unittest.TestCase):
    def test_accept_failures_back_off_and_the_stub_recovers(self):
        peer = StubPeer(max_files=32)
        held = []
        try:
            for _ in range(40):  # more than the stub has descriptors for
                held.append(socket.create_connection(("127.0.0.1", peer.port), timeout=5))
            time.sleep(1.5)
            failures = peer.log().count("IpcStub accept failed!")
            self.assertGreater(failures, 0)
            self.assertLess(failures, 30, "accept errors are retried at once instead of after a pause")
            for s in held:
                s.close()
            held.clear()
            self.assertTrue(wait_for(lambda: ask_is_running(peer), seconds=10))
        finally:
            for s in held:
                s.close()
            peer.stop()


def ask_is_running(peer):
    try:
        return peer.ask(wire.request(wire.IS_RUNNING), wire.read_frame) == b'{"resp":true}'
    except (EOFError, OSError):
        return False


if __name__ == "__main__":
    STUB_PEER = sys.argv.pop(1)
    unittest.main(verbosity=2)
