#ifndef QZ_ORVENDEL_PROVISIONING_H_
#define QZ_ORVENDEL_PROVISIONING_H_

// Creates or refreshes the OAuth 2.0 client application of one licence directly in
// the identity server's tables, over the connection "oidc" and inside a transaction
// that the caller opens and closes. Requests are applied in the order of their
// request times: `SP_APP.updated_at` holds the time of the newest request applied,
// and an older request is refused.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/db.h"

namespace Orvendel {

// One queued request as fetched from `openidqueue`: the values as the driver
// returns them. `liscid` is digits only (the fetch reads no other rows).
struct QueueRow {
  std::string liscid;
  DB::Value client_secret;
  DB::Value sslhostname;
  DB::Value insert_timestamp;  // Unix seconds of inserted_at; absent when NULL
};

// The values a request writes, derived from its row.
struct Request {
  std::string app_name;          // "QUILLON-<LISCID>"
  std::string client_id;         // "quillon.<LISCID>"
  std::string client_secret;     // "quillon.<CLIENT_SECRET>"
  std::string callback_url;      // "https://<SSLHOSTNAME>:2083/openid_connect_callback/quillonid"
  std::string insert_timestamp;  // as read, "0" when NULL
};

Request derive_request(const QueueRow& row);

// The nine statements of one batch, prepared once on the oidc connection before
// the first row. They must not outlive that connection.
struct Statements {
  std::unique_ptr<DB::Statement> sp_app_query;
  std::unique_ptr<DB::Statement> idn_oauth_consumer_apps_update;
  std::unique_ptr<DB::Statement> idn_oauth_consumer_apps_query;
  std::unique_ptr<DB::Statement> sp_inbound_auth_query1;
  std::unique_ptr<DB::Statement> sp_inbound_auth_query;
  std::unique_ptr<DB::Statement> sp_inbound_auth_update;
  std::unique_ptr<DB::Statement> um_hybird_role_query;
  std::unique_ptr<DB::Statement> sp_app_find_query;
  std::unique_ptr<DB::Statement> sp_app_update_ts;
};

// The texts of the nine statements as (name, text), in the order they are
// prepared. The constant strings are written as literals quoted by `oidc`'s own
// quoting; the values the rows bring are "?" placeholders.
std::vector<std::pair<std::string, std::string>> statement_texts(DB::Connection& oidc);

// Prepares the nine statements on `oidc`. When one cannot be prepared, returns
// nothing and sets `failed` to its name; the reason is oidc.last_error().
std::optional<Statements> prepare_statements(DB::Connection& oidc, std::string& failed);

// An application as the lookup finds it.
struct Application {
  unsigned long long id = 0;      // 0: no application of that name
  std::string last_update = "0";  // Unix seconds of updated_at as read; "0" when NULL
};

// Runs the locking lookup for `app_name` and reads its first row. A failed lookup
// reads as no application.
Application find_application(Statements& statements, const std::string& app_name);

// True when `last_update` is a later time than `insert_timestamp` (compared as
// numbers; equal is not later).
bool newer_than(const std::string& last_update, const std::string& insert_timestamp);

enum class Outcome {
  kApplied,  // every statement of the chosen group was accepted
  kTooOld,   // the application holds a newer request; nothing was written
  kFailed,   // a statement failed; see `failure`
};

struct AttemptResult {
  Outcome outcome = Outcome::kFailed;
  unsigned long long app_id = 0;       // as far as it was known; 0 for none
  std::optional<std::string> failure;  // the failure message of kFailed
};

// One attempt, inside a transaction the caller opened on `oidc`: looks the
// application up, refuses a request older than it (logging "Request too old for
// LISCID ..."), else refreshes it (update group) or creates it (insert group),
// stopping at the first statement that fails. Reports nothing itself.
AttemptResult provision_once(Statements& statements, DB::Connection& oidc, const QueueRow& row,
                             const Request& request);

}  // namespace Orvendel

#endif  // QZ_ORVENDEL_PROVISIONING_H_
