#include "frame/daemon.h"

#include <unistd.h>

namespace frame {

void Daemon::pause(unsigned long long seconds) const {
  if (sleep) return sleep(seconds);
  // sleep() takes an unsigned int; longer intervals are slept in pieces.
  while (seconds > 0) {
    const unsigned piece = seconds > 86400 ? 86400u : static_cast<unsigned>(seconds);
    ::sleep(piece);
    seconds -= piece;
  }
}

}  // namespace frame
