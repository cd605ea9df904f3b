#!/usr/bin/python3
"""A big file dropped through the desktop client (`CVZuziUI -noui FILE`, from exec until the
service confirmed the file in Incoming and the client ended) against `cvzuzi drop FILE` in the
same run, in turns; the service has no usable server, so nothing else competes for the disk.

Usage: bench/ui-drop.py [BIN_DIR] [MIB] [RUNS]   (default build/bin, 1024 MiB, 3 runs each)
"""
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration", "ipc"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration", "ui"))
import service_peers as peers  # noqa: E402
from desktop import Desktop  # noqa: E402


def timed(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="cvzbenchdrop")
    desktop = Desktop(os.path.join(work, "shots"))
    svc = peers.Service(bin_dir, {"AccountId": "bench", "SpoolerId": 1, "KeyId": 1, "PublicKey": "unused"})
    big = os.path.join(work, "big.pdf")
    with open(big, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(mib):
            f.write(chunk)
    home = os.path.join(work, "user")
    os.makedirs(os.path.join(home, "Corvane"))
    with open(os.path.join(home, "Corvane", "CVZuziUIConfig.json"), "w") as f:
        f.write('{"svcHost": "127.0.0.1", "svcPort": "%d"}' % svc.port)
    env = dict(desktop.env, CORVANE_LOCALAPPDATA=home, CORVANE_PROGRAMDATA=os.path.join(work, "pd"))
    client = [os.path.join(bin_dir, "CVZuziUI"), "-noui", big]
    tool = [os.path.join(bin_dir, "cvzuzi"), "--host", "127.0.0.1:%d" % svc.port, "drop", big]
    times = {"client": [], "cvzuzi": []}
    try:
        for _ in range(runs):
            for name, argv in (("client", client), ("cvzuzi", tool)):
                times[name].append(timed(argv, env))
                for item in glob.glob(os.path.join(svc.incoming, "*")) + glob.glob(os.path.join(svc.outgoing, "*")):
                    shutil.rmtree(item, ignore_errors=True) if os.path.isdir(item) else os.remove(item)
    finally:
        svc.cleanup()
        desktop.stop()
        shutil.rmtree(work, ignore_errors=True)
    c, t = statistics.median(times["client"]), statistics.median(times["cvzuzi"])
    print("CVZuziUI -noui, %d MiB into Incoming: median %.2f s (%.0f MiB/s) over %d runs" % (mib, c, mib / c, runs))
    print("cvzuzi drop,    %d MiB into Incoming: median %.2f s (%.0f MiB/s) over %d runs" % (mib, t, mib / t, runs))
    print("throughput client / cvzuzi: %.2fx (goal >= 0.9x)" % (t / c))


if __name__ == "__main__":
    main()
