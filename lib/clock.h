#ifndef QZ_LIB_CLOCK_H_
#define QZ_LIB_CLOCK_H_

#include <ctime>
#include <functional>

// The clock a module reads, in Unix seconds; empty means time(nullptr). Tests hand
// in their own to step through schedules without sleeping.
using TimeSource = std::function<std::time_t()>;

// The time from `source`, or the system's when it is empty.
inline std::time_t now_from(const TimeSource& source) {
  return source ? source() : std::time(nullptr);
}

#endif  // QZ_LIB_CLOCK_H_
