#!/usr/bin/python3
"""The desktop client as a person uses it: the real CVZuziUI under Xvfb with openbox, against the
real service and refserver on loopback, driven with xdotool. Every window opened is kept as a
screenshot in the artifacts folder. Texts shown to the user are read back from the client's log,
where every message box's text is written.

Usage: ui_test.py PATH/TO/BIN_DIR ARTIFACTS_DIR
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import socket
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ipc"))

import service_peers as peers  # noqa: E402
import wire  # noqa: E402
from desktop import Desktop, wait_for  # noqa: E402
from proxy_fake_service_test import FakeService  # noqa: E402

BIN_DIR = None
ARTIFACTS = None
MAIN = "Corvane Zuzi"
CONFIG = "Corvane Zuzi Service Configuration"
UPLOAD_MSG = "Corvane Zuzi Upload"


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def escaped(text):
    """A text as the client's log writes it: control characters as &xHH."""
    return "".join("&x%02X" % ord(c) if ord(c) < 0x20 else c for c in text)


class Client(peers.Child):
    """CVZuziUI with a user folder of its own whose configuration points at `port`; its log's
    last lines are printed when a test fails."""

    def __init__(self, desktop, port, args=(), cwd=None, user=None, env=None):
        self.home = tempfile.mkdtemp(prefix="cvzui")
        self.user_dir = os.path.join(self.home, "local", "Corvane")
        os.makedirs(self.user_dir)
        self.cfg_path = os.path.join(self.user_dir, "CVZuziUIConfig.json")
        with open(self.cfg_path, "w") as f:
            json.dump({"svcPort": str(port), "preInitTrace": True}, f)
        self.log_path = os.path.join(self.user_dir, "log", "CVZuziUI.log")
        env = dict(desktop.env, CORVANE_LOCALAPPDATA=os.path.join(self.home, "local"),
                   CORVANE_PROGRAMDATA=os.path.join(self.home, "pd"), **(env or {}))
        program = os.path.join(peers.reachable("bin/CVZuziUI", "share"), "bin") if user else BIN_DIR
        argv = [os.path.join(program, "CVZuziUI")] + list(args)
        if user:
            for folder, _, _ in os.walk(self.home):
                os.chmod(folder, 0o777)
            os.chmod(self.cfg_path, 0o666)
            argv = peers.as_user(user) + argv
        super().__init__(argv, "CVZuziUI", self.home, self.log_path, env, cwd or self.home)

    def log(self):
        return peers.read_log(self.log_path)

    def wait_log(self, text, within=30.0, count=1):
        if not wait_for(lambda: self.log().count(text) >= count, within):
            raise AssertionError("the client never logged %r (%d times); its log:\n%s" % (text, count, self.log()))

    def message_shown(self, title, text, within=30.0):
        self.wait_log("Message %s: %s" % (title, escaped(text)), within)

    def ended(self, within=30.0):
        try:
            return self.proc.wait(within)
        except subprocess.TimeoutExpired:
            raise AssertionError("the client did not end; its log:\n" + self.log())

    def stop(self):
        super().stop(within=10)
        shutil.rmtree(self.home, ignore_errors=True)


PEERS = {}


def start_service(server):
    """A service of its own product folder that uploads to `server`, running."""
    a = server.account
    svc = peers.Service(BIN_DIR, {
        "AccountId": a["AccountId"], "SpoolerId": a["SpoolerId"], "KeyId": a["KeyId"],
        "PublicKey": a["PublicKey"], "SrvURL": server.url(), "SrvURL2": server.url(),
        "EnableLogging": True, "BackupExpireSecs": 86400, "ConcurrentUploads": 3})
    if not svc.wait_running():
        raise RuntimeError("the service does not run:\n" + svc.log())
    return svc


def setUpModule():
    PEERS["desktop"] = Desktop(ARTIFACTS)
    PEERS["server"] = peers.RefServer(BIN_DIR)
    PEERS["svc"] = start_service(PEERS["server"])
    PEERS["work"] = tempfile.mkdtemp(prefix="cvzuiwork")


def tearDownModule():
    for name in ("svc", "server"):
        if name in PEERS:
            PEERS[name].cleanup()
    if "desktop" in PEERS:
        PEERS["desktop"].stop()
    shutil.rmtree(PEERS.get("work", ""), ignore_errors=True)


class ClientTest(unittest.TestCase):
    """One desktop, one refserver and one service for all tests; a client of its own for each."""

    def setUp(self):
        self.desktop, self.server, self.svc, self.work = (PEERS[k] for k in ("desktop", "server", "svc", "work"))
        self.clients = []

    def tearDown(self):
        # Every client a test starts must have ended by itself, leaving no window behind.
        left = self.desktop.windows()
        running = [c for c in self.clients if c.proc.poll() is None]
        if left or running:
            self.desktop.shot("left-open-" + self.id().split(".")[-1])
        for c in self.clients:
            c.stop()
        self.assertEqual(left, {}, "windows left open")
        self.assertEqual(len(running), 0, "client processes left running")

    def client(self, args=(), port=None, user=None, env=None):
        c = Client(self.desktop, port or self.svc.port, args, user=user, env=env)
        self.clients.append(c)
        return c

    def connected_main_window(self, c):
        wid = self.desktop.window(MAIN, c.proc.pid)
        c.wait_log("Connected to the service, configuration received")
        return wid

    def close_main(self, c, wid):
        self.desktop.keys(wid, "alt+F4")
        self.assertEqual(c.ended(), 0)
        self.assertIn("Exiting the instance", c.log())

    def choose_file(self, c, wid, key, title, path, shot=None):
        """Opens a file chooser with `key`, types `path` into its location field and confirms."""
        self.desktop.keys(wid, key)
        chooser = self.desktop.window(title, c.proc.pid)
        if shot:
            self.desktop.shot(shot)
        self.desktop.keys(chooser, "ctrl+l", "ctrl+a")  # the location field, emptied
        self.desktop.type(chooser, path)
        self.desktop.keys(chooser, "Return")
        self.desktop.gone(chooser)

    def other_window(self, c, *known):
        """A visible window of the client other than those known, such as the untitled drop
        progress; GTK's drag-and-drop helper, a mapped window of 1 by 1, does not count."""
        for other in set(self.desktop.windows(c.proc.pid)) - set(known):
            shape = self.desktop.xdo("getwindowgeometry", "--shell", other).split()
            if shape and "WIDTH=1" not in shape:
                return other
        return None

    def make_file(self, name, size, folder=None):
        path = os.path.join(folder or self.work, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def content(self, path):
        with open(path, "rb") as f:
            return f.read()

    def verified(self, name, content, within=60.0):
        return wait_for(lambda: content in self.server.verified_documents().get(name, []), within, 0.3)


class HeldService:
    """A stand-in service on loopback that answers pings at once and holds its configuration
    answer until the test releases it."""

    def __init__(self, settings):
        self.settings = settings
        self.asked = threading.Event()
        self.release = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            while True:
                tag = conn.recv(1)
                if not tag:
                    return
                if tag[0] == wire.PING:
                    conn.sendall(tag)
                elif tag[0] == wire.GET_CFG:
                    self.asked.set()
                    self.release.wait(30)
                    conn.sendall(wire.frame(wire.compact(self.settings)))
                elif tag[0] == wire.IS_RUNNING:
                    conn.sendall(wire.frame(wire.compact({"resp": True})))
                elif tag[0] == wire.GET_UPLOADS:
                    conn.sendall(wire.frame(wire.compact({"vals": []})))

    def close(self):
        self.release.set()
        self.listener.close()


def stand_in_service(drop):
    """A stand-in service on loopback that answers as a running one does; `drop(conn, files)`
    answers each drop, after its JSON was read, and returns False to end the connection."""
    answers = {wire.IS_RUNNING: {"resp": True}, wire.GET_CFG: {"AccountId": "acct", "SpoolerId": 5},
               wire.GET_UPLOADS: {"vals": []}}

    def serve(conn):
        while True:
            tag = wire.read_exact(conn, 1)[0]
            if tag == wire.PING:
                conn.sendall(bytes([tag]))
            elif tag == wire.FILE_DROP:
                if not drop(conn, wire.read_json(conn)["files"]):
                    conn.close()
                    return
            else:
                conn.sendall(wire.frame(wire.compact(answers.get(tag, {}))))
    return FakeService(serve)


def refusal(conn, text):
    conn.sendall(wire.frame(wire.compact({"ok": False, "msg": text})))


class StartUp(ClientTest):
    def test_a_minimised_main_window_stays_when_its_last_request_ends(self):
        held = HeldService({"AccountId": "acct", "SpoolerId": 5})
        try:
            c = self.client(port=held.port)
            wid = self.desktop.window(MAIN, c.proc.pid)
            self.assertTrue(held.asked.wait(20))
            self.desktop.xdo("windowminimize", "--sync", wid)
            held.release.set()
            c.wait_log("Main window minimised with no request left; it stays open")
            time.sleep(0.5)
            self.assertIsNone(c.proc.poll(), "minimising is no request to close")
            self.desktop.focus(wid)
            self.close_main(c, wid)
        finally:
            held.close()

    def test_with_the_service_running_the_main_window_offers_everything(self):
        c = self.client()
        wid = self.connected_main_window(c)
        self.assertIn("Showing main window", c.log())
        self.assertIn("Wnd bckgrnd img sz:", c.log())
        self.desktop.shot("main-window")
        self.desktop.keys(wid, "alt+f")
        self.desktop.shot("main-window-file-menu")
        self.desktop.keys(wid, "Escape")
        self.close_main(c, wid)

    def test_the_status_bar_tells_why_the_service_is_paused_and_which_upload_fails(self):
        c = self.client()
        wid = self.connected_main_window(c)
        c.wait_log("Status: Service running")
        self.server.control(action="status", status=503, body="busy", method="PUT", count=-1)
        try:
            with open(os.path.join(self.svc.incoming, "failing.pdf"), "wb") as f:
                f.write(b"%PDF failing for now")
            c.wait_log("Status: Service running - failing.pdf: ", within=40)
            self.assertRegex(c.log(), r"Status: Service running - failing\.pdf: [^\n]*503")
            self.desktop.shot("main-window-failing-upload")
            self.assertTrue(self.svc.ask_settled(wire.PAUSE, {})["ok"])
            c.wait_log("Status: Service paused by an administrator")
            self.desktop.shot("main-window-paused")
        finally:
            self.server.control(action="reset")
            self.svc.ask_settled(wire.RESUME)
        self.close_main(c, wid)

    def test_unreachable_service_opens_client_settings_and_a_corrected_port_connects(self):
        port = peers.free_port()
        c = self.client(port=port)
        dlg = self.desktop.window("Corvane Zuzi Client Settings", c.proc.pid)
        # The dialog and the window's status bar say why, as the command-line client does.
        c.wait_log("Client settings opened to connect again: Cannot reach the service at localhost:%d: IPC error "
                   "Connection refused" % port)
        why = "Cannot reach the service: IPC error Connection refused"
        self.assertIn("Status: " + why, c.log())
        time.sleep(1.0)  # the splash screen (999 ms) gone
        self.desktop.shot("client-settings-reconnect")
        self.desktop.keys(dlg, "Tab", "ctrl+a")
        self.desktop.type(dlg, str(self.svc.port))
        self.desktop.keys(dlg, "Tab", "alt+a")  # a number field keeps Alt+letter to itself
        self.desktop.shot("client-settings-advanced")
        self.desktop.keys(dlg, "alt+t")
        wid = self.connected_main_window(c)
        with open(c.cfg_path) as f:
            self.assertEqual(json.load(f)["svcPort"], str(self.svc.port))
        c.wait_log("Status: Service running")
        statuses = [line.split("Status: ", 1)[1] for line in c.log().splitlines() if "Status: " in line]
        self.assertEqual(statuses, [why, "Connecting to the service ...", "Connected to the service",
                                    "Service running"])
        self.close_main(c, wid)

    def test_a_peer_that_is_no_service_is_named_with_the_reason(self):
        def hang_up(conn):
            conn.close()

        def wrong_answer(conn):
            wire.read_exact(conn, 1)
            conn.sendall(b"\x07")  # a ping is answered with its own tag, 1
            wire.read_exact(conn, 1)  # held open until the client goes
        cases = [("ends the connection at once", hang_up, "IPC error "),
                 ("answers the ping wrongly", wrong_answer, "its answer was not understood")]
        for what, serve, reason in cases:
            with self.subTest(what):
                fake = FakeService(serve)
                self.addCleanup(fake.close)
                c = self.client(port=fake.port)
                dlg = self.desktop.window("Corvane Zuzi Client Settings", c.proc.pid)
                c.wait_log("Client settings opened to connect again: Cannot reach the service at localhost:%d: %s"
                           % (fake.port, reason))
                self.assertIn("Status: Cannot reach the service: " + reason, c.log())
                self.assertNotIn("Connection refused", c.log())
                self.desktop.keys(dlg, "Escape")  # nothing changed: closes, and the client ends
                self.assertEqual(c.ended(), 0)


class Drops(ClientTest):
    def test_noui_sends_a_file_and_a_folder_without_any_window(self):
        report = self.make_file("report.pdf", 200_000)
        scans = os.path.join(self.work, "scans")
        os.makedirs(scans)
        pages = [self.make_file("page%d.pdf" % i, 30_000 + i, scans) for i in (1, 2)]
        c = self.client(["-noui", report, scans])
        while c.proc.poll() is None:
            self.assertEqual(self.desktop.windows(c.proc.pid), {})
            time.sleep(0.1)
        self.assertEqual(c.proc.returncode, 0)
        log = c.log()
        self.assertIn("CVZuziUI started without showing any UI", log)
        self.assertEqual(log.count("App started to drop file: "), 2)
        self.assertNotIn("Showing main window", log)
        self.assertTrue(self.verified("report.pdf", self.content(report)))
        for page in pages:
            self.assertTrue(self.verified(os.path.basename(page), self.content(page)))
        self.assertTrue(os.path.exists(report), "copied, not moved")

    def test_move_removes_what_was_sent(self):
        letter = self.make_file("letter.pdf", 5000)
        content = self.content(letter)
        c = self.client(["-noui", "-m", letter])
        self.assertEqual(c.ended(60), 0)
        self.assertFalse(os.path.exists(letter))
        self.assertTrue(self.verified("letter.pdf", content))

    def test_refused_items_show_their_text_and_send_nothing(self):
        cases = [
            ("notes.db", "Drop operation failed.\n\nAll items ignorable."),
            ("tool.exe", None),
        ]
        for name, text in cases:
            with self.subTest(name=name):
                path = self.make_file(name, 100)
                text = text or ("Drop operation failed.\n\nCan not send for upload \"%s\".\n\"%s\" has unacceptable "
                                "file type" % (path, name))
                c = self.client([path])
                box = self.desktop.window(UPLOAD_MSG, c.proc.pid)
                c.message_shown(UPLOAD_MSG, text)
                self.desktop.shot("drop-refused-" + name)
                self.desktop.keys(box, "Return")
                self.assertEqual(c.ended(), 0, "a start with files ends by itself")
                self.assertNotIn(name, self.server.verified_documents())
                self.assertEqual(self.client(["-noui", path]).ended(60), 1, "a script learns nothing was sent")

    def test_a_drop_the_service_refuses_shows_why_and_leaves_no_progress_window(self):
        why = "Drop refused: Incoming is full (No space left on device)"
        # Refused before its content, then the connection ends, as the service does.
        fake = stand_in_service(lambda conn, files: refusal(conn, why))
        self.addCleanup(fake.close)
        doc = self.make_file("refused.pdf", 20_000)
        c = self.client(port=fake.port)
        wid = self.connected_main_window(c)
        self.drag_onto(wid, doc)
        box = self.desktop.window(UPLOAD_MSG, c.proc.pid)
        c.message_shown(UPLOAD_MSG, "Failed to send for upload \"%s\"\nPlease contact customer service for help.\n\n%s"
                        % (doc, why))
        time.sleep(2.5)  # past the delay after which a drop still under way shows its progress
        self.desktop.shot("drop-refused-by-the-service")
        self.assertIsNone(self.other_window(c, wid, box), "the drop is over: no progress window")
        self.desktop.keys(box, "Return")
        self.assertTrue(self.desktop.gone(box))
        time.sleep(2.5)
        self.assertIsNone(self.other_window(c, wid))
        self.assertNotIn("Drop progress shown", c.log())
        self.close_main(c, wid)

    def test_an_item_that_cannot_be_sent_after_one_that_went_ends_the_drop_once_the_other_is_answered(self):
        sent = self.make_file("went.pdf", 3000)
        empty = os.path.join(self.work, "empty-folder")
        os.makedirs(empty)
        c = self.client()
        wid = self.connected_main_window(c)
        self.drag_onto(wid, sent, empty)
        box = self.desktop.window(UPLOAD_MSG, c.proc.pid)
        c.message_shown(UPLOAD_MSG, "Drop operation failed.\n\n\"%s\" is empty\n\nOther items may have already "
                        "been sent!" % empty)
        self.assertTrue(self.verified("went.pdf", self.content(sent)))  # answered while the message shows
        time.sleep(2.5)  # past the progress window's delay
        self.assertIsNone(self.other_window(c, wid, box), "no progress window for a drop that is over")
        self.desktop.keys(box, "Return")
        self.assertTrue(self.desktop.gone(box))
        c.wait_log('No notification shown: Copy of "went.pdf" dropped for upload')
        self.assertIsNone(self.other_window(c, wid))
        self.close_main(c, wid)  # ends only once the drop is over

    def test_a_drop_half_refused_notifies_what_went_once(self):
        # The service refuses the first item and takes the second, which it answers while the
        # message about the first shows.
        def half(conn, files):
            refused = files[0]["name"] == "first.pdf"
            if refused:
                refusal(conn, "Drop refused: not now")
            wire.read_exact(conn, sum(f["size"] for f in files))
            if not refused:
                conn.sendall(wire.frame(wire.compact({"ok": True})))
            return True
        fake = stand_in_service(half)
        self.addCleanup(fake.close)
        first, second = self.make_file("first.pdf", 1000), self.make_file("second.pdf", 1000)
        c = self.client(port=fake.port)
        wid = self.connected_main_window(c)
        self.drag_onto(wid, first, second)
        box = self.desktop.window(UPLOAD_MSG, c.proc.pid)
        c.message_shown(UPLOAD_MSG, "Failed to send for upload \"%s\"\nPlease contact customer service for help.\n\n"
                        "Drop refused: not now" % first)
        notified = 'No notification shown: Copy of "second.pdf" dropped for upload'
        c.wait_log(notified)
        self.desktop.keys(box, "Return")
        self.assertTrue(self.desktop.gone(box))
        time.sleep(1.0)
        self.assertEqual(c.log().count(notified), 1)
        self.assertIsNone(self.other_window(c, wid))
        self.close_main(c, wid)

    def test_a_file_and_a_folder_dragged_onto_the_window_are_sent(self):
        invoice = self.make_file("invoice.pdf", 40_000)
        pack = os.path.join(self.work, "pack")
        os.makedirs(pack)
        sheets = [self.make_file("sheet%d.pdf" % i, 2000 + i, pack) for i in (1, 2)]
        c = self.client()
        wid = self.connected_main_window(c)
        self.drag_onto(wid, invoice, pack)
        c.wait_log("Sending for upload 2 dropped path(s):")
        for path in [invoice] + sheets:
            self.assertTrue(self.verified(os.path.basename(path), self.content(path)), path)
        c.wait_log('No notification shown: Copy of "invoice.pdf", "pack" dropped for upload')
        self.close_main(c, wid)

    def drag_onto(self, wid, *paths):
        """Drags the paths onto the middle of the window, as a file manager does."""
        x, y, w, h = self.desktop.geometry(wid)
        drag = subprocess.run([os.path.join(BIN_DIR, "xdnd_drop"), wid, str(x + w // 2), str(y + h // 2)] + list(paths),
                              env=self.desktop.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(drag.returncode, 0, drag.stderr)

    def test_browse_picks_a_file_and_sends_it(self):
        receipt = self.make_file("receipt.pdf", 7000)
        c = self.client()
        wid = self.connected_main_window(c)
        self.choose_file(c, wid, "alt+b", "Select files to upload", receipt, shot="browse")
        self.assertTrue(self.verified("receipt.pdf", self.content(receipt)))
        self.close_main(c, wid)

    def test_gui_start_with_files_sends_them_and_ends(self):
        memo = self.make_file("memo.pdf", 3000)
        c = self.client([memo])
        self.assertEqual(c.ended(60), 0)
        self.assertIn("Main wnd minimized on delay show", c.log())
        self.assertIn('No notification shown: Copy of "memo.pdf" dropped for upload', c.log())
        self.assertTrue(self.verified("memo.pdf", self.content(memo)))

    def test_a_drop_slower_than_its_delay_shows_progress_in_the_corner_until_hidden(self):
        bulky = self.make_file("bulky.pdf", 3_000_000)
        c = self.client()
        wid = self.connected_main_window(c)
        os.kill(self.svc.proc.pid, signal.SIGSTOP)  # a service that answers nothing for a while
        try:
            self.drag_onto(wid, bulky)
            c.wait_log("Drop progress shown after ")
            progress = wait_for(lambda: self.other_window(c, wid), 20)
            self.assertIsNotNone(progress, self.desktop.windows(c.proc.pid))
            waited = int(re.search(r"Drop progress shown after (\d+) ms", c.log()).group(1))
            self.assertGreaterEqual(waited, 1319)
            self.assertLess(waited, 2319)
            x, y, w, h = self.desktop.geometry(progress)
            # Placed before the desktop adds its title bar: the bottom may pass the screen's by that bar.
            self.assertTrue(1280 - 40 < x + w <= 1280 and abs(1024 - (y + h)) < 40,
                            "the bottom right corner of the screen: %r" % ((x, y, w, h),))
            self.desktop.shot("drop-progress")
            self.desktop.keys(progress, "Return")  # "Hide", the only button
            self.assertTrue(self.desktop.gone(progress))
        finally:
            os.kill(self.svc.proc.pid, signal.SIGCONT)
        shown_again = []

        def finished():
            shown_again.append(progress in self.desktop.windows(c.proc.pid))
            return 'No notification shown: Copy of "bulky.pdf" dropped for upload' in c.log()
        self.assertTrue(wait_for(finished, 60), c.log())
        self.assertNotIn(True, shown_again, "hidden for good")
        self.assertTrue(self.verified("bulky.pdf", self.content(bulky)))
        self.close_main(c, wid)

class RecentUploads(ClientTest):
    def test_lists_the_server_uploads_and_toggles_this_node(self):
        long_name = "n" * 96 + ".pdf"  # 100 bytes
        path = self.make_file(long_name, 1000)
        self.assertEqual(self.client(["-noui", path]).ended(60), 0)
        self.assertTrue(self.verified(long_name, self.content(path)))

        c = self.client()
        wid = self.connected_main_window(c)
        self.desktop.keys(wid, "alt+f", "r")
        dlg = self.desktop.window("Corvane Zuzi Recent Uploads", c.proc.pid)
        c.wait_log("Recent uploads shown:")
        c.wait_log("Recent uploads row: " + "n" * 96 + "...")
        self.assertNotIn("Recent uploads row: " + long_name, c.log())
        self.desktop.shot("recent-uploads")
        calls = self.server.rpc_calls("recent_uploads")
        self.assertEqual(calls[-1]["json"]["params"]["uploader_id"], self.server.account["SpoolerId"])

        self.desktop.keys(dlg, "alt+f")
        c.wait_log("Recent uploads shown:", count=2)
        last = self.server.rpc_calls("recent_uploads")[-1]["json"]["params"]
        self.assertNotIn("uploader_id", last)
        self.assertEqual(last["account"], self.server.account["AccountId"])
        self.desktop.keys(dlg, "alt+c")
        self.desktop.gone(dlg)
        self.close_main(c, wid)


class ServiceConfiguration(ClientTest):
    KEEP_PENDING = ("Do you want to keep current pending uploads?\n\nIf you select \"No\" the service will "
                    "permanently delete all pending and uploading items")
    REFUSED_SAVE = "Permission denied: only root or members of the group \"corvane\" may change the service"
    RESUME_FIRST = ("Resume the service before closing?\n\nShould not close when the service is paused. Press OK to "
                    "resume it with last saved configuration and then close.")

    def open_dialog(self, c):
        wid = self.connected_main_window(c)
        self.desktop.keys(wid, "alt+f", "c")
        dlg = self.desktop.window(CONFIG, c.proc.pid)
        c.wait_log("Initializing configuration dialog.")
        time.sleep(0.5)  # the running state arrives right after
        self.base = set(self.desktop.windows(c.proc.pid))
        return wid, dlg

    def act(self, c, dlg, keys, text, answer="Return", count=1, shot=None):
        """Presses `keys` in the dialog, waits for the message box they bring, checks its text and
        answers it."""
        if keys:
            self.desktop.keys(dlg, *keys)
        box = self.desktop.new_window(CONFIG, c.proc.pid, self.base)
        c.wait_log("Message %s: %s" % (CONFIG, escaped(text)), count=count)
        if shot:
            self.desktop.shot(shot)
        self.desktop.keys(box, answer)
        self.desktop.gone(box)

    def pause(self, c, dlg, count=1):
        self.act(c, dlg, ["alt+p"], self.KEEP_PENDING, count=count)
        self.act(c, dlg, [], "Pause request successful.\n\n", count=count, shot="config-paused")
        self.assertTrue(self.svc.wait_running(False))

    def test_pages_save_export_import_pause_and_resume(self):
        c = self.client()
        wid, dlg = self.open_dialog(c)
        for page in ("service", "diagnostic", "notifications", "proxy", "system"):
            self.desktop.shot("config-" + page)
            self.desktop.keys(dlg, "ctrl+Next")

        # A change saved: the service writes it and reconfigures; what the dialog does not show stays.
        self.desktop.keys(dlg, "ctrl+Next", "alt+t", "ctrl+Prior")
        self.act(c, dlg, ["alt+s"], "Configuration saved successfully.\n\n")
        self.assertTrue(self.svc.wait_log("Svc changing state from running to reconfigurating"))
        saved = self.svc.saved_config()
        self.assertNotIn("EnableLogging", saved)
        self.assertEqual(saved["IpcPort"], self.svc.port)
        self.assertEqual(saved["ConcurrentUploads"], 3)
        self.assertTrue(self.svc.wait_running())

        # Export, change the file, import it, save.
        exported = os.path.join(self.work, "exported.cfg")
        self.choose_file(c, dlg, "alt+e", "Select where to export the configuration", exported, shot="config-export")
        self.assertTrue(wait_for(lambda: os.path.exists(exported)))
        with open(exported) as f:
            cfg = json.load(f)
        self.assertEqual(cfg["SpoolerId"], self.server.account["SpoolerId"])
        cfg["UseDirName"] = True
        with open(exported, "w") as f:
            json.dump(cfg, f)
        self.choose_file(c, dlg, "alt+i", "Select configuration file to import", exported)
        self.act(c, dlg, ["alt+s"], "Configuration saved successfully.\n\n", count=2)
        self.assertTrue(wait_for(lambda: self.svc.saved_config().get("UseDirName") is True))
        self.assertTrue(self.svc.wait_running())

        # Pause, keeping what waits; resume.
        self.pause(c, dlg)
        self.act(c, dlg, ["alt+r"], "Service resumed.\n\n")
        self.assertTrue(self.svc.wait_running(True))

        self.desktop.keys(dlg, "alt+F4")
        c.wait_log("Closing configuration dialog.")
        self.desktop.gone(dlg)
        self.close_main(c, wid)

    def waiting_items(self, *folders):
        """The names of the files in the service's Incoming and Outgoing folders (or those given)."""
        folders = folders or (self.svc.incoming, self.svc.outgoing)
        return {name for folder in folders for _, _, names in os.walk(folder) for name in names}

    def test_pausing_with_no_deletes_what_waits_and_with_yes_keeps_it(self):
        c = self.client()
        wid, dlg = self.open_dialog(c)
        for round_, (answer, kept) in enumerate((("alt+n", False), ("alt+y", True)), 1):
            with self.subTest(kept=kept):
                name, content = "waiting%d.pdf" % round_, os.urandom(5000)
                # The server holds its session answers: the item waits in Outgoing, mid-upload.
                self.server.control(action="delay", ms=120_000, rpc="get_session", count=-1)
                try:
                    self.assertEqual(self.svc.drop(name, content), {"ok": True})
                    self.assertTrue(wait_for(lambda: name in self.waiting_items(self.svc.outgoing), 30), self.svc.log())
                    self.act(c, dlg, ["alt+p"], self.KEEP_PENDING, answer=answer, count=round_,
                             shot="config-keep-pending-%s" % answer)
                    self.act(c, dlg, [], "Pause request successful.\n\n", count=round_)
                    self.assertTrue(self.svc.wait_running(False))
                    if kept:
                        self.assertIn(name, self.waiting_items())
                    else:
                        self.assertTrue(wait_for(lambda: name not in self.waiting_items()), self.waiting_items())
                        self.assertTrue(self.svc.wait_log("Cleaned "))
                finally:
                    self.server.control(action="reset")
                self.act(c, dlg, ["alt+r"], "Service resumed.\n\n", count=round_)
                self.assertTrue(self.svc.wait_running(True))
                self.assertEqual(self.verified(name, content, within=60 if kept else 8), kept)
        self.desktop.keys(dlg, "alt+F4")
        c.wait_log("Closing configuration dialog.")
        self.desktop.gone(dlg)
        self.close_main(c, wid)

    def test_resuming_with_unsaved_changes_saves_first_or_not_at_all(self):
        unsaved = ("Some changes are not saved!\nSettings must be saved before starting the service.\nClick \"OK\" "
                   "to save changes and start the service.")
        use_dir_name = self.svc.saved_config().get("UseDirName", False)
        c = self.client()
        wid, dlg = self.open_dialog(c)
        self.pause(c, dlg)
        before = self.svc.config_bytes()
        self.desktop.keys(dlg, *["ctrl+Next"] * 4, "alt+t", "ctrl+Next")  # "Use folder title", back to the first page

        self.act(c, dlg, ["alt+r"], unsaved, answer="Escape", shot="config-resume-unsaved")
        self.assertFalse(self.svc.wait_running(True, within=2), "Cancel resumes nothing")
        self.assertEqual(self.svc.config_bytes(), before, "Cancel saves nothing")

        self.act(c, dlg, ["alt+r"], unsaved, answer="Return", count=2)
        self.act(c, dlg, [], "Service resumed.\n\n")
        self.assertTrue(self.svc.wait_running(True))
        self.assertEqual(self.svc.saved_config().get("UseDirName", False), not use_dir_name)
        self.assertNotIn("Configuration saved successfully", c.log(), "the resume answers for both")

        # What this test changed is put back.
        self.desktop.keys(dlg, *["ctrl+Next"] * 4, "alt+t", "ctrl+Next")
        self.act(c, dlg, ["alt+s"], "Configuration saved successfully.\n\n")
        self.assertTrue(wait_for(lambda: self.svc.saved_config().get("UseDirName", False) == use_dir_name))
        self.assertTrue(self.svc.wait_running(True))
        self.desktop.keys(dlg, "alt+F4")
        c.wait_log("Closing configuration dialog.")
        self.close_main(c, wid)

    def test_a_lost_service_connection_closes_the_dialog(self):
        svc = start_service(self.server)
        try:
            c = self.client(port=svc.port)
            wid, dlg = self.open_dialog(c)
            svc.stop()
            box = self.desktop.new_window(CONFIG, c.proc.pid, self.base, within=40)
            c.message_shown(CONFIG, "Service connection lost!\n\n")
            self.desktop.shot("config-connection-lost")
            time.sleep(17)  # longer than the dialog's 15 s between connection checks: said once
            self.assertEqual(c.log().count("Service connection lost!"), 1)
            self.desktop.keys(box, "Return")
            self.assertTrue(self.desktop.gone(dlg))
            self.close_main(c, wid)
        finally:
            svc.cleanup()

    def test_closing_while_paused_asks_to_resume(self):
        c = self.client()
        wid, dlg = self.open_dialog(c)
        self.pause(c, dlg)
        self.act(c, dlg, ["Escape"], self.RESUME_FIRST, answer="Escape", shot="config-close-while-paused")
        c.wait_log("Closing configuration dialog cancelled!")
        self.assertFalse(self.svc.wait_running(True, within=1))
        self.act(c, dlg, ["Escape"], self.RESUME_FIRST, answer="Return", count=2)
        c.wait_log("Closing configuration dialog.")
        self.desktop.gone(dlg)
        self.assertTrue(self.svc.wait_running(True))
        self.close_main(c, wid)

    def test_a_user_who_may_not_configure_sees_the_refusal(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the client as another user")
        before = self.svc.config_bytes()
        c = self.client(user="nobody")
        wid, dlg = self.open_dialog(c)
        self.act(c, dlg, ["alt+p"], self.KEEP_PENDING)
        box = self.desktop.new_window(CONFIG, c.proc.pid, self.base)
        c.wait_log("Message %s: Could not pause the service!&x0A&x0A" % CONFIG)
        self.desktop.shot("config-refused-to-a-user")
        self.desktop.keys(box, "Return")
        self.desktop.gone(box)
        self.desktop.keys(dlg, "ctrl+Next", "alt+t", "ctrl+Prior")
        self.act(c, dlg, ["alt+s"], "Failed to save configuration!\n\n" + self.REFUSED_SAVE)
        self.assertEqual(self.svc.config_bytes(), before)
        self.assertTrue(self.svc.wait_running(True, within=1))
        self.act(c, dlg, ["Escape"], "Save changes?\n\n ", answer="alt+n")
        c.wait_log("Closing configuration dialog.")
        self.close_main(c, wid)

    def test_configuration_test_streams_lines_and_verdict_stop_and_again(self):
        c = self.client()
        wid, dlg = self.open_dialog(c)
        self.desktop.keys(dlg, "ctrl+Next", "alt+c")
        test = self.desktop.window("Corvane Zuzi Configuration Test", c.proc.pid)
        c.wait_log("Configuration test shown: ", within=60)
        self.desktop.shot("configuration-test")
        self.desktop.keys(test, "alt+a")
        c.wait_log("Configuration test shown: ", within=60, count=2)
        # A slow server keeps the next run going long enough to stop it.
        self.server.control(action="delay", ms=8000, count=-1)
        try:
            self.desktop.keys(test, "alt+a")
            time.sleep(1.0)
            self.desktop.keys(test, "alt+s")
            c.wait_log("Configuration test stopped with")
            self.desktop.shot("configuration-test-stopped")
        finally:
            self.server.control(action="reset")
        time.sleep(1.0)
        self.assertEqual(c.log().count("Configuration test shown: "), 2)
        self.desktop.keys(test, "Escape")
        self.desktop.gone(test)
        self.desktop.keys(dlg, "alt+F4")
        c.wait_log("Closing configuration dialog.")
        self.close_main(c, wid)


class ClientSettings(ClientTest):
    TITLE = "Corvane Zuzi Client Settings"

    def open_settings(self, c, wid):
        self.desktop.keys(wid, "alt+f", "Down", "Down", "Down", "Return")  # "Client Settings ..." has no mnemonic
        dlg = self.desktop.window(self.TITLE, c.proc.pid)
        time.sleep(0.3)  # mapped is not yet focused
        return dlg

    def close_asking(self, c, dlg, answer, count):
        """Closes the dialog with Escape, which asks whether to apply the changes, and answers."""
        before = set(self.desktop.windows(c.proc.pid))
        self.desktop.keys(dlg, "Escape")
        box = self.desktop.new_window(self.TITLE, c.proc.pid, before)
        c.wait_log("Message %s: %s" % (self.TITLE, escaped("Apply changes?\n\n ")), count=count)
        if count == 1:
            self.desktop.shot("client-settings-apply-changes")
        self.desktop.keys(box, answer)
        self.desktop.gone(box)

    def test_closing_asks_to_apply_a_change_of_any_field_and_nothing_without_one(self):
        c = self.client()
        wid = self.connected_main_window(c)
        with open(c.cfg_path, "rb") as f:
            original = f.read()

        dlg = self.open_settings(c, wid)
        self.desktop.shot("client-settings")
        self.desktop.keys(dlg, "Escape")
        self.assertTrue(self.desktop.gone(dlg))
        self.assertNotIn("Apply changes?", c.log(), "no change, no question")

        edits = {  # keys from the first field, the host
            "svcHost": ["ctrl+a", "1", "2", "7", "period", "0", "period", "0", "period", "1"],
            "svcPort": ["Tab", "ctrl+a", "4", "5", "6", "5", "9"],
            "preInitTrace": ["Tab", "Tab", "space"],
            "file time-out": ["alt+a", "shift+Tab", "shift+Tab", "ctrl+a", "9", "9"],
        }
        asked = 0
        for field, keys in edits.items():
            with self.subTest(field=field):
                dlg = self.open_settings(c, wid)
                self.desktop.keys(dlg, *keys)
                asked += 1
                self.close_asking(c, dlg, "Escape", asked)  # Cancel: the dialog stays
                self.assertIn(dlg, self.desktop.windows(c.proc.pid))
                asked += 1
                self.close_asking(c, dlg, "alt+n", asked)  # No: closed, nothing saved
                self.assertTrue(self.desktop.gone(dlg))
                with open(c.cfg_path, "rb") as f:
                    self.assertEqual(f.read(), original)

        dlg = self.open_settings(c, wid)
        self.desktop.keys(dlg, *edits["svcHost"])
        self.close_asking(c, dlg, "alt+y", asked + 1)  # Yes: saved as "Save" does
        saved = "Client settings saved. Please restart the UI to use the new configuration."
        box = self.desktop.window(self.TITLE, c.proc.pid)
        c.message_shown(self.TITLE, saved)
        self.desktop.shot("client-settings-saved")
        self.desktop.keys(box, "Return")
        self.assertTrue(self.desktop.gone(dlg))
        with open(c.cfg_path) as f:
            self.assertEqual(json.load(f)["svcHost"], "127.0.0.1")
        self.close_main(c, wid)


class HelpAndAbout(ClientTest):
    def help_item(self, wid, position):
        self.desktop.keys(wid, "alt+h", *["Down"] * position, "Return")

    def test_help_items_open_their_links_in_the_default_browser(self):
        # The user's default browser is a recorder of the links it is given.
        home = tempfile.mkdtemp(prefix="cvzbrowser")
        self.addCleanup(shutil.rmtree, home, True)
        links = os.path.join(home, "links")
        recorder = os.path.join(home, "bin", "xdg-open")  # also where a desktop without GIO's choice looks
        os.makedirs(os.path.dirname(recorder))
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % links)
        os.chmod(recorder, 0o755)
        os.makedirs(os.path.join(home, "data", "applications"))
        with open(os.path.join(home, "data", "applications", "cvz-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % recorder)
        os.makedirs(os.path.join(home, "config"))
        with open(os.path.join(home, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=cvz-recorder.desktop\n"
                    "x-scheme-handler/https=cvz-recorder.desktop\n")
        env = {"XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "PATH": os.path.dirname(recorder) + ":" + os.environ["PATH"]}

        def opened():
            return read_lines(links)

        c = self.client(env=env)
        wid = self.connected_main_window(c)
        self.desktop.keys(wid, "alt+h")
        self.desktop.shot("main-window-help-menu")
        self.desktop.keys(wid, "Escape")
        before = set(self.desktop.windows(c.proc.pid))
        for position, answer, count in ((0, None, 1), (1, None, 2), (2, "alt+n", 2), (2, "alt+y", 3)):
            with self.subTest(position=position, answer=answer):
                self.help_item(wid, position)
                if answer:
                    box = self.desktop.new_window(MAIN, c.proc.pid, before)
                    c.message_shown(MAIN, "Do you want to download Corvane Live Help?")
                    self.desktop.shot("live-help-question-" + answer)
                    self.desktop.keys(box, answer)
                    self.desktop.gone(box)
                self.assertTrue(wait_for(lambda: len(opened()) >= count), opened())
                time.sleep(0.5)
                self.assertEqual(len(opened()), count, opened())
        self.assertEqual(len(set(opened())), 3, "help, website and live help each have their link")
        for link in opened():
            self.assertRegex(link, r"^https?://[^ ]+$")
        self.assertNotIn("Failed to open default browser", c.log())
        self.close_main(c, wid)

    def test_about_shows_the_product_and_a_second_one_replaces_the_first(self):
        c = self.client()
        wid = self.connected_main_window(c)
        self.help_item(wid, 3)
        first = self.desktop.window("About Corvane Zuzi", c.proc.pid)
        self.desktop.shot("about")
        self.help_item(wid, 3)
        second = self.desktop.new_window("About Corvane Zuzi", c.proc.pid, {first})
        self.assertTrue(self.desktop.gone(first))
        self.desktop.keys(second, "Return")
        self.assertTrue(self.desktop.gone(second))
        self.close_main(c, wid)


if __name__ == "__main__":
    ARTIFACTS = os.path.abspath(sys.argv.pop(2))
    BIN_DIR = os.path.abspath(sys.argv[1])
    for tool in ("Xvfb", "openbox", "xdotool", "import", "xprop"):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            sys.exit(77)
    peers.main()
