#ifndef QZ_FRAME_RECEIVER_PACKET_LIMIT_H_
#define QZ_FRAME_RECEIVER_PACKET_LIMIT_H_

// The largest statement the receiving database takes: its session's
// max_allowed_packet. A row whose text cannot fit is refused as that row's own
// failure without ever being sent (a server closes the connection on a packet over
// its limit, and would do so again at every try), and no round trip of a group is
// made larger than the limit. When the limit is raised such rows are tried again
// without a restart.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/db.h"

namespace frame {

class PacketLimit {
 public:
  // Room left in a packet for what the daemon adds to a queued text (the
  // statement's own header, a tag, a CALL around a request).
  static constexpr std::size_t kOverhead = 4096;

  // The most bytes of queued text one statement or round trip may carry on
  // `receiver`: max_allowed_packet less kOverhead, read once per session. 0 when
  // the server could not say: no limit is then applied.
  std::size_t of(DB::Connection& receiver);

  // When row `id` of `bytes` queued bytes cannot fit under `limit` (not 0) on
  // `receiver`: the text of its refusal, naming the row, its size and the limit;
  // it is remembered, so that a raised limit retries it. Empty when it fits.
  std::string too_big(const DB::Connection& receiver, unsigned long long id, std::size_t bytes,
                      std::size_t limit);

  // When rows were refused for their size and the server now takes larger packets
  // (its global max_allowed_packet is above this session's): logs it, forgets
  // them here and returns their ids, which the caller tries again on a new
  // receiving connection (the next one has the new limit). Empty otherwise.
  std::vector<unsigned long long> raised(DB::Connection& receiver);

 private:
  std::uint64_t session_ = 0;  // the receiver's session the limit was read on
  std::size_t bytes_ = 0;      // its max_allowed_packet; 0 while unknown
  std::vector<unsigned long long> too_big_;  // ids refused for their size
};

}  // namespace frame

#endif  // QZ_FRAME_RECEIVER_PACKET_LIMIT_H_
