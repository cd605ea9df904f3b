"""What an operator sees of a real service (CVZuziSvc -test uploading to refserver on loopback):
why it is paused and how each current upload fares, through `cvzuzi status` and its --json; and
the metrics file, checked by promtool and read by the real node exporter's textfile collector.

Usage: operator_view_test.py BIN_DIR [unittest arguments]
"""
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ipc"))
import service_peers  # noqa: E402
import wire  # noqa: E402

DONE = 0
PROMTOOL = "/usr/bin/promtool"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"


def metrics(text):
    """{(name, labels text): value} of a Prometheus text file."""
    found = {}
    for line in text.splitlines():
        m = re.match(r"^(\w+)(\{[^}]*\})? (\S+)$", line)
        if m:
            found[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return found


class OperatorView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = service_peers.RefServer(service_peers.BIN_DIR)
        cls.home = tempfile.mkdtemp(prefix="cvzuzi-user")
        cls.textfiles = tempfile.mkdtemp(prefix="cvzuzi-textfiles")
        os.chmod(cls.textfiles, 0o755)
        cls.services = []

    @classmethod
    def tearDownClass(cls):
        for service in cls.services:
            service.cleanup()
        cls.server.cleanup()
        shutil.rmtree(cls.home, ignore_errors=True)
        shutil.rmtree(cls.textfiles, ignore_errors=True)

    def setUp(self):
        self.server.control(action="reset")

    def service(self, **config):
        cfg = dict(self.server.account, SrvURL=self.server.url(), SrvURL2=self.server.url(),
                   BackupExpireSecs=4294967295)
        cfg.update(config)
        for key in [k for k, v in cfg.items() if v is None]:
            del cfg[key]
        svc = service_peers.Service(service_peers.BIN_DIR, cfg)
        self.services.append(svc)
        return svc

    def cvzuzi(self, svc, *args):
        argv = [os.path.join(service_peers.BIN_DIR, "cvzuzi"), "--host", "127.0.0.1:%d" % svc.port] + list(args)
        run = subprocess.run(argv, env=dict(os.environ, CORVANE_LOCALAPPDATA=self.home), capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, DONE, run)
        return run.stdout

    def status(self, svc):
        return json.loads(self.cvzuzi(svc, "status", "--json"))

    def paused_for(self, svc):
        """The status once the service is paused with a reason (one starting a run has none yet)."""
        def told():
            status = self.status(svc)
            return status if status.get("pause", {}).get("reason", "unknown") != "unknown" else None
        status = service_peers.wait_for(told, within=20, step=0.1)
        self.assertTrue(status, svc.log())
        return status

    # ---------------------------------------------------------------------------------------

    def test_status_names_the_missing_account_keys_and_the_file(self):
        svc = self.service(KeyId=None, PublicKey=None)
        status = self.paused_for(svc)
        self.assertEqual(status["pause"], {"reason": "missing_keys", "missingKeys": ["KeyId", "PublicKey"],
                                           "detail": "in \"%s\"" % svc.cfg_path}, status)
        text = self.cvzuzi(svc, "status")
        self.assertIn(': paused because the configuration lacks the account keys "KeyId", "PublicKey" (in "%s")\n'
                      % svc.cfg_path, text)
        self.assertIn('cvzuzi config test FILE', text)
        # A pause of an administrator is no pause of this kind: refused, with the pause that holds.
        argv = [os.path.join(service_peers.BIN_DIR, "cvzuzi"), "--host", "127.0.0.1:%d" % svc.port, "pause"]
        run = subprocess.run(argv, env=dict(os.environ, CORVANE_LOCALAPPDATA=self.home), capture_output=True,
                             text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (1, ""), run)
        self.assertIn('cvzuzi: the service refused: The service is paused already because the configuration lacks '
                      'the account keys "KeyId", "PublicKey"', run.stderr)

    def test_status_names_a_configuration_the_service_cannot_use(self):
        svc = self.service()
        self.assertTrue(svc.ask_settled(wire.PAUSE, {})["ok"])
        shutil.rmtree(svc.incoming)
        with open(svc.incoming, "w") as f:
            f.write("a file where Incoming should be")
        self.assertEqual(svc.ask(wire.RESUME).get("ok"), None, "it cannot run")
        status = self.paused_for(svc)
        self.assertEqual(status["pause"]["reason"], "invalid_configuration", status)
        self.assertTrue(status["pause"]["detail"].startswith("the folders cannot be used: "), status)
        self.assertIn(svc.incoming, status["pause"]["detail"])
        self.assertIn(": paused because the configuration cannot be used: the folders cannot be used: ",
                      self.cvzuzi(svc, "status"))

    def test_an_administrators_pause_outlives_a_restart_until_resumed(self):
        svc = self.service()
        stored = os.path.join(svc.pd, "Corvane", "CVZuziSvcPause.json")
        self.cvzuzi(svc, "pause")
        before = self.paused_for(svc)["pause"]
        self.assertEqual(os.stat(stored).st_mode & 0o777, 0o600)
        svc.stop()
        svc.start()
        self.assertEqual(self.paused_for(svc)["pause"], before, "the same pause: who, and since when")
        self.assertTrue(svc.wait_log("before the restart: the service stays paused until it is resumed"), svc.log())
        svc.drop("held.pdf", b"%PDF held")
        time.sleep(1)
        self.assertEqual(os.listdir(svc.incoming), ["held.pdf"], "nothing is taken while paused")
        self.cvzuzi(svc, "resume")
        self.assertFalse(os.path.exists(stored))
        svc.stop()
        svc.start()
        self.assertTrue(svc.wait_running(), "resumed for good")

        # What a start finds there instead: the service's own damaged record keeps it paused;
        # one that is not the service's own is named and ignored.
        nobody = pwd.getpwnam("nobody").pw_uid
        cases = [(b"{\"since\": 1}", 0o600, 0, "damaged"), (b"not json", 0o600, 0, "damaged"),
                 (b"{\"since\": 1, \"by\": \"x\", \"more\": 1}", 0o600, 0, "damaged"),
                 (b"{\"since\": 1700000000, \"by\": \"a\"}", 0o600, 0, "paused"),
                 (b"{\"since\": 1700000000, \"by\": \"a\"}", 0o620, 0, "ignored"),
                 (b"{\"since\": 1700000000, \"by\": \"a\"}", 0o602, 0, "ignored"),
                 (b"{\"since\": 1700000000, \"by\": \"a\"}", 0o600, nobody, "ignored")]
        for content, mode, owner, outcome in cases:
            with self.subTest(content=content, mode=oct(mode), owner=owner):
                svc.stop()
                with open(stored, "wb") as f:
                    f.write(content)
                os.chmod(stored, mode)
                os.chown(stored, owner, -1)
                logged = len(svc.log())
                svc.start()
                if outcome == "ignored":
                    self.assertTrue(svc.wait_running())
                    self.assertTrue(service_peers.wait_for(lambda: "Ignoring the stored pause" in svc.log()[logged:]))
                    continue
                pause = self.paused_for(svc)["pause"]
                self.assertEqual(pause["reason"], "administrator")
                if outcome == "damaged":
                    self.assertTrue(service_peers.wait_for(lambda: "is damaged" in svc.log()[logged:]))
                    self.assertEqual(pause["detail"], "kept across a restart; its record is damaged")
                else:
                    self.assertEqual((pause["since"], pause["by"]), (1700000000, "a"))
        os.remove(stored)
        # A plain local user cannot write one: the product folder is not theirs.
        forged = subprocess.run(service_peers.as_user("nobody") + ["sh", "-c", "echo {} > '%s'" % stored],
                                capture_output=True)
        self.assertNotEqual(forged.returncode, 0)
        self.assertFalse(os.path.exists(stored))

    def test_status_says_who_paused_and_until_when(self):
        svc = self.service()
        self.cvzuzi(svc, "pause")
        status = self.paused_for(svc)
        self.assertEqual(sorted(status["pause"]), ["by", "reason", "since"])
        self.assertEqual(status["pause"]["reason"], "administrator")
        self.assertLess(abs(status["pause"]["since"] - time.time()), 30)
        self.assertEqual(status["pause"]["by"][-len("(user 0)"):], "(user 0)", status)
        self.assertFalse(status["running"])
        text = self.cvzuzi(svc, "status")
        self.assertRegex(text, r": paused by an administrator \(.*\(user 0\)\) since [^\n]+\)\n"
                               r"  \"cvzuzi resume\" resumes it\n")
        self.cvzuzi(svc, "resume")
        self.assertEqual(self.status(svc).get("pause"), None, "a running service has no pause reason")

        # The server orders a pause of ten minutes with the next session it opens.
        self.server.control(action="reconfig", reconfig={"service_stop": 600})
        before = time.time()
        svc.drop("ordered.pdf", b"%PDF ordered")
        status = self.paused_for(svc)
        self.assertEqual(status["pause"]["reason"], "server", status)
        self.assertGreaterEqual(status["pause"]["until"], int(before) + 600 - 1)
        self.assertLessEqual(status["pause"]["until"], time.time() + 600)
        self.assertRegex(self.cvzuzi(svc, "status"),
                         r": paused by the upload server until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(in (9|10) min\)\n")
        self.cvzuzi(svc, "resume")

    def test_status_counts_what_waits_in_incoming_and_names_it_when_asked(self):
        svc = self.service()
        self.cvzuzi(svc, "pause")
        self.paused_for(svc)
        for name in ("c.pdf", "a.pdf", "b.pdf", ".hidden.pdf"):
            with open(os.path.join(svc.incoming, name), "wb") as f:
                f.write(b"%PDF waiting")
        status = self.status(svc)
        self.assertEqual(status["waiting"], {"incoming": 3, "outgoing": 0}, status)
        self.assertNotIn("waitingNames", status, "names only when asked")
        text = self.cvzuzi(svc, "status")
        self.assertIn("Waiting: 3 items in Incoming, none in Outgoing\nUploads in progress: none\n", text)
        self.assertNotIn("a.pdf", text)
        verbose = json.loads(self.cvzuzi(svc, "status", "-v", "--json"))
        self.assertEqual(verbose["waitingNames"], {"incoming": ["a.pdf", "b.pdf", "c.pdf"], "outgoing": []})
        self.assertIn("  Incoming: a.pdf\n  Incoming: b.pdf\n  Incoming: c.pdf\n",
                      self.cvzuzi(svc, "status", "--verbose"))
        # The names shown stop at 100 a folder; the count goes on.
        for n in range(98):
            with open(os.path.join(svc.incoming, "d%03d.pdf" % n), "wb") as f:
                f.write(b"%PDF waiting")
        for total, shown, more in ((101, 100, "  Incoming: ... and 1 more\n"), (100, 100, None)):
            verbose = json.loads(self.cvzuzi(svc, "status", "-v", "--json"))
            self.assertEqual(verbose["waiting"]["incoming"], total)
            self.assertEqual(len(verbose["waitingNames"]["incoming"]), shown)
            self.assertEqual(verbose["waitingNames"]["incoming"][-1], "d096.pdf" if total == 101 else "d097.pdf")
            text = self.cvzuzi(svc, "status", "-v")
            if more:
                self.assertIn(more, text)
            else:
                self.assertNotIn("more\n", text)
            os.remove(os.path.join(svc.incoming, "a.pdf") if total == 101 else os.path.join(svc.incoming, "b.pdf"))

    def test_a_failing_upload_shows_its_last_error_and_next_attempt_then_goes_up(self):
        svc = self.service()
        self.server.control(action="status", status=503, body="busy", method="PUT", count=-1)
        svc.drop("refused-for-now.pdf", b"%PDF not yet")

        def failing():
            uploads = self.status(svc)["uploads"]
            return uploads if uploads and "lastError" in uploads[0] and "nextAttempt" in uploads[0] else None
        uploads = service_peers.wait_for(failing, within=30, step=0.2)
        self.assertTrue(uploads, svc.log())
        self.assertIn("503", uploads[0]["lastError"])
        self.assertGreaterEqual(uploads[0]["nextAttempt"], int(time.time()) - 1)
        self.assertRegex(self.cvzuzi(svc, "status"),
                         r"  refused-for-now\.pdf  \S+ Uploaded  next attempt \d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
                         r"\((in|\d+ s ago)[^)]*\); last error: .*503")
        self.server.control(action="reset")
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(os.path.join(svc.backup, "refused-for-now.pdf")),
                                               within=60), svc.log())

    def test_a_read_only_or_full_outgoing_shows_in_status_and_counts_until_space_lets_the_item_go_up(self):
        root = tempfile.mkdtemp(prefix="cvzsvc")
        os.chmod(root, 0o755)
        outgoing = os.path.join(root, "Outgoing")
        os.makedirs(outgoing, mode=0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1M,mode=0700", "cvzuzi-outgoing", outgoing], check=True)
        self.addCleanup(subprocess.run, ["umount", outgoing], check=True)
        metrics_file = os.path.join(self.textfiles, "full.prom")
        cfg = dict(self.server.account, SrvURL=self.server.url(), SrvURL2=self.server.url(),
                   BackupExpireSecs=4294967295, MetricsFile=metrics_file)
        svc = service_peers.Service(service_peers.BIN_DIR, cfg, root=root)
        self.addCleanup(svc.cleanup)  # before the unmount

        def moves():
            with open(metrics_file) as f:
                return metrics(f.read()).get(("cvzuzi_upload_failures_total", '{kind="move"}'))
        self.assertTrue(service_peers.wait_for(lambda: moves() == 0, within=10), svc.log())

        def failing_with(why):
            uploads = self.status(svc)["uploads"]
            return uploads[0] if uploads and why in uploads[0].get("lastError", "") and \
                "nextAttempt" in uploads[0] else None

        subprocess.run(["mount", "-o", "remount,ro", outgoing], check=True)
        svc.drop("big.pdf", b"%PDF " + b"b" * (3 * 1024 * 1024))
        upload = service_peers.wait_for(lambda: failing_with("Read-only file system"), within=30, step=0.2)
        self.assertTrue(upload, svc.log())
        self.assertEqual(upload["lastError"], "Cannot move the item to Outgoing: Read-only file system")
        self.assertTrue(service_peers.wait_for(lambda: moves() >= 1, within=10), open(metrics_file).read())

        subprocess.run(["mount", "-o", "remount,rw", outgoing], check=True)
        self.assertTrue(service_peers.wait_for(lambda: failing_with("No space left"), within=30, step=0.2), svc.log())
        self.assertRegex(self.cvzuzi(svc, "status"),
                         r"  big\.pdf  Upload Pending  next attempt \d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
                         r"\((in|\d+ s ago)[^)]*\); last error: Cannot move the item to Outgoing: No space left on device")
        self.assertTrue(service_peers.wait_for(lambda: moves() >= 2, within=10), open(metrics_file).read())
        self.assertNotIn("(empty or locked)", svc.log())
        self.assertEqual(os.listdir(outgoing), [], "no half copy is left on the full disk")
        self.assertTrue(os.path.exists(os.path.join(svc.incoming, "big.pdf")), "the item waits where it was dropped")

        subprocess.run(["mount", "-o", "remount,size=16M", outgoing], check=True)
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(os.path.join(svc.backup, "big.pdf")),
                                               within=60), svc.log())

    def test_status_tells_version_start_totals_last_success_and_the_connection_it_took(self):
        svc = self.service()
        over_socket = dict(os.environ, CORVANE_LOCALAPPDATA=self.home, CORVANE_PROGRAMDATA=svc.pd)

        def ask(host, *args, env=None):
            run = subprocess.run([os.path.join(service_peers.BIN_DIR, "cvzuzi"), "--host", host, "status"] + list(args),
                                 env=env or dict(os.environ, CORVANE_LOCALAPPDATA=self.home), capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(run.returncode, DONE, run)
            return run.stdout

        before = time.time()
        fresh = json.loads(ask("127.0.0.1:%d" % svc.port, "--json"))
        self.assertEqual(fresh["version"], "7.0.1.0")
        self.assertEqual((fresh["documents"], fresh["bytes"], "lastSuccess" in fresh), (0, 0, False), fresh)
        self.assertLessEqual(fresh["started"], before)
        self.assertGreater(fresh["started"], before - 60)
        self.assertEqual(fresh["connectedTo"], "127.0.0.1:%d" % svc.port)
        self.assertRegex(ask("127.0.0.1:%d" % svc.port),
                         r"^Service at 127\.0\.0\.1:%d: running\n  version 7\.0\.1\.0, started \d{4}-\d\d-\d\d "
                         r"\d\d:\d\d:\d\d \((in 0 s|\d+ s ago)\)\n  since then: no document uploaded\n" % svc.port)

        svc.drop("one.pdf", b"%PDF " + b"1" * 1195)
        svc.drop("two.pdf", b"%PDF " + b"2" * 795)
        self.assertTrue(service_peers.wait_for(
            lambda: json.loads(ask("127.0.0.1:%d" % svc.port, "--json"))["documents"] == 2, within=60), svc.log())
        told = json.loads(ask("localhost", "--json", env=over_socket))
        self.assertEqual((told["documents"], told["bytes"]), (2, 2000), told)
        self.assertAlmostEqual(told["lastSuccess"], time.time(), delta=60)
        self.assertEqual(told["connectedTo"], "the local socket " + service_peers.local_socket(svc))
        self.assertRegex(ask("localhost", env=over_socket),
                         r"^Service at the local socket %s: running\n  version 7\.0\.1\.0, started .*\n"
                         r"  since then: 2 documents uploaded \(2000 bytes\), the last \d{4}-\d\d-\d\d "
                         r"\d\d:\d\d:\d\d \((in 0 s|\d+ s ago)\)\n" % re.escape(service_peers.local_socket(svc)))

    def test_the_metrics_file_is_valid_counts_what_happened_and_is_read_by_the_node_exporter(self):
        # A folder of its own: the node exporter below reads every file in it, and other tests'
        # services write theirs beside.
        exported = tempfile.mkdtemp(prefix="cvzuzi-exported", dir=self.textfiles)
        os.chmod(exported, 0o755)
        metrics_file = os.path.join(exported, "cvzuzi.prom")
        svc = self.service(MetricsFile=metrics_file)
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(metrics_file), within=10), svc.log())
        self.assertEqual(os.stat(metrics_file).st_mode & 0o777, 0o644, "the collector runs as another user")

        # One verified, one rejected (a type the server does not take), failures of two kinds.
        self.server.control(action="status", status=503, method="PUT", count=1)
        self.server.control(action="status", status=500, rpc="get_session", count=1)
        svc.drop("counted.pdf", b"%PDF " + b"x" * 995)
        svc.drop("refused.exe", b"MZ")
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(os.path.join(svc.backup, "counted.pdf")), 60))

        def settled():
            with open(metrics_file) as f:
                m = metrics(f.read())
            return m if m.get(("cvzuzi_rejected_items_total", "")) == 1 and \
                m.get(("cvzuzi_current_uploads", "")) == 0 else None
        m = service_peers.wait_for(settled, within=30, step=0.2)
        self.assertTrue(m, open(metrics_file).read() + svc.log())
        self.assertEqual(m[("cvzuzi_running", "")], 1)
        self.assertEqual(m[("cvzuzi_documents_uploaded_total", "")], 1)
        self.assertEqual(m[("cvzuzi_uploaded_bytes_total", "")], 1000)
        self.assertEqual(m[("cvzuzi_upload_failures_total", '{kind="transfer"}')], 1)
        self.assertEqual(m[("cvzuzi_upload_failures_total", '{kind="session"}')], 1)
        self.assertEqual(m[("cvzuzi_upload_failures_total", '{kind="verification"}')], 0)
        self.assertEqual(m[("cvzuzi_items", '{folder="incoming"}')], 0)
        self.assertAlmostEqual(m[("cvzuzi_last_success_timestamp_seconds", "")], time.time(), delta=60)
        self.assertEqual(sorted(k[1] for k in m if k[0] == "cvzuzi_paused"),
                         ['{reason="%s"}' % r for r in sorted(["administrator", "server", "missing_keys",
                                                                "invalid_configuration", "unprotected_links",
                                                                "unknown"])])
        self.assertEqual(sum(v for k, v in m.items() if k[0] == "cvzuzi_paused"), 0)

        check = subprocess.run([PROMTOOL, "check", "metrics"], input=open(metrics_file).read(), text=True,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        # A pause is written at once, with its reason.
        self.cvzuzi(svc, "pause")
        def paused():
            with open(metrics_file) as f:
                m = metrics(f.read())
            return m.get(("cvzuzi_paused", '{reason="administrator"}')) == 1 and m.get(("cvzuzi_running", "")) == 0
        self.assertTrue(service_peers.wait_for(paused, within=3, step=0.1))

        # The real node exporter serves it.
        port = service_peers.free_port()
        exporter = service_peers.Child([NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % port,
                                        "--collector.disable-defaults", "--collector.textfile",
                                        "--collector.textfile.directory=" + exported], "node-exporter",
                                       exported)
        try:
            def scraped():
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as reply:
                    return reply.read().decode()
            page = service_peers.wait_for(scraped, within=20, step=0.2)
            self.assertIn('cvzuzi_paused{reason="administrator"} 1', page)
            self.assertIn("cvzuzi_documents_uploaded_total 1", page)
            self.assertIn("\nnode_textfile_scrape_error 0\n", page)
        finally:
            exporter.stop()
        self.cvzuzi(svc, "resume")

    def test_a_clean_stop_with_metrics_on_logs_no_error_and_removes_the_local_socket(self):
        metrics_file = os.path.join(self.textfiles, "stop.prom")
        svc = self.service(MetricsFile=metrics_file)
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(metrics_file), within=10), svc.log())
        with open(metrics_file) as f:
            m = metrics(f.read())
        self.assertEqual([(k, v) for k, v in m.items() if k[0] == "cvzuzi_build_info"],
                         [(("cvzuzi_build_info", '{version="7.0.1.0"}'), 1)])
        self.assertTrue(os.path.exists(service_peers.local_socket(svc)))
        for how in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=how):
                svc.drop("last.pdf", b"%PDF last")  # the figures change as the service stops
                self.assertEqual(svc.child.stop(how), 0, svc.log())
                lines = [l for l in svc.log().splitlines() if "ERR:" in l]
                self.assertEqual(lines, [], svc.log())
                self.assertFalse(os.path.exists(service_peers.local_socket(svc)), "the local socket is removed")
                self.assertTrue(os.path.exists(metrics_file))
                svc.start()

    def test_the_metrics_file_survives_a_read_only_folder_and_refuses_names_it_must_not_write(self):
        folder = tempfile.mkdtemp(prefix="cvzuzi-ro", dir=self.textfiles)
        metrics_file = os.path.join(folder, "node.prom")
        svc = self.service(MetricsFile=metrics_file)
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(metrics_file), within=10), svc.log())
        # A folder nobody may write to (root included: the file system is made read-only): the last
        # file stays whole, the failure is logged once, and uploads go on.
        subprocess.run(["mount", "--bind", folder, folder], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
            svc.drop("during.pdf", b"%PDF during")
            self.assertTrue(svc.wait_log("Failed to write metrics to \"%s\". Read-only file system" % metrics_file,
                                         within=15), svc.log())
            self.assertTrue(service_peers.wait_for(lambda: os.path.exists(os.path.join(svc.backup, "during.pdf")), 60))
            time.sleep(6)  # a further renewal fails quietly
            self.assertEqual(svc.log().count("Failed to write metrics to"), 1, svc.log())
            with open(metrics_file) as f:
                self.assertIn("cvzuzi_documents_uploaded_total 0", f.read())
        finally:
            subprocess.run(["umount", folder], check=True)
        self.assertTrue(svc.wait_log("Writing metrics to \"%s\" again" % metrics_file, within=15), svc.log())
        self.assertTrue(service_peers.wait_for(
            lambda: "cvzuzi_documents_uploaded_total 1" in open(metrics_file).read(), within=10))
        self.assertEqual([n for n in os.listdir(folder) if n != "node.prom"], [], "no temporary file left")

        # Names the root service must not write: a client's save naming one is refused, and a file
        # edited by hand that names one is not written to.
        saved = svc.saved_config()
        saved["MetricsFile"] = "/etc/cvzuzi.prom"
        refused = svc.ask(wire.SAVE_CFG, saved)
        self.assertEqual(refused, {"msg": "Invalid settings. The metrics file \"/etc/cvzuzi.prom\" (\"MetricsFile\") is in a system "
                                          "folder, which the service never writes to"})
        self.assertNotIn("/etc/cvzuzi.prom", json.dumps(svc.saved_config()))
        for name in ("relative.prom", os.path.join(folder, "passwd")):
            with self.subTest(name=name):
                self.assertTrue(svc.ask_settled(wire.PAUSE, {})["ok"])
                saved = svc.saved_config()
                saved["MetricsFile"] = name
                with open(svc.cfg_path, "w") as f:
                    json.dump(saved, f)
                self.assertTrue(svc.ask_settled(wire.RESUME)["ok"])
                self.assertIn("Not writing metrics to \"%s\": \"MetricsFile\" must be an absolute path ending in "
                              "\".prom\"" % name, svc.log())
        self.assertEqual(os.listdir(folder), [], "nothing written, and the file of the earlier name removed")

    def test_status_and_metrics_show_the_bandwidth_limit_in_force_and_until_when(self):
        metrics_file = os.path.join(self.textfiles, "bandwidth.prom")
        now = int(time.time())
        held_from = time.strftime("%H:%M", time.localtime(now - 60))
        lifted_at = now - now % 60 + 3600
        svc = self.service(MetricsFile=metrics_file,
                           BandwidthLimit="%s,0 %s,512k" % (held_from, time.strftime("%H:%M", time.localtime(lifted_at))))
        status = self.status(svc)
        self.assertEqual((status.get("bandwidthLimit"), status.get("bandwidthUntil")), (0, lifted_at), status)
        self.assertRegex(self.cvzuzi(svc, "status"), r"\n  upload bandwidth limit: uploads held until "
                                                     r"\d{4}-\d\d-\d\d \d\d:\d\d:00 \(in (59|60) min\)\n")
        self.assertTrue(service_peers.wait_for(
            lambda: "\ncvzuzi_bandwidth_limit_bytes_per_second 0\n" in open(metrics_file).read(), within=10))

        # A client's save of a plain rate: in force with no end; a bad timetable is refused.
        saved = svc.saved_config()
        saved["BandwidthLimit"] = "512k"
        svc.ask(wire.SAVE_CFG, saved)
        self.assertTrue(service_peers.wait_for(lambda: self.status(svc).get("bandwidthLimit") == 524288, within=10))
        self.assertNotIn("bandwidthUntil", self.status(svc))
        self.assertIn("\n  upload bandwidth limit: 512 KiB/s\n", self.cvzuzi(svc, "status"))
        self.assertTrue(service_peers.wait_for(
            lambda: "\ncvzuzi_bandwidth_limit_bytes_per_second 524288\n" in open(metrics_file).read(), within=10))
        saved["BandwidthLimit"] = "08:00,1M 25:00,1M"
        refused = svc.ask(wire.SAVE_CFG, saved)
        self.assertIn("at character 10: the hour 25 is past 23", json.dumps(refused))
        self.assertEqual(svc.saved_config()["BandwidthLimit"], "512k")

        # Off: nothing shown, no metric.
        saved["BandwidthLimit"] = "off"
        svc.ask(wire.SAVE_CFG, saved)
        self.assertTrue(service_peers.wait_for(lambda: "bandwidthLimit" not in self.status(svc), within=10))
        self.assertNotIn("upload bandwidth limit", self.cvzuzi(svc, "status"))
        self.assertNotIn("BandwidthLimit", svc.saved_config(), "the default is not written")
        self.assertTrue(service_peers.wait_for(
            lambda: "cvzuzi_bandwidth_limit" not in open(metrics_file).read(), within=10))


if __name__ == "__main__":
    service_peers.main()
