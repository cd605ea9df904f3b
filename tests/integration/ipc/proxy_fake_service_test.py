#!/usr/bin/python3
"""The service proxy against a fake service written in Python from the wire format.

Usage: proxy_fake_service_test.py PATH/TO/ipc_proxy_driver
"""
import os
import queue
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import wire

DRIVER = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeService:
    """Accepts connections on a loopback port and runs `serve(conn)` for each, on a thread."""

    def __init__(self, serve, port=0):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.serve = serve
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.serve(conn)
        except (OSError, EOFError):
            pass

    def close(self):
        self.listener.close()
        for c in self.conns:
            c.close()


class Driver:
    def __init__(self, port, timeouts="{}", idle_ping=59):
        self.dir = tempfile.mkdtemp(prefix="ipcproxy")
        env = dict(os.environ, CORVANE_PROGRAMDATA=self.dir)
        self.proc = subprocess.Popen([DRIVER, "127.0.0.1:%d" % port, timeouts, str(idle_ping)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def next(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def quit(self):
        self.send("Quit")
        line = self.next(timeout=20)
        self.close()
        return line

    def close(self):
        self.proc.wait(timeout=20)
        self.proc.stdin.close()
        self.proc.stdout.close()


def answer_is_running(conn):
    while True:
        tag = wire.read_exact(conn, 1)
        if tag == b"\x01":
            conn.sendall(b"\x01")
        elif tag == b"\x03":
            conn.sendall(wire.frame(b'{"resp":true}'))


class ProxyAgainstFakeService(unittest.TestCase):
    def test_a_refused_connection_fails_one_command_and_the_next_reconnects(self):
        port = free_port()
        driver = Driver(port)
        try:
            driver.send("IsRunning")
            self.assertEqual(driver.next(), 'FAILED "Is Running" request failed. IPC error Connection refused')
            svc = FakeService(answer_is_running, port)
            driver.send("IsRunning")
            self.assertEqual(driver.next(), "READY IsRunning true")
        finally:
            driver.quit()
            svc.close()

    def test_a_service_that_never_answers_times_out(self):
        svc = FakeService(lambda conn: time.sleep(30))
        driver = Driver(svc.port, '{"default": 2}')
        try:
            started = time.time()
            driver.send("IsRunning")
            line = driver.next(timeout=15)
            self.assertTrue(line.startswith('FAILED "Is Running" request failed. '), line)
            self.assertIn("IPC operation timed out", line)
            self.assertGreaterEqual(time.time() - started, 1.5)
        finally:
            driver.quit()
            svc.close()

    def test_a_response_declared_over_the_limit_fails_without_reading_it(self):
        def serve(conn):
            wire.read_exact(conn, 1)
            conn.sendall(struct.pack("<Q", 1_073_741_825))
            time.sleep(5)

        svc = FakeService(serve)
        driver = Driver(svc.port)
        try:
            driver.send("IsRunning")
            self.assertEqual(driver.next(), 'FAILED "Is Running" request failed. Invalid json response size 1073741825')
        finally:
            driver.quit()
            svc.close()

    def test_a_quiet_connection_is_pinged_before_the_next_command(self):
        seen = []

        def serve(conn):
            while True:
                tag = wire.read_exact(conn, 1)
                seen.append(tag[0])
                conn.sendall(b"\x01" if tag == b"\x01" else wire.frame(b'{"resp":true}'))

        svc = FakeService(serve)
        driver = Driver(svc.port, "{}", idle_ping=1)
        try:
            driver.send("IsRunning")
            self.assertEqual(driver.next(), "READY IsRunning true")
            driver.send("IsRunning")
            self.assertEqual(driver.next(), "READY IsRunning true")
            time.sleep(2.5)
            driver.send("IsRunning")
            self.assertEqual(driver.next(), "READY IsRunning true")
            self.assertEqual(seen, [3, 3, 1, 3])
        finally:
            driver.quit()
            svc.close()

    def test_test_lines_stream_and_an_oversized_line_is_refused(self):
        def serve(conn):
            wire.read_exact(conn, 1)
            wire.read_frame(conn)
            conn.sendall(wire.frame(b"+ one") + wire.frame(b" ") + wire.frame(b""))
            wire.read_exact(conn, 1)
            wire.read_frame(conn)
            conn.sendall(wire.frame(b"+ fine") + struct.pack("<Q", 1_048_577))
            time.sleep(5)

        svc = FakeService(serve)
        driver = Driver(svc.port)
        try:
            driver.send("TestCfg")
            self.assertEqual([driver.next() for _ in range(3)], ["LINE + one", "LINE  ", "DONE"])
            driver.send("TestCfg")
            self.assertEqual(driver.next(), "LINE + fine")
            self.assertEqual(driver.next(),
                             'FAILED "Test Configuration" request failed. Invalid test line size 1048577')
        finally:
            driver.quit()
            svc.close()

    def test_closing_the_proxy_does_not_wait_for_a_pending_stream(self):
        def serve(conn):
            wire.read_exact(conn, 1)
            wire.read_frame(conn)
            conn.sendall(wire.frame(b"+ started"))
            time.sleep(30)

        svc = FakeService(serve)
        driver = Driver(svc.port)
        try:
            driver.send("TestCfg")
            self.assertEqual(driver.next(), "LINE + started")
            driver.send("Quit")
            failed = driver.next(timeout=10)
            self.assertTrue(failed.startswith('FAILED "Test Configuration" request failed.'), failed)
            self.assertIn("IPC client is stopping", failed)
            quit_line = driver.next(timeout=10)
            self.assertLess(int(quit_line.split()[1]), 2000, quit_line)
            driver.close()
        finally:
            svc.close()


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
