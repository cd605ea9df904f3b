"""Runs a program under the restrictions of a systemd unit, applied by hand where systemd does not run.

    confine.py [--trace-syscalls FILE] UNIT-FILE WRITABLE-FOLDER... -- PROGRAM [ARGUMENT...]

The WRITABLE-FOLDERs stand for the unit's state folder and an administrator's ReadWritePaths=.
A private mount namespace sees every file system read-only but those folders, a fresh /tmp and
/var/tmp; then the program runs with the unit's capability bounding set, no new privileges and no
writable executable memory. The unit must ask for each of these, and may ask for nothing else
that this program cannot apply by hand, so the unit and its test cannot drift apart. The system
call filter is not applied: with --trace-syscalls the program runs under strace, which writes
every call it makes to FILE for the test to check against the filter.
"""
import ctypes
import os
import subprocess
import sys

CLONE_NEWNS = 0x00020000
PR_SET_MDWE = 65
PR_MDWE_REFUSE_EXEC_GAIN = 1

# What systemd does that no test needs to copy, or that only narrows what these restrictions allow.
NOT_APPLIED_BY_HAND = {
    "Type", "ExecStart", "ExecReload", "User", "TimeoutStopSec", "Restart", "RestartSec", "StateDirectory",
    "RuntimeDirectory", "RuntimeDirectoryMode", "PrivateDevices", "ProtectKernelModules", "ProtectKernelLogs",
    "ProtectClock", "ProtectHostname", "RestrictNamespaces", "RestrictAddressFamilies", "RestrictRealtime",
    "RestrictSUIDSGID", "LockPersonality", "SystemCallArchitectures", "SystemCallFilter", "SystemCallErrorNumber",
}
APPLIED = {
    "CapabilityBoundingSet": None, "NoNewPrivileges": "yes", "ProtectSystem": "strict", "ProtectHome": "read-only",
    "PrivateTmp": "yes", "PrivateMounts": "yes", "ProtectKernelTunables": "yes", "ProtectControlGroups": "yes",
    "MemoryDenyWriteExecute": "yes",
}


def service_section(unit_file):
    settings, section = {}, None
    with open(unit_file) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line:
                key, value = line.split("=", 1)
                settings[key] = value
    return settings


def check_applicable(settings):
    for key, value in settings.items():
        if key in NOT_APPLIED_BY_HAND:
            continue
        if key not in APPLIED:
            sys.exit("confine.py: the unit's %s= is not applied by hand" % key)
        if APPLIED[key] is not None and value != APPLIED[key]:
            sys.exit("confine.py: the unit's %s=%s is not applied by hand (only %s)" % (key, value, APPLIED[key]))
    missing = [key + "=" for key in APPLIED if key not in settings]
    if missing:
        sys.exit("confine.py: the unit lacks what its test applies: " + " ".join(missing))


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


def mount_points():
    with open("/proc/self/mountinfo") as f:
        # The mount point is the fifth field; blanks and the like come octal-escaped.
        return [line.split()[4].encode().decode("unicode_escape") for line in f]


def private_read_only_view(writable):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        sys.exit("confine.py: unshare: " + os.strerror(ctypes.get_errno()))
    mount("--make-rprivate", "/")
    for folder in writable:
        mount("--bind", folder, folder)
    for point in mount_points():
        # /proc and /dev stay as they are but for /proc/sys (the unit guards the rest by other means).
        if point in writable or point in ("/proc", "/dev") or point.startswith(("/proc/", "/dev/")):
            continue
        subprocess.run(["mount", "-o", "remount,bind,ro", point], check=False, stderr=subprocess.DEVNULL)
    mount("--bind", "/proc/sys", "/proc/sys")
    mount("-o", "remount,bind,ro", "/proc/sys")
    for tmp in ("/tmp", "/var/tmp"):
        mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", tmp)
    if libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
        sys.exit("confine.py: PR_SET_MDWE: " + os.strerror(ctypes.get_errno()))


def main():
    args = sys.argv[1:]
    if args[0] == "--trace-syscalls":
        trace_file, args = args[1], args[2:]
    else:
        trace_file = None
    split = args.index("--")
    unit_file, writable, program = args[0], args[1:split], args[split + 1:]
    if trace_file:
        program = ["strace", "--follow-forks", "--quiet=all", "--signal=none", "--output=" + trace_file] + program
    settings = service_section(unit_file)
    check_applicable(settings)
    caps = ",".join("+" + c.lower().removeprefix("cap_") for c in settings["CapabilityBoundingSet"].split())
    private_read_only_view([os.path.realpath(w) for w in writable])
    os.execvp("setpriv", ["setpriv", "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all," + caps, "--"]
              + program)


if __name__ == "__main__":
    main()
