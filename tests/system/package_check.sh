#!/usr/bin/env bash
# Checks the packages `./build.sh package` made: lintian on the Debian package;
# each package's version (the top entry of debian/changelog), its files with their
# modes and owners, and its configuration files; then installs, upgrades, removes
# and purges each in a throwaway root (tests/system/throwaway_root.sh), never on this
# machine: the user velmoor is made, systemd is reloaded and no daemon is started
# or enabled, an edited configuration survives an upgrade, removal stops the
# daemons and purging leaves nothing of the package's but the user.
#
# usage: package_check.sh <folder holding the .deb and the .rpm>
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

daemons=(quenlow orvendel tamsry)
doc=/usr/share/doc/velmoor-daemons

# ---- Inside a throwaway root: one install, upgrade and removal ----------------

expect_mode() {  # <path> <mode as stat -c %a> <owner:group>
  local got
  got=$(stat -c '%a %U:%G' "$1" 2>/dev/null) || { fail "missing $1"; return; }
  [ "$got" = "$2 $3" ] || fail "$1 is $got, not $2 $3"
}

# Lines the systemctl stand-in logged since the last call, joined by " | ".
systemctl_calls() {
  local log=$share/systemctl.log
  touch "$log"
  paste -sd'|' "$log" | sed 's/|/ | /g'
  : >"$log"
}

# <what> <calls> <extended regex they must match for each daemon, which UNIT
# stands for> [<regex they must not match>]
expect_calls() {
  local d pattern
  for d in "${daemons[@]}"; do
    pattern=${3//UNIT/$d.service}
    [[ "$2" =~ $pattern ]] || fail "$1: systemctl calls '$2' lack /$pattern/"
  done
  if [ -n "${4:-}" ] && [[ "$2" =~ $4 ]]; then fail "$1: systemctl calls '$2' include /$4/"; fi
}

installed_layout() {
  for d in "${daemons[@]}"; do
    expect_mode "/usr/sbin/$d" 755 root:root
    expect_mode "/etc/$d.conf" 600 root:root
    grep -qxF "ExecStart=/usr/sbin/$d" "$unit_dir/$d.service" || fail "$d.service starts no /usr/sbin/$d"
    grep -qxF "Documentation=file:$doc/operations.md" "$unit_dir/$d.service" ||
      fail "$d.service names no $doc/operations.md"
    [ -e "/etc/systemd/system/multi-user.target.wants/$d.service" ] && fail "$d is enabled at installation"
  done
  [ -f "$doc/operations.md" ] || fail "the guide is not $doc/operations.md"
  for d in "${daemons[@]}"; do
    man -w "$d" >/dev/null 2>&1 || fail "man $d finds no page after installing"
    man -w 5 "$d.conf" >/dev/null 2>&1 || fail "man 5 $d.conf finds no page after installing"
  done
  getent passwd velmoor >/dev/null || fail "installation made no user velmoor"
  getent group velmoor >/dev/null || fail "installation made no group velmoor"
}

# A configuration this machine happens to have (a test's leftover) is not the
# throwaway root's: it starts from none, as a fresh host does.
no_configurations() {
  local d
  for d in "${daemons[@]}"; do rm -f "/etc/$d.conf"; done
}

inside_deb() {
  local deb=$1
  unit_dir=/lib/systemd/system
  no_configurations
  dpkg -i "$deb" >"$share/dpkg.log" 2>&1 || { cat "$share/dpkg.log" >&2; fail "dpkg -i"; return; }
  installed_layout
  expect_calls "installation" "$(systemctl_calls)" "daemon-reload" "(^| )(start|enable)( |$)"
  # The daemons ask dpkg which package owns their program file, for their version.
  [ "$(dpkg-query -S /usr/sbin/tamsry)" = "velmoor-daemons: /usr/sbin/tamsry" ] ||
    fail "dpkg-query -S /usr/sbin/tamsry does not name velmoor-daemons alone"
  [ "$(dpkg-query -W -f '${Version}' velmoor-daemons)" = "$version" ] ||
    fail "dpkg-query gives another version than $version"

  echo "# the operator's own" >>/etc/quenlow.conf
  dpkg -i "$deb" >"$share/dpkg.log" 2>&1 || { cat "$share/dpkg.log" >&2; fail "dpkg -i again"; return; }
  grep -qx "# the operator's own" /etc/quenlow.conf || fail "an upgrade replaced the edited /etc/quenlow.conf"
  expect_calls "upgrade" "$(systemctl_calls)" "daemon-reload.*try-restart[^|]* UNIT" "(^| )(start|enable)( |$)"

  mkdir -p /var/lib/quenlow && echo "status" >/var/lib/quenlow/status.yml
  dpkg -r velmoor-daemons >"$share/dpkg.log" 2>&1 || { cat "$share/dpkg.log" >&2; fail "dpkg -r"; return; }
  expect_calls "removal" "$(systemctl_calls)" "stop[^|]* UNIT"
  [ -e /usr/sbin/quenlow ] && fail "removal left /usr/sbin/quenlow"
  [ -f /etc/quenlow.conf ] || fail "removal (not purge) took /etc/quenlow.conf"

  dpkg -P velmoor-daemons >"$share/dpkg.log" 2>&1 || { cat "$share/dpkg.log" >&2; fail "dpkg -P"; return; }
  for d in "${daemons[@]}"; do
    [ -e "/etc/$d.conf" ] && fail "purge left /etc/$d.conf"
    [ -e "/var/lib/$d" ] && fail "purge left /var/lib/$d"
  done
  [ -e "$doc" ] && fail "purge left $doc"
  dpkg-query -W velmoor-daemons >/dev/null 2>&1 && fail "dpkg still knows velmoor-daemons after purge"
}

inside_rpm() {
  local rpm_file=$1
  unit_dir=/usr/lib/systemd/system
  no_configurations
  # --nodeps: the libraries come from Debian packages, unknown to this rpm database.
  rpm -i --nodeps "$rpm_file" >"$share/rpm.log" 2>&1 || { cat "$share/rpm.log" >&2; fail "rpm -i"; return; }
  installed_layout
  rpm -V --nodeps velmoor-daemons || fail "rpm -V finds the installed files changed"
  expect_calls "installation" "$(systemctl_calls)" "daemon-reload" "(^| )(start|enable)( |$)"
  local owner
  owner=$(rpm -qf --queryformat '%{VERSION}-%{RELEASE}' /usr/sbin/tamsry)
  [ "$owner" = "$version" ] || fail "rpm -qf /usr/sbin/tamsry says '$owner', not $version"

  echo "# the operator's own" >>/etc/quenlow.conf
  rpm -U --replacepkgs --nodeps "$rpm_file" >"$share/rpm.log" 2>&1 ||
    { cat "$share/rpm.log" >&2; fail "rpm -U"; return; }
  grep -qx "# the operator's own" /etc/quenlow.conf || fail "an upgrade replaced the edited /etc/quenlow.conf"
  expect_calls "upgrade" "$(systemctl_calls)" "daemon-reload.*try-restart[^|]* UNIT" "(^| )(start|enable)( |$)"

  rpm -e velmoor-daemons >"$share/rpm.log" 2>&1 || { cat "$share/rpm.log" >&2; fail "rpm -e"; return; }
  expect_calls "removal" "$(systemctl_calls)" "disable --now[^|]* UNIT.*daemon-reload"
  [ -e /usr/sbin/quenlow ] && fail "removal left /usr/sbin/quenlow"
  [ -f /etc/quenlow.conf.rpmsave ] || fail "removal kept no /etc/quenlow.conf.rpmsave of the edited file"
  [ -e /etc/orvendel.conf ] && fail "removal left the unedited /etc/orvendel.conf"
  [ -e "$doc" ] && fail "removal left $doc"
}

if [ "${1:-}" = --inside ]; then
  share=$(dirname "$0")
  version=$3
  "inside_$2" "$4"
  exit $((failures != 0))
fi

# ---- On this machine: what the package files hold -----------------------------

dir=$(realpath "${1:?usage: package_check.sh <folder holding the .deb and the .rpm>}")
version=$(dpkg-parsechangelog -l "$here/../../debian/changelog" -S Version)
deb=$(ls "$dir"/velmoor-daemons_"$version"_*.deb 2>/dev/null | head -n 1)
rpm_file=$(ls "$dir"/velmoor-daemons-"$version".*.rpm 2>/dev/null | head -n 1)
[ -f "$deb" ] || { echo "FAIL: no velmoor-daemons_${version}_*.deb in $dir" >&2; exit 1; }
[ -f "$rpm_file" ] || { echo "FAIL: no velmoor-daemons-$version.*.rpm in $dir" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Reading a package file opens an rpm database: this one, not the machine's.
rpm_query() { rpm --dbpath "$work/rpmdb" "$@"; }

# The files both packages hold, "<mode> <owner> <path>"; UNITS stands for the
# directory of the units, MAN for a manual page's ending (compressed or not).
expected_files() {
  for d in "${daemons[@]}"; do
    echo "-rwxr-xr-x root/root /usr/sbin/$d"
    echo "-rw-r--r-- root/root /usr/share/man/man8/$d.8MAN"
    echo "-rw-r--r-- root/root /usr/share/man/man5/$d.conf.5MAN"
    echo "-rw-r--r-- root/root UNITS/$d.service"
    echo "-rw------- root/root /etc/$d.conf"
    echo "-rw-r--r-- root/root $doc/examples/$d.conf"
  done
  echo "-rw-r--r-- root/root /usr/lib/sysusers.d/velmoor.conf"
  echo "-rw-r--r-- root/root $doc/operations.md"
  echo "-rw-r--r-- root/root $doc/README.md"
  echo "-rw-r--r-- root/root /usr/share/velmoor-daemons/prometheus/velmoor.rules.yml"
}

compare_files() {  # <package> <listing file> <expected file>
  sort -o "$2" "$2"
  sort -o "$3" "$3"
  diff -u "$3" "$2" >"$work/diff" || { cat "$work/diff" >&2; fail "$1 holds other files than expected (- expected, + held)"; }
}

# Debian: regular files only (dpkg-deb lists every directory).
{ expected_files | sed -e 's#UNITS#/lib/systemd/system#' -e 's#MAN$#.gz#'
  for f in README.Debian copyright changelog.Debian.gz; do echo "-rw-r--r-- root/root $doc/$f"; done
  echo "-rw-r--r-- root/root /usr/share/lintian/overrides/velmoor-daemons"
} >"$work/deb.expected"
dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { sub(/^\./, "", $6); print $1, $2, $6 }' >"$work/deb.files"
compare_files "$deb" "$work/deb.files" "$work/deb.expected"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb is not version $version"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort >"$work/conffiles"
printf '/etc/%s.conf\n' "${daemons[@]}" | sort | diff -u - "$work/conffiles" >&2 ||
  fail "the conffiles are not the three configurations"

# RPM: every file and directory it owns; the configurations are %config(noreplace).
# This rpm leaves the manual pages as they are; an RPM host's compresses them.
{ expected_files | sed -e 's#UNITS#/usr/lib/systemd/system#' -e 's#MAN$##'
  echo "drwxr-xr-x root/root $doc"
  echo "drwxr-xr-x root/root $doc/examples"
  echo "drwxr-xr-x root/root /usr/share/velmoor-daemons"
  echo "drwxr-xr-x root/root /usr/share/velmoor-daemons/prometheus"
} >"$work/rpm.expected"
rpm_query -qp --queryformat '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm_file" \
  >"$work/rpm.files"
compare_files "$rpm_file" "$work/rpm.files" "$work/rpm.expected"
[ "$(rpm_query -qp --queryformat '%{VERSION}-%{RELEASE}' "$rpm_file")" = "$version" ] ||
  fail "$rpm_file is not version $version"
rpm_query -qp --queryformat '[%{FILEFLAGS:fflags}:%{FILENAMES}\n]' "$rpm_file" | awk -F: '$1 ~ /c/' |
  sort >"$work/config"
printf 'cn:/etc/%s.conf\n' "${daemons[@]}" | sort | diff -u - "$work/config" >&2 ||
  fail "the %config(noreplace) files are not the three configurations"

# lintian: no error. The warnings that stay are overridden in
# debian/velmoor-daemons.lintian-overrides, each with its reason.
echo "lintian $(basename "$deb"):"
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' | sed 's/^/  /'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports an error"

# ---- Install, upgrade, remove in throwaway roots ------------------------------
for kind in deb rpm; do
  share="$work/$kind"
  mkdir -p "$share"
  cp "$0" "$share/package_check.sh"
  package=$deb
  [ "$kind" = rpm ] && package=$rpm_file
  cp "$package" "$share/"
  bash "$here/throwaway_root.sh" "$share" bash "$share/package_check.sh" --inside "$kind" "$version" \
    "$share/$(basename "$package")" || fail "installing and removing the $kind in a throwaway root"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages: $(basename "$deb") and $(basename "$rpm_file"): files, modes, versions, lintian," \
  "install, upgrade and removal as documented"
