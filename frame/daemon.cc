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

}  // namespace frame
