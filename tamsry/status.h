#ifndef QZ_TAMSRY_STATUS_H_
#define QZ_TAMSRY_STATUS_H_

// The two checks only tamsry writes: "FingerPrint API" (how many queued requests
// could not be recorded since start) and "Flood detection".

#include <string>

#include "frame/daemon.h"

namespace Tamsry {

struct KnownFailuresOptions {
  bool is_flooding = false;
  std::string txt;  // appended to the flood message
};

// "FingerPrint API": OK "Last API Requests succeed" without known failures,
// WARNING "<n> Requests failed" for 1 to 9, CRITICAL from 10 on (with the debug
// lines "Warning: <n> API Requests failed" / "Critical: <n> API Requests failed").
// "Flood detection": WARNING "Too many pending queries pending: " + txt (and the
// debug line "Warning: flood detected") when flooding, else OK "Tamsry is not
// flood.". Then writes the status file. The daemon's health status must exist.
void check_KnownFailures(frame::Daemon& daemon, const KnownFailuresOptions& options = {});

}  // namespace Tamsry

#endif  // QZ_TAMSRY_STATUS_H_
