#!/usr/bin/python3
"""Configuration tests run by the real service against real peers: refserver on both sites (or
one down), tinyproxy with and without BasicAuth, a recording SMTP server, folders that cannot be
made and a symbolic link planted under the test file's name.

Usage: service_config_test.py PATH/TO/BIN_DIR
"""
import os
import socket
import tempfile
import threading
import time
import shutil
import unittest

import service_peers as peers

ACCOUNT_STEP = "  Testing the account with the internet service ..."
CONN_OK = 'Server returned "Corvane Zuzi reference upload server: connection OK\n"'


def folder_lines(name, passed=True):
    return ["  Testing %s folder ..." % name, "+ Passed %s folder test." % name]


class MuteMailServer:
    """Greets, answers EHLO, and then says nothing until the client hangs up."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closed = threading.Event()
        self.answered = self.hung_up = None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn, conn.makefile("rb") as lines:
            conn.sendall(b"220 mute.test ESMTP\r\n")
            lines.readline()
            conn.sendall(b"250-mute.test\r\n250 8BITMIME\r\n")
            self.answered = time.monotonic()
            try:
                while lines.readline():
                    pass
            except OSError:
                pass
            self.hung_up = time.monotonic()
        self.closed.set()

    def silent_for(self):
        return self.hung_up - self.answered

    def close(self):
        self.listener.close()


class ConfigTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = peers.RefServer(peers.BIN_DIR)
        cls.svc = peers.Service(peers.BIN_DIR, {"SrvURL": cls.server.url(), "SrvURL2": cls.server.url()})

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        cls.server.cleanup()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cvzcfgtest")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def config_under_test(self, **changes):
        """A configuration to test: refserver's account, folders of its own, both sites at
        refserver, no mail."""
        a = self.server.account
        s = {"AccountId": a["AccountId"], "SpoolerId": a["SpoolerId"], "KeyId": a["KeyId"],
             "PublicKey": a["PublicKey"], "ReceiveFolder": os.path.join(self.dir, "in"),
             "SpoolFolder": os.path.join(self.dir, "out"), "BackupFolder": os.path.join(self.dir, "bck"),
             "SrvURL": self.server.url(), "SrvURL2": self.server.url()}
        s.update(changes)
        return s

    def down_url(self):
        return "http://127.0.0.1:%d/" % peers.free_port()

    def site_lines(self, lines, site):
        return self.step_lines(lines, "  Testing access to %s internet service ..." % site)

    def step_lines(self, lines, heading):
        start = lines.index(heading)
        end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("  Testing"))
        return lines[start + 1:end]

    def test_everything_passing_mails_the_results(self):
        smtp = peers.SmtpRecorder()
        self.addCleanup(smtp.cleanup)
        lines = self.svc.test_lines(self.config_under_test(SmtpHost="127.0.0.1:%d" % smtp.port, SmtpSender="svc@test",
                                                           SmtpRecipient="ops@test, boss@test"))
        expected = (folder_lines("Log") +
                    ["  Making sure folders exist ...", '+ Passed folders "exist or create" test.'] +
                    folder_lines("Backup") + folder_lines("Incoming") + folder_lines("Outgoing") +
                    ["  Testing access to primary internet service ...", "+ Passed primary service test.",
                     "    -> " + CONN_OK,
                     "  Testing access to alternative internet service ...", "+ Passed alternative service test.",
                     "    -> " + CONN_OK,
                     ACCOUNT_STEP, "+ Passed account test.",
                     '    -> The server opened a session for account "%s" and closed it'
                     % self.server.account["AccountId"],
                     "  Testing email notification ...", "+ Passed SMTP configuration test.",
                     "    -> Check corresponding mailbox for a test email."])
        self.assertEqual(lines, expected)
        for folder in ("in", "out", "bck"):
            self.assertEqual(os.listdir(os.path.join(self.dir, folder)), [], "the probe file is gone")
        mails = smtp.messages()
        self.assertEqual(len(mails), 1)
        self.assertIn("Subject: Corvane Zuzi Configuration Test", mails[0])
        self.assertIn("\r\nTo: ops@test, boss@test\r\n", mails[0])
        body = "Test results so far:\r\n\r\n" + "".join(l + "\r\n" for l in expected[:-2]) + \
               "+ Passed SMTP configuration test."
        # The mail's line ends are CRLF throughout (a bare LF in a server's text is made CRLF too).
        self.assertIn(body.replace("\r\n", "\n"), mails[0].replace("\r\n", "\n"),
                      "every line so far, then the pass line")

    def test_a_recipient_the_mail_server_refuses_fails_the_step(self):
        smtp = peers.SmtpRecorder(refuse_rcpt="gone@test")
        self.addCleanup(smtp.cleanup)
        lines = self.svc.test_lines(self.config_under_test(SmtpHost="127.0.0.1:%d" % smtp.port, SmtpSender="svc@test",
                                                           SmtpRecipient="ops@test, gone@test"))
        self.assertEqual(lines[-2], "- Failed SMTP configuration test: the mail server refused the mail.")
        self.assertRegex(lines[-1], r"^    -> Error: .*RCPT failed: 550")
        self.assertEqual(smtp.messages(), [], "nobody is sent a mail some recipients never get")

    def test_the_account_is_tried_by_opening_a_session_with_its_keys(self):
        other = peers.RefServer(peers.BIN_DIR)  # another account, with a key of its own
        self.addCleanup(other.cleanup)
        placeholder = "-----BEGIN PUBLIC KEY-----\nPaste the account's public key here.\n-----END PUBLIC KEY-----\n"
        opened = lambda: len(self.server.rpc_calls("get_session"))  # noqa: E731
        for changes, reason in (({"PublicKey": other.account["PublicKey"]},
                                 r"^    -> The server refused the account's keys: .+"),
                                ({"AccountId": other.account["AccountId"]},
                                 r"^    -> The server refused the account's keys: .+"),
                                ({"PublicKey": placeholder}, r"^    -> Error: .+")):
            with self.subTest(changes=list(changes)):
                lines = self.step_lines(self.svc.test_lines(self.config_under_test(**changes)), ACCOUNT_STEP)
                self.assertEqual(len(lines), 2, lines)
                self.assertEqual(lines[0], "- Failed account test.")
                self.assertRegex(lines[1], reason)
        before = opened()
        lines = self.step_lines(self.svc.test_lines(self.config_under_test()), ACCOUNT_STEP)
        self.assertEqual(lines[0], "+ Passed account test.")
        self.assertEqual(opened(), before + 1)
        ended = self.server.rpc_calls("end_session")[-1]
        self.assertEqual(ended["json"]["params"].get("discard"), True, "the session held nothing and is closed")

    def test_the_account_is_tried_at_the_first_site_that_answered(self):
        other = peers.RefServer(peers.BIN_DIR)  # another account: its server refuses this one's keys
        self.addCleanup(other.cleanup)
        for primary, alternative in ((self.server.url(), other.url()), (self.down_url(), self.server.url())):
            with self.subTest(primary=primary, alternative=alternative):
                lines = self.svc.test_lines(self.config_under_test(SrvURL=primary, SrvURL2=alternative))
                self.assertEqual(self.step_lines(lines, ACCOUNT_STEP)[0], "+ Passed account test.")

    def test_failing_sites_warn_first_and_then_err(self):
        down = self.down_url()
        for primary, alternative, first, second in [
                (self.server.url(), down, "+ Passed primary service test.", "* Failed alternative service test."),
                (down, down, "* Failed primary service test.", "- Failed alternative service test.")]:
            with self.subTest(primary=primary):
                lines = self.svc.test_lines(self.config_under_test(SrvURL=primary, SrvURL2=alternative))
                self.assertEqual(self.site_lines(lines, "primary")[0], first)
                failed = self.site_lines(lines, "alternative")
                self.assertEqual(failed[:2], [second, "    -> Check Internet connection to " + down])
                self.assertRegex(failed[2], r"^    -> Error: .+")
                self.assertEqual(len(failed), 3, "no proxy line without a proxy")
                self.assertEqual(lines[-2:], ["* Warning: email notification test failed.",
                                              "    -> Error: SMTP not configured"])

    def test_a_silent_site_ends_well_before_the_client_stops_waiting(self):
        # The client waits 61 s ("web") for each line; a site that holds its answer must fail
        # the step at the 25 s limit of calls made for clients.
        self.server.control(action="delay", ms=40000, path="conn_test")
        lines = self.site_lines(self.svc.test_lines(self.config_under_test()), "primary")
        self.assertEqual(lines[0], "* Failed primary service test.")
        self.assertRegex(lines[2], r"^    -> Error: .*Operation timed out after 25\d{3} milliseconds")

    def test_a_mail_server_that_falls_silent_fails_the_step_at_the_limit(self):
        mute = MuteMailServer()
        self.addCleanup(mute.close)
        lines = self.svc.test_lines(self.config_under_test(SmtpHost="127.0.0.1:%d" % mute.port,
                                                           SmtpSender="svc@test", SmtpRecipient="ops@test"))
        self.assertEqual(lines[-2], "* Warning: email notification test failed.")
        self.assertRegex(lines[-1], r"^    -> Error: .+")
        self.assertTrue(mute.closed.wait(10), "the service let go of the connection")
        self.assertGreaterEqual(mute.silent_for(), 24.5)
        self.assertLess(mute.silent_for(), 30)

    def test_proxies_with_and_without_basic_auth(self):
        open_proxy = peers.TinyProxy()
        self.addCleanup(open_proxy.cleanup)
        auth_proxy = peers.TinyProxy("zuzi", "s3cret")
        self.addCleanup(auth_proxy.cleanup)
        auth = {"UseProxy": True, "AuthenticateWithProxy": True, "ProxyAuthenticationMethod": "Basic",
                "ProxyUserName": "zuzi", "ProxyURI": auth_proxy.uri()}
        cases = [
            ({"UseProxy": True, "ProxyURI": open_proxy.uri()},
             ["+ Passed primary service test.", '    -> Used proxy "%s"' % open_proxy.uri(), "    -> " + CONN_OK]),
            (dict(auth, ProxyPassword="s3cret"),
             ["+ Passed primary service test.", '    -> Authenticated against proxy "%s"' % auth_proxy.uri(),
              "    -> " + CONN_OK]),
            (dict(auth, ProxyPassword="wrong"),
             ["* Failed primary service test.", '    -> Authenticating against proxy "%s"' % auth_proxy.uri(),
              "    -> Check Internet connection to " + self.server.url()]),
        ]
        for proxy, expected in cases:
            with self.subTest(proxy=proxy):
                lines = self.site_lines(self.svc.test_lines(self.config_under_test(**proxy)), "primary")
                self.assertEqual(lines[:3], expected)
        self.assertIn("127.0.0.1:%d" % self.server.port, open_proxy.log(), "the call went through the proxy")

    def test_a_test_never_reuses_an_earlier_configurations_proxy(self):
        proxy = peers.TinyProxy()
        self.addCleanup(proxy.cleanup)
        through = self.svc.test_lines(self.config_under_test(UseProxy=True, ProxyURI=proxy.uri()))
        self.assertIn('    -> Used proxy "%s"' % proxy.uri(), through)
        proxy.cleanup()
        # The threads that ran steps through the proxy run more steps now: none may use it.
        for _ in range(8):
            lines = self.svc.test_lines(self.config_under_test())
            self.assertIn("+ Passed primary service test.", lines)
            self.assertIn("+ Passed alternative service test.", lines)

    def test_folders_that_cannot_be_made_skip_the_folder_tests(self):
        blocker = os.path.join(self.dir, "file")
        open(blocker, "w").close()
        lines = self.svc.test_lines(self.config_under_test(ReceiveFolder=os.path.join(blocker, "in")))
        start = lines.index("  Making sure folders exist ...")
        self.assertEqual(lines[:start], folder_lines("Log"), "the log folder is tested first, never skipped")
        self.assertEqual(lines[start + 1], "- Failed to create folders")
        self.assertRegex(lines[start + 2], r"^    -> Error: .+")
        self.assertEqual(lines[start + 3:start + 9], [
            "  Testing Backup folder ...", "- Skipped Backup folder test due to previous errors",
            "  Testing Incoming folder ...", "- Skipped Incoming folder test due to previous errors",
            "  Testing Outgoing folder ...", "- Skipped Outgoing folder test due to previous errors"])

    def test_folders_the_service_must_never_take_fail_the_preparation(self):
        lines = self.svc.test_lines(self.config_under_test(SpoolFolder=os.path.join(self.dir, "in", "out")))
        self.assertIn("- Failed to create folders", lines)
        self.assertIn('    -> Error: The Outgoing folder "%s/in/out" must not be the same as or inside the Incoming '
                      'folder "%s/in"' % (self.dir, self.dir), lines)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out")), "nothing made")

    def test_a_system_folder_fails_the_preparation(self):
        # One the test could not write into either, should the rule ever let it through.
        lines = self.svc.test_lines(self.config_under_test(BackupFolder="/proc/cvz"))
        self.assertIn("- Failed to create folders", lines)
        self.assertIn('    -> Error: The Backup folder "/proc/cvz" is a system or shared folder, which the service '
                      'never takes', lines)

    def test_a_link_under_the_test_files_name_is_left_untouched(self):
        bck = os.path.join(self.dir, "bck")
        os.makedirs(bck)
        target = os.path.join(self.dir, "precious")
        with open(target, "w") as f:
            f.write("keep me")
        link = os.path.join(bck, "del_me.test.nocv")
        os.symlink(target, link)
        lines = self.svc.test_lines(self.config_under_test())
        i = lines.index('- Failed Backup folder test ("%s"):' % bck)
        self.assertEqual(lines[i + 1:i + 3], ["    -> Error: Write access not granted. Can not create file.",
                                              "    -> Details: File exists"])
        self.assertEqual(os.readlink(link), target)
        with open(target) as f:
            self.assertEqual(f.read(), "keep me")

    def test_missing_account_keys_are_named_before_the_other_tests(self):
        for missing in (["KeyId"], ["AccountId", "PublicKey"]):
            with self.subTest(missing=missing):
                settings = self.config_under_test()
                for key in missing:
                    del settings[key]
                lines = self.svc.test_lines(settings)
                start = lines.index("  Checking the account keys ...")
                self.assertEqual(lines[start - 2:start], folder_lines("Log"))
                self.assertEqual(lines[start + 1], "- Missing account keys: " + ", ".join('"%s"' % k for k in missing))
                self.assertTrue(lines[start + 2].startswith("    -> The service uploads nothing without them"))
                self.assertEqual(lines[start + 3], "  Making sure folders exist ...")
        self.assertNotIn("  Checking the account keys ...", self.svc.test_lines(self.config_under_test()))

    def test_invalid_settings_give_exactly_one_line(self):
        self.assertEqual(self.svc.test_lines(self.config_under_test(SpoolerId=-1)), ["Invalid configuration! No tests executed"])


if __name__ == "__main__":
    peers.main("the service and its client run as root here")
