#!/usr/bin/python3
"""The root service under hostile peers: plain users (setpriv) flooding it with large requests or
holding every connection, a remote peer testing another user's folder, drops larger than the
free space or the free files of a small Incoming (a tmpfs the test mounts), or trickling in. Needs root.

Usage: service_hostile_test.py PATH/TO/BIN_DIR
"""
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import service_access_test as access
import service_peers as peers
import wire

USERS = ["cvzt%d_h%d" % (os.getpid(), i) for i in range(9)]
MIB = 1024 * 1024
ADMINS_ONLY = access.ADMINS_ONLY


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    raise AssertionError("no VmHWM for %d" % pid)


def run_as(user, code, *args, stdin=None):
    """A Python snippet run as the user, beside a copy of wire.py; its output parsed as JSON."""
    scripts = peers.reachable("wire.py", "flood_client.py")
    run = subprocess.run(peers.as_user(user) + [peers.PYTHON, "-c", "import sys; sys.path.insert(0, %r)\n" % scripts
                                                + code] + list(args),
                         capture_output=True, text=True, timeout=120, input=stdin)
    if run.returncode != 0:
        raise AssertionError("as %s ended with %d:\n%s" % (user, run.returncode, run.stderr))
    return json.loads(run.stdout)


class HostileTest(access.AccessTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for name in USERS:
            cls.accounts.user(name, [])

    # Holds drops of files of a byte (each [name prefix, count]) waiting for their content, one
    # connection each, until its standard input closes; in self.incoming.
    HOLDER = ("import json, socket, sys, wire\n"
              "drops = json.loads(sys.argv[2])\n"
              "conns = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in drops]\n"
              "for c, (prefix, count) in zip(conns, drops):\n"
              "    c.sendall(wire.drop_request([('%s%d' % (prefix, i), 1) for i in range(count)]))\n"
              "print(json.dumps(len(conns)), flush=True)\n"
              "sys.stdin.read()\n")

    def hold(self, user, drops):
        scripts = peers.reachable("wire.py")
        proc = subprocess.Popen(peers.as_user(user) + [peers.PYTHON, "-c", "import sys; sys.path.insert(0, %r)\n"
                                                       % scripts + self.HOLDER, str(self.svc.port), json.dumps(drops)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.stdin.close)
        self.assertEqual(json.loads(proc.stdout.readline()), len(drops))

        def first_files_made():
            # A folder is marked as a drop, then gets its first file: both may take from the free
            # count, and a slowed service makes them well after the folder is seen.
            items = [os.path.join(self.incoming, n) for n in self.temp_items()]
            return len(items) >= len(drops) and all(not os.path.isdir(i) or os.listdir(i) for i in items)
        self.assertTrue(peers.wait_for(first_files_made, 10), "all held")
        return proc

    def temp_items(self):
        return [n for n in os.listdir(self.incoming) if n.endswith(".nocv")]


class Memory(HostileTest):
    def flood(self, svc, users, kind):
        """8 connections of each user at once, each with a 10 MiB request; root asks meanwhile."""
        scripts = peers.reachable("wire.py", "flood_client.py")
        procs = [subprocess.Popen(peers.as_user(u) + [peers.PYTHON, os.path.join(scripts, "flood_client.py"),
                                                      str(svc.port), "8", kind],
                                  stdout=subprocess.PIPE, text=True) for u in users]
        slowest = 0.0
        while any(p.poll() is None for p in procs):
            start = time.monotonic()
            self.assertEqual(wire.state(svc.ask(wire.IS_RUNNING)), {"resp": True})
            slowest = max(slowest, time.monotonic() - start)
            time.sleep(0.05)
        return [json.loads(p.stdout.read()) for p in procs], slowest

    def test_large_requests_of_plain_users_leave_the_service_small_and_roots_answers_quick(self):
        svc = self.start()
        for users, kind in ((USERS[:1], "nested"), (USERS[:2], "nested"), (USERS[:2], "deep"),
                            (USERS[:2], "arrays"), (USERS[:2], "long"), (USERS[:2], "strings"),
                            (USERS[:7], "strings")):
            with self.subTest(users=len(users), kind=kind):
                # The connections of the flood before are all closed first: a slow service may still
                # be passing over the bodies its clients sent before they hung up, and while it holds
                # a user's 8 connections, the next flood's are refused for the user's share.
                self.assertTrue(peers.wait_for(lambda: not peers.server_sockets(svc.port),
                                               peers.time_limit(10, svc.proc.pid)), peers.server_sockets(svc.port))
                results, slowest = self.flood(svc, users, kind)
                peak = peak_rss_mib(svc.proc.pid)
                # The resident size of a sanitized service counts its shadow memory and quarantine too.
                if peers.sanitizer(svc.proc.pid) is None:
                    self.assertLess(peak, 256, "peak RSS of the service, MiB")
                self.assertLess(slowest, peers.time_limit(1.0, svc.proc.pid), "root's status, seconds")
                # Refused from its tag: every request answered, none of its body kept. The others
                # end their connections: too deep, too many values, too long a string, or more than
                # the memory kept for requests.
                expected = [{"msg": ADMINS_ONLY}] * 8 if kind == "nested" else ["closed"] * 8
                self.assertEqual(results, [expected] * len(users))
                print("%s x %d: peak RSS %d MiB, root answered within %.3f s" % (kind, len(users), peak, slowest))
        log = svc.log()
        for why in ("nested deeper than 32 levels", "more than 65536 values", "a string longer than 1048576 bytes",
                    "its request would take more memory than is kept for requests"):
            self.assertIn(why, log)
        self.assertEqual(wire.state(svc.ask(wire.IS_RUNNING)), {"resp": True})

    def test_a_refused_request_is_answered_from_its_header_and_its_body_passed_over(self):
        svc = self.start()
        code = ("import json, socket, struct, sys, time, wire\n"
                "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)\n"
                "size = 10 * 1024 * 1024\n"
                "start = time.monotonic()\n"
                "s.sendall(bytes([wire.SAVE_CFG]) + struct.pack('<Q', size))\n"
                "answer = wire.read_json(s)\n"
                "took = time.monotonic() - start\n"
                "s.sendall(b'{' * size + wire.request(wire.IS_RUNNING))\n"
                "print(json.dumps([answer, took, wire.read_json(s)]))\n")
        answer, took, after = run_as(USERS[0], code, str(svc.port))
        self.assertEqual(answer, {"msg": ADMINS_ONLY})
        self.assertLess(took, peers.time_limit(2.0, svc.proc.pid), "answered before any of its body was sent")
        self.assertEqual(wire.state(after), {"resp": True}, "the body is passed over; the next request is read")


class FairShares(HostileTest):
    # Each holder opens 8 connections: idle, or each busy receiving a drop whose content never comes.
    HOLDER = ("import json, socket, sys, time, wire\n"
              "conns = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in range(8)]\n"
              "if sys.argv[2] == 'busy':\n"
              "    for i, c in enumerate(conns):\n"
              "        c.sendall(wire.drop_request([('held%d.pdf' % i, 1 << 20)]))\n"
              "print(json.dumps(len(conns)), flush=True)\n"
              "sys.stdin.read()\n")

    def hold(self, svc, user, how):
        scripts = peers.reachable("wire.py")
        proc = subprocess.Popen(peers.as_user(user) + [peers.PYTHON, "-c", "import sys; sys.path.insert(0, %r)\n"
                                                       % scripts + self.HOLDER, str(svc.port), how],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.stdin.close)
        self.assertEqual(json.loads(proc.stdout.readline()), 8)
        return proc

    def test_a_new_user_is_served_when_eight_users_hold_eight_connections_each(self):
        for how, closed in (("idle", "an idle"), ("busy", "a busy")):
            with self.subTest(how):
                svc = self.start()
                for user in USERS[:7]:
                    self.hold(svc, user, how)
                time.sleep(0.5)
                self.assertNotIn("IpcStub closing " + closed, svc.log(), "56 fit: nobody is closed")
                self.hold(svc, USERS[7], how)
                self.assertTrue(peers.wait_for(lambda: "IpcStub closing " + closed in svc.log(), 5))
                code = ("import json, socket, sys, time, wire\n"
                        "start = time.monotonic()\n"
                        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5)\n"
                        "s.sendall(wire.request(wire.IS_RUNNING))\n"
                        "answer = wire.read_json(s)\n"
                        "print(json.dumps([answer, time.monotonic() - start]))\n")
                answer, took = run_as(USERS[8], code, str(svc.port))
                self.assertEqual(wire.state(answer), {"resp": True})
                self.assertLess(took, peers.time_limit(1.0, svc.proc.pid))
                uid = pwd.getpwnam(USERS[8]).pw_uid
                self.assertRegex(svc.log(), r"IpcStub closing %s connection \d+ of user \d+, which holds [78], to "
                                            r"admit user %d: the connections for peers that are not privileged are "
                                            r"all taken" % (closed, uid))
                # The same newcomer taking more: each connection closed for it is counted, not written.
                flood = ("import json, socket, sys, wire\n"
                         "conns = [socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5)\n"
                         "         for _ in range(6)]\n"
                         "for c in conns:\n"
                         "    c.sendall(wire.request(wire.IS_RUNNING))\n"
                         "print(json.dumps([wire.state(wire.read_json(c)) for c in conns]))\n")
                self.assertEqual(run_as(USERS[8], flood, str(svc.port)), [{"resp": True}] * 6)
                self.assertEqual(svc.log().count(", to admit user %d: " % uid), 1, "one line for a newcomer in 10 s")
                self.assertTrue(peers.wait_for(lambda: re.search(
                    r"IpcStub connections closed to admit others: [1-9]\d* more like it left out of the log",
                    svc.log()), 15))
                self.doCleanups()


class RemoteTests(HostileTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.remote = access.RemotePeer()

    @classmethod
    def tearDownClass(cls):
        cls.remote.remove()
        super().tearDownClass()

    def test_a_test_of_another_users_folder_never_takes_it_over(self):
        svc = self.start(IpcListenAll=True, AllowRemoteConfig=True)
        theirs = os.path.join(svc.root, "theirs")
        os.mkdir(theirs)
        uid = pwd.getpwnam(USERS[0]).pw_uid
        os.chown(theirs, uid, uid)
        os.chmod(theirs, 0o755)
        cfg = access.client(svc, [access.ask(wire.GET_CFG)], netns=self.remote.ns, host=self.remote.here)[0]
        cases = (("remote, their folder", True, dict(cfg, SpoolFolder=theirs),
                  ['- Permission denied: a remote client may not change where the service takes documents from '
                   'or sends them to: "SpoolFolder"']),
                 ("remote, the saved folders", True, cfg, None),
                 ("root, their folder", False, dict(svc.ask(wire.GET_CFG), SpoolFolder=theirs), None))
        for what, remote, tested, refused in cases:
            with self.subTest(what):
                where = dict(netns=self.remote.ns, host=self.remote.here) if remote else {}
                lines = access.client(svc, [access.ask(wire.TEST_CFG, tested, lines=True)], **where)[0]
                if refused:
                    self.assertEqual(lines, refused)
                else:
                    self.assertIn('+ Passed folders "exist or create" test.', lines)
                st = os.stat(theirs)
                self.assertEqual((st.st_uid, st.st_mode & 0o7777), (uid, 0o755), "owner and mode as they were")


    # Opens one connection from each source address, in order, and says which the service kept.
    HOLDER = ("import json, socket, sys, time\n"
              "family, target, port, sources = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]\n"
              "conns = []\n"
              "for src in sources:\n"
              "    c = socket.socket(socket.AF_INET6 if family == '6' else socket.AF_INET)\n"
              "    c.bind((src, 0))\n"
              "    c.connect((target, port))\n"
              "    conns.append(c)\n"
              "time.sleep(1)\n"
              "open_ = []\n"
              "for c in conns:\n"
              "    c.setblocking(False)\n"
              "    try:\n"
              "        c.recv(1)\n"
              "        open_.append(False)\n"
              "    except BlockingIOError:\n"
              "        open_.append(True)\n"
              "    except OSError:\n"
              "        open_.append(False)\n"
              "print(json.dumps(open_), flush=True)\n"
              "sys.stdin.read()\n")

    def add_addresses(self, here, there, prefix):
        self.remote.run("ip", "addr", "add", "%s/%d" % (here, prefix), "dev", self.remote.here_if, "nodad")
        for address in there:
            self.remote.inside("ip", "addr", "add", "%s/%d" % (address, prefix), "dev", self.remote.there_if, "nodad")

    def hold_from(self, svc, target, sources):
        """Which of the connections from `sources` (one each, in order) the service keeps; they stay
        open until the test ends."""
        family = "6" if ":" in target else "4"
        proc = subprocess.Popen(["ip", "netns", "exec", self.remote.ns, peers.PYTHON, "-c", self.HOLDER, family,
                                 target, str(svc.port)] + sources, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.stdin.close)
        return json.loads(proc.stdout.readline())

    def is_running_from(self, svc, source, target):
        code = ("import json, socket, sys, wire\n"
                "c = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
                "c.bind((sys.argv[1], 0))\n"
                "c.settimeout(5)\n"
                "c.connect((sys.argv[2], int(sys.argv[3])))\n"
                "c.sendall(wire.request(wire.IS_RUNNING))\n"
                "print(json.dumps(wire.read_json(c)))\n")
        scripts = peers.reachable("wire.py")
        run = subprocess.run(["ip", "netns", "exec", self.remote.ns, peers.PYTHON, "-c",
                              "import sys; sys.path.insert(0, %r)\n" % scripts + code, source, target, str(svc.port)],
                             capture_output=True, text=True, timeout=30)
        return wire.state(json.loads(run.stdout))

    def test_ipv6_peers_count_by_their_64_network(self):
        n = os.getpid() % 250 + 1
        nets = ("fd00:231:%x::" % n, "fd00:232:%x::" % n)
        there = [nets[0] + "%x" % i for i in range(2, 11)] + [nets[1] + "2"]
        self.add_addresses(nets[0] + "1", there[:9], 64)
        self.add_addresses(nets[1] + "1", there[9:], 64)
        svc = self.start(IpcListenAll=True)
        held = self.hold_from(svc, nets[0] + "1", there[:9])
        self.assertEqual(held.count(True), 8, "nine addresses of one /64: one peer of 8 connections")
        self.assertRegex(svc.log(), r"IpcStub refused connection from %s:\d+: address %s/64 holds 8 "
                                    r"connections" % (r"[0-9a-f:]+", nets[0].rstrip(":") + "::"))
        self.assertEqual(self.is_running_from(svc, there[9], nets[1] + "1"), {"resp": True},
                         "another /64 is another peer")

    def test_the_64s_of_one_ipv6_48_share_sixteen_connections(self):
        n = os.getpid() % 250 + 1
        site, other = "fd00:233:%x:" % n, "fd00:234:%x:" % n
        self.add_addresses(site + ":1", [site + "%d::2" % i for i in (1, 2, 3)], 48)
        self.add_addresses(other + ":1", [other + ":2"], 48)
        svc = self.start(IpcListenAll=True)
        held = self.hold_from(svc, site + ":1", [site + "1::2"] * 8 + [site + "2::2"] * 8 + [site + "3::2"])
        self.assertEqual(held, [True] * 16 + [False], "two /64s of one /48 fill it; a third /64 of it is refused")
        self.assertRegex(svc.log(), r"IpcStub refused connection from fd00:233:%x:3::2:\d+: address fd00:233:%x::/48 "
                                    r"holds 16 connections, the most one network may" % (n, n))
        self.assertEqual(self.is_running_from(svc, other + ":2", other + ":1"), {"resp": True},
                         "another /48 is another network")

    def test_remote_peers_leave_local_ones_their_share(self):
        n = os.getpid() % 250 + 1
        there = ["10.233.%d.%d" % (n, 10 + i) for i in range(56)]
        self.add_addresses("10.233.%d.1" % n, there, 24)
        svc = self.start(IpcListenAll=True)
        held = self.hold_from(svc, "10.233.%d.1" % n, there)
        self.assertEqual(held, [True] * 40 + [False] * 16, "remote peers hold 64 - 8 kept for administrators - 16 "
                                                           "kept for local peers")
        self.assertRegex(svc.log(), r"IpcStub refused connection from (::ffff:)?10\.233\.%d\.50:\d+: 40 connections of remote "
                                    r"peers are open, the most it serves them at once" % n)
        self.assertNotIn("IpcStub closing", svc.log(), "each remote peer holds one: none gives one up")
        code = ("import json, socket, sys, wire\n"
                "conns = [socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5) for _ in range(8)]\n"
                "for c in conns:\n"
                "    c.sendall(wire.request(wire.IS_RUNNING))\n"
                "print(json.dumps([wire.read_json(c) for c in conns]))\n")
        answers = run_as(USERS[0], code, str(svc.port))
        self.assertEqual([wire.state(a) for a in answers], [{"resp": True}] * 8, "a local plain user is served")


class RepeatedWarnings(HostileTest):
    def test_a_flood_of_each_kind_is_written_once_and_summed_up_at_the_windows_end(self):
        svc = self.start()
        warnings_before = svc.log().count("WARNING:")
        rounds = 50
        # A plain user's refused pauses and drops, one after the other, so each kind comes between
        # two of the other.
        code = ("import json, socket, sys, wire\n"
                "port = int(sys.argv[1])\n"
                "s = socket.create_connection(('127.0.0.1', port), timeout=10)\n"
                "answers = []\n"
                "for i in range(int(sys.argv[2])):\n"
                "    s.sendall(wire.request(wire.PAUSE, {}))\n"
                "    answers.append(wire.read_json(s))\n"
                "    with socket.create_connection(('127.0.0.1', port), timeout=10) as d:\n"
                "        d.sendall(wire.drop_request([('../up%d.pdf' % i, 4)], b'%PDF'))\n"
                "        answers.append(wire.read_json(d))\n"
                "print(json.dumps(answers))\n")
        try:
            answers = run_as(USERS[0], code, str(svc.port), str(rounds))
        except AssertionError as e:
            raise AssertionError("%s\nservice log:\n%s" % (e, svc.log()[-3000:]))
        self.assertTrue(all("msg" in a for a in answers), "each refused with its reason: %s" % answers[:2])
        with svc.connect() as s:
            for _ in range(rounds):
                s.sendall(wire.request(wire.SAVE_CFG, {"NoSuchKey": 1}))
                self.assertIn("Invalid settings", json.dumps(wire.read_json(s)))
        kinds = ((r"Ipc refused Pause request from ", "Ipc refused requests"),
                 (r"Ipc \"Drop File\" request of user \d+: Drop refused: ", "Ipc FileDrop refusals"),
                 (r"Ignoring invalid \"Save Configuration\" request\. ", "Ipc invalid requests"))
        summaries = [r"%s: %d more like it left out of the log" % (summary, rounds - 1) for _, summary in kinds]
        self.assertTrue(peers.wait_for(lambda: all(re.search(s_, svc.log()) for s_ in summaries), 15), svc.log())
        log = svc.log()
        for line, summary in kinds:
            with self.subTest(summary):
                self.assertEqual(len(re.findall(line, log)), 1, "the first written, the others counted")
                self.assertEqual(len(re.findall(summary + ": ", log)), 1)
        self.assertLessEqual(log.count("WARNING:") - warnings_before, 2 * len(kinds), log)


    def test_unknown_tags_are_written_once_a_tag_and_the_others_counted(self):
        svc = self.start()
        rounds = 40
        code = ("import json, socket, sys, wire\n"
                "for i in range(int(sys.argv[2])):\n"
                "    for tag in (13, 200):\n"
                "        with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10) as s:\n"
                "            s.sendall(bytes([tag]))\n"
                "            s.recv(1)\n"
                "print(json.dumps('sent'))\n")
        self.assertEqual(run_as(USERS[0], code, str(svc.port), str(rounds)), "sent")
        summary = "Ipc unknown command tags: %d more like it left out of the log" % (rounds - 1)
        self.assertTrue(peers.wait_for(lambda: svc.log().count(summary) == 2, 15), svc.log()[-3000:])
        log = svc.log()
        for tag in (13, 200):
            self.assertEqual(log.count("Ipc attempt to generate command with unknown tag: %d" % tag), 1, tag)


class Drops(HostileTest):
    def setUp(self):
        self.incoming = tempfile.mkdtemp(prefix="cvzin")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100m,mode=0755", "tmpfs", self.incoming], check=True)
        self.addCleanup(shutil.rmtree, self.incoming, True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.incoming])
        self.svc = self.start(ReceiveFolder=self.incoming)

    def free(self):
        st = os.statvfs(self.incoming)
        return st.f_bavail * st.f_frsize

    def test_drops_being_received_keep_their_declared_size_of_the_free_space(self):
        margin = 64 * MIB
        first = self.svc.connect()
        self.addCleanup(first.close)
        first.sendall(wire.drop_request([("first.pdf", 20 * MIB)]))  # its content comes later
        self.assertTrue(peers.wait_for(lambda: len(self.temp_items()) == 1, 10))
        left = self.free() - margin - 20 * MIB
        for size, answer in ((left + 1, None), (left, {"ok": True})):
            with self.subTest(size=size), self.svc.connect() as s:
                s.sendall(wire.drop_request([("second.pdf", size)]))
                if answer is None:
                    reply = wire.read_json(s)
                    self.assertEqual(reply, {"msg": "Drop refused: %d bytes do not fit in the free space of %d bytes, "
                                                    "less 67108864 kept for the service and %d kept for drops being "
                                                    "received" % (size, self.free(), 20 * MIB)})
                else:
                    self.assertTrue(peers.wait_for(lambda: len(self.temp_items()) == 2, 10), "accepted, receiving")
        self.assertTrue(peers.wait_for(lambda: len(self.temp_items()) == 1, 10), "the unfinished one is discarded")
        first.sendall(b"x" * 20 * MIB)
        self.assertEqual(wire.read_json(first), {"ok": True})
        # Written and ended: nothing is kept any more.
        self.assertEqual(self.svc.drop("third.pdf", b"%PDF third"), {"ok": True})

    def test_a_drop_that_finds_the_disk_filled_meanwhile_is_answered_with_its_reason(self):
        with self.svc.connect() as s:
            s.sendall(wire.drop_request([("doc.pdf", 8 * MIB)]))
            self.assertTrue(peers.wait_for(lambda: len(self.temp_items()) == 1, 10))
            # Something else takes the free space (a name the service ignores).
            with open(os.path.join(self.incoming, "filler.nocv"), "wb") as f:
                try:
                    while True:
                        f.write(b"\0" * MIB)
                        f.flush()
                except OSError:
                    pass
            try:
                s.sendall(b"x" * 8 * MIB)
            except OSError:
                pass  # answered and closed while the content was on its way
            answer = wire.read_json(s)
        self.assertRegex(answer.get("msg", ""), r"^Drop failed: Failed to write to .*doc\.pdf\.nocv.*: "
                                                r"No space left on device$")
        self.assertTrue(peers.wait_for(lambda: self.temp_items() == ["filler.nocv"], 10), "nothing half-written left")

    def test_a_drop_into_a_read_only_incoming_is_answered_with_its_reason(self):
        subprocess.run(["mount", "-o", "remount,ro", self.incoming], check=True)
        reason = "Drop refused: the folder for dropped items is on a read-only file system"
        self.assertEqual(self.svc.drop("doc.pdf", b"%PDF doc"), {"msg": reason})
        document = os.path.join(tempfile.mkdtemp(prefix="cvzdoc"), "doc.pdf")
        self.addCleanup(shutil.rmtree, os.path.dirname(document), True)
        with open(document, "wb") as f:
            f.write(b"%PDF doc")
        run = subprocess.run([os.path.join(peers.BIN_DIR, "cvzuzi"), "--host", "127.0.0.1:%d" % self.svc.port,
                              "drop", document], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn(reason, run.stderr)
        self.assertTrue(os.path.exists(document), "kept where it was")

    # A plain user's drop, answered at once, or "held" while the service waits for its content.
    PROBE = ("import json, socket, sys, wire\n"
             "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)\n"
             "s.sendall(wire.drop_request(json.loads(sys.stdin.read())))\n"
             "s.settimeout(2)\n"
             "try:\n"
             "    print(json.dumps(wire.read_json(s)))\n"
             "except socket.timeout:\n"
             "    print(json.dumps('held'))\n")
    # One drop of 100 files of a byte and the rest in one, sent a byte a second until it is answered.
    TRICKLE = ("import json, select, socket, sys, time, wire\n"
               "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)\n"
               "size = int(sys.argv[2])\n"
               "start = time.monotonic()\n"
               "s.sendall(wire.drop_request([('t%d.pdf' % i, 1) for i in range(100)] + [('rest.pdf', size - 100)]))\n"
               "print(json.dumps('sent'), flush=True)\n"
               "while not select.select([s], [], [], 1)[0]:\n"
               "    s.sendall(b'x')\n"
               "print(json.dumps([wire.read_json(s), time.monotonic() - start]), flush=True)\n")

    def probe(self, user, entries):
        return run_as(user, self.PROBE, str(self.svc.port), stdin=json.dumps(entries))

    def root_holds(self, size):
        """Root's drop of `size` bytes: "held", or its answer. Its connection then closes and the
        drop is given up."""
        with self.svc.connect() as s:
            s.sendall(wire.drop_request([("root.pdf", size)]))
            s.settimeout(2)
            try:
                return wire.read_json(s)
            except socket.timeout:
                return "held"
            finally:
                s.close()
                self.assertTrue(peers.wait_for(lambda: "root.pdf.nocv" not in self.temp_items(), 10))

    def test_a_users_drops_hold_a_quarter_of_the_free_space_and_a_trickling_one_is_ended(self):
        share = (self.free() - 64 * MIB) // 4
        over = ("Drop refused: %d bytes, with the %d bytes your drops being received still hold, are more than the %d "
                "bytes one user's drops may hold (1/4 of the free space above 67108864 bytes)")
        self.assertEqual(self.probe(USERS[0], [("big.pdf", share + 1)]), {"msg": over % (share + 1, 0, share)})
        scripts = peers.reachable("wire.py")
        trickler = subprocess.Popen(peers.as_user(USERS[0]) + [peers.PYTHON, "-c", "import sys; sys.path.insert(0, %r)"
                                                               "\n" % scripts + self.TRICKLE, str(self.svc.port),
                                                               str(share)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(trickler.wait, 60)
        self.assertEqual(json.loads(trickler.stdout.readline()), "sent")
        self.assertTrue(peers.wait_for(lambda: len(self.temp_items()) == 1, 10))
        # The bytes it still holds, and its share, shrink as its files of a byte each take pages.
        self.assertRegex(self.probe(USERS[0], [("more.pdf", 1)])["msg"],
                         "^" + re.escape(over).replace(re.escape("%d"), r"\d+").replace(r"\d+", "1", 1) + "$")
        # Neither another user nor root is kept out by it.
        self.assertEqual(self.probe(USERS[1], [("theirs.pdf", share)]), "held")
        self.assertEqual(self.root_holds(self.free() - 64 * MIB - MIB), "held")
        self.assertEqual(self.probe(USERS[1], [("theirs.pdf", 5)]), "held")
        self.assertEqual(self.svc.drop("root.pdf", b"%PDF root"), {"ok": True})
        # Ended once it falls below 16 KiB a second on average, 10 s after it began.
        answer, took = json.loads(trickler.stdout.readline())
        self.assertRegex(answer.get("msg", ""), r"^Drop failed: it brought \d+ of its %d bytes in 1[1-3] seconds; after "
                                                r"its first 10 seconds a drop must average 16384 bytes a second$" % share)
        self.assertGreater(took, 10)
        self.assertLess(took, peers.time_limit(14, self.svc.proc.pid))
        self.assertIn("Drop failed: it brought", self.svc.log())
        self.assertTrue(peers.wait_for(lambda: not self.temp_items(), 10), "its partial folder is removed")
        self.assertEqual(self.probe(USERS[0], [("big.pdf", share // 2)]), "held", "its reservation is given back")

    def test_a_users_drops_in_flight_hold_20000_files(self):
        self.hold(USERS[0], [["a", 10_000], ["b", 9_999]])
        self.assertEqual(self.probe(USERS[0], [("c0", 1), ("c1", 1)]),
                         {"msg": "Drop refused: 2 files, with the 19999 of your drops being received, are more than "
                                 "20000"})
        self.assertEqual(self.probe(USERS[0], [("c0.pdf", 1)]), "held")
        self.assertEqual(self.probe(USERS[1], [("c%d" % i, 1) for i in range(10_000)]), "held", "another user's own")

    def test_drops_leave_4096_free_files_to_the_service(self):
        subprocess.run(["mount", "-o", "remount,nr_inodes=%d" % (4096 + 300), self.incoming], check=True)
        room = os.statvfs(self.incoming).f_favail - 4096
        files = "Drop refused: %d new files and folders do not fit in the %d the file system has free, less 4096 kept " \
                "for the service"
        # A folder takes one more than its files.
        self.assertEqual(self.probe(USERS[0], [("f%d" % i, 1) for i in range(room)]),
                         {"msg": files % (room + 1, room + 4096)})
        self.hold(USERS[0], [["f", room - 1]])
        # Its folder and first file are made; on tmpfs the folder's mark takes from the free count too.
        free = os.statvfs(self.incoming).f_favail
        self.assertEqual(self.probe(USERS[1], [("one.pdf", 1)]),
                         {"msg": files % (1, free) + " and %d kept for drops being received" % (room - 2)})
        # Root is not kept out by a user's drops in flight, only by the margin.
        self.assertEqual(self.root_holds(1), "held")
        free = os.statvfs(self.incoming).f_favail
        for i in range(free - 4096):
            if i == free - 4096 - 1:
                self.assertEqual(self.root_holds(1), "held", "the last file above the margin")
            with open(os.path.join(self.incoming, "filler%d.nocv" % i), "wb"):
                pass
        self.assertEqual(self.root_holds(1), {"msg": files % (1, 4096)})

class InodeMargin(HostileTest):
    """Plain users' drops stop 4096 free files short of a full file system, so the service's own
    later steps on the same one (its Outgoing and Backup) still go on, and so does root's drop."""
    MARGIN = 4096
    # One plain user's drops of a byte, one after the other, until one is refused or `limit` taken.
    FILL = ("import json, socket, sys, wire\n"
            "port, prefix, limit = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])\n"
            "taken, answer = 0, None\n"
            "while taken < limit:\n"
            "    with socket.create_connection(('127.0.0.1', port), timeout=30) as s:\n"
            "        s.sendall(wire.drop_request([('%s%d.db' % (prefix, taken), 1)], b'x'))\n"
            "        answer = wire.read_json(s)\n"
            "    if answer != {'ok': True}:\n"
            "        break\n"
            "    taken += 1\n"
            "print(json.dumps([taken, answer]))\n")
    REFUSED = ("Drop refused: 1 new files and folders do not fit in the %d the file system has free, less 4096 kept "
               "for the service")

    def setUp(self):
        self.disk = tempfile.mkdtemp(prefix="cvzinodes")
        self.addCleanup(shutil.rmtree, self.disk, True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128m,nr_inodes=%d,mode=0755" % (self.MARGIN + 600),
                        "cvzinodes", self.disk], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk])
        folders = {key: os.path.join(self.disk, key) for key in ("Incoming", "Outgoing", "Backup")}
        # Files of a plain user's drops are ignored (".db"): they stay in Incoming and keep their inodes.
        self.svc = self.start(ReceiveFolder=folders["Incoming"], SpoolFolder=folders["Outgoing"],
                              BackupFolder=folders["Backup"], BackupExpireSecs=86400, MinFilesToZip=100000)
        self.incoming, self.backup = folders["Incoming"], folders["Backup"]

    def free_files(self):
        return os.statvfs(self.disk).f_favail

    def fill(self, user, prefix, limit=10**6):
        return run_as(user, self.FILL, str(self.svc.port), prefix, str(limit))

    def rejected_with_the_server_holding_it(self, name):
        """Root's item of a type the server does not take: sent in a session folder of its own
        with the log's end, then put among the rejected; the outcome recorded in between."""
        files = {"%s.pdf" % name: os.urandom(300), "%s.exe" % name: b"MZ not for the server"}
        folder = os.path.join(self.incoming, name)
        os.mkdir(folder)
        for file, content in files.items():
            with open(os.path.join(folder, file), "wb") as f:
                f.write(content)
        rejected = os.path.join(self.backup, ".rejected")

        def ended():
            return any(os.path.isdir(os.path.join(rejected, s, name)) for s in os.listdir(rejected)) \
                if os.path.isdir(rejected) else False
        self.assertTrue(peers.wait_for(ended, 30), self.svc.log()[-3000:])

        def outgoing_emptied():
            # Its outcome is forgotten and its session folder removed after it is put among the
            # rejected; until then the free count still changes under a slowed service.
            outgoing = os.path.join(self.disk, "Outgoing")
            left = [os.path.join(folder, n) for folder, dirs, files in os.walk(outgoing) for n in dirs + files]
            return left in ([], [os.path.join(outgoing, ".sessions")])
        self.assertTrue(peers.wait_for(outgoing_emptied, 30), self.svc.log()[-3000:])
        held = self.server.verified_documents()
        self.assertEqual({file: held.get(file) for file in files}, {file: [c] for file, c in files.items()})

    def test_plain_users_stop_at_the_margin_and_the_service_goes_on(self):
        # Plain drops in flight take what is left above the margin: root's drop is not kept out.
        above = self.free_files() - self.MARGIN
        taken, _ = self.fill(USERS[0], "early", limit=above - 60)
        self.assertEqual(taken, above - 60)
        held = self.free_files() - self.MARGIN - 1
        holder = self.hold(USERS[1], [["held", held]])
        # Its folder and first file are made; on tmpfs the folder's mark may take from the free count too.
        free = self.free_files()
        self.assertEqual(self.fill(USERS[0], "more"),
                         [0, {"msg": self.REFUSED % free + " and %d kept for drops being received" % (held - 1)}])
        self.assertEqual(self.svc.drop("root.pdf", b"%PDF root"), {"ok": True})
        self.assertTrue(peers.wait_for(lambda: self.server.verified_documents().get("root.pdf") == [b"%PDF root"], 30))
        self.rejected_with_the_server_holding_it("beside-drops-in-flight")
        holder.stdin.close()
        self.assertTrue(peers.wait_for(lambda: not self.temp_items(), 10))
        # Plain drops made whole take every file above the margin, and no more.
        taken, answer = self.fill(USERS[0], "late")
        self.assertGreater(taken, 0)
        self.assertEqual(answer, {"msg": self.REFUSED % self.MARGIN})
        self.assertEqual(self.free_files(), self.MARGIN)
        self.rejected_with_the_server_holding_it("at-the-margin")


if __name__ == "__main__":
    peers.main("making users, mounting file systems and network namespaces needs root")
