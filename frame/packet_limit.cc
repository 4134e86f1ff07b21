/*
 * Holds queue rows against the receiver's max_allowed_packet and frees the ones found too big once
 * the server's limit grows. of() caches the session's limit in daemon.packet_limit; too_big()
 * notes ids there and quotes the cached bytes, so of() has to run first; raised() compares the
 * global value with that cache.
 */
#include "frame/packet_limit.h"

#include <algorithm>

#include "frame/config.h"
#include "frame/daemon.h"
#include "frame/log.h"
#include "frame/refused_rows.h"
#include "lib/text.h"

namespace frame::packet_limit {
namespace {

std::size_t read_limit(DB::Connection& receiver, const char* variable) {
  const DB::Value value = receiver.select_value(std::string("SELECT ") + variable);
  // Eighteen digits stay below 2^64, so stoull cannot overflow; 0 stands for an unknown limit.
  if (!value || !Text::is_number(*value) || value->size() > 18) return 0;
  return static_cast<std::size_t>(std::stoull(*value));
}

const std::string& receiver_name(const Daemon& daemon) { return daemon.profile.receiver_connection().name; }

}  // namespace

std::size_t of(Daemon& daemon, DB::Connection& receiver) {
  State& state = daemon.packet_limit;
  if (state.session != receiver.session_id() || state.bytes == 0) {
    state.bytes = read_limit(receiver, "@@SESSION.max_allowed_packet");
    state.session = receiver.session_id();
  }
  // The test keeps the unsigned subtraction from wrapping; too_big() takes 0 as no limit to check.
  return state.bytes > kOverhead ? state.bytes - kOverhead : 0;
}

std::string too_big(Daemon& daemon, unsigned long long id, std::size_t bytes, std::size_t limit) {
  if (limit == 0 || bytes <= limit) return "";
  std::vector<unsigned long long>& too_big = daemon.packet_limit.too_big;
  // A row can be found too big on several tries, but its id is listed once.
  if (std::find(too_big.begin(), too_big.end(), id) == too_big.end()) too_big.push_back(id);
  return "Queue row " + std::to_string(id) + " holds " + std::to_string(bytes) + " bytes, more than " +
         receiver_name(daemon) + " takes in one statement (max_allowed_packet " +
         std::to_string(daemon.packet_limit.bytes) + " bytes, less " + std::to_string(kOverhead) +
         " for the statement around it); it was not sent, and is tried again once max_allowed_packet "
         "is raised";
}

bool raised(Daemon& daemon, DB::Connection& receiver) {
  State& state = daemon.packet_limit;
  if (state.too_big.empty() || state.bytes == 0) return false;
  const std::size_t global = read_limit(receiver, "@@GLOBAL.max_allowed_packet");
  if (global <= state.bytes) return false;
  forget_refusals(daemon, state.too_big);
  tlog("max_allowed_packet on", receiver_name(daemon), "is now", global, "bytes: the", state.too_big.size(),
       "rows too big before are tried again on a new connection");
  state.too_big.clear();
  // A session keeps the max_allowed_packet it connected with, so the higher value needs a new
  // connection, whose session id then makes of() read again.
  daemon.slots[receiver_name(daemon)].reset();
  return true;
}

}  // namespace frame::packet_limit
