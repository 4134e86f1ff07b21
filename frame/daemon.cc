#include "frame/daemon.h"

#include "frame/stop.h"

namespace frame {

void Daemon::pause(unsigned long long seconds) const {
  if (sleep) return sleep(seconds);
  stop::sleep(seconds);
}

}  // namespace frame
