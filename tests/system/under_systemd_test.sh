#!/usr/bin/env bash
# The three daemons under a real systemd, as an operator runs them: Debian's own
# systemd boots as PID 1 of a throwaway container (systemd-nspawn, private network,
# its root an overlay of / whose changes live in memory), the Debian package is
# installed into it with dpkg (its postinst makes the user and reloads systemd), a
# throwaway MariaDB runs inside, and each daemon is started from its shipped unit,
# sandbox and system call filter included. For each daemon it checks:
#   1. the unit turns active only after the daemon's READY=1, while a held lock on
#      its queue table delays its start-up; then the daemon drains its queue; after
#      a restart of the database server it reconnects, the same process, and drains
#      what was queued meanwhile;
#   2. it runs as velmoor (made from the shipped sysusers.d file), reads its
#      root-owned 0600 configuration through its credential, runs its package
#      version query (a stand-in rpm answers), writes its status, metrics and
#      refused-rows files in its state directory and logs no permission error; a
#      refused row is listed by `<daemon> --refused` and, once fixed, carried over
#      after `<daemon> --retry-refused`, without a restart;
#   3. frozen with SIGSTOP under a watchdog lowered by a drop-in, it is killed and
#      restarted by systemd;
#   4. `systemctl stop` ends it at once with STOPPING=1 and exit 0, and the unit is
#      inactive, not failed;
#   5. its error lines (a failed start-up) reach the journal at priority err, its
#      other lines lower, and no line of it carries a terminal escape code.
# The system bus stays off in the container, so the launch check must do without it.
#
# Nothing touches the machine's own /etc, services or network: the container's
# changes live in a tmpfs, /run is private, its network is loopback only, and it
# runs in cgroups of its own that are removed at the end, even when a check fails.
# Exits 77 (skipped) only when this machine cannot boot systemd in a container.
#
# usage: QZ_DEB_PACKAGE=<velmoor-daemons .deb> under_systemd_test.sh <build dir>
# (./build.sh test builds the package first and sets it; without it the test is
# skipped, and says so.)
set -uo pipefail

skip() {
  echo "SKIPPED: $*: systemd cannot boot in a container here, so the daemons were not tried under it"
  exit 77
}

build=$(realpath "${1:?usage: under_systemd_test.sh <build dir>}")
source_dir=$(realpath "$(dirname "$0")/../..")
daemons=(quenlow orvendel tamsry)

# --- Outside: everything else runs in a private mount namespace ---------------
if [ -z "${QZ_SYSTEMD_TEST_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "not root"
  for tool in systemd-nspawn nsenter unshare mariadbd mariadb-install-db mariadb; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -x /lib/systemd/systemd ] || skip "/lib/systemd/systemd is not installed"
  if [ ! -f "${QZ_DEB_PACKAGE:-}" ]; then
    echo "SKIPPED: no Debian package to install (QZ_DEB_PACKAGE='${QZ_DEB_PACKAGE:-}'; ./build.sh test sets it)"
    exit 77
  fi
  # The time-out's SIGTERM lets the script clean up; CTest's own would kill it.
  exec env QZ_SYSTEMD_TEST_INSIDE=1 timeout --kill-after=60 600 \
    unshare --mount --propagation private -- bash "$0" "$@"
fi

started=$(date +%s)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
say() { echo "[$(($(date +%s) - started))s] $*"; }

# --- The container's cgroups, root and clean-up --------------------------------
# A fresh cgroup in each hierarchy systemd uses: the unified one and, in the hybrid
# layout, the named legacy one. This script moves itself there before it starts
# the container, so the container's processes can all be found and ended.
cgroup_name="velmoor-systemd-test-$$"
cgroup_dirs=()
own_cgroups=()  # where this script was, to go back before removing ours
for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
  if [ "$hierarchy" = /sys/fs/cgroup ]; then
    # The whole tree is the unified hierarchy only when no other one was found.
    [ ${#cgroup_dirs[@]} -eq 0 ] && [ -f /sys/fs/cgroup/cgroup.controllers ] || continue
  fi
  [ -d "$hierarchy" ] && [ -f "$hierarchy/cgroup.procs" ] || continue
  cgroup_dirs+=("$hierarchy/$cgroup_name")
done
[ ${#cgroup_dirs[@]} -gt 0 ] || skip "no cgroup hierarchy found"

work=$(mktemp -d /tmp/velmoor-systemd-test.XXXXXX)
root="$work/root"
nspawn_pid=""
background=()  # pids of helpers started by this script

kill_cgroup_tree() {  # <cgroup dir>: SIGKILL to every process left in it and below
  local procs
  while read -r procs; do
    while read -r pid; do
      [ -n "$pid" ] && [ "$pid" != $$ ] && kill -KILL "$pid" 2>/dev/null
    done <"$procs"
  done < <(find "$1" -name cgroup.procs 2>/dev/null)
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${background[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # systemd-nspawn asks the container's systemd to power off on SIGTERM.
    kill -TERM "$nspawn_pid"
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  local i
  for i in "${!cgroup_dirs[@]}"; do
    [ -n "${own_cgroups[$i]:-}" ] && echo $$ >"${own_cgroups[$i]}/cgroup.procs" 2>/dev/null
    kill_cgroup_tree "${cgroup_dirs[$i]}"
  done
  sleep 0.2
  for dir in "${cgroup_dirs[@]}"; do
    [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$dir" ] && echo "WARNING: could not remove the cgroup $dir" >&2
  done
  umount -l "$root" 2>/dev/null
  umount -l "$work" 2>/dev/null
  rmdir "$work" 2>/dev/null
  exit "$status"
}
trap cleanup EXIT
trap 'echo "FAIL: stopped by a signal (out of time?)" >&2; exit 130' INT TERM

for i in "${!cgroup_dirs[@]}"; do
  dir=${cgroup_dirs[$i]}
  hierarchy=$(dirname "$dir")
  # This script's own place in that hierarchy, to go back to.
  if [ "$hierarchy" = /sys/fs/cgroup/systemd ]; then
    path=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
  else
    path=$(sed -n 's/^0:://p' /proc/self/cgroup)
  fi
  own_cgroups[$i]="$hierarchy$path"
  mkdir "$dir" && echo $$ >"$dir/cgroup.procs" || skip "cannot make the cgroup $dir"
done

# systemd and anything it starts write only to memory: an overlay of / with a tmpfs
# on top, and a private tmpfs on /run for systemd-nspawn's own files.
mount -t tmpfs velmoor-systemd-test "$work" || skip "cannot mount a tmpfs"
mkdir "$work/upper" "$work/scratch" "$root"
mount -t overlay velmoor-systemd-test -o "lowerdir=/,upperdir=$work/upper,workdir=$work/scratch" "$root" ||
  skip "cannot mount an overlay of /"
mount -t tmpfs velmoor-systemd-test-run /run || skip "cannot mount a private /run"

# A minimal boot: the basic target only, with the services this machine enables
# masked, and no system bus (the daemons must do without it).
units="$root/etc/systemd/system"
for wanted in /etc/systemd/system/*.wants/* /etc/systemd/system/*.requires/*; do
  [ -e "$wanted" ] || [ -L "$wanted" ] || continue
  ln -sf /dev/null "$units/$(basename "$wanted")"
done
rm -rf "$units"/*.wants "$units"/*.requires
for unit in dbus.service dbus.socket mariadb.service mysql.service; do ln -sf /dev/null "$units/$unit"; done
ln -sf /lib/systemd/system/basic.target "$units/default.target"

# --- Boot ----------------------------------------------------------------------
say "booting systemd in a container"
deb_dir=$(dirname "$(realpath "$QZ_DEB_PACKAGE")")
deb="$deb_dir/$(basename "$QZ_DEB_PACKAGE")"
systemd-nspawn --boot --private-network --register=no --keep-unit --console=passive \
  --machine="velmoor-test-$$" --directory="$root" \
  --bind-ro="$deb_dir" --bind-ro="$source_dir" >"$work/console.log" 2>&1 &
nspawn_pid=$!

# The container's PID 1 is the child of systemd-nspawn that runs systemd (it may
# fork short-lived helpers first).
leader=""
for _ in $(seq 300); do
  for child in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console.log"; skip "systemd-nspawn did not start systemd"; }

# Runs a command inside the container, in all the namespaces of its PID 1.
ct() { nsenter --target "$leader" --all --root --wd -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C "$@"; }

state=""
for _ in $(seq 600); do
  state=$(ct systemctl is-system-running 2>/dev/null)
  case "$state" in running | degraded) break ;; esac
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
case "$state" in
  running) ;;
  degraded) ct systemctl --failed --no-legend ;;  # boots, but say what failed
  *) cat "$work/console.log"; skip "the container's systemd did not reach running (state: ${state:-none})" ;;
esac
say "systemd is $state in the container"

# --- Install the package, as the README says ------------------------------------
# A configuration this machine happens to have (a test's leftover) is not the
# container's: it starts from none, as a fresh host does.
for d in "${daemons[@]}"; do rm -f "$root/etc/$d.conf"; done
ct dpkg -i "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "dpkg -i $(basename "$deb") failed"; exit 1; }
ct getent passwd velmoor >/dev/null || { fail "installing the package made no user velmoor"; exit 1; }
for d in "${daemons[@]}"; do
  [ "$(ct systemctl show -P SystemCallFilter "$d.service")" != "" ] ||
    fail "$d.service as installed filters no system calls"
done
# The package version query runs rpm; a stand-in (first on the units' PATH)
# answers for the package, which dpkg installed.
printf '#!/bin/sh\necho 31-1\n' >"$root/usr/local/bin/rpm"
chmod 0755 "$root/usr/local/bin/rpm"

# --- A throwaway MariaDB inside ---------------------------------------------------
db_dir=/var/lib/velmoor-test-db
socket=/run/velmoor-test-db.sock
ct mariadb-install-db --no-defaults --datadir="$db_dir" --user=root --skip-test-db \
  --auth-root-authentication-method=normal >"$work/db-install.log" 2>&1 ||
  { cat "$work/db-install.log" >&2; fail "mariadb-install-db failed"; exit 1; }
start_db() {
  ct systemd-run --quiet --unit=velmoor-test-db -- mariadbd --no-defaults --datadir="$db_dir" \
    --socket="$socket" --port=3306 --bind-address=127.0.0.1 --user=root --skip-log-bin \
    --innodb-buffer-pool-size=32M --innodb-flush-log-at-trx-commit=0
  for _ in $(seq 300); do sql "" "select 1" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
sql() {  # <database> <statements>: runs them as root, rows tab-separated
  ct mariadb --no-defaults --socket="$socket" -uroot -N -B -e "$2" "$1"
}
start_db || { ct journalctl -u velmoor-test-db --no-pager >&2; fail "MariaDB did not start"; exit 1; }
sql "" "CREATE USER qz@'%' IDENTIFIED BY 'qzpass'; GRANT ALL ON *.* TO qz@'%'"
say "MariaDB is up"

# --- Each daemon's databases, queue and expectations -----------------------------
rows=5
make_databases() {  # <daemon>
  case "$1" in
    quenlow)
      sql "" "CREATE DATABASE quenlow_slave; CREATE DATABASE quenlow_master"
      sql quenlow_slave "CREATE TABLE coldslave (QUERYID int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, MYSQLQUERY longblob)"
      sql quenlow_master "CREATE TABLE license_ipdata (id int unsigned NOT NULL PRIMARY KEY, license_id int,
          publicip varchar(40), localip varchar(40), inserted_at datetime);
        CREATE TABLE license_qzconf (LISCID int PRIMARY KEY, IPADDR varchar(40), QUILLON int, RPMUP int,
          SARULESUP int, STAGING_DIR varchar(200), has_qzsources_conf int, HTTPUPDATE int, MYIP varchar(40));
        CREATE TABLE t (v int)"
      ;;
    orvendel)
      sql "" "CREATE DATABASE orvendel_slave; CREATE DATABASE orvendel_oidc"
      sql orvendel_slave "CREATE TABLE openidqueue (id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,
          LISCID int unsigned, CLIENT_SECRET varchar(255), SSLHOSTNAME varchar(255), inserted_at datetime NULL,
          status tinyint NOT NULL DEFAULT 1) ENGINE=InnoDB"
      sql orvendel_oidc "CREATE TABLE SP_APP (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, TENANT_ID int NOT NULL,
          APP_NAME varchar(255) NOT NULL, USER_STORE varchar(255), USERNAME varchar(255), AUTH_TYPE varchar(255),
          updated_at datetime NULL, UNIQUE KEY APP_NAME (APP_NAME)) ENGINE=InnoDB;
        CREATE TABLE IDN_OAUTH_CONSUMER_APPS (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY,
          CONSUMER_KEY varchar(255) NOT NULL, CONSUMER_SECRET varchar(2048), USERNAME varchar(255), TENANT_ID int,
          APP_NAME varchar(255), OAUTH_VERSION varchar(128), CALLBACK_URL varchar(2048), GRANT_TYPES varchar(1024),
          UNIQUE KEY CONSUMER_KEY (CONSUMER_KEY)) ENGINE=InnoDB;
        CREATE TABLE SP_INBOUND_AUTH (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, TENANT_ID int NOT NULL,
          INBOUND_AUTH_KEY varchar(255), INBOUND_AUTH_TYPE varchar(255) NOT NULL, PROP_NAME varchar(255),
          PROP_VALUE varchar(1024), APP_ID int NOT NULL,
          FOREIGN KEY (APP_ID) REFERENCES SP_APP (ID) ON DELETE CASCADE) ENGINE=InnoDB;
        CREATE TABLE UM_HYBRID_ROLE (UM_ID int NOT NULL AUTO_INCREMENT, UM_ROLE_NAME varchar(255),
          UM_TENANT_ID int NOT NULL DEFAULT 0, PRIMARY KEY (UM_ID, UM_TENANT_ID),
          UNIQUE KEY ROLE (UM_ROLE_NAME, UM_TENANT_ID)) ENGINE=InnoDB"
      ;;
    tamsry)
      sql "" "CREATE DATABASE tamsry_slave CHARACTER SET utf8mb4; CREATE DATABASE tamsry_master CHARACTER SET utf8mb4"
      sql tamsry_slave "CREATE TABLE tamsry (id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, json mediumblob,
          created_at datetime)"
      local strings="" table
      for table in uid3s envtypes distros majordistros contacts kernels hostnames; do
        strings+="CREATE TABLE $table (id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,
          str varchar(128) COLLATE utf8mb4_nopad_bin NOT NULL, UNIQUE KEY (str));"
      done
      sql tamsry_master "$strings
        CREATE TABLE server_configs (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, hostname_id int unsigned,
          contact_id int unsigned, distro_id int unsigned, kernel_id int unsigned, ipaddr int unsigned,
          currentusers smallint unsigned, total_users smallint unsigned, suspended_users smallint unsigned,
          reserved_users smallint unsigned, domainless_users smallint unsigned, currentdomains smallint unsigned,
          version_major smallint unsigned, version_minor int unsigned);
        CREATE TABLE fingerprints (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,
          majordistro_id int unsigned, envtype_id int unsigned, uid3_id int unsigned, uid2_ipaddr int unsigned,
          uid2_inodea int unsigned, uid2_inodeb int unsigned);
        CREATE TABLE requests (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, liscid bigint unsigned,
          fingerprint_id bigint unsigned, serverconfig_id bigint unsigned, uid4 int unsigned, hostnamehits smallint,
          first_seen datetime, last_seen datetime, request_counter int unsigned, KEY (liscid));
        CREATE TABLE mutex (i tinyint)"
      ;;
  esac
}

queue_table() {  # <daemon>: database.table of its queue
  case "$1" in
    quenlow) echo quenlow_slave.coldslave ;;
    orvendel) echo orvendel_slave.openidqueue ;;
    tamsry) echo tamsry_slave.tamsry ;;
  esac
}

fill_queue() {  # <daemon> [<first>]: queues $rows requests, numbered from <first> (1)
  local seq="seq_${2:-1}_to_$((${2:-1} + rows - 1))"
  case "$1" in
    quenlow) sql quenlow_slave "INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', seq, ')') FROM $seq" ;;
    orvendel) sql orvendel_slave "INSERT INTO openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME, inserted_at)
                                  SELECT seq, concat('secret', seq), concat('h', seq, '.example'), now() FROM $seq" ;;
    tamsry) sql tamsry_slave "INSERT INTO tamsry (json, created_at) SELECT concat('{\"LISCID\":', seq, '}'), now() FROM $seq" ;;
  esac
}

refuse_one() {  # <daemon>: queues a request the daemon refuses for now; false if none
  case "$1" in
    quenlow) sql quenlow_slave "INSERT INTO coldslave (MYSQLQUERY) VALUES ('insert into later_table values (1)')" ;;
    tamsry) sql tamsry_slave "INSERT INTO tamsry (json, created_at) VALUES ('not json', now())" ;;
    *) return 1 ;;
  esac
}

refused_line() {  # <daemon>: the error line the refusal logs at priority err; none if none
  case "$1" in
    quenlow) echo "ERROR: Sending query to master" ;;
  esac
}

fix_refused() {  # <daemon>: removes the cause of refuse_one's refusal
  case "$1" in
    quenlow) sql quenlow_master "CREATE TABLE later_table (v int)" ;;
    tamsry) sql tamsry_slave "UPDATE tamsry SET json = '{\"LISCID\":99}' WHERE json = 'not json'" ;;
  esac
}

carried_over() {  # <daemon>: how many requests reached the receiving database
  case "$1" in
    quenlow) sql quenlow_master "select count(*) from t" ;;
    orvendel) sql orvendel_oidc "select count(*) from SP_APP" ;;
    tamsry) sql tamsry_master "select count(*) from requests" ;;
  esac
}

# The shipped example with the test server filled in: each connection's database is
# <daemon>_<connection>, no TLS; everything else as shipped.
write_config() {  # <daemon>
  local d=$1
  sed -E -e "s/^([a-z]+)_dbserver = .*/\1_dbserver = 127.0.0.1/" \
         -e "s/^([a-z]+)_dbname = .*/\1_dbname = ${d}_\1/" \
         -e "s/^([a-z]+)_dbuser = .*/\1_dbuser = qz/" \
         -e "s/^([a-z]+)_dbpass = .*/\1_dbpass = qzpass/" \
         -e "s/^mysql_ssl = .*/mysql_ssl = 0/" \
    "$source_dir/packaging/etc/$d.conf" >"$root/etc/$d.conf.new"
  echo "metrics_file = /var/lib/$d/$d.prom" >>"$root/etc/$d.conf.new"
  # As an operator leaves it: root's, mode 0600.
  ct install -m 0600 -o root -g root "/etc/$d.conf.new" "/etc/$d.conf"
  rm -f "$root/etc/$d.conf.new"
}

prop() { ct systemctl show -P "$2" "$1.service"; }  # <daemon> <property>

wait_for() {  # <tenths of a second> <command...>: true once the command succeeds
  local tries=$1
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

unit_is() { [ "$(ct systemctl is-active "$1.service")" = "$2" ]; }
queue_empty() { [ "$(sql "" "select count(*) from $(queue_table "$1")")" = 0 ]; }
carried=$rows  # requests the receiving database should hold by now
all_carried() { [ "$(carried_over "$1")" = "$carried" ]; }
main_pid_is_not() { local p; p=$(prop "$1" MainPID); [ "$p" != 0 ] && [ "$p" != "$2" ]; }

lock_held() {
  [ "$(sql "" "select count(*) from information_schema.processlist where info like 'SELECT SLEEP%'")" = 1 ]
}
logged_at_err() { [ -n "$(ct journalctl -q --no-pager -p err -u "$1.service" -g "$2")" ]; }
refused_listed() { ct "$1" --refused | grep -q "^$1: $2 refused queue rows"; }
retry_logged() { journal "$1" -o cat -g "^Retrying $2 refused queue rows, as asked[.]$" -q >/dev/null; }
startup_failure_logged() { logged_at_err "$1" "doesn.t exist"; }

journal() {  # <daemon> [journalctl options]: this run's lines of the unit
  local d=$1
  shift
  ct journalctl --no-pager --all -u "$d.service" "$@"
}

lock_seconds=6
check_daemon() {
  local d=$1 table
  table=$(queue_table "$d")
  make_databases "$d"
  write_config "$d"

  # 1. Start-up held up by a lock on the queue table: activating until READY=1.
  fill_queue "$d"
  ct mariadb --no-defaults --socket="$socket" -uroot -e \
    "LOCK TABLES $table WRITE; SELECT SLEEP($lock_seconds); UNLOCK TABLES" >/dev/null &
  local locker=$!
  background+=("$locker")
  wait_for 50 lock_held || fail "$d: the lock on $table was not taken"
  local t0
  t0=$(date +%s%N)
  ct systemctl start --no-block "$d.service"
  sleep 3
  local during
  during=$(ct systemctl is-active "$d.service")
  [ "$during" = activating ] || fail "$d: $during, not activating, while its start-up waits for the lock"
  wait "$locker"
  if wait_for 300 unit_is "$d" active; then
    local ready_ms=$((($(date +%s%N) - t0) / 1000000))
    say "$d: active ${ready_ms} ms after the start (the lock held it for ${lock_seconds} s)"
    [ "$ready_ms" -ge $(((lock_seconds - 1) * 1000)) ] || fail "$d: active before the lock was released"
  else
    fail "$d: not active after its start-up ($(ct systemctl is-active "$d.service"))"
  fi
  carried=$rows
  if wait_for 300 queue_empty "$d" && wait_for 100 all_carried "$d"; then
    say "$d: drained its queue, $rows of $rows requests carried over"
  else
    fail "$d: queue not drained: $(sql "" "select count(*) from $table") left, $(carried_over "$d") carried over"
  fi

  # The database server restarts under it: the same process reconnects and drains
  # what was queued meanwhile.
  local pid
  pid=$(prop "$d" MainPID)
  ct systemctl stop velmoor-test-db
  ct systemctl reset-failed velmoor-test-db 2>/dev/null
  start_db || fail "MariaDB did not start again"
  fill_queue "$d" $((rows + 1))
  carried=$((2 * rows))
  if wait_for 600 queue_empty "$d" && wait_for 100 all_carried "$d"; then
    say "$d: reconnected after a restart of the server and drained $rows more"
  else
    fail "$d: after a restart of the server: $(sql "" "select count(*) from $table") left, $(carried_over "$d") carried over"
  fi
  [ "$(prop "$d" MainPID)" = "$pid" ] || fail "$d: a restart of the server restarted it too (process $pid is gone)"

  # A refused row: listed by --refused (a process of its own, as root), carried
  # over after --retry-refused once its cause is gone, by the same process.
  if refuse_one "$d"; then
    wait_for 300 refused_listed "$d" 1 || fail "$d --refused lists no refused row: $(ct "$d" --refused 2>&1)"
    local error_line
    error_line=$(refused_line "$d")
    if [ -n "$error_line" ]; then
      wait_for 100 logged_at_err "$d" "$error_line" || fail "$d: \"$error_line\" is not in journalctl -p err"
    fi
    fix_refused "$d"
    ct "$d" --retry-refused || fail "$d --retry-refused failed"
    wait_for 100 retry_logged "$d" 1 || fail "$d: no \"Retrying 1 refused queue rows\" after --retry-refused"
    wait_for 300 queue_empty "$d" || fail "$d: the refused row was not carried over after --retry-refused"
    wait_for 100 refused_listed "$d" 0 || fail "$d --refused still lists: $(ct "$d" --refused 2>&1)"
  else
    refused_listed "$d" 0 || fail "$d --refused: $(ct "$d" --refused 2>&1)"
    ct "$d" --retry-refused || fail "$d --retry-refused failed"
    wait_for 100 retry_logged "$d" 0 || fail "$d: no \"Retrying 0 refused queue rows\" after --retry-refused"
  fi
  [ "$(prop "$d" MainPID)" = "$pid" ] || fail "$d: --retry-refused ended process $pid"
  say "$d: --refused and --retry-refused work under the unit, process $pid still running"

  # 2. Its user, its configuration through the credential, its state directory.
  local uid
  pid=$(prop "$d" MainPID)
  uid=$(ct awk '/^Uid:/ {print $2}' "/proc/$pid/status")
  [ "$uid" = "$(ct id -u velmoor)" ] || fail "$d: runs as uid $uid, not velmoor"
  [ "$(ct stat -c '%U %a' "/etc/$d.conf")" = "root 600" ] || fail "$d: /etc/$d.conf is not root's with mode 0600"
  local status_file="/var/lib/$d/healthstatus.yaml" file
  for file in "$status_file" "/var/lib/$d/$d.prom" "/var/lib/$d/$d.refused"; do
    wait_for 50 ct test -s "$file" || fail "$d: no file $file"
    [ "$(ct stat -c %U "$file" 2>/dev/null)" = velmoor ] || fail "$d: $file is not written by velmoor"
  done
  ct grep -q 'package_version="31-1"' "/var/lib/$d/$d.prom" ||
    fail "$d: the package version query gave nothing under the unit: $(ct grep build_info "/var/lib/$d/$d.prom")"
  journal "$d" | grep -i -E 'permission|denied|not permitted' && fail "$d: a permission error in its log"
  say "$d: runs as velmoor (uid $uid), status file $status_file written"

  # 3. A frozen daemon under a lowered watchdog is killed and restarted.
  mkdir -p "$units/$d.service.d"
  printf '[Service]\nWatchdogSec=4s\nRestartSec=1\n' >"$units/$d.service.d/watchdog.conf"
  ct systemctl daemon-reload
  ct systemctl restart "$d.service" || fail "$d: restart with the watchdog drop-in failed"
  pid=$(prop "$d" MainPID)
  local restarts
  restarts=$(prop "$d" NRestarts)
  ct kill -STOP "$pid"
  if wait_for 200 main_pid_is_not "$d" "$pid" && wait_for 300 unit_is "$d" active; then
    say "$d: frozen process $pid killed by the watchdog, restarted as $(prop "$d" MainPID)"
  else
    fail "$d: frozen process $pid not restarted ($(ct systemctl is-active "$d.service"))"
  fi
  journal "$d" -g 'Watchdog timeout' -q >/dev/null || fail "$d: no watchdog timeout in the journal"
  [ "$(prop "$d" NRestarts)" -gt "$restarts" ] || fail "$d: systemd counted no restart"
  rm -rf "${units:?}/$d.service.d"
  ct systemctl daemon-reload

  # 4. A stop: at once, STOPPING=1, exit 0, inactive and not failed.
  ct systemd-analyze log-level debug
  local stop_started stop_ms
  pid=$(prop "$d" MainPID)
  stop_started=$(date +%s%N)
  ct systemctl stop "$d.service"
  stop_ms=$((($(date +%s%N) - stop_started) / 1000000))
  ct systemd-analyze log-level info
  [ "$stop_ms" -lt 3000 ] || fail "$d: the stop took $stop_ms ms"
  [ "$(ct systemctl is-active "$d.service")" = inactive ] || fail "$d: not inactive after the stop"
  [ "$(prop "$d" Result)" = success ] || fail "$d: result $(prop "$d" Result) after the stop"
  [ "$(prop "$d" ExecMainStatus)" = 0 ] || fail "$d: exit status $(prop "$d" ExecMainStatus) after the stop"
  ct journalctl --no-pager -u "$d.service" -g "STOPPING=1" -q >/dev/null ||
    fail "$d: systemd heard no STOPPING=1"
  say "$d: stopped in $stop_ms ms with STOPPING=1, exit 0, $(ct systemctl is-active "$d.service")"

  # 5. A failed start-up (its queue table gone) is logged at priority err.
  sql "" "RENAME TABLE $table TO ${table}_away"
  ct systemctl start --no-block "$d.service"
  wait_for 150 startup_failure_logged "$d" || fail "$d: no failed start-up at priority err without its queue table"
  ct systemctl stop "$d.service"
  ct systemctl reset-failed "$d.service" 2>/dev/null
  sql "" "RENAME TABLE ${table}_away TO $table"
  local errors
  errors=$(ct journalctl -q --no-pager -p err -u "$d.service" -o cat | grep -v -E '^(Failed to start|.*: (Main process exited|Failed with result|Watchdog timeout|Killing process))')
  if [ -z "$errors" ]; then
    fail "$d: journalctl -p err shows none of its error lines"
  else
    echo "$errors" | sed "s/^/    $d err: /"
  fi
  [ -z "$(journal "$d" -o cat | grep -F "$(printf '\033')")" ] || fail "$d: a log line carries escape codes"
  journal "$d" -o cat -g 'should not be started' -q >/dev/null && fail "$d: the launch check warned under its own unit"
  journal "$d" -o json | grep -q '"MESSAGE":\[' && fail "$d: the journal stored a line of it as binary data"
  local banner
  banner=$(journal "$d" -o cat -p info -g 'starting up' | tail -n 1)
  [ -n "$banner" ] || fail "$d: its banner is not in the journal"
  journal "$d" -o cat | grep -E '^<[0-7]>' && fail "$d: a priority prefix reached the journal as text"
  journal "$d" -o cat | grep -E -i 'AddressSanitizer|LeakSanitizer|runtime error:' && fail "$d: a sanitizer report"
  journal "$d" -o cat -p err -g 'starting up' -q && fail "$d: its banner was logged as an error"
  local priorities
  priorities=$(ct journalctl --no-pager "_SYSTEMD_UNIT=$d.service" -o json | grep -o '"PRIORITY":"[0-9]"' | sort | uniq -c |
               sed -E 's/ *([0-9]+) "PRIORITY":"([0-9])"/\2:\1/' | tr '\n' ' ')
  say "$d: banner in the journal as: $banner"
  say "$d: its own lines by priority (priority:count): $priorities"
}

for d in "${daemons[@]}"; do
  say "--- $d"
  failures_before=$failures
  check_daemon "$d"
  if [ "$failures" -gt "$failures_before" ]; then
    echo "--- the journal of $d.service:" >&2
    journal "$d" -o short-monotonic | tail -n 60 >&2
  fi
done

say "done: $failures failures"
[ "$failures" -eq 0 ]
