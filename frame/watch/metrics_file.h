#ifndef QZ_FRAME_WATCH_METRICS_FILE_H_
#define QZ_FRAME_WATCH_METRICS_FILE_H_

// The optional metrics file (key metrics_file): the daemon's counters, gauges and
// health checks in the Prometheus text format, for node_exporter's textfile
// collector. Every metric is named velmoor_... and carries the labels daemon (the
// program's name) and queue ("<slave_dbname>.<queue table>"), so that the files of
// several programs and hosts add up.
//
// The file is replaced atomically whenever the main status file is written, at the
// end of every cycle when something changed, during a drain at most once a second
// while counts change and at least every 10 seconds, and every 10 seconds while a
// database call waits. Without metrics_file nothing of this runs and nothing is
// written.

#include <string>

#include "frame/daemon.h"

namespace frame {

// The file's state: where it goes, when it was last written, the last failure.
class MetricsFile;

// When metrics_file is set: hooks the file to the main status file's writes and to
// daemon.metrics' changes, and writes it once. Call once the health status exists.
void start_metrics_file(Daemon& daemon);

// The metrics of `daemon` as they stand, in the text format.
std::string metrics_text(const Daemon& daemon);

// Writes the file when it is due: a change is waiting and a second has passed
// since the last write (or `flush`), or 10 seconds have passed. Nothing without a
// metrics file. Never throws; a failed write is logged once, until one succeeds.
void refresh_metrics(Daemon& daemon, bool flush = false);

// Writes the file now, whether due or not (nothing without a metrics file).
void write_metrics(Daemon& daemon);

// For the wait watcher's thread: while a call on any connection has waited 10
// seconds or more, writes the file when 10 seconds have passed since the last
// write, so that the wait shows as it grows. Safe from that thread: it writes only
// while the working thread is held inside its call.
void refresh_metrics_while_waiting(Daemon& daemon);

}  // namespace frame

#endif  // QZ_FRAME_WATCH_METRICS_FILE_H_
