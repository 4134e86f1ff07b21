/*
 * Takes the daemon's pauses and derives, from profile and configuration, the queue's names and the
 * group size. The overloads that take a Daemon only pass on its profile and configuration, so both
 * forms agree.
 */
#include "frame/daemon.h"

#include "frame/stop.h"
#include "lib/sd_notify.h"

namespace frame {

void Daemon::pause(unsigned long long seconds) const {
  // A daemon that pauses on purpose is alive: the watchdog hears so before each pause.
  Systemd::notify("WATCHDOG=1");
  if (sleep) return sleep(seconds);
  stop::sleep(seconds);
}

std::string queue_name(const Daemon& daemon) { return queue_name(daemon.profile, daemon.config); }

std::string queue_name(const Profile& profile, const Config& config) {
  return config_value(config, "slave_dbname") + "." + profile.queue.table();
}

std::string queue_table_sql(const Profile& profile) {
  const std::string name = profile.queue.table();
  return profile.queue.quoted ? DB::quote_identifier(name) : name;
}

unsigned long long group_size(const Daemon& daemon) { return group_size(daemon.profile, daemon.config); }

unsigned long long group_size(const Profile& profile, const Config& config) {
  if (!profile.group_commit) return 0;
  const unsigned long long size = config_number(config, "coldslavegroupcommit");
  // A group of 1 is the same as one row at a time, so 1 gives 0, while 2 gives 2.
  return size >= 2 ? size : 0;
}

}  // namespace frame
