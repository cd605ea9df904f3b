"""The service checks its own configuration file, as `cvzuzi config test FILE` does: a real service
(CVZuziSvc -test uploading to refserver on loopback) restarted on a file with a typo, a wrong
type, a file cut in half; the pause reason in `cvzuzi status --json` and the metrics; saves with
unknown keys; a hang-up (SIGHUP) after a hand edit.

Usage: config_file_test.py BIN_DIR [unittest arguments]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ipc"))
import service_peers  # noqa: E402
import wire  # noqa: E402

KEEP_FOR_EVER = 4294967295


class ConfigFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = service_peers.RefServer(service_peers.BIN_DIR)
        cls.home = tempfile.mkdtemp(prefix="cvzuzi-user")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.server.control(action="reset")
        cfg = dict(self.server.account, SrvURL=self.server.url(), SrvURL2=self.server.url(),
                   BackupExpireSecs=KEEP_FOR_EVER)
        self.svc = service_peers.Service(service_peers.BIN_DIR, cfg)
        self.addCleanup(self.svc.cleanup)
        self.metrics = os.path.join(self.svc.root, "cvzuzi.prom")
        self.saved = self.svc.saved_config()

    def status(self):
        run = subprocess.run([os.path.join(service_peers.BIN_DIR, "cvzuzi"), "--host", "127.0.0.1:%d" % self.svc.port,
                              "status", "--json"], env=dict(os.environ, CORVANE_LOCALAPPDATA=self.home),
                             capture_output=True, text=True, timeout=60)
        return json.loads(run.stdout)

    def keep_backups(self, *names):
        for name in names:
            self.assertEqual(self.svc.drop(name, b"%PDF " + name.encode()), {"ok": True})
        self.assertTrue(service_peers.wait_for(
            lambda: all(os.path.exists(os.path.join(self.svc.backup, n)) for n in names), 30), self.svc.log())

    def write_file(self, text):
        with open(self.svc.cfg_path, "w") as f:
            f.write(text)

    def file_text(self, **changes):
        """The file saved at start, one member a line, with a metrics file and `changes` (a value
        None removes the key)."""
        cfg = dict(self.saved, MetricsFile=self.metrics)
        for key, value in changes.items():
            if value is None:
                cfg.pop(key, None)
            else:
                cfg[key] = value
        return json.dumps(cfg, indent=4, sort_keys=True)

    def restart_on(self, text):
        self.svc.stop()
        self.write_file(text)
        self.svc.start()

    def paused_for_the_file(self):
        status = service_peers.wait_for(
            lambda: (lambda s: s if s.get("pause", {}).get("reason") == "invalid_configuration" else None)(
                self.status()), within=20, step=0.1)
        self.assertTrue(status, self.svc.log())
        return status["pause"]["detail"]

    def line_of(self, text, key):
        return next(i for i, line in enumerate(text.splitlines(), 1) if '"%s"' % key in line)

    def test_a_file_the_service_would_read_with_defaults_pauses_it_and_deletes_nothing(self):
        self.keep_backups("kept1.pdf", "kept2.pdf", "kept3.pdf")
        expire = self.file_text(BackupExpireSecs=None).replace('"BackupFolder"', '"BackupExpireSec": %d,\n    '
                                                                '"BackupFolder"' % KEEP_FOR_EVER)
        wrong_type = self.file_text(ConcurrentUploads="four", BackupExpireSecs=0)
        whole = self.file_text(BackupExpireSecs=0)
        cut = whole[:len(whole) // 2]
        cases = [
            (expire, 'unknown key "BackupExpireSec" (did you mean "BackupExpireSecs"?)', "BackupExpireSec"),
            (wrong_type, '"ConcurrentUploads" must be an integer, not a text ("four")', "ConcurrentUploads"),
            (cut, "", None),
        ] + [(self.file_text(SpoolerId=spooler), '"SpoolerId" is %d, out of its range 1 to ' % spooler, "SpoolerId")
             for spooler in (-2, -1, 0)]
        self.assertIn('"IpcPort"', cut, "clients still reach the service")
        for text, named, key in cases:
            with self.subTest(named=named or "cut in half"):
                self.restart_on(text)
                detail = self.paused_for_the_file()
                where = '"%s":%s' % (self.svc.cfg_path, self.line_of(text, key) if key else r"\d+:\d+")
                self.assertRegex(detail, "^" + where.replace("/", "\\/") + ": error: ")
                self.assertIn(named, detail)
                self.assertIn(detail.split(": error: ")[1], self.svc.log())
                if key:  # a file cut in half names no metrics file
                    self.assertTrue(service_peers.wait_for(lambda: os.path.exists(self.metrics) and
                                                           'cvzuzi_paused{reason="invalid_configuration"} 1'
                                                           in open(self.metrics).read(), 10), self.svc.log())
                self.assertEqual(sorted(os.listdir(self.svc.backup)), ["kept1.pdf", "kept2.pdf", "kept3.pdf"],
                                 "nothing kept is deleted on a value the service fell back to")
        # A valid file saved over the local socket lets it run; its expiry then applies.
        saved = dict(json.loads(self.file_text(BackupExpireSecs=KEEP_FOR_EVER)))
        self.svc.stop()
        self.write_file(json.dumps(saved))
        self.svc.start()
        self.assertTrue(self.svc.wait_running(), self.svc.log())

    def test_a_file_that_is_no_json_still_listens_on_its_port(self):
        port = service_peers.free_port()
        self.svc.port = port
        self.restart_on(self.file_text(IpcPort=port)[:-3])
        self.assertTrue(self.svc.answers(port), self.svc.log())
        self.assertIn('is no JSON object: the service listens on its "IpcPort" %d only' % port, self.svc.log())
        self.assertTrue(self.paused_for_the_file().startswith('"%s":' % self.svc.cfg_path))
        # A save mends it: the service runs the moment a valid configuration is saved.
        cfg = json.loads(self.file_text(IpcPort=port))
        self.assertEqual(self.svc.ask(wire.SAVE_CFG, cfg).get("ok"), True)
        self.assertTrue(self.svc.wait_running(), self.svc.log())

    def test_a_save_with_a_key_the_service_does_not_know_or_of_a_wrong_type_is_refused_by_name(self):
        before = self.svc.config_bytes()
        cfg = self.svc.ask(wire.GET_CFG)
        for change, named in (({"BandwidthLimt": "off"}, 'unknown key "BandwidthLimt"'),
                              ({"ConcurrentUploads": "four"}, '"ConcurrentUploads" must be an integer'),
                              ({"ConcurrentUploads": 0}, '"ConcurrentUploads" is 0, out of its range 1 to ')):
            with self.subTest(change=change):
                answer = self.svc.ask(wire.SAVE_CFG, dict(cfg, **change))
                self.assertNotIn("ok", answer)
                self.assertTrue(answer["msg"].startswith("Invalid settings: "), answer)
                self.assertIn(named, answer["msg"])
                self.assertEqual(self.svc.config_bytes(), before)
        self.assertEqual(self.svc.ask(wire.SAVE_CFG, dict(cfg, ConcurrentUploads=1)).get("ok"), True,
                         "the range's edge is saved")

    def test_a_file_others_can_read_is_named_by_the_service_and_by_cvzuzi(self):
        warning = ": warning: users other than its owner can read this file, which holds the account's key"
        self.svc.stop()
        os.chmod(self.svc.cfg_path, 0o644)
        self.svc.start()
        self.assertTrue(self.svc.wait_log('"%s"%s' % (self.svc.cfg_path, warning)), self.svc.log())
        self.assertTrue(self.svc.wait_running(), "a warning, not a pause")
        cvzuzi = [os.path.join(service_peers.BIN_DIR, "cvzuzi"), "--host", "127.0.0.1:%d" % self.svc.port]
        env = dict(os.environ, CORVANE_LOCALAPPDATA=self.home)
        run = subprocess.run(cvzuzi + ["config", "test", self.svc.cfg_path], env=env, capture_output=True, text=True,
                             timeout=120)
        self.assertIn(warning, run.stderr)
        # What `config show` writes holds its secrets as "***": nothing to warn of.
        shown = os.path.join(self.home, "shown.json")
        with open(shown, "w") as f:
            subprocess.run(cvzuzi + ["config", "show"], env=env, stdout=f, check=True, timeout=60)
        os.chmod(shown, 0o644)
        run = subprocess.run(cvzuzi + ["config", "test", shown], env=env, capture_output=True, text=True, timeout=120)
        self.assertIn('"PublicKey": "***"', open(shown).read())
        self.assertNotIn("warning: users other than its owner", run.stderr)
        # The service's own saves are private.
        self.assertEqual(self.svc.ask(wire.SAVE_CFG, dict(self.svc.ask(wire.GET_CFG), MaxConnIdleSecs=300)).get("ok"),
                         True)
        self.assertEqual(os.stat(self.svc.cfg_path).st_mode & 0o777, 0o600)

    def reload(self, text):
        """Writes the file and hangs the service up; the log from there on once it answered."""
        logged = len(self.svc.log())
        self.write_file(text)
        self.svc.proc.send_signal(signal.SIGHUP)
        since = lambda: self.svc.log()[logged:]  # noqa: E731
        self.assertTrue(service_peers.wait_for(lambda: "Configuration not reloaded" in since() or
                                               "Configuration reloaded" in since(), 20), self.svc.log())
        return since

    def test_turning_backups_off_is_refused_on_every_route_unless_forced(self):
        self.assertTrue(self.svc.wait_running(), self.svc.log())
        kept = ["kept-%02d.pdf" % i for i in range(16)]
        for name in kept:
            with open(os.path.join(self.svc.backup, name), "wb") as f:
                f.write(b"kept")
        deleting = ('this configuration turns backups off ("BackupExpireSecs" 0): the service would delete the 16 '
                    'items kept in "%s"' % self.svc.backup)
        # A hand edit that takes the key's default.
        since = self.reload(self.file_text(BackupExpireSecs=None))
        self.assertIn("Configuration not reloaded: " + deleting, since())
        self.assertEqual(self.svc.ask(wire.GET_CFG).get("BackupExpireSecs"), KEEP_FOR_EVER)
        # A save of the same, without force and then with it.
        cfg = self.svc.ask(wire.GET_CFG)
        del cfg["BackupExpireSecs"]
        refused = self.svc.ask(wire.SAVE_CFG, cfg)
        self.assertNotIn("ok", refused)
        self.assertEqual(refused.get("deleting"), deleting)
        self.assertEqual(self.svc.ask(wire.GET_CFG).get("BackupExpireSecs"), KEEP_FOR_EVER)
        self.assertIs(self.svc.ask(wire.IS_RUNNING).get("resp"), True)
        self.assertNotIn("Svc changing state", since())
        self.assertTrue(set(kept) <= set(os.listdir(self.svc.backup)), "nothing kept is deleted")
        forced = self.svc.ask_settled(wire.SAVE_CFG, dict(cfg, force=True))
        self.assertIs(forced.get("ok"), True, forced)
        self.assertEqual(forced.get("deleting"), deleting)
        self.assertNotIn("BackupExpireSecs", self.svc.ask(wire.GET_CFG))
        self.assertTrue(service_peers.wait_for(lambda: not set(kept) & set(os.listdir(self.svc.backup)), 20),
                        self.svc.log())

    def test_a_new_bandwidth_limit_alone_keeps_the_run_going_on_every_route(self):
        self.assertTrue(self.svc.wait_running(), self.svc.log())
        since = self.reload(self.file_text(MetricsFile=None, BandwidthLimit="512k"))
        self.assertIn('Upload bandwidth limit now "512k"', since())
        cfg = self.svc.ask(wire.GET_CFG)
        self.assertEqual(cfg.get("BandwidthLimit"), "512k")
        # 3 MiB at 512 KiB/s: in flight for seconds, and it goes on under the new limit.
        self.assertEqual(self.svc.drop("slow.pdf", b"%PDF " + b"s" * (3 << 20)), {"ok": True})
        self.assertTrue(service_peers.wait_for(lambda: self.svc.ask(wire.GET_UPLOADS), 10), "no upload in flight")
        answer = self.svc.ask(wire.SAVE_CFG, dict(cfg, BandwidthLimit="1M"))
        self.assertEqual(answer, {"ok": True, "msg": "1 current upload going on under the new bandwidth limit"})
        self.assertTrue(self.svc.wait_log('Upload bandwidth limit now "1M"'), self.svc.log())
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(os.path.join(self.svc.backup, "slow.pdf")), 30),
                        self.svc.log())
        self.assertNotIn("Svc changing state", since(), "the run goes on")
        self.assertIs(self.svc.ask(wire.IS_RUNNING).get("resp"), True)
        self.assertEqual(self.status().get("bandwidthLimit"), 1048576)
        # Another change with it takes a new run.
        self.reload(self.file_text(MetricsFile=None, BandwidthLimit="2M", RescanSecs=77))
        self.assertTrue(self.svc.wait_log("Incoming rescanned every 77s"), self.svc.log())

    def test_a_hang_up_refuses_a_file_that_is_no_regular_file_of_at_most_a_mebibyte(self):
        self.assertTrue(self.svc.wait_running(), self.svc.log())
        edited = self.file_text(RescanSecs=77)
        aside = os.path.join(self.svc.root, "aside.json")
        with open(aside, "w") as f:
            f.write(edited)

        def replace_with(make):
            if os.path.lexists(self.svc.cfg_path):
                os.remove(self.svc.cfg_path)
            make()

        def padded_to(size):
            return lambda: self.write_file(edited + " " * (size - len(edited)))
        cases = [
            ("a pipe", lambda: replace_with(lambda: os.mkfifo(self.svc.cfg_path, 0o600)), "is not a regular file"),
            ("a link", lambda: replace_with(lambda: os.symlink(aside, self.svc.cfg_path)),
             "is a symbolic link, which is never followed"),
            ("a folder", lambda: replace_with(lambda: os.mkdir(self.svc.cfg_path, 0o700)), "is not a regular file"),
            ("a byte too large", padded_to(1048577), "holds more than 1048576 bytes"),
        ]
        for name, place, refusal in cases:
            with self.subTest(name):
                logged = len(self.svc.log())
                place()
                self.svc.proc.send_signal(signal.SIGHUP)
                self.assertTrue(service_peers.wait_for(
                    lambda: "Configuration not reloaded" in self.svc.log()[logged:], 10), self.svc.log())
                self.assertIn('"%s": error: %s' % (self.svc.cfg_path, refusal), self.svc.log()[logged:])
                started = time.monotonic()
                self.assertIs(self.svc.ask(wire.IS_RUNNING).get("resp"), True)
                self.assertLess(time.monotonic() - started, 5, "the service answers at once")
                self.assertEqual(self.svc.ask(wire.GET_CFG).get("RescanSecs", 300), 300, "the running settings stay")
                if os.path.isdir(self.svc.cfg_path) and not os.path.islink(self.svc.cfg_path):
                    os.rmdir(self.svc.cfg_path)
                elif os.path.lexists(self.svc.cfg_path):
                    os.remove(self.svc.cfg_path)
        # A file of exactly the limit is read.
        padded_to(1048576)()
        self.svc.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.svc.wait_log("Incoming rescanned every 77s"), self.svc.log())

    def test_a_hang_up_on_a_file_that_is_no_json_keeps_the_port_and_says_so(self):
        self.assertTrue(self.svc.wait_running(), self.svc.log())
        other = service_peers.free_port()
        for name, text in (("empty", ""), ("cut, naming another port", self.file_text(IpcPort=other)[:-3])):
            with self.subTest(name):
                since = self.reload(text)
                self.assertIn("Configuration not reloaded", since())
                self.assertNotIn("the service listens on", since(), "a refused reload moves no port")
                self.assertTrue(self.svc.answers(), "the service answers on the port it had")
                self.assertFalse(self.svc.answers(other))

    def test_a_hang_up_applies_a_valid_hand_edit_and_keeps_running_through_an_invalid_one(self):
        self.assertTrue(self.svc.wait_running(), self.svc.log())
        mark = self.svc.settle_mark()
        self.write_file(self.file_text(RescanSecs=77))
        self.svc.proc.send_signal(signal.SIGHUP)
        self.svc.wait_settled(mark)
        self.assertIn("Configuration reloaded from", self.svc.log())
        self.assertEqual(self.svc.ask(wire.GET_CFG).get("RescanSecs"), 77)
        self.assertIn("Incoming rescanned every 77s", self.svc.log())

        logged = len(self.svc.log())
        self.write_file(self.file_text(RescanSecs="often"))
        self.svc.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.svc.wait_log("Configuration not reloaded"), self.svc.log())
        self.assertIn('"RescanSecs" must be an integer', self.svc.log()[logged:])
        self.assertEqual(self.svc.ask(wire.GET_CFG).get("RescanSecs"), 77, "the running settings stay")
        self.assertIs(self.svc.ask(wire.IS_RUNNING).get("resp"), True)
        self.assertNotIn("Svc changing state", self.svc.log()[logged:])
        self.keep_backups("still.pdf")

    def test_a_file_mended_after_a_finding_runs_though_it_reads_as_the_broken_one_did(self):
        # An unknown key is a finding the service pauses on, while the settings read from the
        # file are the same as without it: the mended file differs from the running settings
        # only in having no finding.
        mended = self.file_text()
        self.restart_on(mended.replace('"BackupFolder"', '"BackupFolderr": "x",\n    "BackupFolder"'))
        self.assertIn('unknown key "BackupFolderr"', self.paused_for_the_file())
        self.assertTrue(service_peers.wait_for(lambda: self.reload_metrics() == (0, None), 5),
                        "the file read at the start had a finding: %s" % (self.reload_metrics(),))
        self.svc.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.svc.wait_log("Configuration not reloaded"), "the file still has its finding")
        status = self.status()
        self.assertEqual(status["pause"]["reason"], "invalid_configuration")
        refused = status["lastReload"]
        self.assertEqual((refused["file"], refused["result"]), (self.svc.cfg_path, "refused"))
        self.assertEqual(len(refused["findings"]), 1)
        self.assertIn('unknown key "BackupFolderr"', refused["findings"][0])
        self.assertTrue(service_peers.wait_for(lambda: self.reload_metrics() == (0, refused["at"]), 5),
                        self.reload_metrics())

        self.write_file(mended)
        self.svc.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.svc.wait_running(), self.svc.log())
        status = self.status()
        self.assertIsNone(status.get("pause"))
        self.assertEqual((status["lastReload"]["result"], status["lastReload"]["findings"]), ("applied", []))
        self.assertTrue(service_peers.wait_for(lambda: self.reload_metrics()[0] == 1, 5), self.reload_metrics())
        self.assertIn("Last reload: ", self.status_text())
        self.keep_backups("mended.pdf")

    def reload_metrics(self):
        """(successful, timestamp) of the last reload in the metrics file; the timestamp as the status
        shows it, None while it is the reading at the start."""
        if not os.path.exists(self.metrics):
            return None, None
        with open(self.metrics) as f:
            text = f.read()
        successful = re.search(r"^cvzuzi_config_last_reload_successful (\d+)$", text, re.M)
        at = re.search(r"^cvzuzi_config_last_reload_timestamp_seconds (\d+)$", text, re.M)
        reload = self.status().get("lastReload")
        return (int(successful.group(1)) if successful else None,
                int(at.group(1)) if at and reload and int(at.group(1)) == reload["at"] else None)

    def status_text(self):
        return subprocess.run([os.path.join(service_peers.BIN_DIR, "cvzuzi"), "--host", "127.0.0.1:%d" % self.svc.port,
                               "status"], env=dict(os.environ, CORVANE_LOCALAPPDATA=self.home),
                              capture_output=True, text=True, timeout=60).stdout


if __name__ == "__main__":
    service_peers.main()
