"""The real service and the real peers it talks to, each started on loopback for one test.

RefServer (the reference upload server), Service (CVZuziSvc -test in a product folder of its own),
TinyProxy and SmtpRecorder. Every one is stopped by stop(); all temporary folders are removed.
While a peer lives, a failing test prints the tail of its standard error and of its log.
Programs and scripts that run as other users come from `reachable()`.
"""
import atexit
import ctypes
import glob
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import sys
import time
import unittest

import wire

HERE = os.path.dirname(os.path.abspath(__file__))
SMTP_RECORDER = os.path.join(HERE, "..", "inet", "smtp_recorder.py")
PYTHON = "/usr/bin/python3"
CLONE_NEWNS = 0x00020000
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
BIN_DIR = None  # where CVZuziSvc and refserver are, the first argument of a test program


def main(needs_root_because=None):
    """Runs the calling test program's tests: PROGRAM BIN_DIR [unittest arguments]."""
    global BIN_DIR
    BIN_DIR = sys.argv.pop(1)
    if needs_root_because and os.geteuid() != 0:
        print("skipped: " + needs_root_because)
        sys.exit(SKIP)
    if os.geteuid() == 0:
        mounts_end_with_the_tests()
    run_tests()


def mounts_end_with_the_tests():
    """Runs the tests in a mount namespace of their own: a file system a test mounts goes with
    the test program, even when it is killed before its clean-up."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        sys.exit("unshare: " + os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def run_tests():
    """unittest.main, with the last words of every live peer printed at a test's failure."""
    runner = unittest.TextTestRunner(verbosity=2, resultclass=_ResultWithLastWords)
    unittest.main(module="__main__", testRunner=runner)


_LIVE = []  # peers started and not yet stopped, each with last_words()


def _tail(path, lines=40):
    return "".join(read_log(path).splitlines(keepends=True)[-lines:])


class _ResultWithLastWords(unittest.TextTestResult):
    def _last_words(self):
        for peer in list(_LIVE):
            self.stream.write(peer.last_words())
        self.stream.flush()

    def addError(self, test, err):
        super().addError(test, err)
        self._last_words()

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._last_words()

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self._last_words()


class Child:
    """A peer's process with its standard error kept in a file for its last words."""

    def __init__(self, argv, what, folder, log_path=None, env=None, cwd=None):
        self.what, self.log_path = what, log_path
        self.stderr_path = os.path.join(folder, what + ".stderr")
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)
        _LIVE.append(self)

    def last_words(self):
        words = "---- %s (pid %d), its standard error ends:\n%s" % (self.what, self.proc.pid, _tail(self.stderr_path))
        if self.log_path:
            words += "---- its log %s ends:\n%s" % (self.log_path, _tail(self.log_path))
        return words + "----\n"

    def stop(self, how=signal.SIGTERM, within=30):
        if self.proc.poll() is None:
            self.proc.send_signal(how)
            try:
                self.proc.wait(within)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self in _LIVE:
            _LIVE.remove(self)
        return self.proc.returncode


_STAGE = {}


def reachable(*build_paths):
    """Copies of build products (paths under the build folder: "bin/cvzuzi", "share") and of this
    folder's scripts ("wire_client.py") in a folder every user can enter; returns the copy's root.

    A checkout in a home folder (0700) cannot be entered by the other users some tests run as, so
    what they run must live elsewhere. The programs find their libraries beside them ($ORIGIN/../lib).
    """
    if "root" not in _STAGE:
        _STAGE["root"] = tempfile.mkdtemp(prefix="cvzstage")
        os.chmod(_STAGE["root"], 0o755)
        atexit.register(shutil.rmtree, _STAGE["root"], True)
        shutil.copytree(os.path.join(BIN_DIR, "..", "lib"), os.path.join(_STAGE["root"], "lib"),
                        ignore=shutil.ignore_patterns("*.a"))
    build = os.path.normpath(os.path.join(BIN_DIR, ".."))
    for path in build_paths:
        source = os.path.join(HERE, path) if path.endswith(".py") else os.path.join(build, path)
        copy = os.path.join(_STAGE["root"], os.path.basename(path) if path.endswith(".py") else path)
        if os.path.exists(copy):
            continue
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, copy)
        else:
            shutil.copy2(source, copy)
    for folder, dirs, files in os.walk(_STAGE["root"]):
        os.chmod(folder, 0o755)
    return _STAGE["root"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_user(name):
    """The command prefix that runs a program as the user, with its primary and supplementary groups."""
    return ["setpriv", "--reuid=%d" % pwd.getpwnam(name).pw_uid, "--regid=%d" % pwd.getpwnam(name).pw_gid,
            "--init-groups"]


def sanitizer(pid):
    """"thread" or "address" when the program runs under that sanitizer, else None."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "thread" if "libtsan" in maps else "address" if "libasan" in maps else None


# How many times a time limit of a test stretches for a program under a sanitizer: ThreadSanitizer
# slows a program 5 to 15 times, AddressSanitizer about 2 times.
SLOWDOWN = {None: 1, "address": 3, "thread": 10}


def time_limit(seconds, pid):
    """A time limit for what the program `pid` does, stretched by its sanitizer's slowdown."""
    return seconds * SLOWDOWN[sanitizer(pid)]


def server_sockets(port):
    """The service's ends of the TCP connections to `port` that it has not closed yet: established,
    or closed by the client but not yet by the service."""
    established, close_wait = "01", "08"
    ends = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                if int(local.rsplit(":", 1)[1], 16) == port and state in (established, close_wait):
                    ends.append(line.split()[2])
    return ends


def wait_for(check, within=10.0, step=0.05):
    """Polls until the check holds or the time is up; returns its last value. A peer that refuses,
    resets or closes a connection (it may be restarting its listener) means "not yet"; at the
    deadline that error is raised, so a failure says what stood in the way."""
    deadline = time.time() + within
    while True:
        try:
            value = check()
        except (OSError, EOFError):
            if time.time() > deadline:
                raise
            value = None
        if value or time.time() > deadline:
            return value
        time.sleep(step)


def read_log(path):
    """A log file's text so far; empty while the program has not made it yet."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read_port_file(path, proc, what):
    if not wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0 or proc.poll() is not None):
        raise RuntimeError(what + " did not start")
    if proc.poll() is not None:
        raise RuntimeError(what + " ended at start")
    with open(path) as f:
        return int(f.read())


class RefServer:
    def __init__(self, bin_dir):
        self.bin = os.path.join(bin_dir, "refserver")
        self.dir = tempfile.mkdtemp(prefix="cvzref")
        self.data = os.path.join(self.dir, "data")
        out = subprocess.run([self.bin, "--data", self.data, "--init-account"], check=True, capture_output=True,
                             text=True).stdout
        self.account = json.loads(out)
        self.proc = None
        self.start()

    def start(self, port=0):
        port_file = os.path.join(self.dir, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.child = Child([self.bin, "--data", self.data, "--listen", "127.0.0.1:%d" % port,
                             "--port-file", port_file], "refserver", self.dir)
        self.proc = self.child.proc
        self.port = read_port_file(port_file, self.proc, "refserver")

    def url(self, path=""):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def _http(self, method, path, body=None):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers={"Content-Type": "application/json"})
        reply = conn.getresponse().read()
        conn.close()
        return json.loads(reply) if reply else None

    def control(self, **action):
        return self._http("POST", "/_control", action)

    def log(self):
        return self._http("GET", "/_control/log")["entries"]

    def pending_faults(self):
        return self._http("GET", "/_control")["faults"]

    def rpc_calls(self, method):
        return [e for e in self.log() if e.get("rpc") == method]

    def verified_documents(self):
        """{file name: [contents of each verified upload]}"""
        docs = {}
        for state_file in glob.glob(os.path.join(self.data, "sessions", "*", "state.json")):
            with open(state_file) as f:
                state = json.load(f)
            if state.get("state") != "completed" or state.get("verified") is not True:
                continue
            files = os.path.join(os.path.dirname(state_file), "files")
            for name in os.listdir(files):
                with open(os.path.join(files, name), "rb") as f:
                    docs.setdefault(name, []).append(f.read())
        return docs

    def stop(self):
        if self.proc:
            self.child.stop()
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Service:
    """CVZuziSvc -test with its own product folder, folders and configuration."""

    def __init__(self, bin_dir, config, user=None, root=None, launcher=()):
        """`launcher` is a command that runs the service under restrictions of its own."""
        self.bin = os.path.join(bin_dir, "CVZuziSvc")
        self.root = root or tempfile.mkdtemp(prefix="cvzsvc")
        os.chmod(self.root, 0o755)
        self.pd = os.path.join(self.root, "pd")
        self.incoming = os.path.join(self.root, "Incoming")
        self.outgoing = os.path.join(self.root, "Outgoing")
        self.backup = os.path.join(self.root, "Backup")
        self.port = config.get("IpcPort") or free_port()
        cfg = {"ReceiveFolder": self.incoming, "SpoolFolder": self.outgoing, "BackupFolder": self.backup,
               "IpcPort": self.port}
        cfg.update(config)
        self.cfg_path = os.path.join(self.pd, "Corvane", "CVZuziSvcConfig.json")
        os.makedirs(os.path.dirname(self.cfg_path), exist_ok=True)
        with open(self.cfg_path, "w") as f:
            json.dump(cfg, f, indent=4, sort_keys=True)
        os.chmod(self.cfg_path, 0o600)
        self.log_path = os.path.join(self.pd, "Corvane", "log", "CVZuziSvc.log")
        self.user = user
        if user:
            subprocess.run(["chown", "-R", user, self.root], check=True)
        self.launcher = list(launcher)
        self.start()

    def start(self):
        """Starts the service (again, after stop()) on the configuration file as it is now."""
        env = dict(os.environ, CORVANE_PROGRAMDATA=self.pd)
        argv = [self.bin, "-test"]
        if self.user:
            argv = as_user(self.user) + [os.path.join(reachable("bin/CVZuziSvc"), "bin", "CVZuziSvc"), "-test"]
        self.child = Child(self.launcher + argv, "CVZuziSvc", self.root, log_path=self.log_path, env=env)
        self.proc = self.child.proc
        if not wait_for(lambda: self.answers() or self.proc.poll() is not None, within=20):
            raise RuntimeError("the service does not answer on port %d" % self.port)
        if self.proc.poll() is not None:
            raise RuntimeError("the service ended at start:\n" + self.log())

    def answers(self, port=None):
        try:
            with socket.create_connection(("127.0.0.1", port or self.port), timeout=2) as s:
                s.sendall(wire.request(wire.PING))
                return wire.read_exact(s, 1) == bytes([wire.PING])
        except OSError:
            return False

    def connect(self, host="127.0.0.1", port=None):
        s = socket.create_connection((host, port or self.port), timeout=90)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def ask(self, tag, body=None, port=None):
        with self.connect(port=port) as s:
            s.sendall(wire.request(tag, body))
            return wire.read_json(s)

    def test_lines(self, settings):
        with self.connect() as s:
            s.sendall(wire.request(wire.TEST_CFG, settings))
            return wire.read_lines(s)

    def drop(self, name, content):
        with self.connect() as s:
            s.sendall(wire.drop_request([(name, len(content))], content))
            return wire.read_json(s)

    def saved_config(self):
        with open(self.cfg_path) as f:
            return json.load(f)

    def config_bytes(self):
        with open(self.cfg_path, "rb") as f:
            return f.read()

    def log(self):
        return read_log(self.log_path)

    def wait_log(self, text, within=20.0):
        return wait_for(lambda: text in self.log(), within)

    # The log lines of a service that has come to rest: running uploads, or paused.
    SETTLED = ("Svc running", "Svc paused. Listenning for UI requests only")

    def settle_mark(self):
        """How often the service has come to rest so far; see wait_settled."""
        log = self.log()
        return sum(log.count(line) for line in self.SETTLED)

    def wait_settled(self, mark, within=20.0):
        """Waits until the service has come to rest again since the mark: after a granted save,
        pause or resume it is still changing state for a while, and refuses what comes meanwhile."""
        if not wait_for(lambda: self.settle_mark() > mark, within):
            raise AssertionError("the service never came to rest; its log ends:\n" + self.log()[-4000:])

    def ask_settled(self, tag, body=None):
        """A save, pause or resume; once granted, the wait until the service has come to rest."""
        mark = self.settle_mark()
        answer = self.ask(tag, body)
        if answer.get("ok"):
            self.wait_settled(mark)
        return answer

    def wait_running(self, running=True, within=20.0):
        return wait_for(lambda: (self.ask(wire.IS_RUNNING).get("resp") is True) == running, within)

    def stop(self):
        return self.child.stop(signal.SIGINT)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def local_socket(svc):
    """The path of the local socket the service listens on beside its TCP port."""
    return os.path.join(svc.pd, "Corvane", "run", "ipc.sock")


class TinyProxy:
    def __init__(self, user=None, password=None):
        self.dir = tempfile.mkdtemp(prefix="cvzproxy")
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "tinyproxy.log")
        conf = ("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
                "LogFile \"%s\"\n" % (self.port, self.log_path))
        if user:
            conf += "BasicAuth %s %s\n" % (user, password)
        conf_path = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        self.child = Child(["tinyproxy", "-d", "-c", conf_path], "tinyproxy", self.dir, log_path=self.log_path)
        if not wait_for(lambda: self._listening()):
            raise RuntimeError("tinyproxy did not start")

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def uri(self):
        return "http://127.0.0.1:%d" % self.port

    def log(self):
        return read_log(self.log_path)

    def cleanup(self):
        self.child.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class SmtpRecorder:
    def __init__(self, refuse_rcpt=None):
        self.dir = tempfile.mkdtemp(prefix="cvzsmtp")
        self.mail_dir = os.path.join(self.dir, "mail")
        os.mkdir(self.mail_dir)
        port_file = os.path.join(self.dir, "port")
        refusing = ["--refuse-rcpt", refuse_rcpt] if refuse_rcpt else []
        self.child = Child([PYTHON, SMTP_RECORDER, "--dir", self.mail_dir, "--port-file", port_file] + refusing,
                            "smtp_recorder", self.dir)
        self.port = read_port_file(port_file, self.child.proc, "smtp_recorder.py")

    def messages(self):
        out = []
        for meta in sorted(glob.glob(os.path.join(self.mail_dir, "*.json"))):
            with open(meta[:-len(".json")] + ".eml", "rb") as f:
                out.append(f.read().decode(errors="replace"))
        return out

    def cleanup(self):
        self.child.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
