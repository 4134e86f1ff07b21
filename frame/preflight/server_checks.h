#ifndef QZ_FRAME_PREFLIGHT_SERVER_CHECKS_H_
#define QZ_FRAME_PREFLIGHT_SERVER_CHECKS_H_

// The preflight's checks of one server, each said as a finding (findings.h) and
// never written here: opening the connection, the privileges the daemon needs
// there (Need, proven by a statement that is never run, or by the server's
// privilege tables for what start-up would create) and what the server is.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/preflight/findings.h"
#include "frame/profile.h"
#include "lib/db.h"

namespace frame::preflight_checks {

// The longest wait for each connection to open.
inline constexpr std::chrono::seconds kConnectTime{15};

// One open connection and what the findings say of it.
struct Server {
  std::unique_ptr<DB::Connection> db;
  std::string name;      // the connection's name: "slave", "master", "oidc"
  std::string database;  // the configured database
  std::string grantee;   // 'user'@'host' as the server matched the user
};

// Opens `connection` with the daemon's settings (kConnectTime at most): ok with the
// server's version, or one FAIL and nothing.
std::optional<Server> open_server(const Config& config, const ConnectionProfile& connection, Findings& findings);

// Checks each need of one connection, one finding each; a missing object that
// start-up creates is checked as the privilege to create it; what no statement
// proves unrun, and another account's privilege, is read in that account's grants
// (grants.h), which are asked for once.
class NeedChecks {
 public:
  NeedChecks(Server& server, Findings& findings) : server_(server), findings_(findings) {}
  void check(const Need& need);

 private:
  bool refused_unrun(const std::string& procedure);
  bool missing(const Need& need);
  void check_missing(const Need& need);
  void check_granted(const Need& need);
  const std::vector<std::string>* grants_of(const std::string& account);
  bool holds(const std::string& privilege, const std::string& table);
  std::string account_of(const Need& need) const;
  std::string grant(const std::string& privilege, const Need& need) const;

  Server& server_;
  Findings& findings_;
  std::map<std::string, bool> creatable_;  // missing objects, and whether the user may create them
  // Each account's SHOW GRANTS lines; nothing where they could not be read.
  std::map<std::string, std::optional<std::vector<std::string>>> grants_;
};

// Whether the server is a Galera node and, if so, whether it is ready. True for a
// Galera node.
bool describe_galera(Server& server, Findings& findings);
// Whether the receiving database takes writes, its commit protection and its
// statement limit.
void describe_receiver(Server& server, Findings& findings);
// Who holds the queue's named lock: whether this copy would drain or wait.
void describe_named_lock(const Profile& profile, const Config& config, Server& queue, Findings& findings);
// Whether the queue's user may read the queue table's identity (PROCESS).
void check_table_identity(Server& queue, Findings& findings);

}  // namespace frame::preflight_checks

#endif  // QZ_FRAME_PREFLIGHT_SERVER_CHECKS_H_
