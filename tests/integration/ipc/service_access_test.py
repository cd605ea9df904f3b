#!/usr/bin/python3
"""Who may do what: the real service asked by root, by a member of the administrators' group, by
a plain user (setpriv) and by a remote peer in a network namespace of the test's own. Needs root:
it makes (and removes) the users, the group where missing, the namespace and its veth pair.

Usage: service_access_test.py PATH/TO/BIN_DIR
"""
import grp
import itertools
import json
import os
import pwd
import re
import signal
import subprocess
import unittest

import service_peers as peers
import wire
import wire_client

GROUP = "corvane"
# Names of this run's own, so that runs side by side never take each other's users.
ADMIN_USER = "cvzt%d_admin" % os.getpid()  # the group among its supplementary groups
PRIMARY_ADMIN_USER = "cvzt%d_padmin" % os.getpid()  # the group as its primary group
PLAIN_USER = "cvzt%d_plain" % os.getpid()
SECRETS = ("ProxyPassword", "SmtpPass", "PublicKey")
ADMINS_ONLY = 'Permission denied: only root or members of the group "corvane" may change the service'
NO_REMOTE = 'Permission denied: the service does not allow remote clients to change it ("AllowRemoteConfig" is off)'


class Accounts:
    """The test's users and, where missing, the administrators' group; removes what it made."""

    def __init__(self):
        self.made_users = []
        self.made_group = False
        try:
            grp.getgrnam(GROUP)
        except KeyError:
            subprocess.run(["groupadd", GROUP], check=True)
            self.made_group = True
        self.user(ADMIN_USER, ["--groups", GROUP])
        self.user(PRIMARY_ADMIN_USER, ["--gid", GROUP])
        self.user(PLAIN_USER, [])

    def user(self, name, groups):
        """A user of its own group (or of `--gid`), in the `--groups` given and no other."""
        try:
            pwd.getpwnam(name)
            subprocess.run(["userdel", name], check=True)
        except KeyError:
            pass
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin"] +
                       (groups if "--gid" in groups else ["--user-group"] + groups) + [name], check=True)
        self.made_users.append(name)

    def remove(self):
        for name in self.made_users:
            subprocess.run(["userdel", name], check=False)
        if self.made_group:
            subprocess.run(["groupdel", GROUP], check=False)


class RemotePeer:
    """A network namespace joined to this one by a veth pair: 10.231.N.1 here, 10.231.N.2 there."""

    def __init__(self):
        n = os.getpid() % 250 + 1
        self.ns = "cvzt%d" % os.getpid()
        self.here_if, self.there_if = "cvzt%da" % n, "cvzt%db" % n
        self.here, self.there = "10.231.%d.1" % n, "10.231.%d.2" % n
        self.made = []
        try:
            self.run("ip", "netns", "add", self.ns)
            self.made.append("ns")
            self.run("ip", "link", "add", self.here_if, "type", "veth", "peer", "name", self.there_if)
            self.made.append("link")
            self.run("ip", "link", "set", self.there_if, "netns", self.ns)
            self.run("ip", "addr", "add", self.here + "/30", "dev", self.here_if)
            self.run("ip", "link", "set", self.here_if, "up")
            self.inside("ip", "addr", "add", self.there + "/30", "dev", self.there_if)
            self.inside("ip", "link", "set", self.there_if, "up")
            self.inside("ip", "link", "set", "lo", "up")
        except Exception:
            self.remove()
            raise

    @staticmethod
    def run(*argv):
        subprocess.run(argv, check=True, capture_output=True)

    def inside(self, *argv):
        self.run("ip", "netns", "exec", self.ns, *argv)

    def remove(self):
        if "link" in self.made:
            subprocess.run(["ip", "link", "del", self.here_if], capture_output=True)
        if "ns" in self.made:
            subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)


def client(svc, requests, user=None, netns=None, host="127.0.0.1", own_groups=True):
    """`own_groups` False: the user's primary group alone, none in its group list (setpriv
    --clear-groups), as a program started by a service manager may run."""
    scripts = peers.reachable("wire_client.py", "wire.py")
    argv = [peers.PYTHON, os.path.join(scripts, "wire_client.py"), host, str(svc.port), json.dumps(requests)]
    if user:
        prefix = peers.as_user(user)
        argv = (prefix if own_groups else [a for a in prefix if a != "--init-groups"] + ["--clear-groups"]) + argv
    if netns:
        argv = ["ip", "netns", "exec", netns] + argv
    run = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise AssertionError("wire_client.py as %s ended with %d:\n%s" % (user or "root", run.returncode, run.stderr))
    return json.loads(run.stdout)


def ask(tag, body=None, lines=False):
    return dict({"tag": tag, "body": body}, **({"lines": True} if lines else {}))


class AccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.accounts = Accounts()
        cls.server = peers.RefServer(peers.BIN_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.accounts.remove()

    def start(self, **config):
        a = self.server.account
        cfg = {"AccountId": a["AccountId"], "SpoolerId": a["SpoolerId"], "KeyId": a["KeyId"],
               "PublicKey": a["PublicKey"], "SrvURL": self.server.url(), "SrvURL2": self.server.url(),
               "ProxyURI": "http://127.0.0.1:9", "ProxyUserName": "pu", "ProxyPassword": "pxsecret",
               "SmtpHost": "127.0.0.1:9", "SmtpUser": "su", "SmtpPass": "smtpsecret"}
        cfg.update(config)
        svc = peers.Service(peers.BIN_DIR, cfg)
        self.addCleanup(svc.cleanup)
        self.assertTrue(svc.wait_running(), svc.log())
        return svc


class LocalUsers(AccessTest):
    def test_a_plain_user_may_drop_and_look_but_not_change(self):
        uid = pwd.getpwnam(PLAIN_USER).pw_uid
        for local, address in ((False, r"127\.0\.0\.1:\d+"), (True, r"local socket, process \d+")):
            # A service of its own for each: refusals within 10 s of the first are only counted.
            svc = self.start()
            host = peers.local_socket(svc) if local else "127.0.0.1"
            with self.subTest(host=host):
                self.plain_user_may_drop_and_look_but_not_change(svc, host, "mine-%s.pdf" % len(host))
                self.assertRegex(svc.log(), r'Ipc refused "Save Configuration" request from %s \(user %d\): %s'
                                 % (address, uid, ADMINS_ONLY.replace('"', '.')))

    def plain_user_may_drop_and_look_but_not_change(self, svc, host, document):
        before = svc.config_bytes()
        down = "http://127.0.0.1:%d/" % peers.free_port()
        answers = client(svc, [
            ask(wire.IS_RUNNING), ask(wire.GET_UPLOADS), {"drop": [document, "%PDF mine"]}, ask(wire.GET_CFG),
            ask(wire.SAVE_CFG, {"AccountId": "taken"}), ask(wire.PAUSE, {"delAll": True}), ask(wire.RESUME),
            ask(wire.RETRY, {}), ask(wire.TEST_CFG, {"AccountId": "x"}, lines=True),
            ask(wire.SERVER_CALL, {"method": "recent_uploads", "params": {"account": self.server.account["AccountId"]},
                                   "inetCfg": {"SrvURL": down, "SrvURL2": down}}),
            ask(wire.SERVER_CALL, {"method": "get_session", "params": {}}),
        ], user=PLAIN_USER, host=host)
        running, uploads, drop, cfg, save, pause, resume, retry, test, recent, session = answers
        self.assertEqual(wire.state(running), {"resp": True})
        self.assertIn("vals", uploads)
        self.assertEqual(drop, {"ok": True})
        self.assertEqual(cfg["AccountId"], self.server.account["AccountId"])
        self.assertEqual([k for k in SECRETS if k in cfg], [], "no secret for a plain user")
        for refused in (save, pause, resume, retry):
            self.assertEqual(refused, {"msg": ADMINS_ONLY})
        self.assertEqual(test, ["- " + ADMINS_ONLY])
        self.assertIn("result", recent, "answered through the service's own sites; the carried ones ignored")
        self.assertEqual(session, {"error": 'Permission denied: only root or members of the group "corvane" may '
                                            'relay the server call "get_session"'})
        self.assertEqual(svc.config_bytes(), before)
        self.assertEqual(wire.state(svc.ask(wire.IS_RUNNING)), {"resp": True}, "not paused")
        self.assertTrue(peers.wait_for(lambda: document in self.server.verified_documents(), 30))

    def test_administrators_may_change_and_see_secrets(self):
        svc = self.start()
        for user, host in itertools.product((ADMIN_USER, PRIMARY_ADMIN_USER, None), ("127.0.0.1", peers.local_socket(svc))):
            with self.subTest(user=user or "root", host=host):
                mark = svc.settle_mark()
                cfg, pause = client(svc, [ask(wire.GET_CFG), ask(wire.PAUSE, {})], user=user, host=host)
                self.assertEqual({k: cfg.get(k) for k in SECRETS},
                                 {"ProxyPassword": "pxsecret", "SmtpPass": "smtpsecret",
                                  "PublicKey": self.server.account["PublicKey"]})
                self.assertEqual(pause, {"ok": True})
                svc.wait_settled(mark)
                mark = svc.settle_mark()
                self.assertEqual(client(svc, [ask(wire.RESUME)], user=user, host=host), [{"ok": True}])
                svc.wait_settled(mark)

    def test_the_administrators_group_counts_as_a_primary_group_alone(self):
        svc = self.start()
        for user, host, answer in ((PRIMARY_ADMIN_USER, peers.local_socket(svc), {"ok": True}),
                                   (PRIMARY_ADMIN_USER, "127.0.0.1", {"ok": True}),
                                   (PLAIN_USER, peers.local_socket(svc), {"msg": ADMINS_ONLY})):
            with self.subTest(user=user, host=host):
                mark = svc.settle_mark()
                self.assertEqual(client(svc, [ask(wire.PAUSE, {})], user=user, host=host, own_groups=False),
                                 [answer])
                if answer.get("ok"):
                    svc.wait_settled(mark)
                    mark = svc.settle_mark()
                    self.assertEqual(svc.ask(wire.RESUME), {"ok": True})
                    svc.wait_settled(mark)

    def test_requests_on_connections_closed_before_the_service_looked_are_never_an_administrators(self):
        # The service is stopped while a plain user connects, asks and closes, again and again, so
        # it looks at each connection only once the client's end is gone.
        svc = self.start()
        before, logged = svc.config_bytes(), len(svc.log())
        n = 200
        attack = ("import socket, sys\n"
                  "for _ in range(%d):\n"
                  "    s = socket.create_connection(('127.0.0.1', %d))\n"
                  "    s.sendall(bytes.fromhex(sys.argv[1]))\n"
                  "    s.close()\n" % (n, svc.port))
        svc.proc.send_signal(signal.SIGSTOP)
        try:
            subprocess.run(peers.as_user(PLAIN_USER) + [peers.PYTHON, "-c", attack,
                                                        wire.request(wire.PAUSE, {"delAll": True}).hex()],
                           check=True, timeout=60)
        finally:
            svc.proc.send_signal(signal.SIGCONT)
        # Each request is refused, or its connection turned away first: the unidentified peers
        # share one plain user's few connections.
        # Refused connections beyond the first of 10 s are counted in the log, not written each.
        refused = ('Ipc refused Pause request from 127.0.0.1:', 'IpcStub refused connection from 127.0.0.1:')
        answered = lambda: (sum(svc.log().count(line) for line in refused) +  # noqa: E731
                            sum(int(n) for n in re.findall(r"(\d+) more like it left out of the log", svc.log())))
        self.assertTrue(peers.wait_for(lambda: answered() == n, 30), "%d of %d refused" % (answered(), n))
        self.assertGreater(svc.log().count(refused[0]), 0, "some requests were read and refused")
        self.assertEqual(wire.state(svc.ask(wire.IS_RUNNING)), {"resp": True}, "not paused")
        self.assertNotIn("Svc changing state", svc.log()[logged:])
        self.assertEqual(svc.config_bytes(), before)

    def test_a_plain_users_many_connections_leave_room_for_root_and_for_other_users(self):
        svc = self.start()
        holder = ("import json, socket, sys, time\n"
                  "conns = [socket.create_connection(('127.0.0.1', %d)) for _ in range(70)]\n"
                  "time.sleep(1)\n"
                  "open_ = 0\n"
                  "for c in conns:\n"
                  "    c.setblocking(False)\n"
                  "    try:\n"
                  "        c.recv(1)\n"
                  "    except BlockingIOError:\n"
                  "        open_ += 1\n"
                  "    except OSError:\n"
                  "        pass\n"
                  "print(json.dumps(open_), flush=True)\n"
                  "sys.stdin.read()\n" % svc.port)
        proc = subprocess.Popen(peers.as_user(PLAIN_USER) + [peers.PYTHON, "-c", holder], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(json.loads(proc.stdout.readline()), 8, "a user holds 8 connections, not 9")
            for host in ("127.0.0.1", peers.local_socket(svc)):
                with self.subTest(host=host):
                    with wire_client.connect(host, svc.port) as s:
                        s.settimeout(1)
                        s.sendall(wire.request(wire.IS_RUNNING))
                        self.assertEqual(wire.state(wire.read_json(s)), {"resp": True})
            self.assertEqual([wire.state(a) for a in client(svc, [ask(wire.IS_RUNNING)], user=ADMIN_USER)], [{"resp": True}])
        finally:
            proc.stdin.close()
            proc.wait(30)
        self.assertRegex(svc.log(), r"IpcStub refused connection from 127\.0\.0\.1:\d+: user %d holds 8 connections"
                         % pwd.getpwnam(PLAIN_USER).pw_uid)
        # 62 refused at once: the first written, the 61 others counted in a line 10 s later.
        self.assertEqual(svc.log().count("IpcStub refused connection from"), 1)
        self.assertTrue(peers.wait_for(lambda: "IpcStub refused connections: 61 more like it left out of the log"
                                       in svc.log(), 20), svc.log())

    def test_slow_relays_never_hold_up_roots_resume_and_a_plain_user_has_one_at_a_time(self):
        svc = self.start(EnableLogging=True)
        self.assertEqual(svc.ask(wire.PAUSE, {}), {"ok": True})
        self.assertTrue(svc.wait_running(False))
        self.server.control(action="delay", ms=20000, method="POST", count=-1)
        self.addCleanup(self.server.control, action="reset")
        recent = ask(wire.SERVER_CALL, {"method": "recent_uploads", "params": {"account": "x"}})
        scripts = peers.reachable("wire_client.py", "wire.py")
        relays = [subprocess.Popen(peers.as_user(user) + [peers.PYTHON, os.path.join(scripts, "wire_client.py"),
                                                          "127.0.0.1", str(svc.port), json.dumps([recent])],
                                   stdout=subprocess.DEVNULL) for user in [PLAIN_USER] * 3 + [ADMIN_USER] * 2]
        try:
            self.assertTrue(peers.wait_for(lambda: svc.log().count("Server request: ") == 3, 10),
                            "one of the plain user's and both of the administrator's, as many as relay threads")
            # Two refused: the first written, the second counted in a line at the 10 s window's end.
            busy = "): Busy: a server request of yours is still running"  # the refusal's own line
            self.assertTrue(peers.wait_for(lambda: "Ipc refused requests: 1 more like it left out of the log"
                                           in svc.log(), 15), svc.log()[-2000:])
            self.assertEqual(svc.log().count(busy), 1)
            with svc.connect() as s:
                s.settimeout(1)
                s.sendall(wire.request(wire.RESUME))
                self.assertEqual(wire.read_json(s), {"ok": True})
        finally:
            for p in relays:
                p.kill()
                p.wait(10)

    def test_a_read_only_folder_fails_its_test_with_details(self):
        # Root ignores mode bits: this service runs as the plain user.
        svc = peers.Service(peers.BIN_DIR, {}, user=PLAIN_USER)
        self.addCleanup(svc.cleanup)
        tested = os.path.join(svc.root, "tested")
        for f in ("in", "out", "bck"):
            os.makedirs(os.path.join(tested, f))
        subprocess.run(["chown", "-R", PLAIN_USER, tested], check=True)
        os.chmod(os.path.join(tested, "in"), 0o555)
        lines = client(svc, [ask(wire.TEST_CFG, {"ReceiveFolder": tested + "/in", "SpoolFolder": tested + "/out",
                                                 "BackupFolder": tested + "/bck"}, lines=True)])[0]
        i = lines.index('- Failed Incoming folder test ("%s/in"):' % tested)
        self.assertEqual(lines[i + 1:i + 3], ["    -> Error: Write access not granted. Can not create file.",
                                              "    -> Details: Permission denied"])
        self.assertIn("+ Passed Outgoing folder test.", lines)


class RemotePeers(AccessTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.remote = RemotePeer()

    @classmethod
    def tearDownClass(cls):
        cls.remote.remove()
        super().tearDownClass()

    def from_remote(self, svc, requests):
        return client(svc, requests, netns=self.remote.ns, host=self.remote.here)

    def test_a_remote_peer_connects_only_once_the_service_listens_on_every_interface(self):
        svc = self.start()
        self.assertIn("failed", self.from_remote(svc, [ask(wire.IS_RUNNING)])[0], "loopback only by default")
        self.assertEqual(svc.ask(wire.SAVE_CFG, dict(svc.ask(wire.GET_CFG), IpcListenAll=True)), {"ok": True})
        self.assertTrue(peers.wait_for(lambda: wire.state(self.from_remote(svc, [ask(wire.IS_RUNNING)])[0]) == {"resp": True},
                                       20), svc.log())
        self.assertTrue(svc.answers(), "and still on loopback")

    def test_a_remote_peer_gets_remote_rights_while_the_saved_settings_allow_them(self):
        svc = self.start(IpcListenAll=True)
        running, cfg, pause = self.from_remote(svc, [ask(wire.IS_RUNNING), ask(wire.GET_CFG), ask(wire.PAUSE, {})])
        self.assertEqual(wire.state(running), {"resp": True})
        self.assertEqual([k for k in SECRETS if k in cfg], [])
        self.assertEqual(pause, {"msg": NO_REMOTE})
        self.assertRegex(svc.log(), r"Ipc refused Pause request from [0-9a-f:.]*%s:\d+ \(remote\)" %
                         self.remote.there.replace(".", r"\."))

        allowed = dict(svc.ask(wire.GET_CFG), AllowRemoteConfig=True)
        self.assertEqual(svc.ask_settled(wire.SAVE_CFG, allowed), {"ok": True})
        for request in (ask(wire.PAUSE, {}), ask(wire.RESUME)):
            mark = svc.settle_mark()
            self.assertEqual(self.from_remote(svc, [request]), [{"ok": True}])
            svc.wait_settled(mark)

        # Saved back without the secrets it was never sent, the configuration keeps them; a mail
        # server of the peer's choosing does not get the saved mail password.
        cfg = self.from_remote(svc, [ask(wire.GET_CFG)])[0]
        mark = svc.settle_mark()
        self.assertEqual(self.from_remote(svc, [ask(wire.SAVE_CFG, dict(cfg, EnableLogging=True))])[0], {"ok": True})
        svc.wait_settled(mark)
        saved = svc.saved_config()
        self.assertTrue(saved["EnableLogging"])
        self.assertEqual({k: saved.get(k) for k in SECRETS},
                         {"ProxyPassword": "pxsecret", "SmtpPass": "smtpsecret",
                          "PublicKey": self.server.account["PublicKey"]})

    def test_a_remote_peer_never_changes_where_data_comes_from_or_goes_to(self):
        svc = self.start(IpcListenAll=True, AllowRemoteConfig=True)
        cfg = self.from_remote(svc, [ask(wire.GET_CFG)])[0]
        root = svc.root
        changes = {
            "ReceiveFolder": root + "/in2", "SpoolFolder": root + "/out2", "BackupFolder": root + "/bck2",
            "SrvURL": "http://127.0.0.1:9/", "SrvURL2": "http://127.0.0.1:9/",
            "UseProxy": True, "UseDefaultProxy": True, "ProxyURI": "http://127.0.0.1:8", "AuthenticateWithProxy": True,
            "UseAccountCredentials": True, "ProxyAuthenticationMethod": "Basic", "ProxyUserName": "other",
            "ProxyPassword": "other",
            "SmtpHost": "127.0.0.1:26", "SmtpSender": "a@b", "SmtpRecipient": "a@b", "SmtpOverSSL": True,
            "SmtpEnableAuth": True, "SmtpUseDefaultCreds": True, "SmtpUser": "other", "SmtpPass": "other",
            "AccountId": "other", "SpoolerId": 99, "KeyId": 99,
            "PublicKey": "-----BEGIN PUBLIC KEY-----\nb3RoZXI=\n-----END PUBLIC KEY-----\n",
            "IpcListenAll": False, "AllowRemoteConfig": False, "MetricsFile": root + "/fleet.prom"}
        # A secret the peer was not sent is kept only while it goes where it went: a new proxy or
        # mail server also changes its password, and the answer names both.
        follows = {"UseProxy": "ProxyPassword", "UseDefaultProxy": "ProxyPassword", "ProxyURI": "ProxyPassword",
                   "ProxyUserName": "ProxyPassword", "SmtpHost": "SmtpPass", "SmtpUser": "SmtpPass"}
        before = svc.config_bytes()
        for key, value in changes.items():
            with self.subTest(key=key):
                answer = self.from_remote(svc, [ask(wire.SAVE_CFG, dict(cfg, **{key: value}))])[0]
                named = '"%s"' % key + (', "%s"' % follows[key] if key in follows else "")
                self.assertEqual(answer, {"msg": 'Permission denied: a remote client may not change where the service '
                                                 'takes documents from or sends them to: ' + named})
                self.assertEqual(svc.config_bytes(), before)
        others = dict(cfg, EnableLogging=True, MaxConnIdleSecs=300, ConcurrentUploads=3)
        self.assertEqual(self.from_remote(svc, [ask(wire.SAVE_CFG, others)])[0], {"ok": True})
        saved = svc.saved_config()
        self.assertEqual((saved["EnableLogging"], saved["MaxConnIdleSecs"], saved["ConcurrentUploads"]), (True, 300, 3))


if __name__ == "__main__":
    peers.main("making users, groups and network namespaces needs root")
