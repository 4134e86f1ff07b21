#!/usr/bin/env bash
# Runs a program as root of a throwaway copy of this machine: in a private mount
# namespace, an overlay of / whose writes go to a tmpfs, entered with chroot. What
# the program installs, changes or removes there is gone when it ends; the
# machine's own files, its dpkg and rpm databases included, are never written.
#
#   throwaway_root.sh <share dir> <program> [<argument>...]
#
# Inside, <share dir> is at the same path and is the machine's own directory (the
# one way results leave the root). The rpm database starts empty. systemd looks
# present (/run/systemd/system exists), but systemctl is a stand-in that only
# appends its arguments, one call a line, to <share dir>/systemctl.log, and no
# policy-rc.d stops service actions: package scripts take their systemd branch
# without touching the machine's systemd.
# The program is exec'ed, so it keeps this script's process id.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  share=${1:?usage: throwaway_root.sh <share dir> <program> [<argument>...]}
  [ -n "${2:-}" ] || { echo "usage: throwaway_root.sh <share dir> <program> [<argument>...]" >&2; exit 2; }
  share=$(realpath "$share")
  shift
  exec unshare --mount --propagation private bash "$0" --inside "$share" "$@"
fi
shift
share=$1
shift

# The tmpfs holds the overlay's writes and its work directory; it is mounted on
# a directory of the share, which the namespace's end unmounts.
base="$share/.throwaway-root"
mkdir -p "$base"
mount -t tmpfs -o mode=0755 throwaway "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay throwaway -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
root="$base/root"

mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=0755 run "$root/run"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
mkdir -p "$root/run/systemd/system" "$root/run/lock"
mkdir -p "$root$share"
mount --bind "$share" "$root$share"

# rpm's database (Debian's rpm keeps it in ~/.rpmdb; elsewhere /var/lib/rpm):
# empty, and only this root's.
for db in "$root/root/.rpmdb" "$root/var/lib/rpm"; do
  mkdir -p "$db"
  mount -t tmpfs -o mode=0755 rpmdb "$db"
done

# A container's policy-rc.d (one that forbids every service action) would keep the
# package scripts from asking systemctl at all: the root acts like a host.
rm -f "$root/usr/sbin/policy-rc.d"
stand_in="$root/usr/bin/systemctl"
rm -f "$stand_in"
cat >"$stand_in" <<EOF
#!/bin/sh
echo "\$*" >> "$share/systemctl.log"
EOF
chmod 0755 "$stand_in"

export HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
exec chroot "$root" "$@"
