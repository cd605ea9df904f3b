#!/usr/bin/python3
"""The desktop client's start-up: from exec until its main window shows and it has the service's
configuration, against a bare wxWidgets program opening one window, both under the same Xvfb in
the same run; then the client's resident memory once connected.

Usage: bench/ui-startup.py [BIN_DIR] [RUNS]   (default build/bin, 15 runs)
"""
import os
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


def until(check, within=20.0):
    deadline = time.time() + within
    while not check():
        if time.time() > deadline:
            raise RuntimeError("timed out")
        time.sleep(0.002)


def run_once(desktop, argv, env, ready):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    until(lambda: ready(proc))
    elapsed = time.perf_counter() - start
    with open("/proc/%d/status" % proc.pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    proc.terminate()
    proc.wait(10)
    return elapsed, rss


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    desktop = Desktop(tempfile.mkdtemp(prefix="cvzbench"))
    server = peers.RefServer(bin_dir)
    a = server.account
    svc = peers.Service(bin_dir, {"AccountId": a["AccountId"], "SpoolerId": a["SpoolerId"], "KeyId": a["KeyId"],
                                  "PublicKey": a["PublicKey"], "SrvURL": server.url(), "SrvURL2": server.url()})
    home = tempfile.mkdtemp(prefix="cvzbenchui")
    os.makedirs(os.path.join(home, "Corvane"))
    with open(os.path.join(home, "Corvane", "CVZuziUIConfig.json"), "w") as f:
        f.write('{"svcPort": "%d"}' % svc.port)
    log = os.path.join(home, "Corvane", "log", "CVZuziUI.log")
    env = dict(desktop.env, CORVANE_LOCALAPPDATA=home, CORVANE_PROGRAMDATA=os.path.join(home, "pd"))

    def visible(proc):
        return bool(desktop.xdo("search", "--onlyvisible", "--pid", str(proc.pid)).split())

    def connected(proc):
        try:
            with open(log) as f:
                return f.read().count("Connected to the service") >= connected.count + 1
        except FileNotFoundError:
            return False
    connected.count = 0

    bare, client, rss = [], [], []
    try:
        for _ in range(runs):
            bare.append(run_once(desktop, [os.path.join(bin_dir, "bare_wx_window")], env, visible)[0])
            elapsed, kib = run_once(desktop, [os.path.join(bin_dir, "CVZuziUI")], env,
                                    lambda p: visible(p) and connected(p))
            connected.count += 1
            client.append(elapsed)
            rss.append(kib)
    finally:
        svc.cleanup()
        server.cleanup()
        desktop.stop()
    b, c = statistics.median(bare), statistics.median(client)
    print("bare wxWidgets window shown:            median %.1f ms over %d runs" % (b * 1000, runs))
    print("CVZuziUI shown with the service's state: median %.1f ms over %d runs" % (c * 1000, runs))
    print("ratio client / bare: %.2f" % (c / b))
    print("CVZuziUI resident memory once connected: median %.1f MiB (limit 100 MiB)" % (statistics.median(rss) / 1024))


if __name__ == "__main__":
    main()
