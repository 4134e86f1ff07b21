#!/usr/bin/env bash
# Stages `cmake --install` and checks what an operator gets: the programs, the
# units, the example configurations (0600, never replacing an operator's own), the
# sysusers.d entry and the documentation; then lets systemd-analyze verify the
# units and scores their sandboxes (systemd-analyze security, at most 2.0 each).
# Exits 77 (skipped) only when systemd-analyze is not installed, after the other
# checks passed.
#
# usage: packaging_test.sh <build dir>
set -uo pipefail

build=${1:?usage: packaging_test.sh <build dir>}
daemons=(quenlow orvendel tamsry)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# stage <dir> <prefix>: installs into <dir> with DESTDIR, quietly unless it fails.
stage() {
  if ! DESTDIR="$1" cmake --install "$build" --prefix "$2" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "cmake --install --prefix $2 failed"
    return 1
  fi
}

expect_file() {  # <path> <octal mode>
  if [ ! -f "$1" ]; then
    fail "missing $1"
  elif [ "$(stat -c %a "$1")" != "$2" ]; then
    fail "$1 has mode $(stat -c %a "$1"), not $2"
  fi
}

expect_line() {  # <file> <exact line>
  grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"
}

# --- The Debian layout: prefix /usr, staged under DESTDIR ----------------------
root="$work/root"
stage "$root" /usr || exit 1
for d in "${daemons[@]}"; do
  [ -x "$root/usr/sbin/$d" ] || fail "missing program /usr/sbin/$d"
  expect_file "$root/etc/$d.conf" 600
  cmp -s "$root/etc/$d.conf" "$(dirname "$0")/../../packaging/etc/$d.conf" ||
    fail "/etc/$d.conf is not the example"
  unit="$root/usr/lib/systemd/system/$d.service"
  expect_file "$unit" 644
  expect_line "$unit" "ExecStart=/usr/sbin/$d"
  expect_line "$unit" "Documentation=file:/usr/share/doc/velmoor_daemons/operations.md"
  expect_file "$root/usr/share/doc/velmoor_daemons/examples/$d.conf" 644
done
expect_file "$root/usr/share/doc/velmoor_daemons/operations.md" 644
expect_file "$root/usr/share/doc/velmoor_daemons/README.md" 644
expect_file "$root/usr/lib/sysusers.d/velmoor.conf" 644
expect_file "$root/usr/share/velmoor-daemons/prometheus/velmoor.rules.yml" 644
for d in "${daemons[@]}"; do
  expect_file "$root/usr/share/man/man8/$d.8" 644
  expect_file "$root/usr/share/man/man5/$d.conf.5" 644
  # man reads the installed page: no warning from groff, and a NAME line.
  page=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man8/$d.8" 2>"$work/man.err") ||
    fail "man cannot show $d(8)"
  [ -s "$work/man.err" ] && fail "$d(8): $(cat "$work/man.err")"
  grep -qE "^ *$d +- " <<<"$page" || fail "$d(8) has no NAME line for $d"
done
[ -e "$root/usr/etc" ] && fail "configuration went to /usr/etc instead of /etc"

# The user the units run as is what the sysusers.d entry creates.
if command -v systemd-sysusers >/dev/null; then
  mkdir -p "$root/etc"
  systemd-sysusers --root="$root" >/dev/null 2>&1 || fail "systemd-sysusers rejects velmoor.conf"
  grep -q '^velmoor:' "$root/etc/passwd" 2>/dev/null || fail "sysusers.d made no user velmoor"
  grep -q '^velmoor:' "$root/etc/group" 2>/dev/null || fail "sysusers.d made no group velmoor"
fi
for d in "${daemons[@]}"; do
  expect_line "$root/usr/lib/systemd/system/$d.service" "User=velmoor"
done

# --- A second install keeps the operator's configuration -----------------------
echo "master_dbpass = the operator's own" >"$root/etc/quenlow.conf"
chmod 600 "$root/etc/quenlow.conf"
stage "$root" /usr || exit 1
grep -qx "master_dbpass = the operator's own" "$root/etc/quenlow.conf" ||
  fail "a reinstall replaced the operator's /etc/quenlow.conf"

# --- Another prefix: the units name that prefix's programs ---------------------
local_root="$work/local"
stage "$local_root" /usr/local || exit 1
for d in "${daemons[@]}"; do
  expect_line "$local_root/usr/local/lib/systemd/system/$d.service" "ExecStart=/usr/local/sbin/$d"
  expect_file "$local_root/usr/local/etc/$d.conf" 600
done

# --- systemd-analyze verify ----------------------------------------------------
# verify wants the program of ExecStart= to exist; it is only staged, so each unit
# is verified as a copy that points at the staged program and is otherwise the same.
if ! command -v systemd-analyze >/dev/null; then
  [ "$failures" -eq 0 ] || exit 1
  echo "SKIPPED: systemd-analyze verify: systemd-analyze is not installed (package systemd)"
  exit 77
fi
mkdir -p "$work/verify"
for d in "${daemons[@]}"; do
  sed "s#^ExecStart=/usr/sbin/#ExecStart=$root/usr/sbin/#" \
    "$root/usr/lib/systemd/system/$d.service" >"$work/verify/$d.service"
done
# It reports unknown or malformed settings as warnings with status 0: any output
# at all is a failure.
(cd "$work/verify" && systemd-analyze verify "${daemons[@]/%/.service}") >"$work/verify.log" 2>&1
status=$?
if [ "$status" -ne 0 ] || [ -s "$work/verify.log" ]; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify (status $status)"
fi

# The sandbox: systemd's own exposure score of each installed unit, at most 2.0
# (of 10; --threshold counts in tenths).
for d in "${daemons[@]}"; do
  if ! systemd-analyze security --offline=yes --threshold=20 "$work/verify/$d.service" >"$work/security.log" 2>&1; then
    grep -E '✗|Overall' "$work/security.log" >&2
    fail "$d.service: systemd-analyze security scores it above 2.0"
  else
    grep -o 'Overall exposure level.*' "$work/security.log"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packaging: layout, modes, units and sysusers.d entry as documented"
