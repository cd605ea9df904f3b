#!/usr/bin/env bash
# The Debian packages on this machine, from a clean state each round:
# 1. both installed with apt-get: the programs started from /usr/bin with no environment, the
#    desktop client, the unit checked by systemd-analyze (verified, confined) and compared with the
#    one `CVZuziSvc I` writes, the configuration's manual page and example, the service in its
#    console mode uploading a document to refserver; then purged without a trace.
# 2. the service package alone: no GTK or X library in its dependencies, nothing of the desktop
#    client installed, purged without a trace.
# 3. the single package of earlier versions upgraded to the two: an upgrade keeps the unit
#    disabled when an administrator disabled it, remove disables the unit and keeps the
#    configuration, purge keeps documents and a group with members.
# It installs system-wide, so it runs only as root with CORVANE_PACKAGE_TEST=1 (CI sets it).
# Usage: install-test.sh PACKAGE-FOLDER REFSERVER ($CORVANE_PACKAGE_DIR, when set, names the
# folder scripts/package built the packages into)
set -euo pipefail

if [ "${CORVANE_PACKAGE_TEST:-}" != 1 ] || [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installs a package system-wide; runs as root with CORVANE_PACKAGE_TEST=1"
  exit 77
fi
packages=${CORVANE_PACKAGE_DIR:-$1}
the_package() { # name: the one package of that name in the folder
  local found=("$packages/$1"_*.deb)
  [ ${#found[@]} = 1 ] && [ -f "${found[0]}" ] ||
    { echo "want one $1 package in $packages, found: ${found[*]}; build them with scripts/package" >&2; exit 1; }
  realpath "${found[0]}"
}
deb=$(the_package corvane-zuzi)
desktop_deb=$(the_package corvane-zuzi-desktop)
refserver=$2

export DEBIAN_FRONTEND=noninteractive
product=/var/lib/Corvane
unit=/lib/systemd/system/corvane-zuzi.service
wants=/etc/systemd/system/multi-user.target.wants/corvane-zuzi.service
kept_document=$product/CVZuzi/Backup/corvane-package-test.pdf
work=$(mktemp -d /tmp/cvz-package-test-XXXXXX)
svc= srv=

fail() { echo "FAIL: $*" >&2; exit 1; }
# Recommended packages (pkexec) would outlive the purge the file lists check; the test needs none.
apt() {
  apt-get -y -qq -o DPkg::Lock::Timeout=300 -o APT::Install-Recommends=false "$@" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; return 1; }
}
installed() { # [package]
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' "${1:-corvane-zuzi}" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != not-installed ]
}
purge_all() {
  local present=()
  for p in corvane-zuzi-desktop corvane-zuzi; do
    if installed "$p"; then present+=("$p"); fi
  done
  [ ${#present[@]} = 0 ] || apt purge "${present[@]}" || dpkg --purge --force-all "${present[@]}" >/dev/null
}
# Whatever a run that died left behind: the packages in any state, and the last round's
# document and group member.
clear_leftovers() {
  purge_all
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

# The same file lists as before installing.
purged_without_a_trace() {
  ! installed || fail "corvane-zuzi is still installed after purge"
  ! installed corvane-zuzi-desktop || fail "corvane-zuzi-desktop is still installed after purge"
  file_list >"$work/after"
  diff "$work/before" "$work/after" || fail "the file lists before installation and after purge differ"
  [ -n "$group_before" ] || ! getent group corvane >/dev/null || fail "the group corvane is still there"
}

echo "== install both packages"
apt install "$deb" "$desktop_deb"
installed || fail "the package is not installed"
installed corvane-zuzi-desktop || fail "the desktop package is not installed"
getent group corvane >/dev/null || fail "no group corvane"
[ -d "$product" ] || fail "no $product"
[ -L "$wants" ] || fail "the unit is not enabled"

echo "== the program runs from /usr/bin with no environment"
code=0
env -i /usr/bin/CVZuziSvc >"$work/out" 2>"$work/err" || code=$?
[ $code = 1 ] || fail "exit code $code; stderr: $(cat "$work/err")"
grep -q "'CVZuziSvc -test'" "$work/err" || fail "stderr: $(cat "$work/err")"
grep -q "^To install run as admininstrator/root:" "$work/out" || fail "no usage text"
[ "$(stat -c %a "$product/log")" = 755 ] || fail "the log folder is writable by others: $(stat -c %A "$product/log")"
env -i /usr/bin/cvzuzi --help >"$work/out" 2>&1 || fail "cvzuzi --help: $(cat "$work/out")"
grep -q "^Usage: cvzuzi" "$work/out" || fail "cvzuzi prints no usage text"
[ -e /usr/share/man/man1/cvzuzi.1.gz ] || fail "no manual page of cvzuzi"
[ -e /usr/share/bash-completion/completions/cvzuzi ] || fail "no bash completion of cvzuzi"
for program in CVZuziSvc cvzuzi; do
  env -i /usr/bin/$program --version | grep -qx "$program [0-9.]*" || fail "$program --version"
done

echo "== the desktop client"
# Started as a file manager starts it, with no service to reach and no window allowed: it finds
# its pictures in /usr/share, gives up on the drop and ends by itself, saying so in its exit status.
touch "$work/letter.pdf"
code=0
timeout 60 xvfb-run -a env CORVANE_LOCALAPPDATA="$work/ui" /usr/bin/CVZuziUI -noui "$work/letter.pdf" \
  >"$work/out" 2>&1 || code=$?
[ $code = 1 ] || fail "CVZuziUI -noui sent nothing, exit code $code: $(cat "$work/out")"
env -i /usr/bin/CVZuziUI --help | grep -q -- "-noui" || fail "CVZuziUI --help without a display"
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

echo "== the configuration's manual page and example"
page=$(man -w CVZuziSvcConfig.json) || fail "no manual page of the configuration file"
# Every key of the README's reference, in the page as installed.
/usr/bin/python3 - "$(dirname "$0")/../../README.md" "$page" <<'PY' || fail "the configuration's manual page lacks keys"
import gzip, re, sys
readme, page = open(sys.argv[1]).read(), gzip.open(sys.argv[2], "rt").read()
table = readme.split("## Service configuration")[1].split("\n## ")[0]
keys = [k for row in re.findall(r"^\| (`.*?) \|", table, re.M) for k in re.findall(r"`(\w+)`", row)]
missing = [k for k in keys if k not in page]
if missing or len(keys) < 30:
    sys.exit("keys in the README: %d, missing from the page: %s" % (len(keys), missing))
PY
example=/usr/share/doc/corvane-zuzi/examples/CVZuziSvcConfig.json
/usr/bin/python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$example" || fail "no valid example at $example"
dashboard=/usr/share/doc/corvane-zuzi/examples/cvzuzi-dashboard.json
/usr/bin/python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["panels"]' "$dashboard" ||
  fail "no dashboard at $dashboard"

echo "== the unit"
# With the manual pages installed, verify also finds the ones its Documentation= names.
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
exposure=$(systemd-analyze security --offline=yes "$unit" | sed -n 's/^.*Overall exposure level for corvane-zuzi.service: \([0-9.]*\).*$/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 4.0) }' || fail "the unit's exposure is '$exposure', above 4.0"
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

echo "== purge leaves nothing behind, the socket of a killed foreground run included"
stale_socket=
if [ ! -e /run/corvane-zuzi ]; then
  stale_socket=/run/corvane-zuzi/ipc.sock
  mkdir -p /run/corvane-zuzi
  /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$stale_socket"
  [ -S "$stale_socket" ] || fail "no socket made at $stale_socket"
fi
apt purge corvane-zuzi corvane-zuzi-desktop
[ -z "$stale_socket" ] || [ ! -e /run/corvane-zuzi ] || fail "purge left /run/corvane-zuzi: $(ls -A /run/corvane-zuzi)"
purged_without_a_trace

echo "== the service package alone brings no GTK or X"
# The closure of its dependencies as apt resolves them, from this machine's package lists.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[ (].*//; s/^ *//' | grep . >"$work/direct"
grep -qx libwxgtk3.2-1 "$work/direct" && fail "the service package depends on wxWidgets"
xargs apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances <"$work/direct" | grep -v '^ ' | sort -u >"$work/closure"
[ "$(wc -l <"$work/closure")" -gt 10 ] || fail "no dependency closure: $(cat "$work/closure")"
graphical=$(grep -E '^(libgtk|libgdk|libx11|libxcb|libwayland|libwx|libcairo|libpango)' "$work/closure" || true)
[ -z "$graphical" ] || fail "the service package pulls graphical libraries: $graphical"
apt install "$deb"
! installed corvane-zuzi-desktop || fail "the desktop package came along"
[ ! -e /usr/bin/CVZuziUI ] || fail "the desktop client is installed with the service package"
env -i /usr/bin/cvzuzi --help >/dev/null 2>&1 || fail "cvzuzi does not run without the desktop package"
[ -e "$unit" ] && [ -L "$wants" ] || fail "the unit is not installed and enabled"
apt purge corvane-zuzi
purged_without_a_trace

echo "== the single package upgraded to the two; an upgrade keeps a disabled unit disabled; remove keeps the configuration; purge keeps documents and a group with members"
# The single package of earlier versions: both packages' files in one, with the service's
# maintainer scripts and the union of their library dependencies, at the version before the split.
single=$work/single
dpkg-deb -R "$deb" "$single"
dpkg-deb -x "$desktop_deb" "$single"
rm "$single/DEBIAN/md5sums"
single_depends=$( (dpkg-deb -f "$deb" Depends; dpkg-deb -f "$desktop_deb" Depends) | tr ',' '\n' |
  sed 's/^ *//' | grep -v '^corvane-zuzi ' | sort -u | paste -sd, | sed 's/,/, /g')
upstream=$(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')
sed -i "s/^Version: .*/Version: $upstream/; s/^Depends: .*/Depends: $single_depends/" "$single/DEBIAN/control"
dpkg-deb --root-owner-group -b "$single" "$work/corvane-zuzi_${upstream}_amd64.deb" >/dev/null
apt install "$work/corvane-zuzi_${upstream}_amd64.deb"
[ -x /usr/bin/CVZuziUI ] || fail "the single package holds no desktop client"
gpasswd -a root corvane >/dev/null
# What the service makes in its product folder, and a document in its default Backup folder.
mkdir -p "$product/log" "$product/Tmp" "$product/CVZuzi/Incoming" "$product/CVZuzi/Outgoing" \
  "$product/CVZuzi/Backup/.rejected"
# Metrics in the product folder, and a file of another program's where a former setting named them.
printf '{"MetricsFile": "%s/cvzuzi.prom"}\n' "$product" >"$product/CVZuziSvcConfig.json"
printf '# HELP cvzuzi_build_info x\n# TYPE cvzuzi_build_info gauge\ncvzuzi_build_info{version="7"} 1\n' \
  >"$product/cvzuzi.prom"
echo "log line" >"$product/log/CVZuziSvc.log"
echo "zip" >"$product/Tmp/upload_17.zip"
echo "document" >"$kept_document"
# An administrator's "disable" (systemctl removes the link) survives an upgrade.
rm "$wants"
apt install "$deb" "$desktop_deb"
[ "$(dpkg-query -W -f='${Version}' corvane-zuzi)" = "$(dpkg-deb -f "$deb" Version)" ] || fail "corvane-zuzi was not upgraded"
installed corvane-zuzi-desktop || fail "the desktop package is not installed"
[ "$(dpkg -S /usr/bin/CVZuziUI)" = "corvane-zuzi-desktop: /usr/bin/CVZuziUI" ] || fail "the desktop client: $(dpkg -S /usr/bin/CVZuziUI)"
[ -e /usr/share/applications/corvane-zuzi.desktop ] && [ -x /usr/libexec/corvane-zuzi/CopyProxyCfg ] ||
  fail "the upgrade lost the desktop client's files"
[ ! -e "$wants" ] || fail "the upgrade enabled the unit an administrator had disabled"
[ -e "$product/CVZuziSvcConfig.json" ] || fail "the upgrade took the configuration"
apt remove corvane-zuzi-desktop
[ ! -e /usr/bin/CVZuziUI ] || fail "removing the desktop package left its client"
[ -x /usr/bin/CVZuziSvc ] || fail "removing the desktop package took the service"
apt remove corvane-zuzi
[ ! -e "$wants" ] || fail "remove left the unit enabled"
[ -e "$product/CVZuziSvcConfig.json" ] || fail "remove took the configuration"
apt purge corvane-zuzi
[ "$(cd "$product" && find . | LC_ALL=C sort | tr '\n' ' ')" = ". ./CVZuzi ./CVZuzi/Backup ./CVZuzi/Backup/corvane-package-test.pdf " ] ||
  fail "purge left or took the wrong files: $(cd "$product" && find .)"
getent group corvane >/dev/null || fail "purge removed the group corvane while it had a member"
echo "package test passed"
