#ifndef QZ_FRAME_STOP_H_
#define QZ_FRAME_STOP_H_

// A graceful stop. The first SIGTERM or SIGINT asks the daemon to stop: it finishes
// the row in hand, deletes what its batch carried over, writes its status and exits
// with status 0; a sleep or a connection wait in progress ends at once. A second
// signal during that wind-down ends the process at once, by the signal's default.

namespace frame::stop {

// Installs the handlers. Idempotent.
void install();

// True once a stop was asked for.
bool requested();

// Sleeps `seconds`, or less when a stop is asked for meanwhile. Returns true when
// a stop was asked for (before or during the sleep).
bool sleep(unsigned long long seconds);

// What the signal handler does; for tests, which also clear it again.
void request();
void clear();

}  // namespace frame::stop

#endif  // QZ_FRAME_STOP_H_
