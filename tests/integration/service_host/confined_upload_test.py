"""The service under the confinement of its own systemd unit still takes other users' documents
and uploads them: the unit `CVZuziSvc I` writes is applied by hand (confine.py), the Incoming
folder is a shared one (sticky, writable by all) and the document is a plain user's, readable by
that user alone; every system call the service made is one the unit's filter allows. A folder the
unit does not make writable keeps its item. Needs root (mount namespaces, capabilities, another
user).
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ipc"))
import service_peers  # noqa: E402
from service_peers import RefServer, Service, as_user  # noqa: E402

# CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_LEASE
EXPECTED_BOUNDING_SET = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 3) | (1 << 28)


def write_unit(folder):
    env = dict(os.environ, CORVANE_SYSTEMD_UNIT_DIR=folder, CORVANE_SYSTEMCTL="/bin/true",
               CORVANE_PROGRAMDATA=folder)  # where the install command logs
    subprocess.run([os.path.join(service_peers.BIN_DIR, "CVZuziSvc"), "I"], env=env, input="\n", text=True,
                   check=True, capture_output=True)
    return os.path.join(folder, "corvane-zuzi.service")


def allowed_syscalls(unit):
    """The system calls of the unit's SystemCallFilter= groups, nested groups expanded."""
    with open(unit) as f:
        wanted = next(line.split("=", 1)[1].split() for line in f if line.startswith("SystemCallFilter="))
    listing = subprocess.run(["systemd-analyze", "syscall-filter"], check=True, capture_output=True,
                             text=True).stdout
    groups = {}
    for block in listing.split("\n\n"):
        lines = [line.strip() for line in block.strip().splitlines()]
        if lines and lines[0].startswith("@"):
            groups[lines[0]] = [line for line in lines[1:] if line and not line.startswith("#")]
    allowed, pending = set(), list(wanted)
    while pending:
        name = pending.pop()
        if name.startswith("@"):
            pending += groups[name]
        else:
            allowed.add(name)
    return allowed


def traced_syscalls(trace_file):
    with open(trace_file) as f:
        return {m.group(1) for m in (re.match(r"\d+\s+(\w+)\(", line) for line in f) if m}


def traced_service_pid(strace_pid):
    """The service strace started (strace holds back the signals sent to itself)."""
    with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
        return int(f.read().split()[0])


def stop(svc):
    os.kill(traced_service_pid(svc.proc.pid), signal.SIGINT)
    return svc.proc.wait(30)


def process_status(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def mount_options(pid, point):
    with open("/proc/%d/mountinfo" % pid) as f:
        options = [line.split()[5] for line in f if line.split()[4] == point]
    return options[-1].split(",") if options else []


class ConfinedService(unittest.TestCase):
    def setUp(self):
        # Not below /tmp: the service gets a private one; not below the checkout, which the plain
        # user who drops documents may not be able to enter. These folders play an administrator's
        # ReadWritePaths= for folders outside the defaults.
        self.root = tempfile.mkdtemp(prefix="cvzconfined", dir="/srv")
        os.chmod(self.root, 0o755)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root])
        self.unit = write_unit(tempfile.mkdtemp(dir=self.root))
        self.server = RefServer(service_peers.BIN_DIR)
        self.addCleanup(self.server.cleanup)

    def start(self, incoming):
        """The service with its folders in a writable folder of their own, Incoming where given."""
        root = os.path.join(self.root, "service")
        os.makedirs(root, exist_ok=True)
        # A shared drop folder of another user's: moving a document out of it takes CAP_FOWNER.
        os.makedirs(incoming)
        os.chmod(incoming, 0o1777)
        nobody = pwd.getpwnam("nobody")
        os.chown(incoming, nobody.pw_uid, nobody.pw_gid)
        self.trace = os.path.join(root, "syscalls.trace")
        launcher = ["/usr/bin/python3", os.path.join(HERE, "confine.py"), "--trace-syscalls", self.trace,
                    self.unit, root, "--"]
        # This machine's kernel may not protect links as a Debian system does (a container's
        # often does not): the service reads settings of the test's own, both on, as it wants
        # them for a shared Incoming.
        kernel = os.path.join(self.root, "sys")
        os.makedirs(os.path.join(kernel, "fs"), exist_ok=True)
        for name in ("protected_hardlinks", "protected_symlinks"):
            with open(os.path.join(kernel, "fs", name), "w") as f:
                f.write("1\n")
        os.environ["CORVANE_PROC_SYS"] = kernel
        self.addCleanup(os.environ.pop, "CORVANE_PROC_SYS", None)
        config = dict(self.server.account, SrvURL=self.server.url(), SrvURL2=self.server.url(),
                      BackupExpireSecs=86400, ReceiveFolder=incoming)
        svc = Service(self.staged_service(), config, root=root, launcher=launcher)
        self.addCleanup(svc.cleanup)
        # Runs first: a test that failed before its own stop() would leave the traced service
        # running (strace keeps the signals the cleanup sends it to itself).
        self.addCleanup(lambda: svc.proc.poll() is None and stop(svc))
        return svc

    def staged_service(self):
        """A copy of the service and its libraries beside the test's folders: the unit gives the
        service a private /tmp, which hides a checkout that lives there. Returns its bin folder."""
        stage = os.path.join(self.root, "stage")
        if not os.path.isdir(stage):
            build = os.path.dirname(os.path.normpath(service_peers.BIN_DIR))
            shutil.copytree(os.path.join(build, "lib"), os.path.join(stage, "lib"),
                            ignore=shutil.ignore_patterns("*.a"))
            os.makedirs(os.path.join(stage, "bin"))
            shutil.copy2(os.path.join(service_peers.BIN_DIR, "CVZuziSvc"), os.path.join(stage, "bin"))
        return os.path.join(stage, "bin")

    def drop_as_plain_user(self, incoming, name, content):
        subprocess.run(as_user("nobody") + ["sh", "-c", "umask 077 && cat > '%s'" % os.path.join(incoming, name)],
                       input=content, check=True)

    def test_a_plain_users_document_is_uploaded_from_a_shared_folder(self):
        svc = self.start(os.path.join(self.root, "service", "Incoming"))
        pid = traced_service_pid(svc.proc.pid)
        status = process_status(pid)
        self.assertEqual(int(status["CapBnd"], 16), EXPECTED_BOUNDING_SET)
        self.assertEqual(status["NoNewPrivs"], "1")
        self.assertIn("ro", mount_options(pid, "/"))
        self.assertIn("rw", mount_options(pid, svc.root))

        content = os.urandom(150_000)
        self.drop_as_plain_user(svc.incoming, "letter.pdf", content)
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(os.path.join(svc.backup, "letter.pdf")), 60),
                        svc.log())
        self.assertEqual(self.server.verified_documents().get("letter.pdf"), [content])
        self.assertEqual(stop(svc), 0)
        self.assertEqual(traced_syscalls(self.trace) - allowed_syscalls(self.unit), set())

    def test_an_incoming_folder_left_read_only_keeps_its_item(self):
        incoming = os.path.join(self.root, "scans", "Incoming")
        svc = self.start(incoming)
        content = os.urandom(1000)
        self.drop_as_plain_user(incoming, "invoice.pdf", content)
        self.assertTrue(svc.wait_log("Read-only file system", 30), svc.log())
        with open(os.path.join(incoming, "invoice.pdf"), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(os.listdir(svc.outgoing) if os.path.isdir(svc.outgoing) else [], [])
        self.assertEqual(self.server.verified_documents(), {})
        self.assertEqual(stop(svc), 0)


if __name__ == "__main__":
    service_peers.main("runs the service in a mount namespace of its own, under another user's files")
