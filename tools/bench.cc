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

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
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
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/tamsry_bed.h"
#include "tests/support/test_server.h"
#include "tools/delay_relay.h"

namespace {

using testing_support::EtcConfig;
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

struct Options {
  unsigned long long quenlow_rows = 20000;
  unsigned long long tamsry_rows = 5000;
  unsigned long long group = 256;
  unsigned long long rounds = 3;
  bool quenlow = true;
  bool tamsry = true;
  // Round trips (ms) the master is put at for the distance runs; empty: none.
  std::vector<unsigned long> distances = {0, 1, 10};
  unsigned long long client_rows = 1000;  // statements the client sends in them
  // Another build tree whose daemons run beside this one's, in the same rounds
  // (a version before a change, say); empty: none.
  std::string baseline;
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "velmoor_bench: " << problem << "\n";
  std::cerr << "usage: velmoor_bench [--daemon quenlow|tamsry|both] [--quenlow-rows N]\n"
               "                     [--tamsry-rows N] [--group G] [--rounds R]\n"
               "                     [--distances MS,MS,...|none] [--client-rows N]\n"
               "                     [--baseline BUILD_DIR]\n"
               "  --quenlow-rows  INSERT statements queued for quenlow (default 20000)\n"
               "  --tamsry-rows   fingerprint requests queued for tamsry (default 5000)\n"
               "  --group         rows per transaction of the grouped contenders (default 256)\n"
               "  --rounds        times each contender runs; rows/s and ratios use the fastest\n"
               "                  round of each (default 3)\n"
               "  --distances     round trips in ms at which the master is put behind a\n"
               "                  delaying relay for group mode and the client, the first\n"
               "                  the one the others are compared with (default 0,1,10)\n"
               "  --client-rows   statements the client sends at each distance (default 1000)\n"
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

// What one contender is measured by and left behind.
struct Outcome {
  double seconds = 0;
  double start_up = 0;      // for a daemon: seconds until its start-up banner
  std::string queue = "-";  // for a daemon: "empty" or the rows it left
  std::string failure;      // empty when the contender did its work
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
  std::function<void()> reset;       // fresh databases, empty queue
  std::function<void()> fill_queue;
  std::vector<std::string> client_texts;
  std::function<frame::Config(const TempDir&)> config;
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

void insert_in_chunks(const TestServer& server, const std::string& database, const std::string& head,
                      const std::vector<std::string>& tuples) {
  auto db = server.connect(database);
  constexpr std::size_t kChunk = 500;
  for (std::size_t at = 0; at < tuples.size(); at += kChunk) {
    std::string sql = head;
    for (std::size_t i = at; i < std::min(tuples.size(), at + kChunk); ++i) {
      sql += (i == at ? "" : ",") + tuples[i];
    }
    if (!db->run(sql)) {
      std::cerr << "velmoor_bench: cannot queue rows: " << db->last_error() << "\n";
      std::exit(1);
    }
  }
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

Workload quenlow_workload(const TestServer& server, unsigned long long rows) {
  Workload w;
  w.daemon = "quenlow";
  w.unit = "queued INSERT statements";
  w.slave_db = "bench_slave_quenlow";
  w.master_db = "bench_master_quenlow";
  w.queue_table = "coldslave";
  w.target_tables = {"license_ipdata", "license_qzconf"};
  w.rows = rows;
  w.target_vs_one_per_txn = 2.5;
  w.target_near_vs_one_per_txn = 6;
  const std::vector<std::string> queued = quenlow_statements(rows);
  w.reset = [&server, slave = w.slave_db, master = w.master_db] {
    testing_support::make_quenlow_databases(server, slave, master);
  };
  w.fill_queue = [&server, slave = w.slave_db, queued] {
    auto db = server.connect(slave);
    std::vector<std::string> tuples;
    tuples.reserve(queued.size());
    for (const std::string& text : queued) tuples.push_back(tuple({db->quote(text)}));
    insert_in_chunks(server, slave, "INSERT INTO coldslave (MYSQLQUERY) VALUES ", tuples);
  };
  // The texts exactly as quenlow sends them: closing ";" and its host tag.
  w.client_texts = queued;
  Quenlow::comment_and_protect_queries(w.client_texts, "ls:" + Quenlow::shorthostname());
  w.config = [&server, slave = w.slave_db, master = w.master_db](const TempDir& dir) {
    return testing_support::quenlow_config(server, dir, slave, master);
  };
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

Workload tamsry_workload(const TestServer& server, unsigned long long rows) {
  Workload w;
  w.daemon = "tamsry";
  w.unit = "queued fingerprint requests";
  w.slave_db = "bench_slave_tamsry";
  w.master_db = "bench_history";
  w.queue_table = "tamsry";
  w.target_tables = {"uid3s",          "envtypes",     "distros",  "majordistros", "contacts",
                     "kernels",        "hostnames",    "server_configs", "fingerprints", "requests"};
  w.rows = rows;
  w.target_vs_one_per_txn = 1.8;
  w.target_near_vs_one_per_txn = 2.5;
  const std::vector<std::string> requests = tamsry_requests(rows);
  std::vector<std::string> created_at;
  for (unsigned long long i = 0; i < rows; ++i) created_at.push_back(timestamp(i));

  // The procedures go in with the fresh databases, so the clients find them; the
  // daemon installs its own at start (the same name without a package version).
  w.reset = [&server, slave = w.slave_db, master = w.master_db] {
    testing_support::make_tamsry_databases(server, slave, master);
    install_procedures(server, master);
  };
  w.fill_queue = [&server, slave = w.slave_db, requests, created_at] {
    auto db = server.connect(slave);
    std::vector<std::string> tuples;
    tuples.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      tuples.push_back(tuple({db->quote(requests[i]), db->quote(created_at[i])}));
    }
    insert_in_chunks(server, slave, "INSERT INTO tamsry (json, created_at) VALUES ", tuples);
  };
  // The CALLs with the arguments the daemon binds for each row (quoted for the
  // master's connection), to the procedure the daemon calls.
  w.reset();
  auto master = server.connect(w.master_db);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::optional<nlohmann::json> request = Tamsry::parse_request(requests[i]);
    const Tamsry::RequestArguments arguments = Tamsry::request_arguments(*request, created_at[i]);
    std::string call = "CALL " + Tamsry::Procedures::do_liscreq_name() + "(";
    for (std::size_t a = 0; a < arguments.size(); ++a) {
      call += (a == 0 ? "" : ", ") + master->quote(arguments[a]);
    }
    w.client_texts.push_back(call + ")");
  }
  w.config = [&server, slave = w.slave_db, master_db = w.master_db](const TempDir& dir) {
    return testing_support::tamsry_config(server, dir, slave, master_db);
  };
  return w;
}

// ----------------------------------------------------------------------------------

// The checksum of all target tables and their row count, e.g. "1f2e... (20020 rows)";
// empty when a table cannot be read.
std::string target_checksum(const TestServer& server, const Workload& w) {
  auto db = server.connect(w.master_db);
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

// The mariadb client fed `input` on its standard input, talking to the server at
// 127.0.0.1:`port` (the server's own, or a relay's in front of it); the seconds it
// took, or a failure with its error output.
Outcome run_client(const Workload& w, const std::string& input, unsigned port) {
  Outcome outcome;
  TempDir dir;
  // The password goes in a private defaults file, never on the command line.
  const std::string defaults = dir.write(
      "client.cnf",
      "[client]\nhost=127.0.0.1\nport=" + std::to_string(port) +
          "\nuser=qz\npassword=qzpass\ndefault-character-set=utf8mb4\n",
      0600);
  const std::string in_path = dir.write("statements.sql", input);
  const std::string err_path = dir.file("stderr");
  const std::vector<std::string> argv = {"mariadb",       "--defaults-file=" + defaults,
                                         "--batch",       "--silent",
                                         "--comments",    "--binary-mode",
                                         "--skip-ssl",    std::string("--delimiter=") + kDelimiter,
                                         w.master_db};
  const auto start = Clock::now();
  const pid_t pid = testing_support::start_program(argv, in_path, "/dev/null", err_path);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    outcome.failure = "cannot run the mariadb client";
    return outcome;
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.failure = "the mariadb client failed: " + testing_support::read_file(err_path);
  }
  return outcome;
}

std::string one_per_transaction(const std::vector<std::string>& texts) {
  std::string input;
  for (const std::string& text : texts) input += text + kDelimiter + "\n";
  return input;
}

std::string grouped(const std::vector<std::string>& texts, unsigned long long group) {
  std::string input;
  for (std::size_t at = 0; at < texts.size(); at += group) {
    input += std::string("BEGIN") + kDelimiter + "\n";
    for (std::size_t i = at; i < std::min<std::size_t>(texts.size(), at + group); ++i) {
      input += texts[i] + kDelimiter + "\n";
    }
    input += std::string("COMMIT") + kDelimiter + "\n";
  }
  return input;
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
// SIGTERM. `group` 0 leaves coldslavegroupcommit out (today's mode). Its master
// connection goes to 127.0.0.1:`master_port` (the server's own, or a relay's in
// front of it); its queue connection always goes to the server directly.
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
  const auto start = Clock::now();
  RunningDaemon daemon(w.daemon, {}, EtcConfig::file(testing_support::config_text(config)));
  auto last_check = Clock::now();
  auto last_progress = last_check;
  unsigned long long syncs = file_syncs(*slave);
  while (true) {
    const std::optional<bool> empty = queue_empty(*slave, w);
    const auto now = Clock::now();
    if (empty.value_or(false)) {
      outcome.seconds = std::chrono::duration<double>(now - start).count();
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
      if (now - last_progress > kNoProgressLimit) {
        outcome.failure = "nothing committed for " + std::to_string(kNoProgressLimit.count()) + " s";
        break;
      }
    }
    std::this_thread::sleep_for(kPollEvery);
  }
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
  std::string queue = "-";

  bool failed() const { return !failures.empty(); }
  // Another process can only ever slow a round down, so the fastest round is the
  // closest to what the contender itself costs.
  double best() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  double rate() const { return best() > 0 ? double(rows) / best() : 0; }
  double median_rate() const { return seconds.empty() ? 0 : double(rows) / median(seconds); }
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
};

// Judged on the best rounds; the ratio of the medians beside it shows how much the
// verdict owes to one lucky round.
void print_ratios(const std::vector<Ratio>& ratios) {
  std::cout << "\n   " << pad("ratio of rows/s", 44) << pad("best", 10, true) << pad("median", 10, true)
            << pad("target", 10, true) << "\n";
  for (const Ratio& r : ratios) {
    const bool measured = !r.faster.failed() && !r.slower.failed() && r.slower.rate() > 0;
    const double value = measured ? r.faster.rate() / r.slower.rate() : 0;
    const double typical = measured ? r.faster.median_rate() / r.slower.median_rate() : 0;
    std::cout << "   " << pad(r.what, 44) << pad(measured ? fixed(value, 2) + "x" : "-", 10, true)
              << pad(measured ? fixed(typical, 2) + "x" : "-", 10, true)
              << pad(">= " + fixed(r.target, 2) + "x", 10, true)
              << (measured ? (value >= r.target ? "   met" : "   not met") : "") << "\n";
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
  const std::string one_input = one_per_transaction(w.client_texts);
  const std::string grouped_input = grouped(w.client_texts, group);
  std::vector<Tally> tallies(baseline.empty() ? 4 : 6);
  tallies[0].name = "client, 1 per txn";
  tallies[0].run = [&] { return run_client(w, one_input, server.port()); };
  tallies[1].name = "client, " + g + " per txn";
  tallies[1].run = [&] { return run_client(w, grouped_input, server.port()); };
  tallies[2].name = w.daemon + ", today's mode";
  tallies[2].run = [&] { return run_daemon(server, w, 0, server.port()); };
  tallies[3].name = w.daemon + ", group mode (" + g + ")";
  tallies[3].run = [&] { return run_daemon(server, w, group, server.port()); };
  if (!baseline.empty()) {
    tallies[4].name = w.daemon + ", today's, baseline";
    tallies[4].run = [&] { return run_daemon(server, w, 0, server.port(), baseline); };
    tallies[5].name = w.daemon + ", group, baseline";
    tallies[5].run = [&] { return run_daemon(server, w, group, server.port(), baseline); };
  }
  for (Tally& t : tallies) t.rows = w.rows;
  for (std::size_t i = 2; i < tallies.size(); ++i) {
    tallies[i].is_daemon = true;
    tallies[i].queued = true;
    tallies[i].queue = "empty";
  }
  run_rounds(server, w, tallies, rounds);

  const std::string reference = tallies[0].checksums.empty() ? "" : tallies[0].checksums.front();
  std::cout << "\n   " << pad("contender", 28) << pad("best s", 8, true) << pad("median s", 10, true)
            << pad("rows/s", 9, true) << pad("syncs/row", 11, true) << pad("start s", 9, true) << "   "
            << pad("end state (checksum, rows)", 33) << "queue\n";
  bool ok = true;
  for (const Tally& t : tallies) {
    bool same = !t.checksums.empty() && !reference.empty();
    for (const std::string& checksum : t.checksums) same = same && checksum == reference;
    const bool measured = !t.failed();
    std::cout << "   " << pad(t.name, 28) << pad(measured ? fixed(t.best(), 2) : "-", 8, true)
              << pad(measured ? fixed(median(t.seconds), 2) : "-", 10, true)
              << pad(measured ? fixed(t.rate(), 0) : "-", 9, true)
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

// The share of its speed with the master near that group mode is held to with the
// master `ms` of round trip away; nullopt where no target is set.
std::optional<double> share_target(unsigned long ms) {
  if (ms == 1) return 0.9;
  if (ms == 10) return 0.7;
  return std::nullopt;
}

// The daemon in group mode and the mariadb client with one transaction per row,
// with the master connection behind a delaying relay at each of `distances` (round
// trips in ms; the queue connection stays direct), `rounds` times each. The client
// sends the first `client_rows` statements only: one transaction per row at 10 ms
// would take minutes, and its rate is the round trip's. Prints a table of rows/s,
// each with its share of the same contender's speed at the first distance, and the
// ratios held to targets. False when a contender failed, a daemon left rows in its
// queue or two runs that carried the same rows left different end states.
bool bench_distances(const TestServer& server, const Workload& w, unsigned long long group,
                     unsigned long long rounds, const std::vector<unsigned long>& distances,
                     unsigned long long client_rows) {
  const std::size_t client_count = std::min<std::size_t>(client_rows, w.rows);
  std::cout << "\n== " << w.daemon << ", the master at a distance: " << w.rows << " " << w.unit
            << " (the client sends the first " << client_count << "), " << rounds
            << (rounds == 1 ? " round" : " rounds") << " ==\n"
            << std::flush;
  const std::string client_input = one_per_transaction(
      std::vector<std::string>(w.client_texts.begin(), w.client_texts.begin() + client_count));
  const std::string daemon_name = w.daemon + ", group mode (" + std::to_string(group) + ")";
  std::vector<std::unique_ptr<DelayRelay>> relays;
  std::vector<Tally> tallies;  // for each distance: the daemon, then the client
  for (const unsigned long ms : distances) {
    relays.push_back(std::make_unique<DelayRelay>(server.port(), std::chrono::microseconds(ms * 500)));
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
    std::cout << "\n";
  }
  std::cout << "   (in brackets: the share of the same contender's rows/s at " << distances.front() << " ms)\n";

  bool ok = report_end_states(tallies);
  std::vector<Ratio> ratios = {{"group mode / client, 1 per txn, at " + std::to_string(distances.front()) + " ms",
                                tallies[0], tallies[1], w.target_near_vs_one_per_txn}};
  for (std::size_t d = 1; d < distances.size(); ++d) {
    const std::optional<double> target = share_target(distances[d]);
    if (!target) continue;
    ratios.push_back({"group mode at " + std::to_string(distances[d]) + " ms / at " +
                          std::to_string(distances.front()) + " ms",
                      tallies[2 * d], tallies[0], *target});
  }
  print_ratios(ratios);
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
  TestServer server(TestServer::Options{.flush_log_at_trx_commit = 1});
  auto root = server.connect();
  std::cout << " " << root->select_value("SELECT version()").value_or("?") << " on 127.0.0.1:"
            << server.port() << ", flush at commit "
            << root->select_value("SELECT @@innodb_flush_log_at_trx_commit").value_or("?") << "\n"
            << "Group size " << options.group << "; quenlow's tag ls:" << Quenlow::shorthostname()
            << "; every contender starts from the same target tables and rows.\n";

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
  if (!options.distances.empty() && options.quenlow) {
    ok = bench_distances(server, quenlow_workload(server, options.quenlow_rows), options.group, options.rounds,
                         options.distances, options.client_rows) &&
         ok;
  }
  if (!options.distances.empty() && options.tamsry) {
    ok = bench_distances(server, tamsry_workload(server, options.tamsry_rows), options.group, options.rounds,
                         options.distances, options.client_rows) &&
         ok;
  }

  std::cout << "\n"
            << (ok ? "Every contender left the same end state and the daemons left their queues empty.\n"
                   : "FAILED: a contender failed, an end state differs or a queue is not empty (above).\n")
            << "Ratios compare rows/s within this one run; their targets are informational.\n";
  return ok ? 0 : 1;
}
