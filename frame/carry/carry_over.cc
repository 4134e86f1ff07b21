/*
 * Chooses group mode or one row at a time by whether daemon.group_mode is set; the chosen path
 * records its progress and its end in the one Carried returned here.
 */
#include "frame/carry/carry_over.h"

#include "frame/carry/groups.h"
#include "frame/carry/one_row.h"
#include "frame/receiver/packet_limit.h"

namespace frame {

Carried carry_over(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver,
                   const std::vector<FetchedRow>& rows, RowSink& sink) {
  Carried carried;
  if (daemon.group_mode) {
    carry_in_groups(daemon, *daemon.group_mode, queue, receiver, rows, sink, carried);
  } else {
    carry_one_by_one(daemon, queue, receiver, rows, sink, daemon.packet_limit.of(receiver), carried);
  }
  return carried;
}

}  // namespace frame
