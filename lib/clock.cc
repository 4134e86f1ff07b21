/*
 * Splits a Unix time into calendar fields, in UTC or local time, and both ways share one
 * formatter.
 */
#include "lib/clock.h"

#include <cstdio>

namespace {

std::string asctime_text(const std::tm& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // tm_year counts from 1900, so 126 prints as 2026; %2d pads day 8 with a blank.
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[t.tm_wday % 7],
                kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

}  // namespace

std::string asctime_utc(std::time_t when) {
  std::tm t{};
  // A year too large for tm_year fails here, giving the plain seconds instead.
  if (gmtime_r(&when, &t) == nullptr) return std::to_string(when);
  return asctime_text(t);
}

std::string asctime_local(std::time_t when) {
  std::tm t{};
  if (localtime_r(&when, &t) == nullptr) return std::to_string(when);
  return asctime_text(t);
}
