"""Every step that changes an item on disk, walked: the service names each one in its log and
stops itself with SIGKILL just before the Nth when $CORVANE_STOP_AT_DISK_STEP is N. For each
life an item can have (a single file deleted, backed up across file systems, or rejected for its
name; a folder zipped, found in Outgoing or taken from Incoming; a folder that holds a type the
server does not take, sent in a session folder and rejected; a folder left in an earlier Outgoing
folder and moved to the new one on another file system; a file and a folder sent through the
service's socket, as `cvzuzi send` does, and sent again where the first answer never came; a file
kept in Backup while an older backup expires), the steps are counted once, then the service is killed before each of them in turn, started again,
and must finish the item: the server holds the document exactly once and whole, the item is
where its life ends (Backup, the rejected folder, or gone), and nothing half-made is left in any
folder. Every step the code names must be reached by some life, before a kill or after a restart.

Needs root (a tmpfs mount for the move across file systems).
"""
import glob
import io
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ipc"))
import service_peers  # noqa: E402
import wire  # noqa: E402
from service_peers import RefServer, Service, wait_for  # noqa: E402
from cross_device_test import tree_of  # noqa: E402

STOP_AT = "CORVANE_STOP_AT_DISK_STEP"
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
PAGES = {"page%d.pdf" % n: os.urandom(3000 + n) for n in range(3)}


def write_tree(folder, files):
    os.makedirs(folder)
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


class Life:
    """One life of an item: where it is dropped, what the server must hold, where it ends."""

    def __init__(self, name, config, place, sent, kept, folders=(), send=None):
        self.name, self.config = name, config
        self.place = place  # (svc, tag): puts the item tagged `tag` in place, the service stopped
        self.send = send  # (svc, tag) -> whether answered ok: sends the item to the running service
        self.sent = sent  # (svc, tag, documents): the server holds exactly this item once
        self.kept = kept  # (svc, tag): the item's end is as it must be
        self.folders = folders  # where else the item has been: nothing may be left there


class CrashPoints(unittest.TestCase):
    def setUp(self):
        self.reached = set()  # the steps logged by any run, up to a kill or after a restart
        self.root = tempfile.mkdtemp(prefix="cvzcrash", dir="/srv")
        self.addCleanup(subprocess.run, ["rm", "-rf", "--one-file-system", self.root])
        self.server = RefServer(service_peers.BIN_DIR)
        self.addCleanup(self.server.cleanup)

    def service(self, life):
        config = dict(self.server.account, SrvURL=self.server.url(), SrvURL2=self.server.url())
        config.update(life.config)
        root = os.path.join(self.root, life.name.replace(" ", "-"))
        os.makedirs(root)
        svc = Service(service_peers.BIN_DIR, config, root=root)
        svc.outgoing = config.get("SpoolFolder", svc.outgoing)
        self.addCleanup(svc.cleanup)
        # Its first start records the Outgoing folder in use. A slow service (under a sanitizer)
        # answers before it gets there: stopped then, it would take that step in the run that
        # counts the steps, and in none of the runs after it.
        record = os.path.join(svc.pd, "Corvane", "CVZuziSvcOutgoing.json")
        self.assertTrue(wait_for(lambda: os.path.exists(record), service_peers.time_limit(10, svc.proc.pid)),
                        svc.log()[-3000:])
        svc.stop()
        return svc

    def start(self, svc, stop_at):
        os.environ[STOP_AT] = str(stop_at)
        try:
            svc.start()
        finally:
            del os.environ[STOP_AT]

    def note_steps(self, log):
        """The steps a run's log names, in their order."""
        steps = [line.split("Disk step ", 1)[1] for line in log.splitlines() if "Disk step " in line]
        self.reached.update(step.split(": ")[1] for step in steps)
        return steps

    def run_item(self, svc, life, tag, stop_at):
        """Runs the service on the item once; returns the log of that run and, for an item sent
        through the socket, whether the service answered that it took it."""
        life.place(svc, tag)
        start_of_run = len(svc.log())
        answered = False
        try:
            self.start(svc, stop_at)
            if life.send:
                answered = life.send(svc, tag)
        except RuntimeError:
            pass  # killed before it answered
        if stop_at == 0:
            self.assertTrue(self.finished(svc, life, tag), svc.log()[-4000:])
            svc.stop()
        else:
            svc.proc.wait(60)
            self.assertEqual(svc.proc.returncode, -signal.SIGKILL, svc.log()[-4000:])
            svc.child.stop()
        return svc.log()[start_of_run:], answered

    def finished(self, svc, life, tag):
        """Waits until the item is done with: nothing left in Incoming and Outgoing, the server
        holding it, its end reached."""
        def done():
            # The record of outcomes may keep those of items gone until it is next opened.
            outgoing = set(os.listdir(svc.outgoing)) - {".sessions", ".outcomes"}
            sessions = os.path.join(svc.outgoing, ".sessions")
            items_elsewhere = [n for f in life.folders for n in os.listdir(f) if not n.startswith(".")]
            return (not os.listdir(svc.incoming) and not outgoing and not items_elsewhere and
                    (not os.path.exists(sessions) or set(os.listdir(sessions)) <= {".outcomes"}) and
                    life.sent(svc, tag, self.server.verified_documents(), quiet=True) and life.kept(svc, tag, quiet=True))
        return wait_for(done, 30, step=0.1)

    def walk(self, life, prefix):
        """`prefix` sets the life's items apart from the other lives' on the same server."""
        svc = self.service(life)
        counted, answered = self.run_item(svc, life, prefix + "count", 0)
        self.assertTrue(answered or not life.send)
        steps = self.note_steps(counted)
        self.assertTrue(steps, counted[-3000:])
        for number, step in enumerate(steps, 1):
            with self.subTest(life=life.name, step=step):
                tag = "%sk%d" % (prefix, number)
                died, answered = self.run_item(svc, life, tag, number)
                self.assertIn("Disk step %s: stopping here" % step, died)
                # Started again as it was, it finishes the item; one sent whose answer never
                # came is sent again, as its sender would.
                start_of_run = len(svc.log())
                self.start(svc, 0)
                try:
                    if life.send and not answered:
                        self.assertTrue(life.send(svc, tag), svc.log()[-4000:])
                    self.assertTrue(self.finished(svc, life, tag), svc.log()[-4000:])
                finally:
                    svc.stop()
                    self.note_steps(svc.log()[start_of_run:])
                life.sent(svc, tag, self.server.verified_documents())
                life.kept(svc, tag)
                # Nothing half-made anywhere: hidden names are the service's records only.
                for folder in (svc.incoming, svc.outgoing, svc.backup) + tuple(life.folders):
                    left = [n for n in os.listdir(folder)
                            if n.startswith(".") and n not in (".sessions", ".rejected", ".outcomes")]
                    self.assertEqual(left, [], folder)
        print("%s: %d disk steps: %s" % (life.name, len(steps), "; ".join(s.split(":")[1].strip() for s in steps)),
              file=sys.stderr)
        return len(steps)

    # The lives of an item, each a place to drop it, what the server must hold and where it ends.

    def other_file_system(self):
        folder = os.path.join(self.root, "other")
        if not os.path.ismount(folder):
            os.makedirs(folder, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "cvzcrash", folder], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", folder])
        return folder

    def document_once(self, name, content):
        def sent(svc, tag, documents, quiet=False):
            held = documents.get(name % tag, [])
            if quiet:
                return held == [content]
            self.assertEqual(len(held), 1, "%s held %d times" % (name % tag, len(held)))
            self.assertTrue(held[0] == content, "%s held changed" % (name % tag))
        return sent

    def zip_once(self, name):
        def sent(svc, tag, documents, quiet=False):
            held = documents.get(name % tag, [])
            whole = [sorted(zipfile.ZipFile(io.BytesIO(b)).namelist()) for b in held]
            ok = whole == [sorted(PAGES)] and all(
                zipfile.ZipFile(io.BytesIO(held[0])).read(n) == c for n, c in PAGES.items())
            if quiet:
                return ok
            self.assertTrue(ok, "%s held as %s" % (name % tag, whole))
            self.assertFalse([n for n in documents if n.startswith("page")], "pages sent unzipped")
        return sent

    def nothing_sent(self, suffix):
        def sent(svc, tag, documents, quiet=False):
            held = [n for n in documents if n.endswith(suffix % tag)]
            if quiet:
                return not held
            self.assertEqual(held, [])
        return sent

    def kept_in_backup(self, name, content=None):
        def kept(svc, tag, quiet=False):
            path = os.path.join(svc.backup, name % tag)
            if quiet:
                return os.path.exists(path)
            if content is None:
                self.assertTrue(os.path.exists(path), path)
            else:
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == content)
        return kept

    def backup_empty(self, svc, tag, quiet=False):
        if quiet:
            return os.listdir(svc.backup) == []
        self.assertEqual(os.listdir(svc.backup), [])

    @staticmethod
    def file_in(folder, name, content):
        def place(svc, tag):
            with open(os.path.join(getattr(svc, folder), name % tag), "wb") as f:
                f.write(content)
        return place

    def lives(self):
        content = os.urandom(5000)
        other_fs = self.other_file_system()
        earlier_outgoing = os.path.join(self.root, "earlier", "Outgoing")
        os.makedirs(earlier_outgoing)

        def folder_in(folder):
            def place(svc, tag):
                write_tree(os.path.join(getattr(svc, folder), "scan-%s" % tag), PAGES)
            return place

        def bad_name(tag):
            return b"bad-\xff-" + tag.encode() + b".pdf"

        def place_bad_name(svc, tag):
            with open(os.path.join(os.fsencode(svc.incoming), bad_name(tag)), "wb") as f:
                f.write(content)

        def rejected_for_its_name(svc, tag, quiet=False):
            path = os.path.join(os.fsencode(svc.backup), b".rejected", bad_name(tag))
            if quiet:
                return os.path.exists(path)
            with open(path, "rb") as f:
                self.assertTrue(f.read() == content)

        files = dict(PAGES, **{"tool.exe": b"MZ not for the server"})

        def place_mixed(svc, tag):
            write_tree(os.path.join(svc.outgoing, "mixed-%s" % tag), {"%s-%s" % (tag, n): c for n, c in files.items()})

        def mixed_sent(svc, tag, documents, quiet=False):
            held = {n: documents.get("%s-%s" % (tag, n), []) for n in files}
            ok = all(held[n] == [c] for n, c in files.items())
            if quiet:
                return ok
            self.assertTrue(ok, {n: len(h) for n, h in held.items()})

        def mixed_rejected(svc, tag, quiet=False):
            rejected = os.path.join(svc.backup, ".rejected")
            found = [tree_of(os.path.join(rejected, s)) for s in (os.listdir(rejected) if os.path.isdir(rejected) else [])]
            mine = [t for t in found if "mixed-%s" % tag in t]
            if quiet:
                return len(mine) == 1
            self.assertEqual(len(mine), 1)
            for name, data in files.items():
                self.assertTrue(mine[0][os.path.join("mixed-%s" % tag, "%s-%s" % (tag, name))] == data)

        def in_earlier_outgoing(svc, tag):
            # Left by a run on the earlier Outgoing folder, which the configuration no longer names.
            write_tree(os.path.join(earlier_outgoing, "scan-%s" % tag), PAGES)
            record = os.path.join(svc.pd, "Corvane", "CVZuziSvcOutgoing.json")
            with open(record, "w") as f:
                json.dump({"outgoing": [earlier_outgoing]}, f)

        def nothing(svc, tag):
            pass

        def send(entries):
            def sent_through_the_socket(svc, tag):
                tagged = [(name % tag, data) for name, data in entries]
                try:
                    with svc.connect() as s:
                        s.sendall(wire.drop_request([(n, len(d)) for n, d in tagged], b"".join(d for _, d in tagged)))
                        return wire.read_json(s).get("ok") is True
                except (OSError, EOFError):
                    return False  # the service died before it answered
            return sent_through_the_socket

        dropped_pages = [("%s-" + name, data) for name, data in PAGES.items()]

        def pages_sent(svc, tag, documents, quiet=False):
            held = {name % tag: documents.get(name % tag, []) for name, _ in dropped_pages}
            ok = all(held[name % tag] == [data] for name, data in dropped_pages)
            if quiet:
                return ok
            self.assertTrue(ok, {n: len(h) for n, h in held.items()})

        def pages_kept(svc, tag, quiet=False):
            mine = [tree_of(os.path.join(svc.backup, f)) for f in os.listdir(svc.backup)
                    if os.path.isdir(os.path.join(svc.backup, f)) and
                    os.path.exists(os.path.join(svc.backup, f, dropped_pages[0][0] % tag))]
            expected = {name % tag: data for name, data in dropped_pages}
            ok = len(mine) == 1 and {os.path.basename(p): d for p, d in mine[0].items()} == expected
            if quiet:
                return ok
            self.assertTrue(ok, [sorted(t) for t in mine])

        def older_backup_and_item(svc, tag):
            # Backup holds only a backup older than the expiry: the run's first purge deletes it.
            subprocess.run(["rm", "-rf", "--one-file-system"] + [os.path.join(svc.backup, n) for n in os.listdir(svc.backup)],
                           check=True)
            with open(os.path.join(svc.backup, "older-%s.pdf" % tag), "wb") as f:
                f.write(content)
            with open(os.path.join(svc.incoming, "doc-%s.pdf" % tag), "wb") as f:
                f.write(content)
            time.sleep(1.2)

        def older_backup_expired(svc, tag, quiet=False):
            # The item itself may have expired too by the time a restart looks.
            gone = not os.path.exists(os.path.join(svc.backup, "older-%s.pdf" % tag))
            if quiet:
                return gone
            self.assertTrue(gone)

        kept = {"BackupExpireSecs": 86400}
        zipped = dict(kept, MinFilesToZip=-8)
        return [
            Life("deleted", {"BackupExpireSecs": 0}, self.file_in("incoming", "doc-%s.pdf", content),
                 self.document_once("doc-%s.pdf", content), self.backup_empty),
            Life("across", dict(kept, SpoolFolder=os.path.join(other_fs, "Outgoing")),
                 self.file_in("incoming", "doc-%s.pdf", content), self.document_once("doc-%s.pdf", content),
                 self.kept_in_backup("doc-%s.pdf", content)),
            Life("rejected for its name", kept, place_bad_name, self.nothing_sent("-%s.pdf"), rejected_for_its_name),
            # Left in Outgoing by an earlier run: taken at once, without the readiness checks.
            Life("zipped", zipped, folder_in("outgoing"), self.zip_once("scan-%s.zip"),
                 self.kept_in_backup("scan-%s.zip")),
            Life("zipped from incoming", zipped, folder_in("incoming"), self.zip_once("scan-%s.zip"),
                 self.kept_in_backup("scan-%s.zip")),
            Life("session", kept, place_mixed, mixed_sent, mixed_rejected),
            Life("earlier outgoing", dict(zipped, SpoolFolder=os.path.join(other_fs, "Outgoing-new")),
                 in_earlier_outgoing, self.zip_once("scan-%s.zip"), self.kept_in_backup("scan-%s.zip"),
                 folders=(earlier_outgoing,)),
            Life("dropped file", kept, nothing, self.document_once("doc-%s.pdf", content),
                 self.kept_in_backup("doc-%s.pdf", content), send=send([("doc-%s.pdf", content)])),
            Life("dropped folder", kept, nothing, pages_sent, pages_kept, send=send(dropped_pages)),
            Life("backup expired", {"BackupExpireSecs": 1}, older_backup_and_item,
                 self.document_once("doc-%s.pdf", content), older_backup_expired),
        ]

    def test_every_step_of_every_life(self):
        walked = 0
        lives = self.lives()
        for number, life in enumerate(lives):
            with self.subTest(life=life.name):
                walked += self.walk(life, "L%d" % number)
        print("%d disk steps walked in all, in %d lives" % (walked, len(lives)), file=sys.stderr)
        named = steps_named_in_the_code()
        self.assertGreater(len(named), 20)
        self.assertEqual(sorted(named - self.reached), [], "steps no life reaches")


def steps_named_in_the_code():
    """Every name given to DiskSteps::step in the sources (each literal of its argument)."""
    call = re.compile(r"\bDiskSteps::step\(")
    named = set()
    for folder, dirs, files in os.walk(SOURCE_DIR):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("build", "tests")]
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            for found in call.finditer(text):
                depth, end = 1, found.end()
                while depth:
                    depth += {"(": 1, ")": -1}.get(text[end], 0)
                    end += 1
                named.update(re.findall(r'"((?:[^"\\]|\\.)*)"', text[found.end():end]))
    return named


class SessionsLeftOpen(unittest.TestCase):
    """A stop or a kill while "end_session" is retried (the server answering 503) leaves the
    server's session open; the next start closes it, before the item is disposed of."""

    def test_a_session_left_open_is_closed_after_a_restart(self):
        server = RefServer(service_peers.BIN_DIR)
        self.addCleanup(server.cleanup)
        config = dict(server.account, SrvURL=server.url(), SrvURL2=server.url(), BackupExpireSecs=86400)
        svc = Service(service_peers.BIN_DIR, config)
        self.addCleanup(svc.cleanup)
        content = os.urandom(4000)
        for how in (signal.SIGKILL, signal.SIGINT):
            with self.subTest(how=how.name):
                name = "closed-after-%s.pdf" % how.name
                server.control(action="status", status=503, rpc="end_session", count=-1)
                mark = svc.log().count("Ignored error while calling end session")
                with open(os.path.join(svc.incoming, name), "wb") as f:
                    f.write(content)
                self.assertTrue(wait_for(lambda: svc.log().count("Ignored error while calling end session") > mark,
                                         20), svc.log()[-3000:])
                svc.child.stop(how)
                server.control(action="reset")
                svc.start()
                self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(svc.backup, name)), 20),
                                svc.log()[-3000:])
                self.assertTrue(wait_for(lambda: server.verified_documents().get(name) == [content], 10))
                self.assertEqual(self.sessions_left_open(server), [])

    @staticmethod
    def sessions_left_open(server):
        left = []
        for state_file in glob.glob(os.path.join(server.data, "sessions", "*", "state.json")):
            with open(state_file) as f:
                state = json.load(f)
            if state.get("state") == "open" and state.get("verified") is True:
                left.append(state_file)
        return left


if __name__ == "__main__":
    service_peers.main("mounts a file system")
