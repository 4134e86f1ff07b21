// The main job: the three daemons at work on a throwaway MariaDB of their own.
//
// Starts a private server on a free loopback port, creates the slave, master and
// identity-server databases, queues a realistic mix of work for each daemon, runs
// the three real programs for a short while (each with its /etc/<name>.conf served
// in a private mount namespace), stops them gracefully and shows what happened.
// Everything it made is removed at the end; no existing server is touched.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/orvendel_bed.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/tamsry_bed.h"
#include "tests/support/test_server.h"

namespace {

using testing_support::EtcConfig;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

// Counted from the moment the last daemon was started, so the ones started earlier run slightly
// longer. main prints count() beside the word "seconds", so the unit here has to stay seconds.
constexpr auto kWorkingTime = std::chrono::seconds(6);

void heading(const std::string& text) { std::cout << "\n==== " << text << " ====\n"; }

// Prints the rows of `sql` under `columns`, one row a line.
void show(const TestServer& server, const std::string& database, const std::string& title,
          const std::string& columns, const std::string& sql) {
  // `columns` is a label printed as given and never compared with the query, so it must name the
  // columns in the order in which `sql` selects them.
  std::cout << "-- " << title << "\n   " << columns << "\n";
  auto db = server.connect(database);
  const auto rows = db->select(sql);
  // A query that fails is reported with the server's error and the report goes on; it does not
  // change the exit status. An empty result is a different case and prints "(none)".
  if (!rows) {
    std::cout << "   (query failed: " << db->last_error() << ")\n";
    return;
  }
  if (rows->empty()) std::cout << "   (none)\n";
  for (const auto& row : *rows) {
    std::string line;
    for (const auto& value : row) {
      if (!line.empty()) line += " | ";
      // An SQL NULL arrives as an optional without a value and is printed as the word NULL.
      line += value.value_or("NULL");
    }
    std::cout << "   " << line << "\n";
  }
}

void queue_quenlow_work(const TestServer& server) {
  server.exec(
      "INSERT INTO coldslave (MYSQLQUERY) SELECT concat('UPDATE license_ipdata SET publicip = "
      "''203.0.113.', seq, ''', inserted_at = NOW() WHERE id = ', seq, ';') FROM seq_1_to_12;"
      "INSERT INTO coldslave (MYSQLQUERY) VALUES "
      "('INSERT INTO license_qzconf (LISCID, IPADDR, QUILLON) VALUES (7001, ''198.51.100.7'', 1);\n"
      "INSERT INTO license_qzconf (LISCID, IPADDR, QUILLON) VALUES (7002, ''198.51.100.8'', 1);'),"
      "('INSERT INTO license_qzconf_archive SELECT * FROM license_qzconf'),"
      "('UPDATE license_ipdata SET no_such_column = 1 WHERE id = 3;;  ')",
      "demo_slave_quenlow");
}

// Licence 1002 is queued twice, 40 and 10 seconds old, with a different secret and host name each
// time, so the order in which its requests are handled shows in the result. The ages are relative
// to NOW(), which keeps that order the same on every run.
void queue_orvendel_work(const TestServer& server) {
  server.exec(
      "INSERT INTO openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME, inserted_at) VALUES "
      "(1001, 's3cret-1001', 'alpha.example.com', NOW() - INTERVAL 50 SECOND),"
      "(1002, 's3cret-1002', 'beta.example.com', NOW() - INTERVAL 40 SECOND),"
      "(1003, 's3cret-1003', 'gamma.example.com', NOW() - INTERVAL 30 SECOND),"
      "(1004, '', 'delta.example.com', NOW() - INTERVAL 20 SECOND),"
      "(1002, 'n3w-secret-1002', 'beta-new.example.com', NOW() - INTERVAL 10 SECOND)",
      "demo_slave_orvendel");
  // An application that the identity server holds already, newer than its request.
  server.exec(
      "INSERT INTO SP_APP (TENANT_ID, APP_NAME, updated_at) VALUES (-1234, 'QUILLON-1005', NOW());"
      "INSERT INTO demo_slave_orvendel.openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME, inserted_at) "
      "VALUES (1005, 'stale', 'epsilon.example.com', NOW() - INTERVAL 1 DAY)",
      "demo_identity");
}

// One fingerprint request of licence `liscid`, as a licence server sends it.
std::string fingerprint_request(int liscid, int hostname_hits) {
  // Builds one parenthesised VALUES tuple, the JSON text and its creation time, for the caller to
  // join with commas. The same arguments give the same JSON byte for byte, which is what makes two
  // requests identical. Nothing is escaped, so a value added here must not contain a single quote
  // or a backslash.
  const std::string id = std::to_string(liscid);
  return "('{\"LISCID\":" + id + ",\"UNIQID3\":\"uid3-" + id + "\",\"UNIQID4\":" + id +
         ",\"ENVTYPE\":\"kvm\",\"DISTRO\":\"Example Linux release 7.9.2009 (Core)\","
         "\"CONTACT\":\"Ops@Example.com\",\"OSVER\":\"3.10.0-1160\",\"HOSTNAME\":\"Host" + id +
         ".example.com\",\"IPADDR\":\"192.0.2.7\",\"CURRENTUSERS\":25,\"VERSION\":\"11.86.0.12\","
         "\"uid2_ipaddr\":\"192.0.2.1\",\"uid2_inodea\":1234,\"uid2_inodeb\":5678,"
         "\"HOSTNAMEHITS\":" + std::to_string(hostname_hits) + "}', NOW())";
}

void queue_tamsry_work(const TestServer& server) {
  // Licence 4000 asks three times alike (one row, counted three times), licence
  // 4001 twice and then with another host-name hit count (a second row).
  const std::string values = fingerprint_request(4000, 3) + "," + fingerprint_request(4001, 3) + "," +
                             fingerprint_request(4000, 3) + "," + fingerprint_request(4001, 3) + "," +
                             fingerprint_request(4000, 3) + "," + fingerprint_request(4001, 5) + "," +
                             fingerprint_request(4002, 1) + "," + fingerprint_request(4002, 1) +
                             ",('{not json at all', NOW()), ('[\"an\", \"array\"]', NOW())";
  // All the tuples go in with one statement, and NOW() is constant within a statement, so the ten
  // rows share one created_at and their order has to come from something else, such as the id.
  server.exec("INSERT INTO tamsry (json, created_at) VALUES " + values, "demo_slave_tamsry");
}

struct Daemon {
  // Serves both as the heading and as the name of the program to start, so it has to match the
  // program exactly.
  std::string name;
  TempDir dir;
  frame::Config config;
  // Null until main has filled in `config`. Members are destroyed in reverse order, so this handle
  // goes before the directory `dir`.
  std::unique_ptr<RunningDaemon> process;
};

void show_daemon(Daemon& daemon, const testing_support::ProgramResult& result) {
  heading(daemon.name + ": what it said");
  std::cout << "-- exit status " << result.exit_status << " after a graceful stop (SIGTERM)\n";
  std::cout << "-- standard output:\n" << result.out;
  std::cout << "-- standard error (its log):\n" << (result.err.empty() ? "(nothing)\n" : result.err);
  std::cout << "-- health status file " << daemon.config["healthstatus_file"] << ":\n"
            << testing_support::read_file(daemon.config["healthstatus_file"]);
  // The cron status file is optional: its key is looked for first, and the section is left out
  // when the configuration has none.
  if (daemon.config.count("cron_healthstatus_file")) {
    std::cout << "-- cron status file " << daemon.config["cron_healthstatus_file"] << ":\n"
              << testing_support::read_file(daemon.config["cron_healthstatus_file"]);
  }
}

// The build tree this program belongs to (it lives in <build>/tools/), where the
// daemons' programs are found.
std::string build_tree() {
  // With the error code passed in, a link that cannot be read gives "." instead of an exception.
  // Otherwise two path parts are dropped: /b/tools/demo gives /b.
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().parent_path().string();
}

}  // namespace

int main() {
  // The final 0 keeps a QZ_BUILD_DIR that is already set, so a caller can point the demo at
  // another build tree.
  setenv("QZ_BUILD_DIR", build_tree().c_str(), 0);
  std::cout << "Starting a throwaway MariaDB server of our own..." << std::flush;
  // Declared before `daemons`, so it is destroyed after them and outlives the processes that use
  // it.
  TestServer server;
  std::cout << " on 127.0.0.1:" << server.port() << " (data in " << server.dir() << ")\n";

  // The databases must exist before the work is queued, and the queues are filled before any
  // daemon starts. The database names are repeated as literals in the queue functions and in the
  // final queries, so a rename has to reach all of them.
  testing_support::make_quenlow_databases(server, "demo_slave_quenlow", "demo_master");
  testing_support::make_orvendel_databases(server, "demo_slave_orvendel", "demo_identity");
  testing_support::make_tamsry_databases(server, "demo_slave_tamsry", "demo_history");
  queue_quenlow_work(server);
  queue_orvendel_work(server);
  queue_tamsry_work(server);
  std::cout << "Queued: 15 statements for quenlow (2 of them fail), 6 OpenID requests for orvendel\n"
               "(one without a secret, one older than its application), 10 fingerprint requests\n"
               "for tamsry (2 of them invalid).\n";

  std::vector<Daemon> daemons(3);
  daemons[0].name = "quenlow";
  daemons[0].config = testing_support::quenlow_config(server, daemons[0].dir, "demo_slave_quenlow", "demo_master");
  // Has to follow the assignment above, which replaces the whole configuration.
  daemons[0].config["cron_box"] = "0";
  daemons[1].name = "orvendel";
  daemons[1].config = testing_support::orvendel_config(server, daemons[1].dir, "demo_slave_orvendel", "demo_identity");
  daemons[2].name = "tamsry";
  daemons[2].config = testing_support::tamsry_config(server, daemons[2].dir, "demo_slave_tamsry", "demo_history");

  std::cout << "Running quenlow, orvendel and tamsry for " << kWorkingTime.count() << " seconds...\n";
  for (auto& daemon : daemons) {
    // The configuration is turned into text here, so a later change to `config` does not reach the
    // running daemon.
    daemon.process = std::make_unique<RunningDaemon>(
        daemon.name, std::vector<std::string>{},
        EtcConfig::file(testing_support::config_text(daemon.config)));
  }
  std::this_thread::sleep_for(kWorkingTime);
  // All are signalled before the first wait, so their shutdowns overlap instead of adding up.
  for (auto& daemon : daemons) daemon.process->signal(SIGTERM);

  bool all_stopped_cleanly = true;
  for (auto& daemon : daemons) {
    const testing_support::ProgramResult result = daemon.process->wait(std::chrono::seconds(30));
    // Once false it stays false, yet the loop goes on, so the output of the remaining daemons is
    // still shown.
    all_stopped_cleanly = all_stopped_cleanly && result.exit_status == 0;
    show_daemon(daemon, result);
  }

  heading("quenlow: the master after the replay");
  show(server, "demo_master", "license_ipdata rows that received their queued update", "id | publicip",
       "select id, publicip from license_ipdata where publicip is not null order by id");
  show(server, "demo_master", "license_qzconf rows from the two-statement text", "LISCID | IPADDR",
       "select LISCID, IPADDR from license_qzconf order by LISCID");
  show(server, "demo_slave_quenlow", "still queued (failed; retried after a restart)", "QUERYID | MYSQLQUERY",
       "select QUERYID, MYSQLQUERY from coldslave order by QUERYID");

  heading("orvendel: the identity server after provisioning");
  // QUILLON-1005 was inserted by the demo itself, so its row alone does not prove that orvendel
  // did anything.
  show(server, "demo_identity", "applications", "ID | APP_NAME | updated_at",
       "select ID, APP_NAME, updated_at from SP_APP order by ID");
  show(server, "demo_identity", "OAuth consumers", "APP_NAME | CALLBACK_URL",
       "select APP_NAME, CALLBACK_URL from IDN_OAUTH_CONSUMER_APPS order by ID");
  show(server, "demo_slave_orvendel", "still queued (no usable client secret)",
       "LISCID | SSLHOSTNAME", "select LISCID, SSLHOSTNAME from openidqueue order by id");

  heading("tamsry: the request history after recording");
  // Licence 4001 was queued with hit counts 3, 3 and 5, so its change of count can be followed
  // here.
  show(server, "demo_history", "requests (identical consecutive requests are counted)",
       "liscid | hostnamehits | request_counter | first_seen | last_seen",
       "select liscid, hostnamehits, request_counter, first_seen, last_seen from requests order by id");
  show(server, "demo_history", "host names seen", "id | str", "select id, str from hostnames order by id");
  show(server, "demo_slave_tamsry", "still queued (not a JSON object; retried once per pass)", "id | json",
       "select id, json from tamsry order by id");

  std::cout << "\nDone: the daemons have stopped; the server and every file made for this run are\n"
               "removed now.\n";
  if (!all_stopped_cleanly) std::cout << "A daemon did not stop cleanly: see its exit status above.\n";
  // The cleanup is done by the destructors of main's locals, so main has to end by returning;
  // std::exit would skip them.
  return all_stopped_cleanly ? 0 : 1;
}
