// The benchmark: how fast quenlow and tamsry carry their queues to a master that
// makes every commit durable (innodb_flush_log_at_trx_commit=1), next to the plain
// `mariadb` client sending the very same statements.
//
// One throwaway MariaDB server serves every contender of one run, so the ratios
// printed at the end compare like with like on a shared machine; absolute times
// are only what this machine managed today. For each daemon, four contenders
// start from the same target databases and the same queued rows:
//
//   client, 1 per txn   the mariadb client, one statement per transaction
//   client, G per txn   the mariadb client, BEGIN / G statements / COMMIT
//   daemon, today       the real daemon, one commit per row
//   daemon, group       the real daemon with coldslavegroupcommit = G
//
// Each runs several rounds, in a rotating order, and is judged by its fastest. Each
// leaves a checksum of the target tables: every contender's must be the same, and
// a daemon must leave its queue empty, or the run fails (exit 1). The ratios are
// informational: the program never fails on one.
//
// Beside each contender's rows/s stands its peak resident size: the high-water
// mark (VmHWM) of the daemon's or the client's own process. A case of large texts
// (a few hundred rows of several MB each) shows the daemons' peak beside the size
// of the queue they drained, and the distance runs put the master up to 30 ms away.
// On request, quenlow's group mode and the client go into a node of a Galera
// cluster, near and at 1 ms.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/db.h"
#include "quenlow/replay.h"
#include "tamsry/procedures.h"
#include "tamsry/requests.h"
#include "tests/support/galera_cluster.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/tamsry_bed.h"
#include "tests/support/test_server.h"
#include "tools/delay_relay.h"

namespace {

using testing_support::EtcConfig;
using testing_support::GaleraCluster;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;
using Clock = std::chrono::steady_clock;

// The client's statement delimiter: a control character no queued text holds, so
// that every text, its inner ";" and trailing tag comment included, reaches the
// server as one statement exactly as the daemon sends it.
constexpr char kDelimiter = '\x1e';

// A daemon under which the server commits nothing (syncs no file) for this long is
// stuck (on a failing row, say). The queue is no sign of life: a daemon deletes
// the rows it carried only at the end of each batch.
constexpr auto kNoProgressLimit = std::chrono::seconds(30);
// How often a daemon's queue is looked at (a cheap look, so that it costs the server
// next to nothing while the daemon works), and how often its life is checked.
constexpr auto kPollEvery = std::chrono::milliseconds(20);
constexpr auto kCheckEvery = std::chrono::seconds(1);

// The server's limit on one statement, and the client's: room for the large texts'
// statements (a queued text of many MB, quoted in an INSERT).
constexpr const char* kMaxAllowedPacket = "64M";
// The largest text of a large-text row, in MB: its statement, quoted, must fit in
// the server's limit above.
constexpr unsigned long kMaxLargeMb = 48;
// What a daemon may take at most, resident, to drain the large texts' queue.
constexpr double kPeakTargetMb = 256;
// tamsry's queue column (mediumblob) holds at most 16 MB - 1 bytes a row.
constexpr unsigned long long kTamsryRowLimit = (16ULL << 20) - 1;
constexpr double kMb = 1024.0 * 1024.0;  // MB here are 2^20 bytes, as the kernel's kB are 2^10

struct Options {
  unsigned long long quenlow_rows = 20000;
  unsigned long long tamsry_rows = 5000;
  unsigned long long group = 256;
  unsigned long long rounds = 3;
  bool quenlow = true;
  bool tamsry = true;
  // Round trips (ms) the master is put at for the distance runs; empty: none.
  std::vector<unsigned long> distances = {0, 1, 10, 30};
  // The large texts: rows of `large_mb` MB each; 0 rows: none.
  unsigned long long large_rows = 200;
  unsigned long large_mb = 4;
  unsigned long long large_rounds = 1;
  unsigned long long client_rows = 1000;  // statements the client sends in them
  // quenlow's group mode and the client into a node of a Galera cluster, near and
  // at 1 ms.
  bool galera = false;
  // Another build tree whose daemons run beside this one's, in the same rounds
  // (a version before a change, say); empty: none.
  std::string baseline;
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "velmoor_bench: " << problem << "\n";
  std::cerr << "usage: velmoor_bench [--daemon quenlow|tamsry|both] [--quenlow-rows N]\n"
               "                     [--tamsry-rows N] [--group G] [--rounds R]\n"
               "                     [--distances MS,MS,...|none] [--client-rows N]\n"
               "                     [--large ROWSxMB|none] [--large-rounds R]\n"
               "                     [--galera] [--baseline BUILD_DIR]\n"
               "  --quenlow-rows  INSERT statements queued for quenlow (default 20000)\n"
               "  --tamsry-rows   fingerprint requests queued for tamsry (default 5000)\n"
               "  --group         rows per transaction of the grouped contenders (default 256)\n"
               "  --rounds        times each contender runs; rows/s and ratios use the fastest\n"
               "                  round of each (default 3)\n"
               "  --distances     round trips in ms at which the master is put behind a\n"
               "                  delaying relay for group mode and the client, the first\n"
               "                  the one the others are compared with (default 0,1,10,30)\n"
               "  --client-rows   statements the client sends at each distance (default 1000)\n"
               "  --large         the large texts: ROWS queued rows of MB MB each (MB from 1\n"
               "                  to 48) for each daemon, its peak resident size beside the\n"
               "                  queue's size (default 200x4; none leaves them out)\n"
               "  --large-rounds  times each contender drains the large texts (default 1)\n"
               "  --galera        also quenlow's group mode and the client into a node of a\n"
               "                  three-node Galera cluster on loopback, at 0 and 1 ms\n"
               "  --baseline      a build tree of another version (its quenlow/ and tamsry/\n"
               "                  programs): its daemons run as contenders of their own in\n"
               "                  the same rounds, with the ratios of this build to it\n";
  std::exit(2);
}

unsigned long long positive_number(const std::string& option, const char* text) {
  if (text == nullptr) usage(option + " needs a value");
  const std::string value(text);
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(value) == 0) {
    usage(option + " takes a whole number from 1 to 999999999, not '" + value + "'");
  }
  return std::stoull(value);
}

// "0,1,10" as round trips in ms; "none" as no distance runs.
std::vector<unsigned long> distance_list(const std::string& text) {
  std::vector<unsigned long> distances;
  if (text == "none") return distances;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, end - at);
    if (item.empty() || item.size() > 5 || item.find_first_not_of("0123456789") != std::string::npos) {
      usage("--distances takes round trips in whole ms (0 to 99999) separated by commas, or none");
    }
    distances.push_back(std::stoul(item));
    at = end + 1;
  }
  return distances;
}

// "200x4" as 200 rows of 4 MB; "none" as no large texts.
void large_case(const std::string& text, Options& options) {
  if (text == "none") {
    options.large_rows = 0;
    return;
  }
  const std::size_t x = text.find('x');
  const std::string rows = x == std::string::npos ? "" : text.substr(0, x);
  const std::string mb = x == std::string::npos ? "" : text.substr(x + 1);
  const auto digits = [](const std::string& part, std::size_t longest) {
    return !part.empty() && part.size() <= longest && part.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(rows, 6) || !digits(mb, 2) || std::stoull(rows) == 0 || std::stoul(mb) == 0 ||
      std::stoul(mb) > kMaxLargeMb) {
    usage("--large takes ROWSxMB (ROWS from 1 to 999999, MB from 1 to " + std::to_string(kMaxLargeMb) +
          "), or none");
  }
  options.large_rows = std::stoull(rows);
  options.large_mb = std::stoul(mb);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (option == "--quenlow-rows") {
      options.quenlow_rows = positive_number(option, value);
      ++i;
    } else if (option == "--tamsry-rows") {
      options.tamsry_rows = positive_number(option, value);
      ++i;
    } else if (option == "--rounds") {
      options.rounds = positive_number(option, value);
      ++i;
    } else if (option == "--distances") {
      options.distances = distance_list(value ? value : "");
      ++i;
    } else if (option == "--large") {
      large_case(value ? value : "", options);
      ++i;
    } else if (option == "--large-rounds") {
      options.large_rounds = positive_number(option, value);
      ++i;
    } else if (option == "--client-rows") {
      options.client_rows = positive_number(option, value);
      ++i;
    } else if (option == "--group") {
      options.group = positive_number(option, value);
      ++i;
    } else if (option == "--daemon") {
      const std::string which = value ? value : "";
      if (which != "quenlow" && which != "tamsry" && which != "both") {
        usage("--daemon takes quenlow, tamsry or both");
      }
      options.quenlow = which != "tamsry";
      options.tamsry = which != "quenlow";
      ++i;
    } else if (option == "--baseline") {
      if (value == nullptr || *value == '\0') usage("--baseline needs a build tree");
      options.baseline = value;
      ++i;
    } else if (option == "--galera") {
      options.galera = true;
    } else if (option == "--help" || option == "-h") {
      usage("");
    } else {
      usage("unknown option " + option);
    }
  }
  return options;
}

// "2024-05-01 00:00:00" plus `seconds`, in UTC: queued data carries literal times so
// that every contender writes the same rows.
std::string timestamp(unsigned long long seconds) {
  const std::time_t at = 1714521600 + static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string ip(unsigned a, unsigned b, unsigned long long n) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(n / 254 % 256) + "." +
         std::to_string(n % 254 + 1);
}

// 64-bit FNV-1a: one short printable value for the checksums of all target tables.
std::string fingerprint(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string pad(const std::string& text, std::size_t width, bool right = false) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// What one contender is measured by and left behind.
struct Outcome {
  double seconds = 0;
  double start_up = 0;           // for a daemon: seconds until its start-up banner
  // For a daemon: the rows that left the queue after the first ones did, and the
  // seconds that took: its pace once started, without its start-up and the first
  // batch's preparation, which a daemon pays once in a life of months.
  unsigned long long drain_rows = 0;
  double drain_seconds = 0;
  unsigned long long peak_kb = 0;  // its process's peak resident size; 0: not known
  std::string queue = "-";       // for a daemon: "empty" or the rows it left
  std::string failure;           // empty when the contender did its work
};

// One daemon's workload: its databases, how to make them afresh and fill the
// queue, the statements the client contenders send, and the daemon's configuration.
struct Workload {
  std::string daemon;
  std::string unit;  // what a row is, for the heading
  std::string slave_db;
  std::string master_db;
  std::string queue_table;
  std::vector<std::string> target_tables;
  unsigned long long rows = 0;
  double target_vs_one_per_txn = 0;  // the group mode's target against the client
  // The same through a relay without delay, in the distance runs.
  double target_near_vs_one_per_txn = 0;
  // The share of its speed near that group mode keeps with the master this many ms
  // of round trip away.
  std::map<unsigned long, double> share_targets;
  std::function<void()> reset;       // fresh databases, empty queue
  std::function<void()> fill_queue;
  unsigned long long queue_bytes = 0;  // what fill_queue puts in the queue's text column
  // The statement the daemon sends for the queue's row `i` (from 0), as the client
  // contenders send it. Made on demand: the large texts' would not fit in memory
  // all at once.
  std::function<std::string(std::size_t)> client_text;
  std::function<frame::Config(const TempDir&)> config;
  // A connection to the master database where it is not on the benchmark's server
  // (a Galera node); unset: that server.
  std::function<std::unique_ptr<DB::Connection>()> master;
  // A daemon that commits nothing for this long is stuck.
  std::chrono::seconds no_progress_limit = kNoProgressLimit;
};

// "(a, b, ...)" of SQL values, appended in place: g++ 12 at -O3 takes a literal
// prepended to a temporary string for an overlapping copy and warns.
std::string tuple(const std::vector<std::string>& values) {
  std::string text = "(";
  for (const std::string& value : values) {
    if (text.size() > 1) text += ", ";
    text += value;
  }
  text += ")";
  return text;
}

// Inserts the `count` tuples that `tuple_at` makes (from 0), a few hundred or a few
// MB a statement, whichever comes first.
void insert_in_chunks(const TestServer& server, const std::string& database, const std::string& head,
                      std::size_t count, const std::function<std::string(std::size_t)>& tuple_at) {
  auto db = server.connect(database);
  constexpr std::size_t kChunk = 500;
  constexpr std::size_t kChunkBytes = 8 << 20;
  std::size_t at = 0;
  while (at < count) {
    std::string sql = head;
    for (std::size_t n = 0; at < count && n < kChunk && (n == 0 || sql.size() < kChunkBytes); ++n, ++at) {
      sql += (n == 0 ? "" : ",") + tuple_at(at);
    }
    if (!db->run(sql)) {
      std::cerr << "velmoor_bench: cannot queue rows: " << db->last_error() << "\n";
      std::exit(1);
    }
  }
}

// `bytes` of printable text, the same for the same `seed`: words with the row's
// number in them, nothing a string literal or a JSON string would have to escape.
std::string long_text(unsigned long long seed, std::size_t bytes) {
  static const char* const kWords[] = {"licence", "audit", "note", "host", "renewal", "seat", "panel", "key"};
  std::string text;
  text.reserve(bytes + 32);
  for (unsigned long long n = 0; text.size() < bytes; ++n) {
    text += kWords[(seed + n) % 8];
    text += ' ';
    text += std::to_string(seed * 7919 + n);
    text += ' ';
  }
  text.resize(bytes);
  return text;
}

// ----------------------------------------------------------------------------------
// quenlow: INSERT statements as the licence servers queue them, half into the
// licence ip data and half into the licence configuration, some with the trailing
// semicolons and white space producers leave.

std::vector<std::string> quenlow_statements(unsigned long long count) {
  std::vector<std::string> statements;
  statements.reserve(count);
  for (unsigned long long i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    std::string sql;
    if (i % 2 == 0) {
      sql = "INSERT INTO license_ipdata (id, license_id, publicip, localip, inserted_at) VALUES (" +
            std::to_string(1000 + i) + ", " + std::to_string(300000 + i % 7919) + ", '" +
            ip(203, 0, i % 254) + "', '" + ip(10, static_cast<unsigned>(i / 65024 % 256), i) + "', '" +
            timestamp(i) + "')";
    } else {
      sql = "INSERT INTO license_qzconf (LISCID, IPADDR, QUILLON, RPMUP, SARULESUP, STAGING_DIR, "
            "has_qzsources_conf, HTTPUPDATE, MYIP) VALUES (" +
            std::to_string(500000 + i) + ", '" + ip(198, 51, i) + "', 1, " + std::to_string(i / 2 % 2) +
            ", " + std::to_string(i / 3 % 2) + ", '/var/qz/staging/" + n + "', " +
            std::to_string(i % 3 == 0 ? 1 : 0) + ", 1, '" + ip(192, 0, i) + "')";
    }
    if (i % 5 == 0) sql += ";";
    if (i % 5 == 1) sql += " ;\n";
    statements.push_back(std::move(sql));
  }
  return statements;
}

Workload quenlow_workload(const TestServer& server, unsigned long long rows,
                          const std::string& slave_db = "bench_slave_quenlow",
                          const std::string& master_db = "bench_master_quenlow") {
  Workload w;
  w.daemon = "quenlow";
  w.unit = "queued INSERT statements";
  w.slave_db = slave_db;
  w.master_db = master_db;
  w.queue_table = "coldslave";
  w.target_tables = {"license_ipdata", "license_qzconf"};
  w.rows = rows;
  w.target_vs_one_per_txn = 2.5;
  w.target_near_vs_one_per_txn = 6;
  w.share_targets = {{1, 0.9}, {10, 0.9}, {30, 0.7}};
  const auto queued = std::make_shared<const std::vector<std::string>>(quenlow_statements(rows));
  for (const std::string& text : *queued) w.queue_bytes += text.size();
  w.reset = [&server, slave = w.slave_db, master = w.master_db] {
    testing_support::make_quenlow_databases(server, slave, master);
  };
  w.fill_queue = [&server, slave = w.slave_db, queued] {
    auto db = server.connect(slave);
    insert_in_chunks(server, slave, "INSERT INTO coldslave (MYSQLQUERY) VALUES ", queued->size(),
                     [&](std::size_t i) { return tuple({db->quote((*queued)[i])}); });
  };
  // The texts exactly as quenlow sends them: closing ";" and its host tag.
  auto sent = std::make_shared<std::vector<std::string>>(*queued);
  Quenlow::comment_and_protect_queries(*sent, "ls:" + Quenlow::shorthostname());
  w.client_text = [sent](std::size_t i) { return (*sent)[i]; };
  w.config = [&server, slave = w.slave_db, master = w.master_db](const TempDir& dir) {
    return testing_support::quenlow_config(server, dir, slave, master);
  };
  return w;
}

// quenlow's workload with its master database on node 0 of `cluster`; the queue
// stays on the benchmark's server, as on a replica beside the daemon. Held to the
// targets of a Galera receiver, which group mode sends a group's rows in compound
// statements.
Workload quenlow_galera_workload(const TestServer& server, const GaleraCluster& cluster, unsigned long long rows) {
  Workload w = quenlow_workload(server, rows, "bench_slave_galera", "bench_master_galera");
  w.target_near_vs_one_per_txn = 3;
  w.share_targets = {{1, 0.7}};
  w.reset = [&server, &cluster, slave = w.slave_db, master = w.master_db] {
    // The queue; the master's tables made beside it on this server stay unused.
    testing_support::make_quenlow_databases(server, slave, master);
    cluster.exec(0, "DROP DATABASE IF EXISTS " + DB::quote_identifier(master) + "; CREATE DATABASE " +
                        DB::quote_identifier(master));
    cluster.exec(0, testing_support::kQuenlowMasterTables, master);
  };
  w.master = [&cluster, master = w.master_db] { return cluster.connect(0, master); };
  // The queue's server sees a commit only when a batch deletes what it carried.
  w.no_progress_limit = std::chrono::seconds(300);
  return w;
}

// The large texts for quenlow: `rows` INSERT statements, each carrying a string
// literal of `mb` MB into a LONGTEXT column of the master, as a licence server
// queues a file it keeps (a configuration dump, an audit log) with its licence.
std::string large_statement(unsigned long long i, std::size_t bytes) {
  return "INSERT INTO license_notes (id, license_id, body) VALUES (" + std::to_string(1 + i) + ", " +
         std::to_string(300000 + i % 7919) + ", '" + long_text(i, bytes) + "')";
}

Workload quenlow_large_workload(const TestServer& server, unsigned long long rows, unsigned long mb) {
  Workload w;
  w.daemon = "quenlow";
  w.unit = "queued INSERT statements of " + std::to_string(mb) + " MB";
  w.slave_db = "bench_slave_quenlow_large";
  w.master_db = "bench_master_quenlow_large";
  w.queue_table = "coldslave";
  w.target_tables = {"license_notes"};
  w.rows = rows;
  const std::size_t bytes = static_cast<std::size_t>(mb) << 20;
  for (unsigned long long i = 0; i < rows; ++i) w.queue_bytes += large_statement(i, 0).size() + bytes;
  w.reset = [&server, slave = w.slave_db, master = w.master_db] {
    testing_support::make_quenlow_databases(server, slave, master);
    server.exec(
        "CREATE TABLE license_notes (id int unsigned NOT NULL PRIMARY KEY, license_id int, body longtext)",
        master);
  };
  w.fill_queue = [&server, slave = w.slave_db, rows, bytes] {
    auto db = server.connect(slave);
    insert_in_chunks(server, slave, "INSERT INTO coldslave (MYSQLQUERY) VALUES ", rows,
                     [&](std::size_t i) { return tuple({db->quote(large_statement(i, bytes))}); });
  };
  const std::string tag = "ls:" + Quenlow::shorthostname();
  w.client_text = [bytes, tag](std::size_t i) {
    std::vector<std::string> one = {large_statement(i, bytes)};
    Quenlow::comment_and_protect_queries(one, tag);
    return one.front();
  };
  w.config = [&server, slave = w.slave_db, master = w.master_db](const TempDir& dir) {
    return testing_support::quenlow_config(server, dir, slave, master);
  };
  // Fetching and carrying a batch of large rows takes a while between commits.
  w.no_progress_limit = std::chrono::seconds(180);
  return w;
}

// ----------------------------------------------------------------------------------
// tamsry: fingerprint requests of a quarter as many licences as requests, each
// licence coming back every so often: mostly unchanged (its last request is
// counted again), sometimes with other host-name hits or user counts (a new
// request row, a new server configuration).

const char* const kEnvTypes[] = {"kvm", "vmware", "xen", "physical"};
// Made-up distributions and kernel builds, in the shapes real ones take.
const char* const kDistros[] = {"Example Linux release 7.9.2009 (Core)",
                                "Sample Server release 8.9 (Quiet Harbour)",
                                "Generic Linux release 9.3 (Blue Slate)",
                                "Placeholder OS release 8.8 (Long Meadow)",
                                "Demo Linux"};
const char* const kKernels[] = {"3.10.0-1160.ex7.x86_64", "4.18.0-513.ex8.x86_64",
                                "5.14.0-362.ex9.x86_64", "4.18.0-477.sample.ex8.x86_64",
                                "5.10.205-195.807.demo2.x86_64", "3.10.0-962.3.2.sample1.5.ex7"};
const char* const kVersions[] = {"11.86.0.12", "11.84.0.7", "11.60.1.3"};

// Installs tamsry's procedures in `master` under the name a build without a package
// version gives them, which is what the daemon under test installs and calls.
void install_procedures(const TestServer& server, const std::string& master) {
  auto db = server.connect(master);
  Tamsry::Procedures::forget_for_tests();
  Tamsry::Procedures::init(db.get(), master, [] { return std::nullopt; });
}

std::vector<std::string> tamsry_requests(unsigned long long count) {
  const unsigned long long licences = std::max<unsigned long long>(1, count / 4);
  std::vector<std::string> requests;
  requests.reserve(count);
  for (unsigned long long i = 0; i < count; ++i) {
    const unsigned long long k = i % licences;   // which licence
    const unsigned long long round = i / licences;  // how often it asked before
    const unsigned long long liscid = 40000 + k * 3;
    const unsigned long long users = 20 + k % 70 + (round == 3 && k % 5 == 0 ? 1 : 0);
    nlohmann::json request = {
        {"LISCID", liscid},
        {"UNIQID3", "uid3-" + std::to_string(liscid) + "-" + std::to_string(k * 7919 % 100003)},
        {"UNIQID4", liscid % 100000},
        {"ENVTYPE", kEnvTypes[k % 4]},
        {"DISTRO", kDistros[k % 5]},
        {"CONTACT", "Ops" + std::to_string(k % 50) + "@Example.com"},
        {"OSVER", kKernels[k % 6]},
        {"HOSTNAME", "Host" + std::to_string(k) + ".example.com"},
        {"IPADDR", ip(198, 51, k)},
        {"CURRENTUSERS", users},
        {"TOTAL_USERS", users + 5},
        {"SUSPENDED_USERS", k % 3},
        {"RESERVED_USERS", 0},
        {"DOMAINLESS_USERS", k % 4},
        {"CURRENTDOMAINS", users * 2},
        {"VERSION", kVersions[k % 3]},
        {"uid2_ipaddr", ip(10, 1, k)},
        {"uid2_inodea", 100000 + k * 13},
        {"uid2_inodeb", 200000 + k * 17},
        {"HOSTNAMEHITS", 3 + (round == 2 && k % 4 == 0 ? 1 : 0)},
    };
    requests.push_back(request.dump());
  }
  return requests;
}

// The request `request` (a JSON object's text) with one more field, "NOTES", of
// `bytes` of text: a field no argument of the procedure takes, which the daemon
// fetches and parses with the request and the master never sees.
std::string with_notes(const std::string& request, unsigned long long seed, std::size_t bytes) {
  if (bytes == 0) return request;
  std::string text = request.substr(0, request.size() - 1);  // without its closing "}"
  text += ",\"NOTES\":\"" + long_text(seed, bytes) + "\"}";
  return text;
}

// tamsry's workload: `rows` fingerprint requests, each with a "NOTES" field of
// `notes_bytes` (the large texts) or none (0).
Workload tamsry_workload(const TestServer& server, unsigned long long rows, std::size_t notes_bytes = 0) {
  Workload w;
  w.daemon = "tamsry";
  w.unit = "queued fingerprint requests";
  w.slave_db = notes_bytes == 0 ? "bench_slave_tamsry" : "bench_slave_tamsry_large";
  w.master_db = notes_bytes == 0 ? "bench_history" : "bench_history_large";
  w.queue_table = "tamsry";
  w.target_tables = {"uid3s",          "envtypes",     "distros",  "majordistros", "contacts",
                     "kernels",        "hostnames",    "server_configs", "fingerprints", "requests"};
  w.rows = rows;
  w.target_vs_one_per_txn = 1.8;
  w.target_near_vs_one_per_txn = 2.5;
  w.share_targets = {{1, 0.9}, {10, 0.9}, {30, 0.9}};
  const auto requests = std::make_shared<const std::vector<std::string>>(tamsry_requests(rows));
  for (std::size_t i = 0; i < requests->size(); ++i) {
    const std::size_t size = (*requests)[i].size();
    w.queue_bytes += size + (notes_bytes == 0 ? 0 : std::strlen(",\"NOTES\":\"\"") + notes_bytes);
  }
  auto created_at = std::make_shared<std::vector<std::string>>();
  for (unsigned long long i = 0; i < rows; ++i) created_at->push_back(timestamp(i));

  // The procedures go in with the fresh databases, so the clients find them; the
  // daemon installs its own at start (the same name without a package version).
  w.reset = [&server, slave = w.slave_db, master = w.master_db] {
    testing_support::make_tamsry_databases(server, slave, master);
    install_procedures(server, master);
  };
  w.fill_queue = [&server, slave = w.slave_db, requests, created_at, notes_bytes] {
    auto db = server.connect(slave);
    insert_in_chunks(server, slave, "INSERT INTO tamsry (json, created_at) VALUES ", requests->size(),
                     [&](std::size_t i) {
                       return tuple({db->quote(with_notes((*requests)[i], i, notes_bytes)),
                                     db->quote((*created_at)[i])});
                     });
  };
  // The CALLs with the arguments the daemon binds for each row (quoted for the
  // master's connection), to the procedure the daemon calls. The notes reach no
  // argument, so they are not in them.
  w.reset();
  auto master = server.connect(w.master_db);
  auto calls = std::make_shared<std::vector<std::string>>();
  for (std::size_t i = 0; i < requests->size(); ++i) {
    const std::optional<nlohmann::json> request = Tamsry::parse_request((*requests)[i]);
    const Tamsry::RequestArguments arguments = Tamsry::request_arguments(*request, (*created_at)[i]);
    std::string call = "CALL " + Tamsry::Procedures::do_liscreq_name() + "(";
    for (std::size_t a = 0; a < arguments.size(); ++a) {
      call += (a == 0 ? "" : ", ") + master->quote(arguments[a]);
    }
    calls->push_back(call + ")");
  }
  w.client_text = [calls](std::size_t i) { return (*calls)[i]; };
  w.config = [&server, slave = w.slave_db, master_db = w.master_db](const TempDir& dir) {
    return testing_support::tamsry_config(server, dir, slave, master_db);
  };
  if (notes_bytes > 0) w.no_progress_limit = std::chrono::seconds(180);
  return w;
}

// The large texts for tamsry: every argument of its procedure is a short text or a
// number, so a large request can only carry its size in a field no argument takes
// ("NOTES"); the queue's column holds at most 16 MB a row, which caps it.
Workload tamsry_large_workload(const TestServer& server, unsigned long long rows, unsigned long mb,
                               std::string* note) {
  std::size_t bytes = static_cast<std::size_t>(mb) << 20;
  const std::size_t room = kTamsryRowLimit + 1 - (1 << 20);  // 1 MB left for the request's own fields
  if (bytes > room) {
    *note = "tamsry's queue column holds at most 16 MB a row: its requests carry " + fixed(double(room) / kMb, 0) +
            " MB of notes, not " + std::to_string(mb) + " MB";
    bytes = room;
  }
  Workload w = tamsry_workload(server, rows, bytes);
  w.unit = "queued fingerprint requests of " + fixed(double(bytes) / kMb, 0) + " MB";
  return w;
}

// ----------------------------------------------------------------------------------

// The checksum of all target tables and their row count, e.g. "1f2e... (20020 rows)";
// empty when a table cannot be read.
std::string target_checksum(const TestServer& server, const Workload& w) {
  auto db = w.master ? w.master() : server.connect(w.master_db);
  std::string sums;
  unsigned long long rows = 0;
  for (const std::string& table : w.target_tables) {
    const auto checksum = db->select("CHECKSUM TABLE " + DB::quote_identifier(table));
    const DB::Value count = db->select_value("SELECT count(*) FROM " + DB::quote_identifier(table));
    if (!checksum || checksum->empty() || checksum->front().size() < 2 || !count) return "";
    sums += table + "=" + checksum->front()[1].value_or("NULL") + ";";
    rows += std::stoull(*count);
  }
  return fingerprint(sums) + " (" + std::to_string(rows) + " rows)";
}

// Whether the queue holds no row: one index probe, where a count would scan the
// whole queue at every look and slow the server under the daemon.
std::optional<bool> queue_empty(DB::Connection& slave, const Workload& w) {
  const DB::Value any =
      slave.select_value("SELECT EXISTS (SELECT 1 FROM " + DB::quote_identifier(w.queue_table) + ")");
  if (!any) return std::nullopt;
  return *any == "0";
}

std::optional<unsigned long long> queue_count(DB::Connection& slave, const Workload& w) {
  const DB::Value count = slave.select_value("SELECT count(*) FROM " + DB::quote_identifier(w.queue_table));
  if (!count) return std::nullopt;
  return std::stoull(*count);
}

// The sum of the server's status counters `names` (quoted, comma-separated).
unsigned long long global_status(DB::Connection& db, const std::string& names) {
  const auto rows = db.select("SHOW GLOBAL STATUS WHERE Variable_name IN (" + names + ")");
  unsigned long long sum = 0;
  if (!rows) return sum;
  for (const DB::Row& row : *rows) {
    if (row.size() > 1 && row[1]) sum += std::stoull(*row[1]);
  }
  return sum;
}

// How often the server has synced its files (the redo log among them) so far: a
// durable commit costs one sync unless commits share it, which shows what grouping
// saves.
unsigned long long file_syncs(DB::Connection& db) { return global_status(db, "'Innodb_data_fsyncs'"); }

// Lets the server finish what the previous contender left it (purge, the drop of
// the old databases' files) before the next clock starts.
void settle() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// The peak resident size of process `pid` so far (its VmHWM, in kB); 0 when it
// cannot be read (the process has gone).
unsigned long long peak_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The command name of process `pid` (what it last executed), and its parent.
struct ProcessName {
  std::string name;
  pid_t parent = 0;
};
std::optional<ProcessName> process_name(pid_t pid) {
  const std::string stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  // "<pid> (<name>) <state> <parent> ..."
  return ProcessName{stat.substr(open + 1, close - open - 1),
                     static_cast<pid_t>(std::atol(stat.c_str() + close + 4))};
}

// The peak resident size of the child of this program that runs `program` now,
// the daemon's own process: it is started through unshare and sh, which each make
// way for the next program in the same process, so the child is the daemon once
// it runs, and its peak (which a new program starts afresh) is the daemon's. 0
// when no such child is found.
unsigned long long child_peak_kb(const std::string& program) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    const std::optional<ProcessName> process = process_name(pid);
    if (process && process->parent == getpid() && process->name == program) return peak_kb(pid);
  }
  return 0;
}

// The mariadb client fed the file `input` on its standard input, talking to the
// server at 127.0.0.1:`port` (the server's own, or a relay's in front of it); the
// seconds it took and its peak resident size, or a failure with its error output.
Outcome run_client(const Workload& w, const std::string& input, unsigned port) {
  Outcome outcome;
  TempDir dir;
  // The password goes in a private defaults file, never on the command line.
  const std::string defaults = dir.write(
      "client.cnf",
      "[client]\nhost=127.0.0.1\nport=" + std::to_string(port) +
          "\nuser=qz\npassword=qzpass\ndefault-character-set=utf8mb4\n",
      0600);
  const std::string err_path = dir.file("stderr");
  const std::vector<std::string> argv = {"mariadb",
                                         "--defaults-file=" + defaults,
                                         "--batch",
                                         "--silent",
                                         "--comments",
                                         "--binary-mode",
                                         "--skip-ssl",
                                         std::string("--max-allowed-packet=") + kMaxAllowedPacket,
                                         std::string("--delimiter=") + kDelimiter,
                                         w.master_db};
  const auto start = Clock::now();
  const pid_t pid = testing_support::start_program(argv, input, "/dev/null", err_path);
  if (pid < 0) {
    outcome.failure = "cannot run the mariadb client";
    return outcome;
  }
  // The client's own peak: read while it runs, once it is the client (the child
  // first holds a copy of this program), the last reading just before it ends. The
  // rusage of its end would not do: it keeps the peak of that copy.
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0) {
    const std::optional<ProcessName> process = process_name(pid);
    if (process && process->name == "mariadb") outcome.peak_kb = std::max(outcome.peak_kb, peak_kb(pid));
    std::this_thread::sleep_for(kPollEvery);
  }
  if (ended != pid) {
    outcome.failure = "cannot run the mariadb client";
    return outcome;
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.failure = "the mariadb client failed: " + testing_support::read_file(err_path);
  }
  return outcome;
}

// Writes the statements of rows [0, count) of `w` to the file `path` as the client's
// input: one transaction each (the client commits each statement), or BEGIN ...
// COMMIT around each `group` of them when `group` is more than 1.
void write_client_input(const std::string& path, const Workload& w, std::size_t count, unsigned long long group) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < count; ++i) {
    if (group > 1 && i % group == 0) out << "BEGIN" << kDelimiter << "\n";
    out << w.client_text(i) << kDelimiter << "\n";
    if (group > 1 && (i % group == group - 1 || i + 1 == count)) out << "COMMIT" << kDelimiter << "\n";
  }
  out.close();
  if (!out) {
    std::cerr << "velmoor_bench: cannot write " << path << "\n";
    std::exit(1);
  }
}

// The last `lines` lines of `text`.
std::string last_lines(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  if (at > 0 && text.back() == '\n') --at;
  while (at > 0) {
    const std::size_t line_end = text.rfind('\n', at - 1);
    if (line_end == std::string::npos) return text;
    at = line_end;
    if (--lines == 0) return text.substr(line_end + 1);
  }
  return text;
}

// While it lives, the daemons' programs come from the build tree `build` (none:
// this one's).
class ProgramsFrom {
 public:
  explicit ProgramsFrom(const std::string& build) : own_(testing_support::build_dir()) {
    if (!build.empty()) setenv("QZ_BUILD_DIR", build.c_str(), 1);
  }
  ~ProgramsFrom() { setenv("QZ_BUILD_DIR", own_.c_str(), 1); }
  ProgramsFrom(const ProgramsFrom&) = delete;
  ProgramsFrom& operator=(const ProgramsFrom&) = delete;

 private:
  const std::string own_;
};

// The real daemon from its start until its queue is empty, then stopped with
// SIGTERM; its peak resident size is read just before. `group` 0 leaves
// coldslavegroupcommit out (today's mode). Its master connection goes to
// 127.0.0.1:`master_port` (the server's own, a relay's in front of it, or a Galera
// node's); its queue connection always goes to the server directly.
Outcome run_daemon(const TestServer& server, const Workload& w, unsigned long long group,
                   unsigned master_port, const std::string& build = "") {
  Outcome outcome;
  const ProgramsFrom programs(build);
  TempDir dir;
  frame::Config config = w.config(dir);
  // The shortest main sleep the daemons accept; no flood pause and no OPTIMIZE TABLE
  // at start-up, so that the clock measures the carrying of rows.
  config.insert_or_assign("coldslaveinterval", std::string("2"));
  config.insert_or_assign("coldslavefloodinterval", std::string("0"));
  config.insert_or_assign("coldslavemaxreplication", std::string("8192"));
  config.insert_or_assign("optimize_table_frequency", std::string("0"));
  if (group > 0) config.insert_or_assign("coldslavegroupcommit", std::to_string(group));
  config.insert_or_assign("master_dbport", std::to_string(master_port));

  auto slave = server.connect(w.slave_db);
  const std::optional<unsigned long long> queued = queue_count(*slave, w);
  const auto start = Clock::now();
  RunningDaemon daemon(w.daemon, {}, EtcConfig::file(testing_support::config_text(config)));
  auto last_check = Clock::now();
  auto last_progress = last_check;
  unsigned long long syncs = file_syncs(*slave);
  std::optional<Clock::time_point> first_left;  // when rows were first seen gone
  while (true) {
    // Counted until the first rows left, then only asked whether any is left.
    const std::optional<unsigned long long> left = first_left ? std::nullopt : queue_count(*slave, w);
    const std::optional<bool> empty = first_left ? queue_empty(*slave, w) : std::optional<bool>(left == 0ull);
    const auto now = Clock::now();
    if (!first_left && queued && left && *left < *queued) {
      first_left = now;
      outcome.drain_rows = *left;
    }
    if (empty.value_or(false)) {
      outcome.seconds = std::chrono::duration<double>(now - start).count();
      if (first_left) outcome.drain_seconds = std::chrono::duration<double>(now - *first_left).count();
      break;
    }
    if (outcome.start_up == 0 && daemon.out().find("starting up") != std::string::npos) {
      outcome.start_up = std::chrono::duration<double>(now - start).count();
    }
    if (now - last_check >= kCheckEvery) {
      last_check = now;
      if (!daemon.running()) {
        outcome.failure = w.daemon + " ended before its queue was empty";
        break;
      }
      const unsigned long long now_syncs = file_syncs(*slave);
      if (now_syncs != syncs) last_progress = now;
      syncs = now_syncs;
      if (now - last_progress > w.no_progress_limit) {
        outcome.failure = "nothing committed for " + std::to_string(w.no_progress_limit.count()) + " s";
        break;
      }
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  // Its peak over the whole drain, read from its own process before it is stopped.
  outcome.peak_kb = child_peak_kb(w.daemon);
  daemon.signal(SIGTERM);
  const testing_support::ProgramResult result = daemon.wait(std::chrono::seconds(60));
  if (outcome.failure.empty() && result.exit_status != 0) {
    outcome.failure = w.daemon + " exited with status " + std::to_string(result.exit_status);
  }
  if (!outcome.failure.empty()) {
    outcome.failure += "; its log ends:\n" + (result.err.empty() ? "(nothing)\n" : last_lines(result.err, 10));
  }

  const std::optional<unsigned long long> remaining = queue_count(*slave, w);
  outcome.queue = !remaining ? "unreadable" : *remaining == 0 ? "empty" : std::to_string(*remaining) + " left";
  return outcome;
}

// One contender over all rounds.
struct Tally {
  std::string name;
  bool is_daemon = false;
  std::function<Outcome()> run;
  unsigned long long rows = 0;  // rows it carries
  bool queued = false;  // whether it reads the queue (the daemons) or is fed directly
  std::vector<double> seconds;
  std::vector<double> syncs_per_row;
  std::vector<double> start_ups;
  std::vector<std::string> checksums;
  std::vector<std::string> failures;
  std::vector<unsigned long long> peaks_kb;  // 0 where it could not be read
  std::vector<double> drain_rates;           // a daemon's rows/s once started
  std::string queue = "-";

  bool failed() const { return !failures.empty(); }
  // The highest peak resident size of its rounds, in MB; 0 when none was read.
  double peak_mb() const {
    const unsigned long long kb = peaks_kb.empty() ? 0 : *std::max_element(peaks_kb.begin(), peaks_kb.end());
    return double(kb) / 1024.0;
  }
  std::string peak_cell() const { return peak_mb() > 0 ? fixed(peak_mb(), peak_mb() < 10 ? 1 : 0) : "?"; }
  // Another process can only ever slow a round down, so the fastest round is the
  // closest to what the contender itself costs.
  double best() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  double rate() const { return best() > 0 ? double(rows) / best() : 0; }
  double median_rate() const { return seconds.empty() ? 0 : double(rows) / median(seconds); }
  double drain_rate() const { return drain_rates.empty() ? 0 : *std::max_element(drain_rates.begin(), drain_rates.end()); }
  double median_drain_rate() const { return drain_rates.empty() ? 0 : median(drain_rates); }
};

// Runs each of `tallies` `rounds` times, each round in another order so that a
// machine growing busier or quieter does not favour one of them, each from fresh
// databases (and a full queue for those that read it), and records what each did.
void run_rounds(const TestServer& server, const Workload& w, std::vector<Tally>& tallies,
                unsigned long long rounds) {
  for (unsigned long long round = 0; round < rounds; ++round) {
    std::cout << "   round " << round + 1 << ":" << std::flush;
    for (std::size_t k = 0; k < tallies.size(); ++k) {
      Tally& t = tallies[(k + round) % tallies.size()];
      w.reset();
      if (t.queued) w.fill_queue();
      settle();
      const unsigned long long syncs_before = file_syncs(*server.connect());
      const Outcome outcome = t.run();
      const unsigned long long syncs = file_syncs(*server.connect()) - syncs_before;
      if (!outcome.failure.empty()) {
        t.failures.push_back(outcome.failure);
      } else {
        t.seconds.push_back(outcome.seconds);
        t.syncs_per_row.push_back(double(syncs) / double(t.rows));
        t.start_ups.push_back(outcome.start_up);
        t.checksums.push_back(target_checksum(server, w));
        t.peaks_kb.push_back(outcome.peak_kb);
        if (outcome.drain_seconds > 0) t.drain_rates.push_back(double(outcome.drain_rows) / outcome.drain_seconds);
      }
      if (t.is_daemon && outcome.queue != "empty") t.queue = outcome.queue;
      std::cout << " " << (outcome.failure.empty() ? fixed(outcome.seconds, 2) + " s" : "FAILED") << " ("
                << t.name << ")" << (k + 1 < tallies.size() ? "," : "\n") << std::flush;
    }
  }
}

// One contender's rows/s against another's, and what it is held to.
struct Ratio {
  std::string what;
  const Tally& faster;
  const Tally& slower;
  double target;
  bool drain = false;  // the daemons' rows/s once started, not from their start

  double rate(const Tally& t) const { return drain ? t.drain_rate() : t.rate(); }
  double median_rate(const Tally& t) const { return drain ? t.median_drain_rate() : t.median_rate(); }
};

// Judged on the best rounds; the ratio of the medians beside it shows how much the
// verdict owes to one lucky round.
void print_ratios(const std::vector<Ratio>& ratios) {
  std::cout << "\n   " << pad("ratio of rows/s", 44) << pad("best", 10, true) << pad("median", 10, true)
            << pad("target", 10, true) << "\n";
  for (const Ratio& r : ratios) {
    const bool measured = !r.faster.failed() && !r.slower.failed() && r.rate(r.slower) > 0;
    const double value = measured ? r.rate(r.faster) / r.rate(r.slower) : 0;
    const double typical = measured ? r.median_rate(r.faster) / r.median_rate(r.slower) : 0;
    std::cout << "   " << pad(r.what, 44) << pad(measured ? fixed(value, 2) + "x" : "-", 10, true)
              << pad(measured ? fixed(typical, 2) + "x" : "-", 10, true)
              << pad(">= " + fixed(r.target, 2) + "x", 10, true)
              << (measured ? (value >= r.target ? "   met" : "   not met") : "") << "\n";
  }
}

// The daemon's contenders, appended to `tallies`: today's mode and group mode, and
// the baseline's two modes when one is given; each starts from a full queue and
// must leave it empty.
void add_daemon_tallies(std::vector<Tally>& tallies, const TestServer& server, const Workload& w,
                        unsigned long long group, const std::string& baseline) {
  const std::string g = std::to_string(group);
  struct Contender {
    std::string name;
    unsigned long long group;
    bool baseline;
  };
  std::vector<Contender> contenders = {{w.daemon + ", today's mode", 0, false},
                                       {w.daemon + ", group mode (" + g + ")", group, false}};
  if (!baseline.empty()) {
    contenders.push_back({w.daemon + ", today's, baseline", 0, true});
    contenders.push_back({w.daemon + ", group, baseline", group, true});
  }
  for (const Contender& c : contenders) {
    Tally t;
    t.name = c.name;
    const std::string build = c.baseline ? baseline : std::string();
    t.run = [&server, &w, mode = c.group, build] { return run_daemon(server, w, mode, server.port(), build); };
    t.rows = w.rows;
    t.is_daemon = true;
    t.queued = true;
    t.queue = "empty";
    tallies.push_back(std::move(t));
  }
}

// Runs the four contenders of one workload (six with a baseline) `rounds` times (run_rounds) with the
// master near, and prints their best rounds and ratios. False when a contender failed, an end state
// differs or a daemon left rows in its queue.
bool bench(const TestServer& server, const Workload& w, unsigned long long group,
           unsigned long long rounds, const std::string& baseline) {
  std::cout << "\n== " << w.daemon << ": " << w.rows << " " << w.unit << ", " << rounds
            << (rounds == 1 ? " round" : " rounds") << " ==\n"
            << std::flush;
  const std::string g = std::to_string(group);
  const TempDir inputs;
  const std::string one_input = inputs.file("one_per_transaction.sql");
  const std::string grouped_input = inputs.file("grouped.sql");
  write_client_input(one_input, w, w.rows, 1);
  write_client_input(grouped_input, w, w.rows, group);
  std::vector<Tally> tallies(2);
  tallies[0].name = "client, 1 per txn";
  tallies[0].run = [&] { return run_client(w, one_input, server.port()); };
  tallies[1].name = "client, " + g + " per txn";
  tallies[1].run = [&] { return run_client(w, grouped_input, server.port()); };
  for (Tally& t : tallies) t.rows = w.rows;
  add_daemon_tallies(tallies, server, w, group, baseline);
  run_rounds(server, w, tallies, rounds);

  const std::string reference = tallies[0].checksums.empty() ? "" : tallies[0].checksums.front();
  std::cout << "\n   " << pad("contender", 28) << pad("best s", 8, true) << pad("median s", 10, true)
            << pad("rows/s", 9, true) << pad("peak MB", 9, true) << pad("syncs/row", 11, true)
            << pad("start s", 9, true) << "   " << pad("end state (checksum, rows)", 33) << "queue\n";
  bool ok = true;
  for (const Tally& t : tallies) {
    bool same = !t.checksums.empty() && !reference.empty();
    for (const std::string& checksum : t.checksums) same = same && checksum == reference;
    const bool measured = !t.failed();
    std::cout << "   " << pad(t.name, 28) << pad(measured ? fixed(t.best(), 2) : "-", 8, true)
              << pad(measured ? fixed(median(t.seconds), 2) : "-", 10, true)
              << pad(measured ? fixed(t.rate(), 0) : "-", 9, true) << pad(measured ? t.peak_cell() : "-", 9, true)
              << pad(measured ? fixed(median(t.syncs_per_row), 2) : "-", 11, true)
              << pad(measured && t.is_daemon ? fixed(median(t.start_ups), 2) : "-", 9, true) << "   "
              << pad(t.checksums.empty() ? "-" : t.checksums.front() + (same ? "" : " DIFFERS"), 33) << t.queue
              << "\n";
    ok = ok && measured && same && (!t.is_daemon || t.queue == "empty");
  }
  for (const Tally& t : tallies) {
    for (const std::string& failure : t.failures) std::cout << "   " << t.name << " FAILED: " << failure << "\n";
  }

  std::vector<Ratio> ratios = {
      {"group mode / client, 1 per txn", tallies[3], tallies[0], w.target_vs_one_per_txn},
      {"group mode / client, " + g + " per txn", tallies[3], tallies[1], 0.9},
      {"today's mode / client, 1 per txn", tallies[2], tallies[0], 0.95},
  };
  if (!baseline.empty()) {
    // The same speed as the baseline, within noise.
    ratios.push_back({"group mode / baseline's group mode", tallies[3], tallies[5], 0.95});
    ratios.push_back({"today's mode / baseline's today's mode", tallies[2], tallies[4], 0.95});
  }
  print_ratios(ratios);
  return ok;
}

void pad_cell(const std::string& cell) { std::cout << pad(cell, 16, true); }

// Prints each contender's failures and any run that left rows in its queue or an
// end state other than the first run that carried as many rows. True when none did.
bool report_end_states(const std::vector<Tally>& tallies) {
  std::map<unsigned long long, std::string> first_checksum;  // by rows carried
  bool ok = true;
  std::cout << "\n";
  for (const Tally& t : tallies) {
    for (const std::string& failure : t.failures) std::cout << "   " << t.name << " FAILED: " << failure << "\n";
    ok = ok && !t.failed();
    if (t.is_daemon && t.queue != "empty") {
      std::cout << "   " << t.name << " left its queue with " << t.queue << "\n";
      ok = false;
    }
    for (const std::string& checksum : t.checksums) {
      const auto [first, inserted] = first_checksum.emplace(t.rows, checksum);
      if (!inserted && first->second != checksum) {
        std::cout << "   " << t.name << " left " << checksum << ", where another run left " << first->second << "\n";
        ok = false;
      }
    }
  }
  if (ok) std::cout << "   Runs that carried the same rows left the same end state; queues were left empty.\n";
  return ok;
}

// The daemon in group mode and the mariadb client with one transaction per row,
// with the master connection behind a delaying relay in front of 127.0.0.1:
// `master_port` at each of `distances` (round trips in ms; the queue connection
// stays direct), `rounds` times each. The client
// sends the first `client_rows` statements only: one transaction per row at 30 ms
// would take minutes, and its rate is the round trip's. Prints a table of rows/s,
// each with its share of the same contender's speed at the first distance, and
// each contender's peak resident size under it, then the ratios held to targets.
// False when a contender failed, a daemon left rows in its queue or two runs that
// carried the same rows left different end states.
bool bench_distances(const TestServer& server, const Workload& w, unsigned long long group,
                     unsigned long long rounds, const std::vector<unsigned long>& distances,
                     unsigned long long client_rows, unsigned master_port,
                     const std::string& where = "the master at a distance") {
  const std::size_t client_count = std::min<std::size_t>(client_rows, w.rows);
  std::cout << "\n== " << w.daemon << ", " << where << ": " << w.rows << " " << w.unit
            << " (the client sends the first " << client_count << "), " << rounds
            << (rounds == 1 ? " round" : " rounds") << " ==\n"
            << std::flush;
  const TempDir inputs;
  const std::string client_input = inputs.file("one_per_transaction.sql");
  write_client_input(client_input, w, client_count, 1);
  const std::string daemon_name = w.daemon + ", group mode (" + std::to_string(group) + ")";
  std::vector<std::unique_ptr<DelayRelay>> relays;
  std::vector<Tally> tallies;  // for each distance: the daemon, then the client
  for (const unsigned long ms : distances) {
    relays.push_back(std::make_unique<DelayRelay>(master_port, std::chrono::microseconds(ms * 500)));
    const unsigned port = relays.back()->port();
    Tally daemon{.name = daemon_name + " at " + std::to_string(ms) + " ms", .is_daemon = true, .rows = w.rows,
                 .queued = true, .queue = "empty"};
    daemon.run = [&server, &w, group, port] { return run_daemon(server, w, group, port); };
    Tally client{.name = "client, 1 per txn at " + std::to_string(ms) + " ms", .rows = client_count};
    client.run = [&w, &client_input, port] { return run_client(w, client_input, port); };
    tallies.push_back(std::move(daemon));
    tallies.push_back(std::move(client));
  }
  run_rounds(server, w, tallies, rounds);

  std::cout << "\n   " << pad("rows/s (best round)", 28);
  for (const unsigned long ms : distances) pad_cell(std::to_string(ms) + " ms");
  std::cout << "\n";
  for (std::size_t row = 0; row < 2; ++row) {
    const Tally& base = tallies[row];
    std::cout << "   " << pad(row == 0 ? daemon_name : "client, 1 per txn", 28);
    for (std::size_t d = 0; d < distances.size(); ++d) {
      const Tally& t = tallies[2 * d + row];
      std::string cell = t.failed() ? "FAILED" : fixed(t.rate(), 0);
      if (d > 0 && !t.failed() && base.rate() > 0) cell += " (" + fixed(t.rate() / base.rate(), 2) + ")";
      pad_cell(cell);
    }
    if (row == 0) {
      std::cout << "\n   " << pad("  once started", 28);
      for (std::size_t d = 0; d < distances.size(); ++d) {
        const Tally& t = tallies[2 * d];
        std::string cell = t.failed() || t.drain_rate() <= 0 ? "-" : fixed(t.drain_rate(), 0);
        if (d > 0 && cell != "-" && base.drain_rate() > 0) cell += " (" + fixed(t.drain_rate() / base.drain_rate(), 2) + ")";
        pad_cell(cell);
      }
    }
    std::cout << "\n   " << pad("  peak MB", 28);
    for (std::size_t d = 0; d < distances.size(); ++d) {
      const Tally& t = tallies[2 * d + row];
      pad_cell(t.failed() ? "-" : t.peak_cell());
    }
    std::cout << "\n";
  }
  std::cout << "   (in brackets: the share of the same contender's rows/s at " << distances.front() << " ms;\n"
            << "   once started: from the first rows gone from the queue to the last, without the\n"
            << "   start-up and the first batch's preparation, which take round trips once)\n";

  bool ok = report_end_states(tallies);
  std::vector<Ratio> ratios = {{"group mode / client, 1 per txn, at " + std::to_string(distances.front()) + " ms",
                                tallies[0], tallies[1], w.target_near_vs_one_per_txn}};
  for (std::size_t d = 1; d < distances.size(); ++d) {
    const auto target = w.share_targets.find(distances[d]);
    if (target == w.share_targets.end()) continue;
    ratios.push_back({"group mode at " + std::to_string(distances[d]) + " ms / at " +
                          std::to_string(distances.front()) + " ms",
                      tallies[2 * d], tallies[0], target->second});
    ratios.push_back({"  the same, once started", tallies[2 * d], tallies[0], target->second, true});
  }
  print_ratios(ratios);
  return ok;
}

// The large texts: the client with one transaction per row, the daemon in today's
// mode (one row at a time) and in group mode, and the baseline's two modes when
// one is given, each `rounds` times with the daemon's default batch size. Prints
// each one's rows/s and peak resident size beside the queue's size, and each
// daemon's peak against what it may take. False when a contender failed, a daemon
// left rows in its queue or an end state differs from the client's.
bool bench_large(const TestServer& server, const Workload& w, unsigned long long group, unsigned long long rounds,
                 const std::string& baseline, const std::string& note) {
  const double queue_mb = double(w.queue_bytes) / kMb;
  std::cout << "\n== " << w.daemon << ", large texts: " << w.rows << " " << w.unit << ", " << fixed(queue_mb, 0)
            << " MB queued, " << rounds << (rounds == 1 ? " round" : " rounds") << " ==\n";
  if (!note.empty()) std::cout << "   " << note << "\n";
  std::cout << std::flush;
  const TempDir inputs;
  const std::string client_input = inputs.file("one_per_transaction.sql");
  write_client_input(client_input, w, w.rows, 1);
  std::vector<Tally> tallies(1);
  tallies[0].name = "client, 1 per txn";
  tallies[0].run = [&] { return run_client(w, client_input, server.port()); };
  tallies[0].rows = w.rows;
  add_daemon_tallies(tallies, server, w, group, baseline);
  run_rounds(server, w, tallies, rounds);

  const std::string reference = tallies[0].checksums.empty() ? "" : tallies[0].checksums.front();
  std::cout << "\n   " << pad("contender", 28) << pad("best s", 8, true) << pad("rows/s", 9, true)
            << pad("queue MB", 10, true) << pad("peak MB", 9, true) << pad("peak/queue", 12, true) << "   "
            << pad("end state (checksum, rows)", 33) << "queue\n";
  bool ok = true;
  for (const Tally& t : tallies) {
    bool same = !t.checksums.empty() && !reference.empty();
    for (const std::string& checksum : t.checksums) same = same && checksum == reference;
    const bool measured = !t.failed();
    std::cout << "   " << pad(t.name, 28) << pad(measured ? fixed(t.best(), 2) : "-", 8, true)
              << pad(measured ? fixed(t.rate(), 1) : "-", 9, true) << pad(fixed(queue_mb, 0), 10, true)
              << pad(measured ? t.peak_cell() : "-", 9, true)
              << pad(measured && t.peak_mb() > 0 ? fixed(t.peak_mb() / queue_mb, 3) : "-", 12, true) << "   "
              << pad(t.checksums.empty() ? "-" : t.checksums.front() + (same ? "" : " DIFFERS"), 33) << t.queue
              << "\n";
    ok = ok && measured && same && (!t.is_daemon || t.queue == "empty");
  }
  for (const Tally& t : tallies) {
    for (const std::string& failure : t.failures) std::cout << "   " << t.name << " FAILED: " << failure << "\n";
  }
  std::cout << "\n   " << pad("peak resident size", 44) << pad("peak", 10, true) << pad("target", 10, true) << "\n";
  for (const Tally& t : tallies) {
    if (!t.is_daemon) continue;
    const bool measured = !t.failed() && t.peak_mb() > 0;
    std::cout << "   " << pad(t.name, 44) << pad(measured ? t.peak_cell() + " MB" : "-", 10, true)
              << pad("<= " + fixed(kPeakTargetMb, 0) + " MB", 10, true)
              << (measured ? (t.peak_mb() <= kPeakTargetMb ? "   met" : "   not met") : "") << "\n";
  }
  return ok;
}

// The build tree this program belongs to (it lives in <build>/tools/), where the
// daemons' programs are found.
std::string build_tree() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (geteuid() != 0) {
    std::cerr << "velmoor_bench: run as root: the daemons are started in private mount namespaces\n";
    return 2;
  }
  setenv("QZ_BUILD_DIR", build_tree().c_str(), 0);
  for (const std::string& build : {std::string(), options.baseline}) {
    const ProgramsFrom programs(build);
    for (const char* daemon : {"quenlow", "tamsry"}) {
      if (access(testing_support::program_path(daemon).c_str(), X_OK) != 0) {
        std::cerr << "velmoor_bench: " << testing_support::program_path(daemon) << " is not built\n";
        return 2;
      }
    }
  }

  std::cout << "Starting a throwaway MariaDB server (innodb_flush_log_at_trx_commit=1)..." << std::flush;
  TestServer server(TestServer::Options{
      .flush_log_at_trx_commit = 1, .extra_args = {std::string("--max-allowed-packet=") + kMaxAllowedPacket}});
  auto root = server.connect();
  std::cout << " " << root->select_value("SELECT version()").value_or("?") << " on 127.0.0.1:"
            << server.port() << ", flush at commit "
            << root->select_value("SELECT @@innodb_flush_log_at_trx_commit").value_or("?") << ", max_allowed_packet "
            << root->select_value("SELECT @@max_allowed_packet DIV 1048576").value_or("?") << " MB\n"
            << "Group size " << options.group << "; quenlow's tag ls:" << Quenlow::shorthostname()
            << "; every contender starts from the same target tables and rows.\n"
            << "Peak MB: the highest resident size of the contender's own process (the daemon's, the client's)\n"
            << "over its rounds; MB of 2^20 bytes.\n";

  bool ok = true;
  if (options.quenlow) {
    ok = bench(server, quenlow_workload(server, options.quenlow_rows), options.group, options.rounds,
               options.baseline) &&
         ok;
  }
  if (options.tamsry) {
    ok = bench(server, tamsry_workload(server, options.tamsry_rows), options.group, options.rounds,
               options.baseline) &&
         ok;
  }
  if (options.large_rows > 0 && options.quenlow) {
    ok = bench_large(server, quenlow_large_workload(server, options.large_rows, options.large_mb), options.group,
                     options.large_rounds, options.baseline, "") &&
         ok;
  }
  if (options.large_rows > 0 && options.tamsry) {
    std::string note;
    const Workload w = tamsry_large_workload(server, options.large_rows, options.large_mb, &note);
    if (note.empty()) {
      note = "each request carries its size in a field no argument of the procedure takes (they are short "
             "texts and numbers): fetched and parsed, never sent";
    }
    ok = bench_large(server, w, options.group, options.large_rounds, options.baseline, note) && ok;
  }
  if (!options.distances.empty() && options.quenlow) {
    ok = bench_distances(server, quenlow_workload(server, options.quenlow_rows), options.group, options.rounds,
                         options.distances, options.client_rows, server.port()) &&
         ok;
  }
  if (!options.distances.empty() && options.tamsry) {
    ok = bench_distances(server, tamsry_workload(server, options.tamsry_rows), options.group, options.rounds,
                         options.distances, options.client_rows, server.port()) &&
         ok;
  }

  if (options.galera && options.quenlow) {
    std::cout << "\nStarting a three-node Galera cluster on loopback..." << std::flush;
    const GaleraCluster cluster;
    std::cout << " node 0 on 127.0.0.1:" << cluster.port(0) << ", flush at commit "
              << cluster.connect(0)->select_value("SELECT @@innodb_flush_log_at_trx_commit").value_or("?") << "\n";
    ok = bench_distances(server, quenlow_galera_workload(server, cluster, options.quenlow_rows), options.group,
                         options.rounds, {0, 1}, options.client_rows, cluster.port(0), "into a Galera node") &&
         ok;
  }

  std::cout << "\n"
            << (ok ? "Every contender left the same end state and the daemons left their queues empty.\n"
                   : "FAILED: a contender failed, an end state differs or a queue is not empty (above).\n")
            << "Ratios compare rows/s within this one run; their targets are informational.\n";
  return ok ? 0 : 1;
}
