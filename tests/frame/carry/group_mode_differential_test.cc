// Group mode against the one-row mode on the real server: generated queues of SQL
// texts, each carried over once one row at a time and once in group mode, on two
// databases of the same server, must end the same: every master table but the
// ledger, the ids still queued and the ids reported as refused. Then group mode
// again with the daemon killed at random points and restarted.
//
// QZ_DIFF_QUEUES sets how many queues (default 8), QZ_DIFF_SEED the first seed
// (default 1); a mismatch names the seed and prints the smallest queue that still
// shows it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/recovery/kept_tables.h"
#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/queue/id_list.h"
#include "quenlow/profile.h"
#include "quenlow/replay.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing_support::TempDir;
using testing_support::TestServer;
using Clock = std::chrono::steady_clock;

unsigned long long env_number(const char* name, unsigned long long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : fallback;
}

// Queues of texts: the shapes the reader accepts, mixed with bytes and constructs
// where a reader could go wrong. `kill_safe` queues stay equal however often a
// restart runs a text again: texts that may be refused, or run alone, touch only
// `side`, with statements that neither depend on order nor add up, and the rest
// change `kv` only in ways that a repeat in place leaves as they are.
class QueueMaker {
 public:
  QueueMaker(std::uint64_t seed, bool kill_safe) : random_(seed), kill_safe_(kill_safe) {}

  std::vector<std::string> queue(std::size_t rows) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < rows; ++i) texts.push_back(text());
    return texts;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  template <typename T>
  const T& one_of(const std::vector<T>& options) { return options[pick(options.size())]; }
  std::string key() { return std::to_string(1 + pick(12)); }
  std::string value() { return std::to_string(pick(1000)); }

  std::string kv_statement() {
    const std::string k = key(), v = value();
    std::vector<std::string> forms = {
        "REPLACE INTO kv (k, v) VALUES (" + k + ", " + v + ")",
        "INSERT IGNORE INTO kv (k, v) VALUES (" + k + ", " + v + ")",
        "INSERT INTO kv (k, v) VALUES (" + k + ", " + v + ") ON DUPLICATE KEY UPDATE v = " + v,
        "UPDATE kv SET v = " + v + " WHERE k = " + k,
        "update kv set u = 'a;b' where k = " + k,
        "UPDATE kv AS `x;y` SET `x;y`.u = 'q' WHERE `x;y`.k = " + k,
        "UPDATE kv SET v = 1 --1 WHERE k = " + k,  // two minus signs: v = 2
        "DELETE FROM kv WHERE k = " + k,
        "INSERT IGNORE INTO kv (k, v, u) VALUES (" + k + ", " + v + ", '\xc3\xa9')",
    };
    if (!kill_safe_) {
      forms.push_back("INSERT INTO kv (k, v) VALUES (" + k + ", " + v + ")");  // a duplicate key fails
      forms.push_back("UPDATE kv SET v = v + 1 WHERE k = " + k);
      forms.push_back("DELETE FROM kv WHERE k > " + k + " ORDER BY k LIMIT 1");
      forms.push_back("INSERT INTO kv (k, v) VALUES (" + k + ", " + v + ") RETURNING k, v");
      forms.push_back("DELETE FROM kv WHERE k = " + k + " RETURNING k");
    }
    return one_of(forms);
  }

  std::string side_statement() {
    const std::string k = key();
    const std::string v = std::to_string(std::stoi(k) * 7);
    return one_of<std::string>({"INSERT IGNORE INTO side (k, v) VALUES (" + k + ", " + v + ")",
                                "REPLACE INTO side (k, v) VALUES (" + k + ", " + v + ")",
                                "replace into side (k, v) select " + k + ", " + v + " where 'a\\'b' <> ''",
                                "REPLACE INTO side (k, v) SELECT " + k + ", " + v + " WHERE \"a\\\"b\" <> ''"});
  }

  std::string failing_statement() {
    std::vector<std::string> forms = {"INSERT INTO nowhere VALUES (1)", "INSERT INTO kv (k, v) VALUES (NULL, 1)",
                                      "UPDATE kv SET nope = 1", "INSERT INTO kv (k, v) VALUES (1, 2"};
    if (!kill_safe_) forms.push_back("UPDATE kv SET u = '\xff' WHERE k = " + key());  // not UTF-8
    return one_of(forms);
  }

  std::string alone_text() {
    const std::string k = key(), v = value();
    return one_of<std::string>({"SET @x = " + k, "DO " + k, "SELECT k FROM kv WHERE k = " + k,
                                "CREATE TABLE IF NOT EXISTS extra (i int)",
                                "INSERT /*! IGNORE */ INTO kv (k, v) VALUES (" + k + ", " + v + ")",
                                "/*M!100000 REPLACE INTO kv (k, v) VALUES (" + k + ", " + v + ") */",
                                "DELIMITER //\nINSERT INTO kv (k, v) VALUES (" + k + ", " + v + ")//"});
  }

  // Bytes or constructs a reader could read otherwise than the server.
  std::string odd(const std::vector<std::string>& statements, const std::string& joined) {
    const std::string& first = statements.front();
    const std::string rest = joined.substr(first.size());
    switch (pick(12)) {
      case 0: return joined + "; # note" + std::string(1, '\0') + " more";
      case 1: {
        std::string text = joined;
        text.insert(pick(text.size() + 1), std::string(1, '\0'));
        return text;
      }
      case 2: return first + " --\x1b note" + rest + ";\r\n";
      case 3: return first + "; # note\r " + rest;
      case 4: return first + ";\x1a" + rest;
      case 5: return first + (pick(2) ? "\v" : "\f") + rest;
      case 6: return first + "; /* a /* b */ c */ " + rest;
      case 7: return joined + "; /* open";
      case 8: return joined + " /* \xc3( */;";
      case 9: return "/*!40101 SET @y = 1*/; " + joined;
      case 10: return first + "; /*+ hint */ " + rest;
      default: return joined + ";\x7f";
    }
  }

  std::string text() {
    const std::size_t kind = pick(100);
    if (kind < 8) return alone_text();
    const bool strange = kind < 35;
    const bool failing = !strange && kind < 50;
    const bool side_only = kill_safe_ && (strange || failing);
    std::vector<std::string> statements(1 + pick(3));
    for (std::string& statement : statements) statement = side_only ? side_statement() : kv_statement();
    // Most often the last statement fails, after the others went through.
    if (failing) statements[pick(2) ? statements.size() - 1 : pick(statements.size())] = failing_statement();
    std::string joined = statements.front();
    for (std::size_t i = 1; i < statements.size(); ++i) {
      joined += one_of<std::string>({"; ", ";\n", ";\r\n", ";\t", ";  \n  ", ";\r"}) + statements[i];
    }
    if (strange) return odd(statements, joined);
    std::vector<std::string> ends = {"", ";", ";;", "; # note", "; -- note", ";\n\n-- y", ";  \t", ";\r\n",
                                     " -- note"};
    if (!kill_safe_) {
      // The ";" the daemon appends makes an empty statement after the comment, and
      // "--;" is no comment: the server refuses both.
      ends.push_back("; /* x */");
      ends.push_back("; --");
    }
    const std::string lead = one_of<std::string>({"", "  ", "\n\n", "/* c */ ", "# c\n", "-- c\n", "\t"});
    return lead + joined + one_of(ends);
  }

  std::mt19937_64 random_;
  bool kill_safe_;
};

// A text with its odd bytes shown, for a report.
std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

std::string shown(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += "  " + std::to_string(i + 1) + ": " + shown(texts[i]) + "\n";
  return out;
}

// One slave and master database pair on the shared server.
struct Pair {
  std::string slave, master;
};

// How a queue is carried over: one row at a time (group 0), in groups, or in
// groups with `kills` SIGKILLs of the process that drains it.
struct Mode {
  unsigned group = 0;
  int kills = 0;
};

class Differential : public testing::Test {
 protected:
  static const TestServer& server() { return TestServer::shared(); }

  void SetUp() override {
    for (const Pair& pair : {one_row_, grouped_}) {
      testing_support::make_quenlow_databases(server(), pair.slave, pair.master);
      server().exec(frame::recovery::ledger_table().definition(), pair.master);
    }
    probe_ = server().connect();
  }

  // Carries `texts` over in `mode` and returns the end state: every master table
  // but the ledger, the rows still queued and those reported as refused.
  std::string end_state(const std::vector<std::string>& texts, const Mode& mode) {
    const Pair& pair = mode.group == 0 ? one_row_ : grouped_;
    reset(pair, texts);
    if (mode.kills > 0) kill_while_draining(pair, mode);
    frame::Daemon daemon(Quenlow::profile());
    configure(daemon, pair, mode.group);
    drain(daemon);
    std::vector<unsigned long long> refused = daemon.known_failures;
    std::sort(refused.begin(), refused.end());
    return tables(pair.master) + "queued: " + queued(pair.slave) + "\nrefused: " + frame::id_list(refused) + "\n";
  }

  // The smallest queue, by dropping rows one at a time, that still ends otherwise
  // in `mode` than one row at a time.
  std::vector<std::string> smallest(std::vector<std::string> texts, const Mode& mode) {
    for (std::size_t i = 0; i < texts.size() && texts.size() > 1;) {
      std::vector<std::string> fewer = texts;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (end_state(fewer, {}) != end_state(fewer, mode)) {
        texts = fewer;
      } else {
        ++i;
      }
    }
    return texts;
  }

  // How long the last end_state's drain took, for the kills to fall inside one.
  std::chrono::microseconds last_drain{0};

 private:
  void reset(const Pair& pair, const std::vector<std::string>& texts) {
    // Each run starts as a first start: a fresh queue, no ledger, no marks.
    server().exec("TRUNCATE coldslave; DROP TABLE IF EXISTS velmoor_queue_state", pair.slave);
    server().exec("DROP TABLE IF EXISTS kv, side, extra, velmoor_carried; DELETE FROM velmoor_applied;"
                  "CREATE TABLE kv (k int PRIMARY KEY, v int, u varchar(20)) ENGINE=InnoDB;"
                  "CREATE TABLE side (k int PRIMARY KEY, v int) ENGINE=InnoDB;"
                  "INSERT INTO kv (k, v) VALUES (1, 1), (5, 5), (9, 9)",
                  pair.master);
    auto slave = server().connect(pair.slave);
    auto insert = slave->prepare("INSERT INTO coldslave (MYSQLQUERY) VALUES (?)");
    ASSERT_TRUE(insert) << slave->last_error();
    for (const std::string& text : texts) ASSERT_TRUE(insert->execute({text})) << slave->last_error();
  }

  void configure(frame::Daemon& daemon, const Pair& pair, unsigned group) {
    daemon.config = testing_support::quenlow_config(server(), dir_, pair.slave, pair.master);
    daemon.config["coldslavegroupcommit"] = std::to_string(group);
    daemon.config["coldslavemaxreplication"] = "5";  // several batches, with known failures between
    daemon.health = std::make_unique<HealthStatus>(dir_.file("status.yml"));
    daemon.sleep = [](unsigned long long) {};
  }

  // What a start does and then the main loop, until only refused rows are queued.
  void drain(frame::Daemon& daemon) {
    testing::internal::CaptureStderr();
    const auto started = Clock::now();
    if (frame::dbconnect(daemon)) frame::start_group_mode(daemon);
    for (int round = 0; round < 100; ++round) {
      const unsigned long long to_go = Quenlow::process_COLDSLAVE(daemon);
      if (to_go == 0 && unrefused(daemon) == 0) break;
    }
    last_drain = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    testing::internal::GetCapturedStderr();
  }

  unsigned long long unrefused(const frame::Daemon& daemon) {
    const Pair& pair = daemon.config.at("slave_dbname") == one_row_.slave ? one_row_ : grouped_;
    std::string sql = "select count(*) from " + pair.slave + ".coldslave";
    if (!daemon.known_failures.empty()) sql += " where QUERYID not in (" + frame::id_list(daemon.known_failures) + ")";
    return std::stoull(probe_->select_value(sql).value_or("0"));
  }

  // Drains in a child process and kills it at a random point, `mode.kills` times;
  // each time waits until the server has let go of the child's connections, as a
  // restart by the service manager would find it.
  void kill_while_draining(const Pair& pair, const Mode& mode) {
    std::uniform_int_distribution<long long> when(0, std::max<long long>(last_drain.count(), 1000));
    for (int kill = 0; kill < mode.kills; ++kill) {
      std::fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::freopen("/dev/null", "w", stderr);
        frame::Daemon daemon(Quenlow::profile());
        configure(daemon, pair, mode.group);
        if (frame::dbconnect(daemon)) {
          frame::start_group_mode(daemon);
          for (int round = 0; round < 100 && Quenlow::process_COLDSLAVE(daemon) > 0;) ++round;
        }
        _exit(0);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(when(random_)));
      ::kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
      ++kills_;
      for (int wait = 0; wait < 1000; ++wait) {
        if (probe_->select_value("select count(*) from information_schema.processlist where db in ('" + pair.slave +
                                 "', '" + pair.master + "')") == "0") {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  std::string tables(const std::string& master) {
    std::string out;
    const auto names = probe_->select("select table_name from information_schema.tables where table_schema = '" +
                                      master + "' and table_name not in ('velmoor_applied', 'velmoor_carried') order by table_name");
    for (const DB::Row& name : names.value_or(std::vector<DB::Row>{})) {
      const std::string table = name.at(0).value_or("");
      std::vector<std::string> rows;
      for (const DB::Row& row : probe_->select("select * from " + master + "." + table).value_or(std::vector<DB::Row>{})) {
        std::string line;
        for (const DB::Value& value : row) line += (value ? *value : "NULL") + "|";
        rows.push_back(line);
      }
      std::sort(rows.begin(), rows.end());
      out += table + ":";
      for (const std::string& row : rows) out += " " + row;
      out += "\n";
    }
    return out;
  }

  std::string queued(const std::string& slave) {
    return probe_->select_value("select ifnull(group_concat(QUERYID order by QUERYID), '') from " + slave +
                                ".coldslave").value_or("?");
  }

  const Pair one_row_{"dslave1", "dmaster1"}, grouped_{"dslave2", "dmaster2"};
  TempDir dir_;
  std::unique_ptr<DB::Connection> probe_;
  std::mt19937_64 random_{std::random_device{}()};

 protected:
  int kills_ = 0;
};

TEST_F(Differential, GroupModeEndsAsOneRowAtATimeDoesKilledOrNot) {
  const unsigned long long queues = env_number("QZ_DIFF_QUEUES", 8);
  const unsigned long long first_seed = env_number("QZ_DIFF_SEED", 1);
  std::size_t rows = 0;
  for (unsigned long long seed = first_seed; seed < first_seed + queues; ++seed) {
    for (const bool kill_safe : {false, true}) {
      std::mt19937_64 sizes(seed);
      const std::vector<std::string> texts = QueueMaker(seed * 2 + kill_safe, kill_safe).queue(6 + sizes() % 15);
      rows += texts.size();
      const std::string expected = end_state(texts, {});
      const std::vector<Mode> modes =
          kill_safe ? std::vector<Mode>{{7, 0}, {7, 3}} : std::vector<Mode>{{2, 0}, {7, 0}, {64, 0}};
      for (const Mode& mode : modes) {
        const std::string got = end_state(texts, mode);
        if (got == expected) continue;
        ADD_FAILURE() << "seed " << seed << (kill_safe ? " (kill-safe queue)" : "") << ", group " << mode.group
                      << ", kills " << mode.kills << ": one row at a time\n" << expected << "group mode\n" << got
                      << "the smallest queue that shows it:\n"
                      << shown(mode.kills > 0 ? texts : smallest(texts, mode));
        return;
      }
    }
  }
  std::printf("%llu queues (twice: any text, and texts safe to repeat), %zu rows, %d kills\n", queues, rows, kills_);
}

}  // namespace
