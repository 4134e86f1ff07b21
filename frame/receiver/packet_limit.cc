/*
 * Holds queued texts under the packet size of the receiving server's session. The size is cached
 * per session by of(); too_big() quotes it and raised() compares the server's global value with
 * it, so of() has to run first. Ids refused for their size gather in one list, which raised()
 * hands back whole.
 */
#include "frame/receiver/packet_limit.h"

#include <algorithm>

#include "frame/log.h"
#include "lib/text.h"

namespace frame {
namespace {

std::size_t read_limit(DB::Connection& receiver, const char* variable) {
  const DB::Value value = receiver.select_value(std::string("SELECT ") + variable);
  // An absent, non-numeric or longer than 18-digit answer counts as unknown; 18 digits fit in 64
  // bits, so stoull cannot overflow.
  if (!value || !Text::is_number(*value) || value->size() > 18) return 0;
  return static_cast<std::size_t>(std::stoull(*value));
}

}  // namespace

std::size_t PacketLimit::of(DB::Connection& receiver) {
  if (session_ != receiver.session_id() || bytes_ == 0) {
    bytes_ = read_limit(receiver, "@@SESSION.max_allowed_packet");
    session_ = receiver.session_id();
  }
  // 16777216 bytes leave 16773120 for queued text.
  return bytes_ > kOverhead ? bytes_ - kOverhead : 0;
}

std::string PacketLimit::too_big(const DB::Connection& receiver, unsigned long long id, std::size_t bytes,
                                 std::size_t limit) {
  if (limit == 0 || bytes <= limit) return "";
  if (std::find(too_big_.begin(), too_big_.end(), id) == too_big_.end()) too_big_.push_back(id);
  return "Queue row " + std::to_string(id) + " holds " + std::to_string(bytes) + " bytes, more than " +
         receiver.name() + " takes in one statement (max_allowed_packet " + std::to_string(bytes_) +
         " bytes, less " + std::to_string(kOverhead) +
         " for the statement around it); it was not sent, and is tried again once max_allowed_packet "
         "is raised";
}

std::vector<unsigned long long> PacketLimit::raised(DB::Connection& receiver) {
  if (too_big_.empty() || bytes_ == 0) return {};
  const std::size_t global = read_limit(receiver, "@@GLOBAL.max_allowed_packet");
  // A session keeps the limit it connected with, so only the global value shows a raise.
  if (global <= bytes_) return {};
  tlog("max_allowed_packet on", receiver.name(), "is now", global, "bytes: the", too_big_.size(),
       "rows too big before are tried again on a new connection");
  std::vector<unsigned long long> retry;
  retry.swap(too_big_);
  return retry;
}

}  // namespace frame
