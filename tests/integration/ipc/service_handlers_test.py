#!/usr/bin/python3
"""The service answers its clients: every command against the real CVZuziSvc, its answers and
texts, with refserver as the upload server. The client here runs as root (a local administrator).

Usage: service_handlers_test.py PATH/TO/BIN_DIR
"""
import json
import os
import select
import socket
import subprocess
import tempfile
import unittest

import service_peers as peers
import wire

PAUSED = "Svc paused. Listenning for UI requests only"


def credentials(server):
    a = server.account
    return {"AccountId": a["AccountId"], "SpoolerId": a["SpoolerId"], "KeyId": a["KeyId"],
            "PublicKey": a["PublicKey"]}


class ServiceTest(unittest.TestCase):
    """One refserver for the class, one service for each test."""
    config = {}

    @classmethod
    def setUpClass(cls):
        cls.server = peers.RefServer(peers.BIN_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        self.server.control(action="reset")
        cfg = dict(credentials(self.server), SrvURL=self.server.url(), SrvURL2=self.server.url(), **self.config)
        self.svc = peers.Service(peers.BIN_DIR, cfg)
        self.addCleanup(self.svc.cleanup)
        self.assertTrue(self.svc.wait_running(), self.svc.log())

    def settings(self, **changes):
        """The saved configuration with changes (None removes a key)."""
        s = self.svc.ask(wire.GET_CFG)
        for k, v in changes.items():
            if v is None:
                s.pop(k, None)
            else:
                s[k] = v
        return s

    def hold_uploads(self):
        """Every PUT reaches the server and waits there, so items stay current."""
        self.server.control(action="delay", ms=30000, method="PUT", count=-1)

    def drop_into_incoming(self, *names):
        for n in names:
            tmp = os.path.join(self.svc.root, "." + n)
            with open(tmp, "wb") as f:
                f.write(b"%PDF-1.4 " + n.encode() * 100)
            os.rename(tmp, os.path.join(self.svc.incoming, n))

    def current_uploads(self):
        return self.svc.ask(wire.GET_UPLOADS)["vals"]


class StateRequests(ServiceTest):
    def test_pause_answers_count_current_uploads_and_follow_the_state_order(self):
        svc = self.svc
        self.assertEqual(svc.ask(wire.RESUME), {"ok": True, "msg": "It was running already."}, "resume while running")
        self.assertEqual(svc.ask(wire.PAUSE, {}), {"ok": True}, "no current upload: no msg")
        self.assertTrue(svc.wait_running(False))
        self.assertEqual(svc.ask(wire.PAUSE, {}), {"ok": True, "msg": "It was paused already."},
                         "pause while paused by an administrator")
        nothing = {"discarded": {"incoming": 0, "outgoing": 0}, "discardedNames": {"incoming": [], "outgoing": []}}
        self.assertEqual(svc.ask(wire.PAUSE, {"delAll": True}), dict(nothing, ok=True), "delete-all outranks pausing")
        self.assertTrue(self.paused_after_cleaning())
        self.assertEqual(svc.ask(wire.RESUME), {"ok": True})
        self.assertEqual(wire.state(svc.ask(wire.IS_RUNNING)), {"resp": True}, "the answer came once the service runs")

        self.hold_uploads()
        for names, msg in [(["one.pdf"], "1 current upload likely to be discontinued"),
                           (["a.pdf", "b.pdf", "c.pdf"], "3 current uploads likely to be discontinued")]:
            self.drop_into_incoming(*names)
            self.assertTrue(peers.wait_for(lambda: len(self.current_uploads()) == len(names), 20),
                            self.current_uploads())
            # Delete-all, so the next round starts with no item left in Outgoing.
            # It answers once they are gone (from Incoming or Outgoing, wherever each was), naming what went.
            answer = svc.ask(wire.PAUSE, {"delAll": True})
            self.assertEqual((answer["ok"], answer["msg"]), (True, msg))
            self.assertEqual(sum(answer["discarded"].values()), len(names), answer)
            self.assertEqual(sorted(sum(answer["discardedNames"].values(), [])), sorted(names), answer)
            self.assertTrue(self.paused_after_cleaning())
            self.assertEqual(svc.ask(wire.RESUME), {"ok": True})


    def paused_after_cleaning(self):
        """Resuming is refused until the folders are cleaned and the service pauses."""
        self.cleanings = getattr(self, "cleanings", 0) + 1

        def paused():
            log = self.svc.log()
            return log.count("Cleaned ") >= 2 * self.cleanings and log.rfind(PAUSED) > log.rfind("Cleaned ")
        return peers.wait_for(paused, 20)


class Uploads(ServiceTest):
    def test_current_uploads_listed_while_a_real_upload_runs(self):
        self.server.control(action="delay", ms=4000, method="PUT")
        self.drop_into_incoming("listed.pdf")
        self.assertTrue(peers.wait_for(lambda: self.current_uploads(), 20))
        entry = self.current_uploads()[0]
        self.assertEqual(entry["name"], "listed.pdf")
        self.assertRegex(entry["sts"], r"^(Upload Pending|\d+% Uploaded)$")
        self.assertTrue(peers.wait_for(lambda: "listed.pdf" in self.server.verified_documents(), 30))
        self.assertTrue(peers.wait_for(lambda: self.current_uploads() == [], 10))

    def test_a_dropped_file_ends_verified_at_the_server(self):
        content = b"%PDF-1.4 dropped through the service\n" * 1000
        self.assertEqual(self.svc.drop("report.pdf", content), {"ok": True})
        self.assertTrue(peers.wait_for(lambda: "report.pdf" in self.server.verified_documents(), 30),
                        self.svc.log())
        self.assertEqual(self.server.verified_documents()["report.pdf"], [content])

    def test_a_folder_uploaded_without_some_of_its_entries_says_which_in_status_log_and_mail(self):
        smtp = peers.SmtpRecorder()
        self.addCleanup(smtp.cleanup)
        self.assertEqual(self.svc.ask(wire.SAVE_CFG, self.settings(
            SmtpHost="127.0.0.1:%d" % smtp.port, SmtpSender="svc@test", SmtpRecipient="ops@test")), {"ok": True})
        self.server.control(action="delay", ms=4000, method="PUT")
        aside = os.path.join(self.svc.root, ".scans")
        os.mkdir(aside)
        with open(os.path.join(aside, "page.pdf"), "wb") as f:
            f.write(b"%PDF-1.4 page")
        open(os.path.join(aside, "empty.pdf"), "wb").close()
        os.symlink("/etc/passwd", os.path.join(aside, "link.pdf"))
        os.rename(aside, os.path.join(self.svc.incoming, "scans"))
        self.assertTrue(peers.wait_for(lambda: [u.get("leftOut") for u in self.current_uploads()] == [2], 20),
                        self.current_uploads())
        self.assertTrue(peers.wait_for(lambda: "page.pdf" in self.server.verified_documents(), 30), self.svc.log())
        self.assertFalse({"empty.pdf", "link.pdf"} & set(self.server.verified_documents()))
        outgoing = os.path.join(self.svc.outgoing, "scans")
        self.assertTrue(self.svc.wait_log('Uploaded "%s" without 2 entries of it that cannot be sent' % outgoing),
                        self.svc.log())
        self.assertIn('WARNING:Item in folder is empty! Not uploading "%s/empty.pdf"' % outgoing, self.svc.log())
        self.assertTrue(peers.wait_for(lambda: any("without 2 entries" in m for m in smtp.messages()), 20),
                        smtp.messages())
        mail = next(m for m in smtp.messages() if "without 2 entries" in m)
        self.assertIn('"empty.pdf" (empty)', mail)
        self.assertIn('"link.pdf" (not a file)', mail)

    def test_delete_all_empties_incoming_and_keeps_it_for_the_next_drop(self):
        self.drop_into_incoming("waiting.pdf")
        self.assertTrue(self.svc.ask(wire.PAUSE, {"delAll": True})["ok"])
        self.assertTrue(peers.wait_for(lambda: os.listdir(self.svc.incoming) == []), "delete-all emptied Incoming")
        self.assertEqual(self.svc.drop("late.pdf", b"late"), {"ok": True})
        with open(os.path.join(self.svc.incoming, "late.pdf"), "rb") as f:
            self.assertEqual(f.read(), b"late")

    def test_drops_follow_the_saved_incoming_folder_while_paused(self):
        self.assertEqual(self.svc.ask(wire.PAUSE, {}), {"ok": True})
        self.assertTrue(self.svc.wait_running(False))
        moved = os.path.join(self.svc.root, "NewIncoming")
        answer = self.svc.ask(wire.SAVE_CFG, self.settings(ReceiveFolder=moved))
        self.assertEqual(answer, {"ok": True,
                                  "msg": "The service is paused: the new settings take effect when it resumes"})
        self.assertEqual(self.svc.drop("moved.pdf", b"moved"), {"ok": True})
        self.assertTrue(os.path.exists(os.path.join(moved, "moved.pdf")))
        self.assertEqual(self.svc.ask(wire.RESUME), {"ok": True})
        self.assertTrue(peers.wait_for(lambda: "moved.pdf" in self.server.verified_documents(), 30))


class SaveCfg(ServiceTest):
    def test_saved_settings_are_written_and_applied(self):
        answer = self.svc.ask(wire.SAVE_CFG, self.settings(MaxConnIdleSecs=300, EnableLogging=True))
        self.assertEqual(answer, {"ok": True})
        self.assertEqual(self.svc.saved_config()["MaxConnIdleSecs"], 300)
        self.assertTrue(self.svc.wait_log("Svc changing state from running to reconfigurating"))
        self.assertTrue(self.svc.wait_running())

    def test_refused_settings_leave_the_file_untouched(self):
        root = self.svc.root
        cases = [
            ({"SpoolerId": -1}, "Invalid settings: \"SpoolerId\" is -1, out of its range 1 to 9223372036854775807; the "
                                "service takes no configuration with it: a save is refused, a reload keeps the "
                                "running settings, and a start leaves the service paused"),
            ({"SpoolerId": "0"}, "Invalid settings: \"SpoolerId\" is \"0\", out of its range 1 to 9223372036854775807; "
                                 "the service takes no configuration with it: a save is refused, a reload keeps the "
                                 "running settings, and a start leaves the service paused"),
            ({"ReceiveFolder": "relative/in"}, "Invalid settings. The Incoming folder \"relative/in\" must be an "
                                               "absolute path"),
            ({"SpoolFolder": "/"}, "Invalid settings. The Outgoing folder \"/\" must not be the root folder"),
            ({"BackupFolder": root + "/Incoming/../Incoming/bck"},
             "Invalid settings. The Backup folder \"%s/Incoming/../Incoming/bck\" must not be the same as or "
             "inside the Incoming folder \"%s/Incoming\"" % (root, root)),
            ({"SpoolFolder": root + "/Incoming/"},
             "Invalid settings. The Incoming folder \"%s/Incoming\" must not be the same as or inside the "
             "Outgoing folder \"%s/Incoming/\"" % (root, root)),
        ]
        # A link cannot hide that two folders are one.
        os.symlink(self.svc.incoming, root + "/link")
        cases.append(({"SpoolFolder": root + "/link"},
                      "Invalid settings. The Incoming folder \"%s/Incoming\" must not be the same as or inside the "
                      "Outgoing folder \"%s/link\"" % (root, root)))
        before = self.svc.config_bytes()
        for change, msg in cases:
            with self.subTest(change=change):
                self.assertEqual(self.svc.ask(wire.SAVE_CFG, self.settings(**change)), {"msg": msg})
                self.assertEqual(self.svc.config_bytes(), before)

    def test_system_and_shared_folders_are_refused_as_every_folder_also_through_a_link(self):
        # Paused first: a folder let through by mistake is saved, never taken.
        self.assertEqual(self.svc.ask(wire.PAUSE, {}), {"ok": True})
        self.assertTrue(self.svc.wait_running(False))
        root = self.svc.root
        product = os.path.join(self.svc.pd, "Corvane")
        os.symlink("/etc", root + "/to-etc")
        refused = ["/etc", "/etc/cvz", "/usr/share/cvz", "/lib64", "/bin/../boot", "/home", "/", "/root", "/run",
                   "/tmp", "/var", "/var/lib", "/var/lib/", product, root + "/to-etc/in"]
        before = self.svc.config_bytes()
        for key, name in (("ReceiveFolder", "Incoming"), ("SpoolFolder", "Outgoing"), ("BackupFolder", "Backup")):
            for folder in refused:
                with self.subTest(key=key, folder=folder):
                    answer = self.svc.ask(wire.SAVE_CFG, self.settings(**{key: folder}))
                    self.assertIn(answer["msg"], (
                        'Invalid settings. The %s folder "%s" is a system or shared folder, which the service '
                        'never takes' % (name, folder),
                        'Invalid settings. The %s folder "/" must not be the root folder' % name))
                    self.assertEqual(self.svc.config_bytes(), before)
        # Below a shared folder, or in the product folder, is fine.
        allowed = {"ReceiveFolder": product + "/in", "SpoolFolder": root + "/out", "BackupFolder": root + "/bck"}
        self.assertEqual(self.svc.ask(wire.SAVE_CFG, self.settings(**allowed)),
                         {"ok": True, "msg": 'The service is paused: the new settings take effect when it resumes; the '
                                                'items waiting in Outgoing "%s" are moved to "%s/out" and sent from '
                                                'there' % (self.svc.outgoing, root)})
        self.assertEqual({k: self.svc.saved_config()[k] for k in allowed}, allowed)

    def test_a_new_port_replaces_the_listener(self):
        new_port = peers.free_port()
        self.assertEqual(self.svc.ask(wire.SAVE_CFG, self.settings(IpcPort=new_port)), {"ok": True})
        self.assertTrue(peers.wait_for(lambda: self.svc.answers(new_port), 20), self.svc.log())
        self.assertTrue(peers.wait_for(lambda: not self.svc.answers(), 20), "the old port is closed")

    def test_a_new_port_lets_the_old_listener_finish_its_answers(self):
        self.server.control(action="delay", ms=6000, rpc="recent_uploads", count=1)
        with self.svc.connect() as slow, self.svc.connect() as idle:
            slow.sendall(wire.request(wire.SERVER_CALL, {"method": "recent_uploads", "params": {}}))
            # The server holds the relayed call (its delay is taken) while the port changes.
            self.assertTrue(peers.wait_for(lambda: not self.server._http("GET", "/_control")["faults"], 10))
            new_port = peers.free_port()
            self.assertEqual(self.svc.ask(wire.SAVE_CFG, self.settings(IpcPort=new_port)), {"ok": True})
            self.assertTrue(peers.wait_for(lambda: self.svc.answers(new_port), 20), self.svc.log())
            self.assertIn("error", wire.read_json(slow), "the answer in flight arrives whole")
            self.assertTrue(wire.closed_by_peer(slow), "then its connection ends")
            self.assertTrue(wire.closed_by_peer(idle), "a connection with nothing in flight ends at once")
        self.assertTrue(peers.wait_for(lambda: not self.svc.answers(), 20), "the old port is closed")

    def test_ipv4_only_reopens_the_same_port(self):
        def on_ipv6():
            try:
                with socket.create_connection(("::1", self.svc.port), timeout=2) as s:
                    s.sendall(wire.request(wire.PING))
                    return wire.read_exact(s, 1) == bytes([wire.PING])
            except OSError:
                return False
        self.assertTrue(on_ipv6(), "loopback is ::1 and 127.0.0.1")
        self.assertEqual(self.svc.ask(wire.SAVE_CFG, self.settings(IpcForceIP4=True)), {"ok": True})
        self.assertTrue(peers.wait_for(lambda: not on_ipv6(), 20), self.svc.log())
        self.assertTrue(self.svc.wait_running())

    def test_a_port_that_cannot_be_opened_keeps_the_listener(self):
        smtp = peers.SmtpRecorder()
        self.addCleanup(smtp.cleanup)
        busy = socket.socket(socket.AF_INET6)
        busy.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        busy.bind(("::", 0))
        busy.listen()
        self.addCleanup(busy.close)
        port = busy.getsockname()[1]
        settings = self.settings(IpcPort=port, SmtpHost="127.0.0.1:%d" % smtp.port, SmtpSender="svc@test",
                                 SmtpRecipient="ops@test")
        self.assertEqual(self.svc.ask(wire.SAVE_CFG, settings), {"ok": True})
        self.assertTrue(self.svc.wait_log('Failed to listen for clients on port %d ("IpcPort" in "%s")'
                                          % (port, self.svc.cfg_path)), self.svc.log())
        self.assertIn('choose another "IpcPort" and give it to the clients. Clients reach the service on port %d '
                      "as before" % self.svc.port, self.svc.log())
        self.assertTrue(self.svc.wait_running(), "still answering on the old port, and running")
        self.assertTrue(peers.wait_for(lambda: any("Failed to listen for clients on port %d" % port in m
                                                   for m in smtp.messages()), 20), smtp.messages())


class PortTaken(unittest.TestCase):
    def test_a_service_that_cannot_listen_names_the_port_and_the_key_and_ends(self):
        busy = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(busy.close)
        port = busy.getsockname()[1]
        root = tempfile.mkdtemp(prefix="cvzport")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        cfg = os.path.join(root, "Corvane", "CVZuziSvcConfig.json")
        os.makedirs(os.path.dirname(cfg))
        with open(cfg, "w") as f:
            json.dump({"IpcPort": port, "IpcForceIP4": True, "ReceiveFolder": os.path.join(root, "in"),
                       "SpoolFolder": os.path.join(root, "out"), "BackupFolder": os.path.join(root, "bck")}, f)
        os.chmod(cfg, 0o600)
        run = subprocess.run([os.path.join(peers.BIN_DIR, "CVZuziSvc"), "-test"], capture_output=True, text=True,
                             env=dict(os.environ, CORVANE_PROGRAMDATA=root), timeout=60)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn('Failed to listen for clients on port %d ("IpcPort" in "%s")' % (port, cfg), run.stderr)


class FreeSpace(ServiceTest):
    """Incoming on a small file system of its own."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.small = tempfile.mkdtemp(prefix="cvzsmall")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=72m,mode=0755", "cvztest", cls.small], check=True)
        cls.config = {"ReceiveFolder": cls.small}

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", cls.small], check=True)
        os.rmdir(cls.small)
        super().tearDownClass()

    def test_a_drop_leaves_64_mib_free(self):
        free = os.statvfs(self.small)
        fits = free.f_bavail * free.f_frsize - 64 * 1024 * 1024
        with self.svc.connect() as s:
            s.sendall(wire.drop_request([("over.pdf", fits + 1)]))
            refusal = ("Drop refused: %d bytes do not fit in the free space of %d bytes, less 67108864 kept for the "
                       "service" % (fits + 1, fits + 64 * 1024 * 1024))
            self.assertEqual(wire.read_json(s), {"msg": refusal}, "one byte more than fits: refused, with why")
            self.assertTrue(wire.closed_by_peer(s), "answered before any content")
        self.assertTrue(self.svc.wait_log(refusal), self.svc.log())
        self.assertEqual(os.listdir(self.small), [])
        self.assertEqual(self.svc.drop("fits.pdf", b"%" * fits), {"ok": True})
        self.assertTrue(peers.wait_for(lambda: "fits.pdf" in self.server.verified_documents(), 60), self.svc.log())


class ServerRequest(ServiceTest):
    def test_relayed_call_sends_params_only_when_given(self):
        account = self.server.account["AccountId"]
        for params, sent in [({}, None), ({"account": account, "pstatus": 0}, {"account": account, "pstatus": 0})]:
            with self.subTest(params=params):
                self.server.control(action="clear_log")
                reply = self.svc.ask(wire.SERVER_CALL, {"method": "recent_uploads", "params": params})
                calls = self.server.rpc_calls("recent_uploads")
                self.assertEqual(len(calls), 1)
                self.assertEqual(calls[0]["json"].get("params"), sent)
                self.assertEqual(calls[0]["json"]["jsonrpc"], "2.0")
                self.assertIn("result" if sent else "error", reply, "the server's reply as received")

    def test_both_sites_failing_answers_only_the_error(self):
        down = "http://127.0.0.1:%d/" % peers.free_port()
        reply = self.svc.ask(wire.SERVER_CALL, {"method": "recent_uploads", "params": {},
                                                "inetCfg": {"SrvURL": down, "SrvURL2": down}})
        self.assertEqual(reply, {"error": "Server request failed for all configured sites"})
        self.assertEqual(self.svc.log().count('Server RPC call to "%spublicinterface/jsonrpc" failed with: ' % down), 2)

    def test_slow_server_calls_leave_other_clients_answered(self):
        # More slow calls than the stub has threads (at least three): were they handled on those
        # threads, the ping below would wait for the first of them.
        self.server.control(action="delay", ms=5000, rpc="recent_uploads", count=-1)
        slow = [self.svc.connect() for _ in range(4)]
        for s in slow:
            self.addCleanup(s.close)
            s.sendall(wire.request(wire.SERVER_CALL, {"method": "recent_uploads", "params": {}}))
        with self.svc.connect() as other:
            other.sendall(wire.request(wire.PING) + wire.request(wire.IS_RUNNING))
            self.assertEqual(wire.read_exact(other, 1), bytes([wire.PING]))
            self.assertEqual(wire.state(wire.read_json(other)), {"resp": True})
        self.assertEqual(select.select(slow, [], [], 0)[0], [], "the relayed calls are still waiting")
        for s in slow:
            self.assertIn("error", wire.read_json(s))


class Wire(ServiceTest):
    def test_an_unknown_tag_ends_the_connection(self):
        for tag in (0, 2, 13):
            with self.subTest(tag=tag):
                with self.svc.connect() as s:
                    s.sendall(bytes([tag]))
                    self.assertTrue(wire.closed_by_peer(s))
                self.assertIn("Ipc attempt to generate command with unknown tag: %d" % tag, self.svc.log())


if __name__ == "__main__":
    peers.main("the service and its client run as root here")
