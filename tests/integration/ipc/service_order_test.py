#!/usr/bin/python3
"""Changes that come close together: whatever their order and timing, the service ends up running
the last one acknowledged. Saves sent back to back over the local socket, a save racing a server's
reconfiguration, a pause racing a save; each round checked in the file, in GetCfg, in the settings
the run logged, and by documents that reach the live server.

Usage: service_order_test.py PATH/TO/BIN_DIR
"""
import os
import re

import service_peers as peers
import wire
import wire_client
from service_handlers_test import ServiceTest

RUNNING_WITH = " running with:\n"  # the head of the settings each re-initialisation logs


class ChangesInQuickSuccession(ServiceTest):
    config = {"BackupExpireSecs": 4294967295}

    def setUp(self):
        super().setUp()
        self.good = self.svc.ask(wire.GET_CFG)
        dead = "http://127.0.0.1:%d/" % peers.free_port()
        self.dead = dict(self.good, SrvURL=dead, SrvURL2=dead)
        self.sent = 0

    def save(self, settings):
        """True when the service saved the settings."""
        with wire_client.connect(peers.local_socket(self.svc), 0) as s:
            s.sendall(wire.request(wire.SAVE_CFG, settings))
            return wire.read_json(s).get("ok") is True

    def in_effect(self, since):
        """The site as GetCfg, the file and the run see it; the run's only from a
        re-initialisation logged after `since` (a place in the log) that has come to rest."""
        log = self.svc.log()[since:]
        start = log.rfind(RUNNING_WITH)
        logged = re.search(r"Server URL 1: (\S+)", log[start:]) if start >= 0 else None
        at_rest = logged and log.rfind("Svc running") > start and self.svc.ask(wire.IS_RUNNING).get("resp") is True
        return (self.svc.ask(wire.GET_CFG)["SrvURL"], self.svc.saved_config()["SrvURL"],
                logged.group(1) if at_rest else None)

    def assert_in_effect(self, settings, round_, since):
        """`since`: the log's length before the round's last change was sent. Every change is
        followed by a re-initialisation that reads the settings after it; a run may start on the
        earlier settings while the later wait their turn, but it ends soon and the next runs the
        later ones. A lost save never gets there."""
        expected = (settings["SrvURL"],) * 3
        self.assertTrue(peers.wait_for(lambda: self.in_effect(since) == expected, 20),
                        "round %d: %s instead of %s\n%s" % (round_, self.in_effect(since), expected,
                                                            self.svc.log()[-3000:]))

    def assert_documents_go_up(self):
        self.sent += 1
        name = "after-%d.pdf" % self.sent
        self.assertEqual(self.svc.drop(name, b"%PDF " + name.encode()), {"ok": True})
        self.assertTrue(peers.wait_for(lambda: name in self.server.verified_documents(), 30), self.svc.log()[-3000:])

    def test_the_later_of_two_saves_sent_back_to_back_is_the_one_in_effect(self):
        for round_ in range(200):
            self.assertTrue(self.save(self.dead))
            since = len(self.svc.log())
            self.assertTrue(self.save(self.good))
            self.assert_in_effect(self.good, round_, since)
            if round_ % 50 == 49:
                self.assert_documents_go_up()

    def test_a_pause_racing_a_save_resumes_with_the_later_save(self):
        for round_ in range(40):
            self.assertTrue(self.save(self.dead))
            answer = self.svc.ask(wire.PAUSE, {})
            self.assertTrue(answer.get("ok"), "round %d: %s" % (round_, answer))
            self.assertTrue(self.save(self.good))
            since = len(self.svc.log())
            self.assertEqual(self.svc.ask(wire.RESUME).get("ok"), True)
            self.assert_in_effect(self.good, round_, since)
        self.assert_documents_go_up()

    def test_a_save_racing_a_servers_reconfiguration_ends_with_the_later_change(self):
        # The server's change comes with the session of a dropped document, while the two saves
        # arrive; whichever lands last, every reader sees the same settings, and the later save's
        # site.
        for round_ in range(10):
            self.server.control(action="reconfig", reconfig={"RescanSecs": 100 + round_})
            self.assertEqual(self.svc.drop("reconfig-%d.pdf" % round_, b"%PDF reconfigured"), {"ok": True})
            self.assertTrue(self.save(self.dead))
            since = len(self.svc.log())
            self.assertTrue(self.save(self.good))
            self.assertTrue(peers.wait_for(lambda: self.server.pending_faults() == [], 60),
                            "round %d: the server's change was never taken\n%s" % (round_, self.svc.log()[-3000:]))
            self.assert_in_effect(self.good, round_, since)
            self.assertEqual(self.svc.ask(wire.GET_CFG).get("RescanSecs"), self.svc.saved_config().get("RescanSecs"))
        self.assert_documents_go_up()

if __name__ == "__main__":
    peers.main()
