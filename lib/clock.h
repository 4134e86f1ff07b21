#ifndef QZ_LIB_CLOCK_H_
#define QZ_LIB_CLOCK_H_

#include <ctime>
#include <functional>
#include <string>

// The clock a module reads, in Unix seconds; empty means time(nullptr). Tests hand
// in their own to step through schedules without sleeping.
using TimeSource = std::function<std::time_t()>;

// The time from `source`, or the system's when it is empty.
inline std::time_t now_from(const TimeSource& source) {
  return source ? source() : std::time(nullptr);
}

// `when` in the C asctime layout without its line end, for example
// "Tue Dec  8 04:16:38 2026", in UTC or in local time. Spelled out here so that no
// locale can change the names.
std::string asctime_utc(std::time_t when);
std::string asctime_local(std::time_t when);

#endif  // QZ_LIB_CLOCK_H_
