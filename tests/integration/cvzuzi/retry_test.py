"""`cvzuzi retry` against a real service (CVZuziSvc -test uploading to refserver on loopback): an
upload waiting out its wait after a failure goes up at once, all of them or by name; what does not
wait so is named with why and sets the exit code; a pause stays a pause; a plain user is refused.

Usage: retry_test.py BIN_DIR [unittest arguments]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ipc"))
import service_peers  # noqa: E402

DONE, REFUSED = 0, 1


class RetryTest(unittest.TestCase):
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

    def service(self, root=None):
        cfg = dict(self.server.account, SrvURL=self.server.url(), SrvURL2=self.server.url(),
                   BackupExpireSecs=4294967295)
        svc = service_peers.Service(service_peers.BIN_DIR, cfg, root=root)
        self.addCleanup(svc.cleanup)
        return svc

    def cvzuzi(self, svc, *args, prefix=(), program=None):
        argv = list(prefix) + [program or os.path.join(service_peers.BIN_DIR, "cvzuzi"),
                               "--host", "127.0.0.1:%d" % svc.port] + list(args)
        return subprocess.run(argv, env=dict(os.environ, CORVANE_LOCALAPPDATA=self.home), capture_output=True,
                              text=True, timeout=60)

    def waiting(self, svc, name, longer_than=0):
        """The item's entry once it waits for its next attempt more than `longer_than` seconds."""
        def found():
            run = self.cvzuzi(svc, "status", "--json")
            for upload in json.loads(run.stdout)["uploads"]:
                if upload["name"] == name and upload.get("nextAttempt", 0) - time.time() > longer_than:
                    return upload
            return None
        upload = service_peers.wait_for(found, within=30, step=0.2)
        self.assertTrue(upload, svc.log()[-3000:])
        return upload

    def backed_up(self, svc, name, within):
        return service_peers.wait_for(lambda: os.path.exists(os.path.join(svc.backup, name)), within=within)

    def test_a_failed_upload_goes_up_at_once_when_retried_though_its_wait_is_long(self):
        svc = self.service()
        self.server.control(action="status", status=503, body="busy", rpc="get_session", count=-1)
        svc.drop("stuck.pdf", b"%PDF stuck")
        wait = self.waiting(svc, "stuck.pdf")["nextAttempt"] - time.time()
        # Each retry by name is an attempt that fails again: its wait grows as after any failure.
        for _ in range(8):
            if wait > 300:
                break
            run = self.cvzuzi(svc, "retry", "stuck.pdf", "--json")
            self.assertEqual(run.returncode, DONE, run)
            self.assertEqual(json.loads(run.stdout), {"ok": True, "retried": 1, "retriedNames": ["stuck.pdf"],
                                                      "notRetried": 0, "notRetriedItems": []})
            wait = self.waiting(svc, "stuck.pdf", longer_than=wait + 1)["nextAttempt"] - time.time()
        self.assertGreater(wait, 300, "the waits grew: 4, 10, 22, 46, 94, 190, 382 s")
        self.assertIn('Retrying "%s" now, as asked' % os.path.join(svc.incoming, "stuck.pdf"), svc.log())

        self.server.control(action="reset")
        asked = time.time()
        run = self.cvzuzi(svc, "retry")
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (DONE, "Retrying stuck.pdf now\n1 upload retried now.\n", ""))
        self.assertTrue(self.backed_up(svc, "stuck.pdf", within=10), svc.log()[-3000:])
        self.assertLess(time.time() - asked, 10)
        self.assertRegex(svc.log(), r"Retry asked by 127\.0\.0\.1:\d+ \(user 0\): 1 item retried now\n")

    def test_after_space_is_freed_in_a_full_outgoing_a_retry_moves_the_item_at_once(self):
        root = tempfile.mkdtemp(prefix="cvzsvc")
        os.chmod(root, 0o755)
        outgoing = os.path.join(root, "Outgoing")
        os.makedirs(outgoing, mode=0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1M,mode=0700", "cvzuzi-retry", outgoing], check=True)
        self.addCleanup(subprocess.run, ["umount", outgoing], check=True)
        svc = self.service(root=root)  # cleaned up before the unmount
        svc.drop("big.pdf", b"%PDF " + b"b" * (3 * 1024 * 1024))
        self.assertIn("No space left", self.waiting(svc, "big.pdf")["lastError"])
        waits = lambda: re.findall(r'Cannot move "[^"]*big\.pdf" to outgoing! .*Waiting for (\d+)secs', svc.log())
        self.assertEqual(waits(), ["4"])
        # Retried while the disk is still full: the failure keeps the schedule it had.
        self.assertEqual(self.cvzuzi(svc, "retry", "big.pdf").returncode, DONE)
        self.assertTrue(service_peers.wait_for(lambda: len(waits()) == 2, within=10), svc.log()[-3000:])
        self.assertEqual(waits(), ["4", "4"])
        self.waiting(svc, "big.pdf", longer_than=9)  # its own schedule went on: 10 s, then 22 s

        subprocess.run(["mount", "-o", "remount,size=16M", outgoing], check=True)
        run = self.cvzuzi(svc, "retry", "big.pdf")
        self.assertEqual((run.returncode, run.stdout), (DONE, "Retrying big.pdf now\n1 upload retried now.\n"), run)
        self.assertTrue(self.backed_up(svc, "big.pdf", within=5), svc.log()[-3000:])

    def test_what_waits_for_no_retry_is_named_with_why_and_a_pause_stays_a_pause(self):
        svc = self.service()
        os.mkdir(os.path.join(svc.incoming, "being-filled"))  # an empty folder waits to be filled
        self.server.control(action="delay", ms=8000, method="PUT", count=-1)
        svc.drop("slow.pdf", b"%PDF slow")
        self.assertTrue(service_peers.wait_for(lambda: self.server.rpc_calls("get_session"), within=10))
        self.waiting(svc, "being-filled")
        run = self.cvzuzi(svc, "retry", "being-filled", "slow.pdf", "nothing.pdf", "--json")
        self.assertEqual(run.returncode, REFUSED, run)
        self.assertEqual(json.loads(run.stdout), {
            "ok": False, "exit": REFUSED, "msg": "3 of the 3 items named were not retried",
            "error": "the service refused: 3 of the 3 items named were not retried",
            "retried": 0, "retriedNames": [], "notRetried": 3,
            "notRetriedItems": [{"name": "being-filled", "reason": "not_released"},
                                {"name": "slow.pdf", "reason": "uploading"},
                                {"name": "nothing.pdf", "reason": "unknown"}]})
        run = self.cvzuzi(svc, "retry", "nothing.pdf")
        self.assertEqual((run.returncode, run.stdout, run.stderr), (REFUSED, "Not retrying nothing.pdf: the service "
                         "has no upload of this name (\"cvzuzi status\" lists them)\n",
                         "cvzuzi: the service refused: 1 of the 1 items named was not retried\n"))
        # All of them, when none waits after a failure: nothing asked for was left out.
        run = self.cvzuzi(svc, "retry")
        self.assertEqual(run.returncode, DONE, run)
        self.assertTrue(run.stdout.endswith("No upload waits to be retried.\n"), run.stdout)
        self.assertIn("Not retrying being-filled: it waits in Incoming until it is complete and released\n", run.stdout)

        self.assertEqual(self.cvzuzi(svc, "pause").returncode, DONE)
        run = self.cvzuzi(svc, "retry", "--json")
        self.assertEqual(run.returncode, REFUSED, run)
        self.assertIn("a retry does not end a pause", json.loads(run.stdout)["error"])
        self.assertFalse(json.loads(self.cvzuzi(svc, "status", "--json").stdout)["running"])

    def test_a_plain_user_is_refused(self):
        svc = self.service()
        stage = service_peers.reachable("bin/cvzuzi")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        run = self.cvzuzi(svc, "retry", prefix=nobody, program=os.path.join(stage, "bin", "cvzuzi"))
        self.assertEqual((run.returncode, run.stdout), (REFUSED, ""), run)
        self.assertEqual(run.stderr, 'cvzuzi: the service refused: Permission denied: only root or members of the '
                                     'group "corvane" may change the service\n')


if __name__ == "__main__":
    service_peers.main(needs_root_because="it mounts a small Outgoing and runs cvzuzi as another user")
