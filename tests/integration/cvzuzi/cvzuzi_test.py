"""cvzuzi against the real service: CVZuziSvc -test in a product folder of its own, uploading to
refserver on loopback. Every command's output and exit code, --json read back by Python, a large
drop with its progress bar on a terminal (script), and a service that is not there.

Usage: cvzuzi_test.py BIN_DIR [unittest arguments]
"""
import glob
import hashlib
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unicodedata
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ipc"))
import service_peers  # noqa: E402  (beside the service's own handler tests)
import wire  # noqa: E402
from proxy_fake_service_test import FakeService  # noqa: E402

BIN = None

# Exit codes, as the tool's users see them.
DONE, REFUSED, UNREACHABLE, TEST_FAILED, USAGE = 0, 1, 2, 3, 4


class Run:
    def __init__(self, proc):
        self.rc, self.out, self.err = proc.returncode, proc.stdout, proc.stderr

    def json(self):
        return json.loads(self.out)

    def __repr__(self):
        return "exit %d\n-- stdout:\n%s-- stderr:\n%s" % (self.rc, self.out, self.err)


class CvzuziTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = service_peers.RefServer(BIN)
        cfg = dict(cls.server.account, SrvURL=cls.server.url(), SrvURL2=cls.server.url(),
                   BackupExpireSecs=4294967295)
        cls.service = service_peers.Service(BIN, cfg)
        # The user's own folder for the client configuration and log; open to the unprivileged
        # user some tests run as.
        cls.home = tempfile.mkdtemp(prefix="cvzuzi-user")
        os.chmod(cls.home, 0o777)
        cls.local = tempfile.mkdtemp(prefix="cvzuzi-local", dir="/var/tmp")

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()
        cls.server.cleanup()
        shutil.rmtree(cls.home, ignore_errors=True)
        shutil.rmtree(cls.local, ignore_errors=True)

    def cvzuzi(self, *args, host=None, user=None, timeout=120, **environment):
        program = os.path.join(service_peers.reachable("bin/cvzuzi"), "bin") if user else BIN
        argv = [os.path.join(program, "cvzuzi"), "--host", host or "127.0.0.1:%d" % self.service.port] + list(args)
        if user:
            argv = service_peers.as_user(user) + argv
        env = dict(os.environ, CORVANE_LOCALAPPDATA=self.home)
        env.update(environment)
        return Run(subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout))

    def cvzuzi_alone(self, *args, host, programdata=None):
        """cvzuzi in a network namespace of its own with an empty product folder (or `programdata`):
        the ports and the local socket it names (the default port among them) are nobody's,
        whatever else this machine runs."""
        if os.geteuid() != 0:
            self.skipTest("needs root for a network namespace of its own")
        alone = programdata or tempfile.mkdtemp(prefix="cvzuzi-alone", dir=self.local)
        inside = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
        argv = inside + [os.path.join(BIN, "cvzuzi"), "--host", host] + list(args)
        env = dict(os.environ, CORVANE_LOCALAPPDATA=self.home, CORVANE_PROGRAMDATA=alone)
        return Run(subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60))

    def on_terminal(self, *args):
        """Runs cvzuzi under script(1), so that its output goes to a terminal; returns (exit, text)."""
        typescript = os.path.join(self.local, "typescript")
        command = " ".join([os.path.join(BIN, "cvzuzi"), "--host", "127.0.0.1:%d" % self.service.port] +
                           ["'%s'" % a for a in args])
        env = dict(os.environ, CORVANE_LOCALAPPDATA=self.home, TERM="xterm", COLUMNS="100")
        env.pop("NO_COLOR", None)
        rc = subprocess.run(["script", "-q", "-e", "-c", command, typescript], env=env, stdout=subprocess.DEVNULL,
                            timeout=300).returncode
        with open(typescript, encoding="utf-8", errors="replace", newline="") as f:
            return rc, f.read()

    def local_file(self, name, content):
        path = os.path.join(self.local, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def arrived(self, name, within=60):
        return service_peers.wait_for(lambda: os.path.exists(os.path.join(self.service.backup, name)), within)

    # ---------------------------------------------------------------------------------------

    def test_every_command_has_help_and_a_wrong_line_is_a_usage_error(self):
        for command in (["status"], ["pause"], ["resume"], ["drop"], ["config", "show"], ["config", "test"],
                        ["config", "save"], ["recent"], []):
            run = self.cvzuzi(*command, "--help")
            self.assertEqual(run.rc, DONE, run)
            self.assertIn("Usage: cvzuzi", run.out)
        for line in (["frobnicate"], ["status", "--move"], ["drop"], ["config", "save"], ["config", "edit"]):
            run = self.cvzuzi(*line)
            self.assertEqual(run.rc, USAGE, run)
            self.assertIn("cvzuzi: ", run.err)

    def test_status_tells_running_and_uploads_in_text_and_json(self):
        run = self.cvzuzi("status")
        self.assertEqual(run.rc, DONE, run)
        self.assertIn("Service at 127.0.0.1:%d: running" % self.service.port, run.out)
        self.assertIn("Uploads in progress: none", run.out)
        status = self.cvzuzi("status", "--json")
        self.assertEqual(status.rc, DONE, status)
        answer = status.json()
        for member in ("started", "documents", "bytes", "lastSuccess", "waiting"):
            answer.pop(member, None)  # the totals' own test is in operator_view_test.py
        self.assertEqual(answer, {"service": "127.0.0.1:%d" % self.service.port, "reachable": True,
                                  "connectedTo": "127.0.0.1:%d" % self.service.port, "version": "7.0.1.0",
                                  "running": True, "uploads": []})

    def test_status_lists_the_uploads_in_progress(self):
        self.server.control(action="delay", ms=3000, rpc="get_session")  # holds the upload a while
        doc = self.local_file("status/held.pdf", b"held at the server")
        self.assertEqual(self.cvzuzi("drop", doc).rc, DONE)
        listed = service_peers.wait_for(
            lambda: self.cvzuzi("status", "--json").json()["uploads"], within=10, step=0.1)
        self.assertEqual([u["name"] for u in listed], ["held.pdf"])
        text = self.cvzuzi("status")
        self.assertRegex(text.out, r"Uploads in progress: 1\n  held\.pdf  (Upload Pending|\d+% Uploaded)\n")
        self.assertTrue(self.arrived("held.pdf"), self.service.log())

    def test_pause_delete_all_says_what_it_discarded(self):
        self.assertEqual(self.cvzuzi("pause").rc, DONE)
        self.addCleanup(self.cvzuzi, "resume")
        incoming = self.service.incoming
        rounds = [({}, "Service paused; no waiting item to discard.\n", None)]
        for extra, text, names in rounds + [
                ({"a.pdf": b"a", "letters/l1.pdf": b"1", "letters/l2.pdf": b"2", ".partial": b"not an item"},
                 "Service paused; 2 waiting items discarded (2 from Incoming, 0 from Outgoing).\n"
                 "  Incoming: a.pdf\n  Incoming: letters\n", ["a.pdf", "letters"])]:
            with self.subTest(items=sorted(extra)):
                for name, content in extra.items():
                    os.makedirs(os.path.dirname(os.path.join(incoming, name)), exist_ok=True)
                    with open(os.path.join(incoming, name), "wb") as f:
                        f.write(content)
                run = self.cvzuzi("pause", "--delete-all", "-v")
                self.assertEqual((run.rc, run.out), (DONE, text), run)
                self.assertEqual(os.listdir(incoming), [])
        for name in names:
            self.assertTrue(self.service.wait_log('Discarded "%s" from "%s"' % (name, incoming)), self.service.log())
        as_json = self.cvzuzi("pause", "--delete-all", "--json")
        self.assertEqual(as_json.json(), {"ok": True, "discarded": {"incoming": 0, "outgoing": 0},
                                          "discardedNames": {"incoming": [], "outgoing": []}}, as_json)

    def test_pause_and_resume_are_answered_and_refused_as_the_service_decides(self):
        run = self.cvzuzi("pause", "--json")
        self.assertEqual((run.rc, run.json()["ok"]), (DONE, True), run)
        try:
            self.assertFalse(self.cvzuzi("status", "--json").json()["running"])
            self.assertIn("Service at 127.0.0.1:%d: paused" % self.service.port, self.cvzuzi("status").out)
            # Asking for the state that holds already is granted, and said.
            again = self.cvzuzi("pause")
            self.assertEqual((again.rc, again.out, again.err), (DONE, "Service paused. It was paused already.\n", ""))
            self.assertFalse(self.cvzuzi("status", "--json").json()["running"])
        finally:
            resumed = self.cvzuzi("resume")
        self.assertEqual(resumed.rc, DONE, resumed)
        self.assertEqual(resumed.out, "Service resumed.\n")
        again = self.cvzuzi("resume", "--json")
        self.assertEqual(again.rc, DONE, again)
        self.assertEqual(again.json(), {"ok": True, "msg": "It was running already."})
        self.assertTrue(self.cvzuzi("status", "--json").json()["running"])

    def test_config_show_masks_secrets(self):
        run = self.cvzuzi("config", "show", "--json")
        self.assertEqual(run.rc, DONE, run)
        shown = run.json()
        self.assertEqual(shown["AccountId"], self.server.account["AccountId"])
        self.assertEqual(shown["PublicKey"], "***")
        text = self.cvzuzi("config", "show")
        self.assertEqual(text.rc, DONE, text)
        self.assertEqual(json.loads(text.out), shown)
        self.assertNotIn(self.server.account["PublicKey"].splitlines()[1], text.out)

    def test_config_save_keeps_a_masked_secret_and_applies_the_rest(self):
        shown = self.cvzuzi("config", "show", "--json").json()
        before = self.service.saved_config()
        shown["MinFilesToZip"] = -3
        path = self.local_file("edited.json", json.dumps(shown).encode())
        run = self.cvzuzi("config", "save", path)
        self.assertEqual(run.rc, DONE, run)
        self.assertIn("Configuration saved.", run.out)
        saved = self.service.saved_config()
        self.assertEqual(saved["MinFilesToZip"], -3)
        self.assertEqual(saved["PublicKey"], before["PublicKey"])
        self.assertTrue(self.service.wait_running())

        broken = self.local_file("broken.json", b'{\n    "IpcPort": 4000,\n    "RescanSecs" 60\n}\n')
        for command in ("save", "test"):
            run = self.cvzuzi("config", command, broken)
            self.assertEqual(run.rc, USAGE, run)
            self.assertIn("%s:3:19: error: syntax error while parsing object separator - unexpected number literal; "
                          "expected ':'" % broken, run.err)
        self.assertEqual(self.cvzuzi("config", "save", os.path.join(self.local, "missing.json")).rc, USAGE)

    def test_config_files_are_checked_like_a_compiler_and_saved_only_when_clean_or_forced(self):
        shown = self.cvzuzi("config", "show", "--json").json()
        before = self.service.saved_config()
        lines = json.dumps(shown, indent=4, sort_keys=True).splitlines()
        # A typo that would turn backups off, and a value of the wrong type, each on a line of its own.
        lines[1:1] = ['    "BackupExpireSec": 86400,', '    "RescanSecs": "one day",']
        typo = self.local_file("typo.json", "\n".join(lines).encode())
        expected = ['%s:2: error: unknown key "BackupExpireSec" (did you mean "BackupExpireSecs"?)' % typo,
                    '%s:3: error: "RescanSecs" must be an integer, not a text' % typo]

        test = self.cvzuzi("config", "test", typo)
        self.assertEqual(test.rc, TEST_FAILED, test)
        for text in expected:
            self.assertIn(text, test.err)
        report = self.cvzuzi("config", "test", "--json", typo)
        self.assertEqual(report.rc, TEST_FAILED, report)
        self.assertEqual([(p["kind"], p["line"], p["key"]) for p in report.json()["problems"]],
                         [("unknown", 2, "BackupExpireSec"), ("type", 3, "RescanSecs")])
        self.assertFalse(report.json()["passed"])
        # The shape of every failure, the test's own members beside.
        self.assertEqual((report.json()["ok"], report.json()["exit"]), (False, TEST_FAILED))
        self.assertIn("2 problem(s) in", report.json()["error"])

        refused = self.cvzuzi("config", "save", typo)
        self.assertEqual(refused.rc, TEST_FAILED, refused)
        self.assertIn("nothing saved", refused.err)
        self.assertIn("config save --force", refused.err)
        self.assertEqual(self.service.saved_config(), before)
        as_json = self.cvzuzi("config", "save", "--json", typo)
        self.assertEqual((as_json.rc, as_json.json()["saved"], len(as_json.json()["problems"])), (TEST_FAILED, False, 2))

        forced = self.cvzuzi("config", "save", "--force", typo)
        self.assertEqual(forced.rc, DONE, forced)
        self.assertIn("Configuration saved.", forced.out)
        self.assertTrue(self.service.wait_running())

    def test_a_save_that_turns_backups_off_counts_what_it_would_delete(self):
        shown = self.cvzuzi("config", "show", "--json").json()
        before = self.service.saved_config()
        kept = [os.path.join(self.service.backup, name) for name in ("kept-1.pdf", "kept-2.pdf")]
        for path in kept:
            with open(path, "wb") as f:
                f.write(b"kept for a while")
        self.addCleanup(lambda: [os.remove(p) for p in kept if os.path.exists(p)])
        listed = len([n for n in os.listdir(self.service.backup) if n != ".rejected"])
        rejected = os.path.join(self.service.backup, ".rejected")
        listed += len(os.listdir(rejected)) if os.path.isdir(rejected) else 0
        del shown["BackupExpireSecs"]
        off = self.local_file("backups-off.json", json.dumps(shown).encode())
        run = self.cvzuzi("config", "save", off)
        self.assertEqual(run.rc, TEST_FAILED, run)
        self.assertIn("would delete the %d items kept in \"%s\"" % (listed, self.service.backup), run.err)
        self.assertEqual(self.service.saved_config(), before)
        self.assertTrue(all(os.path.exists(p) for p in kept))
        # With backups on, the same file is saved.
        shown["BackupExpireSecs"] = 4294967295
        on = self.local_file("backups-on.json", json.dumps(shown).encode())
        self.assertEqual(self.cvzuzi("config", "save", on).rc, DONE)
        self.assertTrue(self.service.wait_running())

    def test_config_test_streams_lines_and_fails_with_3(self):
        own = self.cvzuzi("config", "test", "--json")
        self.assertEqual(own.rc, DONE, own)
        report = own.json()
        self.assertTrue(report["passed"])
        self.assertEqual((report["ok"], report["exit"]), (True, DONE))
        self.assertNotIn("error", report)
        kinds = {line["kind"] for line in report["lines"]}
        self.assertIn("pass", kinds)
        self.assertNotIn("error", kinds)

        shown = self.cvzuzi("config", "show", "--json").json()
        shown["ReceiveFolder"] = "/proc/version/Incoming"  # beneath a file: cannot be made
        bad = self.local_file("bad-folders.json", json.dumps(shown).encode())
        run = self.cvzuzi("config", "test", "--live", bad)
        self.assertEqual(run.rc, TEST_FAILED, run)
        self.assertIn("- ", run.out)
        self.assertNotIn("\033[", run.out, "no colours into a pipe")

        rc, text = self.on_terminal("config", "test")
        self.assertEqual(rc, DONE, text)
        self.assertIn("\033[32m+ Passed", text)

    def test_config_test_checks_a_file_without_a_service_and_changes_nothing_unless_asked(self):
        example = os.path.join(HERE, "..", "..", "..", "packaging", "examples", "CVZuziSvcConfig.json")
        gone = "127.0.0.1:%d" % service_peers.free_port()
        shown = self.cvzuzi("config", "show", "--json").json()
        smtp = service_peers.SmtpRecorder()
        self.addCleanup(smtp.cleanup)
        missing = os.path.join(self.local, "not-made")
        untouched = dict(shown, BackupFolder=os.path.join(missing, "Backup"), SmtpHost="127.0.0.1:%d" % smtp.port,
                         SmtpSender="svc@test", SmtpRecipient="ops@test")
        valid = self.local_file("valid.json", json.dumps(untouched).encode())
        os.chmod(valid, 0o600)

        # The file alone: no service asked, none needed.
        for file, code, said in ((valid, DONE, r"the configuration is valid\. Nothing was asked of the service"),
                                 (example, TEST_FAILED, r'json:8: error: "PublicKey" is no public key in PEM form')):
            with self.subTest(file=file):
                run = self.cvzuzi("config", "test", file, host=gone)
                self.assertEqual(run.rc, code, run)
                self.assertRegex(run.out + run.err, said)
                report = self.cvzuzi("config", "test", "--json", file, host=gone).json()
                self.assertEqual((report["exit"], report["live"], report["lines"]), (code, False, []), report)

        # On the service: a missing folder is named, not made; a mail only with --mail.
        live = self.cvzuzi("config", "test", "--live", valid)
        self.assertEqual(live.rc, DONE, live)
        self.assertIn('* The folder "%s" does not exist: the service makes it when it starts; this test makes none.'
                      % untouched["BackupFolder"], live.out)
        self.assertIn("* Skipped Backup folder test: the folder does not exist.", live.out)
        self.assertIn("+ Passed Incoming folder test.", live.out)
        self.assertIn("    -> No test mail sent: one goes to ops@test only when asked for.", live.out)
        self.assertFalse(os.path.exists(missing))
        self.assertEqual(smtp.messages(), [])
        mailed = self.cvzuzi("config", "test", "--mail", valid)
        self.assertEqual(mailed.rc, DONE, mailed)
        self.assertIn("+ Passed SMTP configuration test.", mailed.out)
        self.assertEqual(len(smtp.messages()), 1)
        self.assertFalse(os.path.exists(missing))

        # The running settings, said so; a placeholder key is named by the service too.
        running = self.cvzuzi("config", "test")
        self.assertTrue(running.out.startswith("Testing the settings the service runs with (no FILE given):\n"),
                        running)
        with open(example) as f:
            placeholder = json.load(f)["PublicKey"]
        keyless = self.local_file("placeholder.json", json.dumps(dict(shown, PublicKey=placeholder)).encode())
        run = self.cvzuzi("config", "test", "--live", "--json", keyless)
        self.assertEqual(run.rc, TEST_FAILED, run)
        texts = [line["text"] for line in run.json()["lines"]]
        self.assertIn("  Checking the configuration's values ...", texts)
        self.assertTrue(any(t.startswith('- "PublicKey" is no public key in PEM form') for t in texts), texts)

    def test_drop_sends_files_and_folders_and_move_removes_them_once_confirmed(self):
        a = self.local_file("move/a.pdf", b"first document")
        folder = os.path.join(self.local, "move", "letters")
        self.local_file("move/letters/l1.pdf", b"letter one")
        self.local_file("move/letters/l2.pdf", b"letter two")
        kept = self.local_file("move/kept.pdf", b"copied, not moved")

        run = self.cvzuzi("drop", "--json", "--move", a, folder)
        self.assertEqual(run.rc, DONE, run)
        result = run.json()
        self.assertEqual([(i["path"], i["ok"]) for i in result["items"]], [(a, True), (folder, True)])
        self.assertEqual(result["summary"], '"a.pdf", "letters" dropped for upload')
        self.assertFalse(os.path.exists(a))
        self.assertFalse(os.path.exists(folder))
        self.assertTrue(self.arrived("a.pdf"), self.service.log())
        self.assertTrue(self.arrived("tmp"), os.listdir(self.service.backup))
        with open(self.service.child.stderr_path, encoding="utf-8") as f:
            terminal = f.read()
        for item in ("a.pdf", "tmp"):  # each uploaded item told on the service's terminal
            self.assertRegex(terminal, r"Successfully uploaded \"%s\"" % os.path.join(self.service.outgoing, item))
        with open(os.path.join(self.service.backup, "tmp", "l2.pdf"), "rb") as f:
            self.assertEqual(f.read(), b"letter two")

        copied = self.cvzuzi("drop", kept)
        self.assertEqual(copied.rc, DONE, copied)
        self.assertEqual(copied.out, 'Copy of "kept.pdf" dropped for upload\n')
        self.assertTrue(os.path.exists(kept))

    def test_drop_refused_by_the_services_file_types_sends_nothing(self):
        good = self.local_file("refused/ok.pdf", b"fine")
        bad = self.local_file("refused/tool.exe", b"not accepted")
        run = self.cvzuzi("drop", good, bad)
        self.assertEqual(run.rc, REFUSED, run)
        self.assertIn('"tool.exe" has unacceptable file type', run.err)
        self.assertIn("The service accepts these file types: pdf, ps, xps,", run.err)
        self.assertFalse(os.path.exists(os.path.join(self.service.incoming, "ok.pdf")))
        empty = os.path.join(self.local, "refused", "empty")
        os.makedirs(empty)
        run = self.cvzuzi("drop", empty)
        self.assertEqual(run.rc, USAGE, run)
        self.assertIn('"%s" is empty' % empty, run.err)

    def test_a_drop_the_service_refuses_shows_its_reason(self):
        # The service answers before it reads the content, and closes: larger than any socket
        # buffer, the content cannot all be sent, yet the answer is read and shown.
        name = "n" * 246 + ".pdf"  # longer than the service takes
        doc = self.local_file("refusals/" + name, os.urandom(16 << 20))
        for host, env in (("127.0.0.1:%d" % self.service.port, {}),
                          ("localhost:%d" % self.service.port, {"CORVANE_PROGRAMDATA": self.service.pd})):
            with self.subTest(host=host):
                run = self.cvzuzi("drop", doc, host=host, **env)
                self.assertEqual(run.rc, REFUSED, run)
                self.assertIn('Drop refused: "%s" is not a plain file name' % name, run.err)
        self.assertEqual(os.listdir(self.service.incoming), [])

    def test_large_drop_shows_a_progress_bar_on_a_terminal(self):
        big = os.path.join(self.local, "big.pdf")
        digest = hashlib.sha1()
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(200):
                chunk = block[i:] + block[:i]
                digest.update(chunk)
                f.write(chunk)
        # Paused, the service keeps the drop in Incoming, where it can be compared.
        self.assertEqual(self.cvzuzi("pause").rc, DONE)
        try:
            rc, text = self.on_terminal("drop", big)
            self.assertEqual(rc, DONE, text[-2000:])
            # Drawn in place (each frame starts with a carriage return) until the whole size went;
            # how many frames a run shows depends on the machine's speed.
            self.assertRegex(text, r"\rbig\.pdf \[#+\]  100%  209\.7 MB / 209\.7 MB\r?\n")
            self.assertIn('Copy of "big.pdf" dropped for upload', text)
            arrived = os.path.join(self.service.incoming, "big.pdf")
            with open(arrived, "rb") as f:
                self.assertEqual(hashlib.file_digest(f, "sha1").hexdigest(), digest.hexdigest())
            os.remove(arrived)
        finally:
            self.assertEqual(self.cvzuzi("resume").rc, DONE)
            os.remove(big)

    def test_recent_lists_what_the_server_received(self):
        doc = self.local_file("recent/statement.pdf", b"a statement")
        whole = "w" * 95 + ".pdf"  # 99 bytes: shown whole
        cut = "c" * 96 + ".pdf"    # 100 bytes: its first 96 and "..."
        long_names = [self.local_file("recent/" + name, b"a long name") for name in (whole, cut)]
        self.assertEqual(self.cvzuzi("drop", doc, *long_names).rc, DONE)
        for name in ("statement.pdf", whole, cut):
            self.assertTrue(self.arrived(name), self.service.log())
        run = self.cvzuzi("recent", "--json")
        self.assertEqual(run.rc, DONE, run)
        files = [d["file"] for u in run.json()["server"] for d in u["documents"]]
        self.assertIn("statement.pdf", files)
        text = self.cvzuzi("recent", "--this-node")
        self.assertEqual(text.rc, DONE, text)
        self.assertTrue(text.out.startswith("Documents"), text)
        self.assertIn("statement.pdf", text.out)
        self.assertIn(whole + "  ", text.out)
        self.assertIn("c" * 96 + "...  ", text.out)
        self.assertNotIn(cut, text.out)

    def test_recent_aligns_names_by_their_width_on_a_terminal(self):
        names = ["résumé.pdf", "報告書.pdf", "plain.pdf"]  # one column per letter, two per wide one, ASCII
        docs = [self.local_file("aligned/" + name, name.encode()) for name in names]
        self.assertEqual(self.cvzuzi("drop", *docs).rc, DONE)
        for name in names:
            self.assertTrue(self.arrived(name), self.service.log())
        run = self.cvzuzi("recent", "--this-node")
        self.assertEqual(run.rc, DONE, run)

        def width(text):
            return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)

        lines = run.out.splitlines()
        column = lines[0].index("Uploaded")
        for name in names:
            line = next(l for l in lines if l.startswith(name + " "))
            date = len(line) - len(line[len(name):].lstrip(" "))
            self.assertEqual(width(line[:date]), column, line)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_unprivileged_user_may_look_but_not_steer(self):
        look = self.cvzuzi("status", user="nobody")
        self.assertEqual(look.rc, DONE, look)
        steer = self.cvzuzi("pause", user="nobody")
        self.assertEqual(steer.rc, REFUSED, steer)
        self.assertIn("Permission denied", steer.err)
        test = self.cvzuzi("config", "test", user="nobody")
        self.assertEqual(test.rc, REFUSED, test)

    def test_a_drop_the_service_does_not_confirm_exits_1_and_moves_nothing(self):
        def unconfirmed_drops(conn):
            answers = {wire.IS_RUNNING: b'{"resp":true}', wire.GET_CFG: b'{"SpoolerId":5}'}
            while True:
                tag = wire.read_exact(conn, 1)[0]
                if tag == wire.PING:
                    conn.sendall(bytes([tag]))
                elif tag == wire.FILE_DROP:
                    request = wire.read_json(conn)
                    wire.read_exact(conn, sum(f["size"] for f in request["files"]))
                    conn.sendall(wire.frame(b'{"msg":"Service file operation failed"}'))
                else:
                    conn.sendall(wire.frame(answers.get(tag, b"{}")))

        fake = FakeService(unconfirmed_drops)
        self.addCleanup(fake.close)
        doc = self.local_file("unconfirmed/doc.pdf", b"not confirmed")
        run = self.cvzuzi("drop", "--move", doc, host="127.0.0.1:%d" % fake.port)
        self.assertEqual(run.rc, REFUSED, run)
        self.assertIn("Service file operation failed", run.err)
        self.assertTrue(os.path.exists(doc), "kept: the service did not confirm it")

    def test_a_local_service_is_asked_over_its_local_socket_with_the_callers_rights(self):
        # "localhost" without a port: the local socket of the service's product folder answers first.
        host = "localhost"
        local = {"CORVANE_PROGRAMDATA": self.service.pd}
        refused = self.cvzuzi("pause", host=host, user="nobody", **local)
        self.assertEqual(refused.rc, REFUSED, refused)
        self.assertRegex(self.service.log(), r"Ipc refused Pause request from local socket, process \d+ "
                                             r"\(user %d\)" % pwd.getpwnam("nobody").pw_uid)
        for command in ("pause", "resume"):
            run = self.cvzuzi(command, host=host, **local)
            self.assertEqual(run.rc, DONE, run)
        self.assertEqual(self.cvzuzi("status", host=host, user="nobody", **local).rc, DONE)

    def test_a_named_port_is_that_port_alone_and_every_address_tried_is_named_in_order(self):
        # A port the user names is the one asked, even beside a live local socket.
        port = service_peers.free_port()
        named = self.cvzuzi("status", host="localhost:%d" % port, CORVANE_PROGRAMDATA=self.service.pd)
        self.assertEqual(named.rc, UNREACHABLE, named)
        self.assertIn("cvzuzi: cannot reach the service at localhost:%d: " % port, named.err)
        self.assertNotIn("local socket", named.err)
        # A service killed hard leaves its socket file behind, nobody listening on it.
        live = glob.glob(os.path.join(self.service.pd, "*", "run", "ipc.sock"))
        self.assertEqual(len(live), 1, live)
        stale_pd = tempfile.mkdtemp(prefix="cvzuzi-stale", dir=self.local)
        stale = os.path.join(stale_pd, os.path.relpath(live[0], self.service.pd))
        os.makedirs(os.path.dirname(stale))
        with socket.socket(socket.AF_UNIX) as left_behind:
            left_behind.bind(stale)
        for host in ("localhost", "localhost:"):
            with self.subTest(host=host):
                run = self.cvzuzi_alone("status", host=host, programdata=stale_pd)
                self.assertEqual(run.rc, UNREACHABLE, run)
                self.assertRegex(run.err, r"cvzuzi: cannot reach the service: tried the local socket %s "
                                          r"\(Connection refused\), then localhost:45654 \([^\n]*IPC error "
                                          r"Connection refused\)\n" % re.escape(stale))

    def test_json_is_one_object_for_every_outcome_and_the_exit_code_is_the_documented_one(self):
        port = service_peers.free_port()
        gone = "127.0.0.1:%d" % port
        doc = self.local_file("json/doc.pdf", b"a document")
        cases = [
            (["status"], gone, UNREACHABLE), (["pause"], gone, UNREACHABLE), (["resume"], gone, UNREACHABLE),
            (["recent"], gone, UNREACHABLE), (["drop", doc], gone, UNREACHABLE),
            (["config", "show"], gone, UNREACHABLE), (["config", "test"], gone, UNREACHABLE),
            (["config", "save", doc], None, USAGE),                 # not JSON at all
            (["config", "test", os.path.join(self.local, "none.json")], None, USAGE),
            (["frobnicate"], None, USAGE), (["status", "--move"], None, USAGE),
            (["status"], "127.0.0.1:0", USAGE), (["status"], "127.0.0.1:65536", USAGE),
            (["status"], "127.0.0.1:99999", USAGE), (["status"], "localhost:abc", USAGE),
            (["status"], "[::1]:70000", USAGE), (["status"], "[::1]x", USAGE),
        ]
        problems = self.local_file("json/problems.json", b'{"Bogus": 1}')
        cases.append((["config", "save", problems], None, TEST_FAILED))
        # A refusal of the service's: a configuration that passes the checker but takes "/" as Outgoing.
        shown = json.loads(self.cvzuzi("config", "show").out)
        refused = self.local_file("json/refused.json", json.dumps(dict(shown, SpoolFolder="/")).encode())
        cases.append((["config", "save", refused], None, REFUSED))
        for command, host, code in cases:
            with self.subTest(command=command, host=host):
                plain = self.cvzuzi(*command, host=host)  # JSON only when asked for
                self.assertEqual((plain.rc, plain.out), (code, ""), plain)
                self.assertIn("cvzuzi: ", plain.err)
                run = self.cvzuzi(*command, "--json", host=host)
                self.assertEqual(run.rc, code, run)
                answer = run.json()  # the whole of standard output is one object
                self.assertIsInstance(answer, dict)
                self.assertEqual((answer["ok"], answer["exit"]), (False, code), answer)
                self.assertTrue(answer["error"], answer)
        for host in ("127.0.0.1:65535", "127.0.0.1:1", "localhost:", "::1"):
            with self.subTest(host=host):
                self.assertEqual(self.cvzuzi_alone("status", host=host).rc, UNREACHABLE)
        hint = self.cvzuzi("status", host=gone)
        self.assertIn("Start it with 'systemctl start corvane-zuzi' (without systemd, run 'CVZuziSvc -test')", hint.err)
        bad_port = self.cvzuzi("status", host="localhost:99999")
        self.assertIn('the port "99999" is not a number from 1 to 65535', bad_port.err)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_a_log_that_cannot_be_written_goes_to_stderr_and_the_answer_stays(self):
        closed = tempfile.mkdtemp(prefix="cvzuzi-closed")  # root's, 0700: nobody may make its log there
        self.addCleanup(shutil.rmtree, closed, True)
        for command, code in ((["status"], DONE), (["pause"], REFUSED)):
            run = self.cvzuzi(*command, user="nobody", CORVANE_LOCALAPPDATA=closed)
            self.assertEqual(run.rc, code, run)
            self.assertNotIn("Fatal error", run.err)
        self.assertIn("Service at 127.0.0.1:%d: running" % self.service.port,
                      self.cvzuzi("status", user="nobody", CORVANE_LOCALAPPDATA=closed).out)
        # A refused drop logs why: the line goes to standard error, and the answer stays.
        ignored = self.cvzuzi("drop", "--json", "/nowhere/notes.db", user="nobody", CORVANE_LOCALAPPDATA=closed)
        self.assertEqual((ignored.rc, ignored.json()["ok"]), (REFUSED, False), ignored)
        self.assertIn("Cannot write the log file %s/Corvane/log/cvzuzi.log" % closed, ignored.err)
        self.assertIn("Drop operation failed because all items are ignorable", ignored.err)

    def test_every_program_tells_its_version_and_help_without_a_display(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["CORVANE_LOCALAPPDATA"] = self.home
        # None of them writes anything; a product folder of the test's own keeps a fault off the machine's.
        env["CORVANE_PROGRAMDATA"] = tempfile.mkdtemp(prefix="cvzuzi-pd", dir=self.local)
        for program, args, expected in [
                ("cvzuzi", ["--version"], "cvzuzi 7.0.1.0\n"),
                ("CVZuziSvc", ["--version"], "CVZuziSvc 7.0.1.0\n"),
                ("CVZuziUI", ["--version"], "CVZuziUI 7.0.1.0\n"),
                ("CVZuziSvc", ["--help"], "To install run as admininstrator/root:"),
                ("CVZuziUI", ["-h"], "-noui"),
                ("CVZuziUI", ["--help"], "-noui")]:
            with self.subTest(program=program, args=args):
                run = Run(subprocess.run([os.path.join(BIN, program)] + args, env=env, capture_output=True,
                                         text=True, timeout=60))
                self.assertEqual(run.rc, 0, run)
                self.assertIn(expected, run.out)

    def test_bash_completes_commands_and_their_options(self):
        script = os.path.join(HERE, "..", "..", "..", "packaging", "completion", "cvzuzi")
        for words, expected in [
                ("cvzuzi ''", "config drop help pause recent resume retry status"),
                ("cvzuzi con", "config"),
                ("cvzuzi config s", "save show"),
                ("cvzuzi --host h:1 config save --f", "--force"),
                ("cvzuzi pause --d", "--delete-all"),
                ("cvzuzi recent --t", "--this-node"),
                ("cvzuzi --v", "--version")]:
            with self.subTest(words=words):
                line = ("source /usr/share/bash-completion/bash_completion; source %s; COMP_WORDS=(%s); "
                        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"${COMP_WORDS[*]}\"; "
                        "COMP_POINT=${#COMP_LINE}; _cvzuzi; printf '%%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd ' '"
                        % (script, words))
                done = subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=30)
                self.assertEqual(done.stdout.strip(), expected, done.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_a_local_file_the_user_may_not_read_is_named_as_such(self):
        folder = tempfile.mkdtemp(prefix="cvzuzi-unreadable")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        secret = os.path.join(folder, "secret.pdf")
        with open(secret, "wb") as f:
            f.write(b"%PDF root's only")
        os.chmod(secret, 0o600)
        run = self.cvzuzi("drop", secret, user="nobody")
        self.assertEqual((run.rc, run.out), (REFUSED, ""), run)
        self.assertIn('cvzuzi: cannot read the local file "%s": Permission denied' % secret, run.err)
        self.assertNotIn("cannot reach", run.err)
        as_json = self.cvzuzi("drop", "--json", secret, user="nobody").json()
        self.assertEqual((as_json["ok"], as_json["exit"], as_json["items"][0]["ok"]), (False, REFUSED, False), as_json)
        self.assertFalse(os.path.exists(os.path.join(self.service.incoming, "secret.pdf")))
        self.assertEqual(self.cvzuzi("drop", secret).rc, DONE, "root may read it")
        self.assertTrue(self.arrived("secret.pdf"))

    def test_unreachable_service_exits_2(self):
        port = service_peers.free_port()
        run = self.cvzuzi("status", "--json", host="127.0.0.1:%d" % port)
        self.assertEqual(run.rc, UNREACHABLE, run)
        self.assertEqual(run.json()["reachable"], False)
        self.assertIn("cannot reach the service at 127.0.0.1:%d" % port, run.err)
        for command in (["pause"], ["config", "show"], ["drop", __file__]):
            self.assertEqual(self.cvzuzi(*command, host="127.0.0.1:%d" % port).rc, UNREACHABLE, command)


if __name__ == "__main__":
    BIN = sys.argv[1]
    service_peers.main()
