#!/usr/bin/env bash
# The Debian package on this machine: installed with apt-get, its program started from /usr/bin
# with no environment, the service in its console mode uploading a document to refserver, the
# unit checked by systemd-analyze and compared with the one `CVZuziSvc I` writes, then purged
# without a trace. A second round upgrades, removes, then purges: an upgrade keeps the unit
# disabled when an administrator disabled it, remove disables the unit and keeps the
# configuration, purge keeps documents and a group with members.
# It installs system-wide, so it runs only as root with CORVANE_PACKAGE_TEST=1 (CI sets it).
# Usage: install-test.sh PACKAGE.deb REFSERVER ($CORVANE_PACKAGE_DEB, when set, names the package)
set -euo pipefail

if [ "${CORVANE_PACKAGE_TEST:-}" != 1 ] || [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installs a package system-wide; runs as root with CORVANE_PACKAGE_TEST=1"
  exit 77
fi
deb=${CORVANE_PACKAGE_DEB:-$1}
[ -f "$deb" ] || { echo "no package at $deb: build it with scripts/package first" >&2; exit 1; }
deb=$(realpath "$deb")
refserver=$2

export DEBIAN_FRONTEND=noninteractive
product=/var/lib/Corvane
unit=/lib/systemd/system/corvane-zuzi.service
wants=/etc/systemd/system/multi-user.target.wants/corvane-zuzi.service
kept_document=$product/CVZuzi/Backup/corvane-package-test.pdf
work=$(mktemp -d /tmp/cvz-package-test-XXXXXX)
svc= srv=

fail() { echo "FAIL: $*" >&2; exit 1; }
apt() { apt-get -y -qq -o DPkg::Lock::Timeout=300 "$@" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; return 1; }; }
installed() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' corvane-zuzi 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != not-installed ]
}
# Whatever a run that died left behind: the package in any state, and the second round's
# document and group member.
clear_leftovers() {
  if installed; then
    apt purge corvane-zuzi || dpkg --purge --force-all corvane-zuzi >/dev/null
  fi
  if [ -e "$kept_document" ]; then
    rm -f "$kept_document"
    rmdir "$product/CVZuzi/Backup" "$product/CVZuzi" "$product" 2>/dev/null || true
  fi
  if getent group corvane | cut -d: -f4 | tr , '\n' | grep -qx root; then
    gpasswd -d root corvane >/dev/null
    installed || delgroup --system --only-if-empty --quiet corvane || true
  fi
}
cleanup() {
  [ -z "$svc" ] || kill -9 "$svc" 2>/dev/null || true
  [ -z "$srv" ] || kill "$srv" 2>/dev/null || true
  wait 2>/dev/null || true
  clear_leftovers
  rm -rf "$work"
}
# Every file below the folders a package may touch; caches and package manager bookkeeping aside.
file_list() {
  find /etc /usr /var /opt /srv -xdev \( -path /var/cache -o -path /var/log -o -path /var/tmp \
    -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/backups \) -prune -o -print | LC_ALL=C sort
}
wait_for() { # seconds, command...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.1; done
}

trap cleanup EXIT
clear_leftovers
group_before=$(getent group corvane || true)
[ ! -e "$product" ] || fail "$product exists before the package is installed (purge would remove its configuration" \
  "and log; no test may write there): $(find "$product" | tr '\n' ' ')"
file_list >"$work/before"

echo "== install"
apt install "$deb"
installed || fail "the package is not installed"
getent group corvane >/dev/null || fail "no group corvane"
[ -d "$product" ] || fail "no $product"
[ -L "$wants" ] || fail "the unit is not enabled"

echo "== the program runs from /usr/bin with no environment"
code=0
env -i /usr/bin/CVZuziSvc >"$work/out" 2>"$work/err" || code=$?
[ $code = 1 ] || fail "exit code $code; stderr: $(cat "$work/err")"
[ "$(cat "$work/err")" = "Service dispatching failed! OS error code:107" ] || fail "stderr: $(cat "$work/err")"
grep -q "^To install run as admininstrator/root:" "$work/out" || fail "no usage text"
[ "$(stat -c %a "$product/log")" = 755 ] || fail "the log folder is writable by others: $(stat -c %A "$product/log")"
env -i /usr/bin/cvzuzi --help >"$work/out" 2>&1 || fail "cvzuzi --help: $(cat "$work/out")"
grep -q "^Usage: cvzuzi" "$work/out" || fail "cvzuzi prints no usage text"
[ -e /usr/share/man/man1/cvzuzi.1.gz ] || fail "no manual page of cvzuzi"

echo "== the desktop client"
# Started as a file manager starts it, with no service to reach and no window allowed: it finds
# its pictures in /usr/share, gives up on the drop and ends by itself.
touch "$work/letter.pdf"
timeout 60 xvfb-run -a env CORVANE_LOCALAPPDATA="$work/ui" /usr/bin/CVZuziUI -noui "$work/letter.pdf" \
  >"$work/out" 2>&1 || fail "CVZuziUI -noui: $(cat "$work/out")"
grep -q "Wnd bckgrnd img sz:" "$work/ui/Corvane/log/CVZuziUI.log" || fail "CVZuziUI found no background picture"
grep -q "^Exec=CVZuziUI %F$" /usr/share/applications/corvane-zuzi.desktop || fail "no desktop entry"
[ -e /usr/share/icons/hicolor/256x256/apps/corvane-zuzi.png ] || fail "no icon"
[ -e /usr/share/man/man1/CVZuziUI.1.gz ] || fail "no manual page of CVZuziUI"
helper=/usr/libexec/corvane-zuzi/CopyProxyCfg
CORVANE_SYSTEMD_UNIT_DIR="$work/proxy-units" CORVANE_SYSTEMCTL=true "$helper" http_proxy=http://proxy.test:3128 \
  || fail "$helper refused a proxy"
grep -qx 'Environment="http_proxy=http://proxy.test:3128"' "$work/proxy-units/corvane-zuzi.service.d/proxy.conf" \
  || fail "the proxy drop-in: $(cat "$work/proxy-units/corvane-zuzi.service.d/proxy.conf")"
if CORVANE_SYSTEMD_UNIT_DIR="$work/proxy-units" CORVANE_SYSTEMCTL=true "$helper" "http_proxy=a
Environment=LD_PRELOAD=/tmp/x.so" 2>/dev/null; then fail "$helper took a value with a line break"; fi

echo "== the unit"
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
mkdir "$work/units"
env -i CORVANE_PROGRAMDATA="$work/upkeep" CORVANE_SYSTEMD_UNIT_DIR="$work/units" CORVANE_SYSTEMCTL=/bin/true \
  /usr/bin/CVZuziSvc I </dev/null >/dev/null || fail "CVZuziSvc I into a folder of units"
cmp "$unit" "$work/units/corvane-zuzi.service" || fail "the package's unit differs from the one CVZuziSvc I writes"

echo "== the service uploads to refserver"
export CORVANE_PROGRAMDATA=$work/programdata
mkdir -p "$CORVANE_PROGRAMDATA/Corvane"
"$refserver" --data "$work/server" --init-account >"$work/account.json"
"$refserver" --data "$work/server" --listen 127.0.0.1:0 --port-file "$work/port" >"$work/server.log" 2>&1 &
srv=$!
wait_for 10 test -s "$work/port" || fail "refserver did not start"
/usr/bin/python3 - "$work" "http://127.0.0.1:$(cat "$work/port")/" <<'PY'
import json, os, sys
work, site = sys.argv[1], sys.argv[2]
cfg = json.load(open(os.path.join(work, "account.json")))
cfg.update({"SrvURL": site, "SrvURL2": site, "BackupExpireSecs": 86400,
            "ReceiveFolder": os.path.join(work, "Incoming"), "SpoolFolder": os.path.join(work, "Outgoing"),
            "BackupFolder": os.path.join(work, "Backup")})
fd = os.open(os.path.join(os.environ["CORVANE_PROGRAMDATA"], "Corvane", "CVZuziSvcConfig.json"),
             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(cfg, f, indent=4, sort_keys=True)
PY
svc_log=$CORVANE_PROGRAMDATA/Corvane/log/CVZuziSvc.log
env -i CORVANE_PROGRAMDATA="$CORVANE_PROGRAMDATA" /usr/bin/CVZuziSvc -test >"$work/svc.out" 2>&1 &
svc=$!
wait_for 20 grep -q "Svc running" "$svc_log" 2>/dev/null || fail "the service did not start: $(cat "$work/svc.out")"
head -c 200000 /dev/urandom >"$work/contract.pdf"
mv "$work/contract.pdf" "$work/Incoming/"
wait_for 60 test -e "$work/Backup/contract.pdf" || fail "the document did not reach Backup: $(tail -20 "$svc_log")"
/usr/bin/python3 - "$work" <<'PY' || fail "the server holds no verified copy of the document"
import glob, hashlib, json, os, sys
work = sys.argv[1]
sent = hashlib.sha1(open(os.path.join(work, "Backup", "contract.pdf"), "rb").read()).hexdigest()
for session in glob.glob(os.path.join(work, "server", "sessions", "*")):
    state = json.load(open(os.path.join(session, "state.json")))
    stored = os.path.join(session, "files", "contract.pdf")
    if state["verified"] and os.path.exists(stored) and hashlib.sha1(open(stored, "rb").read()).hexdigest() == sent:
        sys.exit(0)
sys.exit(1)
PY
kill -TERM "$svc"
code=0; wait "$svc" || code=$?; svc=
[ $code = 0 ] || fail "the service exited with $code after SIGTERM"
unset CORVANE_PROGRAMDATA

echo "== purge leaves nothing behind"
apt purge corvane-zuzi
! installed || fail "still installed after purge"
file_list >"$work/after"
diff "$work/before" "$work/after" || fail "the file lists before installation and after purge differ"
[ -n "$group_before" ] || ! getent group corvane >/dev/null || fail "the group corvane is still there"

echo "== upgrade keeps a disabled unit disabled; remove keeps the configuration; purge keeps documents and a group with members"
apt install "$deb"
gpasswd -a root corvane >/dev/null
# What the service makes in its product folder, and a document in its default Backup folder.
mkdir -p "$product/log" "$product/Tmp" "$product/CVZuzi/Incoming" "$product/CVZuzi/Outgoing" \
  "$product/CVZuzi/Backup/.rejected"
echo '{}' >"$product/CVZuziSvcConfig.json"
echo "log line" >"$product/log/CVZuziSvc.log"
echo "zip" >"$product/Tmp/upload_17.zip"
echo "document" >"$kept_document"
# An administrator's "disable" (systemctl removes the link) survives an upgrade.
rm "$wants"
apt install --reinstall "$deb"
[ ! -e "$wants" ] || fail "the upgrade enabled the unit an administrator had disabled"
[ -e "$product/CVZuziSvcConfig.json" ] || fail "the upgrade took the configuration"
apt remove corvane-zuzi
[ ! -e "$wants" ] || fail "remove left the unit enabled"
[ -e "$product/CVZuziSvcConfig.json" ] || fail "remove took the configuration"
apt purge corvane-zuzi
[ "$(cd "$product" && find . | LC_ALL=C sort | tr '\n' ' ')" = ". ./CVZuzi ./CVZuzi/Backup ./CVZuzi/Backup/corvane-package-test.pdf " ] ||
  fail "purge left or took the wrong files: $(cd "$product" && find .)"
getent group corvane >/dev/null || fail "purge removed the group corvane while it had a member"
echo "package test passed"
