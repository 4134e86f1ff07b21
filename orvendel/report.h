#ifndef QZ_ORVENDEL_REPORT_H_
#define QZ_ORVENDEL_REPORT_H_

// orvendel's failure report names the connection that failed, and that connection
// is then dropped, so that the next cycle opens a new one; the batch in hand keeps
// the connection it holds.

#include <string>

#include "frame/connections.h"
#include "frame/log.h"

namespace Orvendel {

// The error line "ERROR: <connection> <parts...>", then the connection dropped.
template <typename... Args>
void report_and_drop(frame::Daemon& daemon, const DB::Connection& connection, const Args&... parts) {
  frame::error(daemon, connection.name(), parts...);
  frame::drop_slot(daemon, connection);
}

// The failed last call on `db` (the connection named `connection`): reported as a
// lost connection when it was one, otherwise through report_and_drop.
inline void report_failure_and_drop(frame::Daemon& daemon, const DB::Connection& connection,
                                    const std::string& message) {
  if (!frame::report_if_lost(daemon, connection)) report_and_drop(daemon, connection, message);
}

}  // namespace Orvendel

#endif  // QZ_ORVENDEL_REPORT_H_
