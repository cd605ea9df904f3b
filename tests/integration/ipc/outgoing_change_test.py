#!/usr/bin/python3
"""Items waiting in Outgoing when the Outgoing folder changes: by a client's save (the service
running or paused), by a hand edit and a hang-up (SIGHUP), or while the service is stopped. Each
time ten items wait (the server refuses every session); after the change they are shown in the
status, go up exactly once each once the server takes them, and nothing is left in the old folder,
also after a restart. The new folder is once on another file system (a tmpfs: needs root).

Usage: outgoing_change_test.py PATH/TO/BIN_DIR
"""
import json
import os
import signal
import subprocess
import tempfile
import unittest

import service_peers as peers
import wire
from service_handlers_test import credentials

ITEMS = 10


class OutgoingChanged(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = peers.RefServer(peers.BIN_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        self.server.control(action="reset")
        cfg = dict(credentials(self.server), SrvURL=self.server.url(), SrvURL2=self.server.url(),
                   BackupExpireSecs=86400)
        self.svc = peers.Service(peers.BIN_DIR, cfg)
        self.addCleanup(self.svc.cleanup)
        self.assertTrue(self.svc.wait_running(), self.svc.log())

    def other_file_system(self):
        folder = tempfile.mkdtemp(prefix="cvzother", dir=self.svc.root)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "cvzother", folder], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", folder])
        return folder

    def items_waiting_in_outgoing(self, tag):
        """Ten items moved to Outgoing, none of which can go up: the server refuses sessions."""
        self.server.control(action="status", status=503, rpc="get_session", count=-1)
        names = {"%s-%02d.pdf" % (tag, n): os.urandom(2000 + n) for n in range(ITEMS)}
        for name, content in names.items():
            with open(os.path.join(self.svc.incoming, name), "wb") as f:
                f.write(content)
        self.assertTrue(peers.wait_for(lambda: sorted(self.items_in(self.svc.outgoing)) == sorted(names), 30),
                        self.svc.log()[-3000:])
        self.assertTrue(peers.wait_for(lambda: len(self.server.rpc_calls("get_session")) >= ITEMS, 30))
        return names

    @staticmethod
    def items_in(folder):
        return [n for n in os.listdir(folder) if not n.startswith(".")]

    def shown_in_outgoing(self):
        return self.svc.ask(wire.IS_RUNNING)["service"]["waiting"]["outgoing"]

    def edit_config(self, **changes):
        with open(self.svc.cfg_path) as f:
            cfg = json.load(f)
        cfg.update(changes)
        with open(self.svc.cfg_path, "w") as f:
            json.dump(cfg, f, indent=4, sort_keys=True)

    def assert_all_sent_once_and_kept(self, names, old):
        self.server.control(action="reset")
        sent = lambda: {n: self.server.verified_documents().get(n, []) for n in names}  # noqa: E731
        self.assertTrue(peers.wait_for(lambda: all(len(held) >= 1 for held in sent().values()), 60),
                        self.svc.log()[-4000:])
        self.assertTrue(peers.wait_for(lambda: set(names) <= set(self.items_in(self.svc.backup)), 20),
                        self.svc.log()[-3000:])
        self.assertEqual({n: held for n, held in sent().items() if held != [names[n]]}, {}, "sent once and whole")
        self.assertEqual(self.items_in(old), [])

    def test_items_in_the_old_outgoing_go_up_from_the_new_one(self):
        routes = ("save", "save while paused", "hang-up", "while stopped")
        for number, route in enumerate(routes):
            with self.subTest(route=route):
                names = self.items_waiting_in_outgoing("r%d" % number)
                old = self.svc.outgoing
                new = os.path.join(self.other_file_system() if route == "hang-up" else self.svc.root,
                                   "Outgoing-%d" % number)
                if route.startswith("save"):
                    if route == "save while paused":
                        self.assertTrue(self.svc.ask_settled(wire.PAUSE, {}).get("ok"))
                    saved = dict(self.svc.ask(wire.GET_CFG), SpoolFolder=new)
                    # A save while paused changes no state: nothing comes to rest.
                    ask = self.svc.ask if route == "save while paused" else self.svc.ask_settled
                    answer = ask(wire.SAVE_CFG, saved)
                    self.assertTrue(answer.get("ok"), answer)
                    self.assertIn('the items waiting in Outgoing "%s" are moved to "%s"' % (old, new), answer["msg"])
                elif route == "hang-up":
                    mark = self.svc.settle_mark()
                    self.edit_config(SpoolFolder=new)
                    self.svc.proc.send_signal(signal.SIGHUP)
                    self.svc.wait_settled(mark)
                else:
                    self.svc.stop()
                    self.edit_config(SpoolFolder=new)
                    self.svc.start()
                self.svc.outgoing = new
                self.assertTrue(peers.wait_for(lambda: self.shown_in_outgoing() == ITEMS, 10),
                                self.svc.ask(wire.IS_RUNNING))
                if route == "save while paused":
                    self.assertEqual(len(self.items_in(old)), ITEMS, "nothing moves while paused")
                    self.assertTrue(self.svc.ask_settled(wire.RESUME).get("ok"))
                self.assert_all_sent_once_and_kept(names, old)
                self.svc.stop()
                self.svc.start()
                self.assertTrue(self.svc.wait_running(), self.svc.log())
                self.assertEqual(self.items_in(old), [])
                self.assertEqual(self.shown_in_outgoing(), 0)

    def test_an_item_whose_name_is_taken_in_the_new_outgoing_stays_and_is_reported(self):
        names = self.items_waiting_in_outgoing("taken")
        old = self.svc.outgoing
        new = os.path.join(self.svc.root, "Outgoing-new")
        os.makedirs(new)
        with open(os.path.join(new, "taken-03.pdf"), "wb") as f:  # an item of the new folder's own
            f.write(b"%PDF other")
        self.svc.stop()
        self.edit_config(SpoolFolder=new)
        self.svc.start()
        self.assertTrue(self.svc.wait_log('1 item(s) stay in the earlier Outgoing folder "%s"' % old), self.svc.log())
        self.assertEqual(self.items_in(old), ["taken-03.pdf"])
        self.assertEqual(self.shown_in_outgoing(), ITEMS + 1)
        # Once the name is free, the next start takes it.
        self.server.control(action="reset")
        self.assertTrue(peers.wait_for(lambda: self.items_in(new) == [], 30), self.svc.log()[-3000:])
        self.svc.stop()
        self.svc.start()
        self.svc.outgoing = new
        self.assertTrue(peers.wait_for(lambda: self.items_in(old) == [], 30), self.svc.log()[-3000:])
        self.assertTrue(peers.wait_for(lambda: "taken-03.pdf" in self.server.verified_documents(), 30))
        self.assertEqual(sorted(self.server.verified_documents()["taken-03.pdf"]),
                         sorted([b"%PDF other", names["taken-03.pdf"]]))

    def test_an_item_the_server_had_verified_is_backed_up_from_the_new_outgoing_never_sent_again(self):
        self.svc.stop()
        old = self.svc.outgoing
        with open(os.path.join(old, "verified.pdf"), "wb") as f:
            f.write(b"%PDF verified before the change")
        with open(os.path.join(old, ".outcomes"), "a") as f:
            f.write("U %s\n" % b"verified.pdf".hex())
        new = os.path.join(self.svc.root, "Outgoing-new")
        self.edit_config(SpoolFolder=new)
        self.svc.start()
        self.assertTrue(peers.wait_for(lambda: os.path.exists(os.path.join(self.svc.backup, "verified.pdf")), 20),
                        self.svc.log()[-3000:])
        self.assertEqual((self.items_in(old), self.items_in(new)), ([], []))
        self.assertNotIn("verified.pdf", self.server.verified_documents())
        self.assertEqual(self.server.rpc_calls("get_session"), [])


if __name__ == "__main__":
    peers.main("mounts a file system")
