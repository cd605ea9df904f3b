#!/usr/bin/python3
"""A 1 GiB file dropped through our proxy and stub into Incoming, against a plain TCP copy of the
same file over loopback (Python: sendfile on one side, recv_into and write on the other), both in
one run. Prints MiB/s of each, their ratio and the peak RSS of the receiving service.

Usage: bench/ipc-drop.py [SIZE_MIB] [ROUNDS]   (build first: scripts/build)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")
MIB = 1 << 20

RECEIVER = r"""
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
buf = bytearray(1 << 20)
view = memoryview(buf)
left = int(sys.argv[2])
with open(sys.argv[1], "wb") as out:
    while left:
        n = conn.recv_into(view[:min(left, len(buf))])
        if not n:
            sys.exit(1)
        out.write(view[:n])
        left -= n
conn.sendall(b"ok")
"""


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def ours(work, src, size):
    incoming = os.path.join(work, "incoming")
    os.makedirs(incoming, exist_ok=True)
    port_file = os.path.join(work, "port")
    env = dict(os.environ, CORVANE_PROGRAMDATA=os.path.join(work, "pd"))
    stub = subprocess.Popen([os.path.join(BIN, "ipc_stub_peer"), incoming, port_file], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, env=env)
    try:
        while not os.path.exists(port_file):
            time.sleep(0.01)
        port = open(port_file).read().strip()
        driver = subprocess.Popen([os.path.join(BIN, "ipc_proxy_driver"), "127.0.0.1:" + port, "{}", "59"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        driver.stdin.write("IsRunning\n")
        driver.stdin.flush()
        assert driver.stdout.readline().startswith("READY"), "no answer from the stub"
        start = time.monotonic()
        driver.stdin.write("Drop %s\n" % src)
        driver.stdin.flush()
        line = driver.stdout.readline()
        secs = time.monotonic() - start
        assert line.strip() == "READY Drop ok", line
        rss = peak_rss_mib(stub.pid)
        driver.stdin.write("Quit\n")
        driver.stdin.flush()
        driver.wait()
        assert os.path.getsize(os.path.join(incoming, os.path.basename(src))) == size
        return secs, rss
    finally:
        stub.communicate(b"")
        shutil.rmtree(incoming)
        os.unlink(port_file)


def plain_copy(work, src, size):
    out = os.path.join(work, "copy.bin")
    receiver = subprocess.Popen([sys.executable, "-c", RECEIVER, out, str(size)], stdout=subprocess.PIPE, text=True)
    port = int(receiver.stdout.readline())
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s, open(src, "rb") as f:
        s.sendfile(f)
        assert s.recv(2) == b"ok"
    secs = time.monotonic() - start
    receiver.wait()
    assert os.path.getsize(out) == size
    os.unlink(out)
    return secs


def main():
    size = int(sys.argv[1]) * MIB if len(sys.argv) > 1 else 1024 * MIB
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    work = tempfile.mkdtemp(prefix="ipc-drop.", dir="/var/tmp")
    try:
        src = os.path.join(work, "big.bin")
        with open(src, "wb") as f:
            for _ in range(size // MIB):
                f.write(os.urandom(MIB))
        our_runs, copy_runs, rss = [], [], 0.0
        for _ in range(rounds):
            secs, peak = ours(work, src, size)
            our_runs.append(secs)
            rss = max(rss, peak)
            copy_runs.append(plain_copy(work, src, size))
        our, copy = min(our_runs), min(copy_runs)
        mib = size / MIB
        print("FileDrop of %d MiB, best of %d rounds" % (mib, rounds))
        print("  proxy + stub into Incoming: %6.0f MiB/s (%.2f s)" % (mib / our, our))
        print("  plain TCP copy (sendfile):  %6.0f MiB/s (%.2f s)" % (mib / copy, copy))
        print("  ratio: %.2fx (goal >= 0.8x)" % (copy / our))
        print("  service peak RSS: %.1f MiB (goal < 64 MiB)" % rss)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
