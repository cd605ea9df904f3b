"""A desktop for the client's tests: Xvfb with openbox, driven with xdotool, photographed with
ImageMagick's import. Every window a test opens is kept as a screenshot in the artifacts folder."""
import os
import re
import subprocess
import time

from service_peers import wait_for  # the IPC tests' folder is on the path


class Desktop:
    def __init__(self, artifacts):
        self.artifacts = artifacts
        os.makedirs(artifacts, exist_ok=True)
        read_end, write_end = os.pipe()
        # -noreset: by default the server resets when its last client leaves, and a window manager
        # connecting just then is cut off and exits without a word (the readiness probe below
        # connects and leaves, again and again, while openbox is still starting on a loaded machine).
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no notification daemon: summaries go to the log
        self.wm_errors = open(os.path.join(artifacts, "openbox.stderr"), "w+")
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=self.wm_errors)
        # Generous: on a loaded machine a window manager's start can take seconds.
        if not wait_for(lambda: "window id" in self._run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), 30):
            self.wm_errors.seek(0)
            state = "running" if self.wm.poll() is None else "exit %d" % self.wm.returncode
            said = self.wm_errors.read()[-2000:]
            self.stop()
            raise RuntimeError("openbox did not start within 30 s (%s); it said:\n%s" % (state, said))

    def _run(self, argv, check=False):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (argv, r.stderr))
        return r.stdout

    def xdo(self, *args):
        return self._run(["xdotool"] + list(args))

    def windows(self, pid=None):
        """{window id: title} of the visible windows (of one process when pid is given)."""
        argv = ["search", "--onlyvisible"] + (["--pid", str(pid)] if pid else ["--name", "."])
        found = {}
        for wid in self.xdo(*argv).split():
            found[wid] = self.xdo("getwindowname", wid).strip()
        return found

    def window(self, title, pid=None, within=20.0):
        """The id of a visible window whose whole title is `title`."""
        def find():
            for wid, name in self.windows(pid).items():
                if name == title:
                    return wid
            return None
        wid = wait_for(find, within)
        if not wid:
            raise AssertionError("no window %r; visible: %r" % (title, self.windows()))
        return wid

    def new_window(self, title, pid, before, within=20.0):
        """A visible window titled `title` that is not among `before` (ids seen earlier)."""
        def find():
            for wid, name in self.windows(pid).items():
                if name == title and wid not in before:
                    return wid
            return None
        wid = wait_for(find, within)
        if not wid:
            raise AssertionError("no new window %r; visible: %r" % (title, self.windows()))
        time.sleep(0.3)  # mapped is not yet focused
        return wid

    def gone(self, wid, within=20.0):
        return wait_for(lambda: wid not in self.windows(), within)

    def focus(self, wid):
        self.xdo("windowactivate", "--sync", wid)
        time.sleep(0.2)

    def keys(self, wid, *keys):
        self.focus(wid)
        for k in keys:
            self.xdo("key", k)
            time.sleep(0.15)

    KEYSYMS = {"/": "slash", ".": "period", "-": "minus", "_": "underscore", " ": "space", ":": "colon"}

    def type(self, wid, text):
        """Types plain text key by key (xdotool's own typing upsets the keymap for later shortcuts)."""
        self.focus(wid)
        for c in text:
            self.xdo("key", self.KEYSYMS.get(c, c))

    def geometry(self, wid):
        out = self.xdo("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, wid, x, y):
        """Clicks at (x, y) inside the window."""
        self.focus(wid)
        self.xdo("mousemove", "--window", wid, str(x), str(y))
        time.sleep(0.1)
        self.xdo("click", "1")

    def shot(self, name):
        time.sleep(0.4)  # let the last paint land
        path = os.path.join(self.artifacts, re.sub(r"[^A-Za-z0-9_.-]", "_", name) + ".png")
        self._run(["import", "-window", "root", path], check=True)
        return path

    def stop(self):
        for proc in (self.wm, self.xvfb):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        self.wm_errors.close()
