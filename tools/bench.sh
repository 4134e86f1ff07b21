#!/usr/bin/env bash
# The benchmark: quenlow and tamsry against the mariadb client sending the same
# statements, on one throwaway MariaDB that makes every commit durable
# (innodb_flush_log_at_trx_commit=1). Not a test and not part of CI: it prints
# rows/s side by side and their ratios, and fails only when a contender leaves a
# different end state or a queue that is not empty.
#
# Beside each contender's rows/s: the peak resident size of its own process. Then
# the large texts (200 queued rows of 4 MB by default) in each daemon's two modes,
# each daemon's peak beside the queue's size; and group mode and the client again
# with the master behind a delaying relay at 0, 1, 10 and 30 ms of round trip (the
# queue connection direct), side by side. With --galera, quenlow's group mode and
# the client into a node of a three-node Galera cluster, near and at 1 ms.
#
#   tools/bench.sh [--daemon quenlow|tamsry|both] [--quenlow-rows N]
#                  [--tamsry-rows N] [--group G] [--rounds R]
#                  [--distances MS,MS,...|none] [--client-rows N]
#                  [--large ROWSxMB|none] [--large-rounds R] [--galera]
#                  [--baseline BUILD_DIR]
#
# Needs what ./build.sh installs, and root (the daemons run in private mount
# namespaces, as in the end-to-end tests). Builds an optimised tree in build-bench.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/bench.sh: run as root (private mount namespaces for the daemons)" >&2
  exit 2
fi

# -O2: the optimisation level the packaged programs are built with.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build-bench -j "$(nproc)" --target quenlow tamsry velmoor_bench velmoor_delay_relay
exec build-bench/tools/velmoor_bench "$@"
