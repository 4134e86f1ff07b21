#ifndef QZ_FRAME_RECOVERY_GROUP_MODE_H_
#define QZ_FRAME_RECOVERY_GROUP_MODE_H_

// Group mode as one object: the daemon holds one while it runs group mode
// (coldslavegroupcommit 2 or more, where the profile has it) and none in the
// one-row mode, so that "is group mode on?" is whether it is there. It keeps what
// group mode carries from one batch to the next: its bookkeeping on the servers,
// and the pace and numbering of its groups.

#include <memory>

#include "frame/config.h"
#include "frame/profile.h"
#include "frame/recovery/bookkeeping.h"

namespace frame {

struct Daemon;

struct GroupMode {
  GroupMode(unsigned long long group_size, recovery::Bookkeeping bookkeeping)
      : size(group_size), books(std::move(bookkeeping)) {}

  const unsigned long long size;  // the most rows in one transaction
  recovery::Bookkeeping books;
  // The master's own time per row in the groups so far (seconds; 0 before the
  // first group), which sizes groups to the group time limit.
  double row_seconds = 0;
  // The number the last group sent was given, so that the next can check it
  // committed.
  unsigned long long last_number = 0;
};

// The most rows in one transaction on the receiving database: coldslavegroupcommit
// where the profile has group mode and the value is 2 or more; 0 (one row at a
// time) otherwise.
unsigned long long group_size(const Profile& profile, const Config& config);

// Makes the daemon's GroupMode as its configuration asks, or drops it for the
// one-row mode. Touches no server.
void configure_group_mode(Daemon& daemon);

// At start-up, once the configuration is read: configure_group_mode, and in group
// mode the kept tables prepared on the connections the schema check opened
// (kept_tables.h), and both marks started where neither side has one yet.
// Throws StartupError, after "Schema" := CRITICAL, naming the table, the server
// and the GRANT that is missing.
void start_group_mode(Daemon& daemon);

}  // namespace frame

#endif  // QZ_FRAME_RECOVERY_GROUP_MODE_H_
