"""Moves across file systems under a root service with a shared Incoming (sticky, writable by
all) on one file system and Outgoing on another (a tmpfs the test mounts), as a hostile plain
user and a bad day would have them:

- the user swaps the item's folder with a link to somebody else's folder (renameat2
  RENAME_EXCHANGE, tests/integration/service_host/swap_item.c) the moment the service has read
  the item's last file: nothing outside the item is ever touched, neither a root-only folder nor
  a Backup holding another user's documents;
- the service is killed (SIGKILL) while it copies a large document: the server holds the
  document whole, once; nothing cut off is ever sent.

Needs root (mounts, another user).
"""
import os
import pwd
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ipc"))
import service_peers  # noqa: E402
from service_peers import RefServer, Service, as_user, wait_for  # noqa: E402

# How long the user swaps (CVZ_SWAP_SECONDS=60 for a longer siege): emptying by a path that was
# checked earlier emptied both folders within 5 s in every run; kept short for the suite.
SWAP_SECONDS = int(os.environ.get("CVZ_SWAP_SECONDS", "15"))
BIG_MIB = 192  # large enough that a copy to the tmpfs takes a noticeable time


def tree_of(folder):
    """{relative path: content} of every file below the folder, and every folder as None."""
    found = {}
    for where, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(where, d), folder)] = None
        for f in files:
            with open(os.path.join(where, f), "rb") as fh:
                found[os.path.relpath(os.path.join(where, f), folder)] = fh.read()
    return found


class CrossDevice(unittest.TestCase):
    def setUp(self):
        # Below /srv: the plain user must reach Incoming, and Incoming must not share a file
        # system with the tmpfs Outgoing.
        self.root = tempfile.mkdtemp(prefix="cvzcross", dir="/srv")
        os.chmod(self.root, 0o755)
        self.addCleanup(subprocess.run, ["rm", "-rf", "--one-file-system", self.root])
        self.other_fs = os.path.join(self.root, "other")
        os.mkdir(self.other_fs)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=0755", "cvzcross", self.other_fs], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.other_fs])
        # A shared drop folder of the plain user's own: the kernel's fs.protected_symlinks does not
        # keep root from following that user's links in it, whatever it is set to.
        self.incoming = os.path.join(self.root, "Incoming")
        os.mkdir(self.incoming)
        os.chmod(self.incoming, 0o1777)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.incoming, nobody.pw_uid, nobody.pw_gid)
        # The service takes from a shared Incoming only while the kernel protects links; it is
        # shown them on (a folder of the test's own), the machine's settings stay as they are.
        proc_sys = os.path.join(self.root, "proc-sys")
        os.makedirs(os.path.join(proc_sys, "fs"))
        for name in ("protected_hardlinks", "protected_symlinks"):
            with open(os.path.join(proc_sys, "fs", name), "w") as f:
                f.write("1\n")
        os.environ["CORVANE_PROC_SYS"] = proc_sys
        self.addCleanup(os.environ.pop, "CORVANE_PROC_SYS")
        self.server = RefServer(service_peers.BIN_DIR)
        self.addCleanup(self.server.cleanup)

    def start(self):
        config = dict(self.server.account, SrvURL=self.server.url(), SrvURL2=self.server.url(),
                      BackupExpireSecs=86400, ReceiveFolder=self.incoming,
                      SpoolFolder=os.path.join(self.other_fs, "Outgoing"))
        os.makedirs(os.path.join(self.root, "service"), exist_ok=True)
        svc = Service(service_peers.BIN_DIR, config, root=os.path.join(self.root, "service"))
        self.addCleanup(svc.cleanup)
        return svc

    def swapper(self):
        source = os.path.join(HERE, "swap_item.c")
        program = os.path.join(self.root, "swap_item")
        subprocess.run(["cc", "-O2", "-o", program, source], check=True)
        os.chmod(program, 0o755)
        return program

    def test_a_swapped_item_never_leads_the_service_out_of_it(self):
        svc = self.start()
        # A folder only root may enter, and a Backup holding another user's documents.
        secret = os.path.join(self.root, "secret")
        os.makedirs(os.path.join(secret, "keys"))
        for name, content in (("keys/id.key", b"private key"), ("notes.txt", b"root's notes")):
            with open(os.path.join(secret, name), "wb") as f:
                f.write(content)
        os.chmod(secret, 0o700)
        os.makedirs(os.path.join(svc.backup, "report"), exist_ok=True)
        daemon = pwd.getpwnam("daemon")
        for name in ("report/page1.pdf", "contract.pdf"):
            path = os.path.join(svc.backup, name)
            with open(path, "wb") as f:
                f.write(b"daemon's " + name.encode())
            os.chown(path, daemon.pw_uid, daemon.pw_gid)
            os.chmod(path, 0o600)
        before = {secret: tree_of(secret), svc.backup: tree_of(svc.backup)}

        program = self.swapper()
        players = [subprocess.Popen(as_user("nobody") + [program, self.incoming, victim, str(SWAP_SECONDS), "2", "2048"],
                                    stdout=subprocess.PIPE, text=True)
                   for victim in (secret, svc.backup)]
        rounds = [tuple(int(n) for n in p.communicate(timeout=SWAP_SECONDS + 60)[0].split()) for p in players]
        # (rounds, swap storms) of each victim's players
        self.assertTrue(all(r >= 2 and storms >= 2 for r, storms in rounds), rounds)

        # Nothing outside the items was touched; Backup holds what it held, and maybe items the
        # user dropped (each whole).
        after = tree_of(svc.backup)
        self.assertEqual((tree_of(secret), {k: v for k, v in after.items() if k in before[svc.backup]}),
                         (before[secret], before[svc.backup]), "rounds played: %s" % rounds)
        taken = [name for name in after if name.endswith("page.pdf") and name not in before[svc.backup]]
        self.assertTrue(taken, "no item of the user's got through:\n" + svc.log()[-6000:])
        for name in taken:
            self.assertEqual(after[name], b"d" * 2048 * 1024, name)
        print("(rounds, storms) %s, items backed up %d, moves given up %d" %
              (rounds, len(taken), svc.log().count("Attempt to move")), file=sys.stderr)
        # The user's items were moved, and taken, not lost in a half-done move.
        self.assertNotIn("removed in part only", svc.log())

    def test_a_copy_killed_midway_is_never_sent(self):
        content = os.urandom(1 << 20) * BIG_MIB
        # What an earlier crash left of an original whose copy had got to Outgoing whole.
        left = os.path.join(self.incoming, ".cvzmove-00000000deadbeef.orig")
        os.makedirs(os.path.join(left, "sub"))
        with open(os.path.join(left, "sub", "page.pdf"), "wb") as f:
            f.write(b"copied already")
        svc = self.start()
        outgoing = os.path.join(self.other_fs, "Outgoing")
        with open(os.path.join(self.incoming, ".big.pdf.making"), "wb") as f:
            f.write(content)
        os.rename(os.path.join(self.incoming, ".big.pdf.making"), os.path.join(self.incoming, "big.pdf"))

        def copied_so_far():
            """The size of what the copy has written so far, or None while there is none."""
            try:
                sizes = [os.lstat(os.path.join(outgoing, n)).st_size for n in os.listdir(outgoing)]
            except FileNotFoundError:
                return None
            return max(sizes) if sizes else None

        # Killed at three points of the copy: early, half-way, late.
        cut_short = 0
        for fraction in (0.1, 0.4, 0.7):
            reached = wait_for(lambda: (copied_so_far() or 0) >= fraction * len(content), 60, step=0.001)
            os.kill(svc.proc.pid, signal.SIGKILL)
            svc.proc.wait(10)
            self.assertTrue(reached, "the copy never got to %d%%:\n%s" % (fraction * 100, svc.log()[-3000:]))
            # What a scan would take is whole; a copy cut short is only under a hidden name.
            left = {n: os.lstat(os.path.join(outgoing, n)).st_size for n in os.listdir(outgoing)}
            for name, size in left.items():
                self.assertTrue(name.startswith(".") or size == len(content), left)
            cut_short += any(name.startswith(".") and size < len(content) for name, size in left.items())
            svc = self.start()

        self.assertGreaterEqual(cut_short, 2, "the kills came too late to cut a copy short")

        # Once more while the sent document is copied into Backup (on the first file system).
        def backup_copy():
            try:
                return max(os.lstat(os.path.join(svc.backup, n)).st_size for n in os.listdir(svc.backup)
                           if n.startswith(".cvzmove-"))
            except (FileNotFoundError, ValueError):
                return 0
        reached = wait_for(lambda: backup_copy() >= 0.3 * len(content), 120, step=0.001)
        os.kill(svc.proc.pid, signal.SIGKILL)
        svc.proc.wait(10)
        self.assertTrue(reached, svc.log()[-3000:])
        svc = self.start()

        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(svc.backup, "big.pdf")) and
                                 not os.listdir(outgoing), 120), svc.log()[-3000:])
        self.assertIn("Removing the unfinished copy", svc.log())
        self.assertEqual([n for n in os.listdir(svc.backup) if n != ".rejected"], ["big.pdf"])
        with open(os.path.join(svc.backup, "big.pdf"), "rb") as f:
            self.assertTrue(f.read() == content, "the backup copy is not the document")
        # Nothing else goes up once the service is done with the item.
        time.sleep(2)
        sent = self.server.verified_documents()
        self.assertEqual(list(sent), ["big.pdf"])
        self.assertEqual(len(sent["big.pdf"]), 1, [len(c) for c in sent["big.pdf"]])
        self.assertTrue(sent["big.pdf"][0] == content, "the document went up changed")
        self.assertEqual(os.listdir(outgoing), [])
        self.assertEqual(os.listdir(self.incoming), [])


if __name__ == "__main__":
    service_peers.main("mounts a file system and acts as another user")
