/*
 * Turns one queued request into rows of the identity server's tables through a set of prepared
 * statements. prepare_statements readies them for a batch, derive_request builds the values, and
 * provision_once looks the application up by name and then creates it, refreshes it or refuses the
 * request. An id of 0 stands for "no application" and is what selects creation. The lookup reads
 * FOR UPDATE, so the row it finds stays locked until the caller ends the transaction. A failed
 * statement stops its group, and undoing the writes already made is left to that transaction.
 */
#include "orvendel/provisioning.h"

#include <climits>
#include <cstdlib>

#include "frame/config.h"
#include "frame/log.h"
#include "lib/text.h"

namespace Orvendel {
namespace {

// What every application is created with.
constexpr const char* kDefaultTenantId = "-1234";  // written unquoted
constexpr const char* kDefaultUsername = "admin";
constexpr const char* kDefaultUserStore = "PRIMARY";
constexpr const char* kDefaultAuthType = "default";
// Adjacent literals join into one string, so the space at the end of each piece is what separates
// refresh_token from the grant type after it.
constexpr const char* kDefaultGrantTypes =
    "authorization_code implicit password client_credentials refresh_token "
    "urn:ietf:params:oauth:grant-type:saml2-bearer iwa:ntlm";
constexpr const char* kDefaultOauthVersion = "OAuth-2.0";
constexpr const char* kDefaultInboundAuthType = "oauth2";
// Written by the insert and matched by the update of SP_INBOUND_AUTH. Changing it would leave rows
// created under the old name unmatched, and their secret would no longer be refreshed.
constexpr const char* kDefaultPropNameQuery1 = "oauthConsumerSecret";

// A Unix time for FROM_UNIXTIME: a whole number is bound as one, anything else (a
// fractional time) as the text the server gave.
DB::Param time_param(const std::string& seconds) {
  // Fewer than 19 characters keeps std::stoll from throwing: LLONG_MAX has 19 digits, so an
  // 18-digit number still fits. "1700000000" is bound as a number, "1700000000.5" as text.
  if (Text::is_number(seconds) && seconds.size() < 19) return std::stoll(seconds);
  return seconds;
}

DB::Param id_param(unsigned long long id) {
  // The parameter is signed, so a larger id would turn negative without the clamp.
  // find_application can produce one, since strtoull returns ULLONG_MAX for a number out of range.
  return static_cast<long long>(id > LLONG_MAX ? LLONG_MAX : id);
}

// The database's refusal of the statement just run, as a failed result.
AttemptResult failed(unsigned long long id, const std::string& message) {
  return {Outcome::kFailed, id, message};
}

// Refreshes an existing application: first its time, which later requests are compared with, then
// the callback and secret, then the copy of the secret in SP_INBOUND_AUTH. The client id is not
// rewritten, because it depends on the LISCID alone, as the application name does.
AttemptResult update_group(Statements& s, DB::Connection& oidc, const Request& r,
                           unsigned long long id) {
  const std::string app = std::to_string(id);
  if (!s.sp_app_update_ts->execute({time_param(r.insert_timestamp), id_param(id)})) {
    return failed(id, "Failed to update timestamp for SP_APP " + app + ": " + oidc.last_error());
  }
  // Values bind by position. Here the callback comes before the secret and the name is last; the
  // insert into the same table takes key, secret, name, callback.
  if (!s.idn_oauth_consumer_apps_update->execute({r.callback_url, r.client_secret, r.app_name})) {
    return failed(id,
                  "Failed to update idn_oauth_consumer_apps for " + app + ": " + oidc.last_error());
  }
  if (!s.sp_inbound_auth_update->execute({r.client_secret, id_param(id)})) {
    return failed(id, "Failed to update sp_inbound_auth for " + app + ": " + oidc.last_error());
  }
  return {Outcome::kApplied, id, std::nullopt};
}

// Creates the application from the top down. SP_APP comes first because its generated id ties the
// SP_INBOUND_AUTH rows to it. With id 42, three such rows get APP_ID 42: one of type oauth2
// holding the secret, then passivests and openid.
AttemptResult insert_group(Statements& s, DB::Connection& oidc, const Request& r) {
  if (!s.sp_app_query->execute({r.app_name, time_param(r.insert_timestamp)})) {
    return failed(0, "Failed to insert a new app: " + oidc.last_error());
  }
  // Must be read before another statement runs on this connection, because a later insert can
  // replace the value.
  const unsigned long long id = oidc.last_insert_id();
  // Going on with 0 would attach the inbound rows to no application.
  if (id == 0) return failed(0, "Failed to fetch newly inserted app id: " + oidc.last_error());
  const std::string app = std::to_string(id);
  if (!s.idn_oauth_consumer_apps_query->execute(
          {r.client_id, r.client_secret, r.app_name, r.callback_url})) {
    return failed(id, "Failed to insert into idn_oauth_consumer_apps for app_id " + app + ": " +
                          oidc.last_error());
  }
  if (!s.sp_inbound_auth_query1->execute({r.client_id, r.client_secret, id_param(id)})) {
    return failed(id,
                  "Failed to insert sp_inbound_auth1 for app_id " + app + ": " + oidc.last_error());
  }
  // These two rows are keyed by the application name and carry no PROP_NAME, so the secret update
  // in update_group passes them by.
  for (const char* type : {"passivests", "openid"}) {
    if (!s.sp_inbound_auth_query->execute({r.app_name, std::string(type), id_param(id)})) {
      return failed(id, "Failed to insert sp_inbound_auth " + std::string(type) + " for app_id " +
                            app + ": " + oidc.last_error());
    }
  }
  if (!s.um_hybird_role_query->execute({r.app_name})) {
    return failed(id,
                  "Failed to insert um_hybird_role for app_id " + app + ": " + oidc.last_error());
  }
  return {Outcome::kApplied, id, std::nullopt};
}

}  // namespace

// LISCID 123 with secret abc gives the name QUILLON-123, the client id quillon.123 and the stored
// secret quillon.abc.
Request derive_request(const QueueRow& row) {
  Request r;
  r.app_name = "QUILLON-" + row.liscid;
  r.client_id = "quillon." + row.liscid;
  r.client_secret = "quillon." + row.client_secret.value_or("");
  r.callback_url =
      "https://" + row.sslhostname.value_or("") + ":2083/openid_connect_callback/quillonid";
  // With "0" a request without a time is too old for an application updated at any later time,
  // while creation compares no times.
  r.insert_timestamp = row.insert_timestamp.value_or("0");
  return r;
}

// Each text must begin with its SQL verb, because the preflight reads the needed privilege and
// table out of these same texts.
std::vector<std::pair<std::string, std::string>> statement_texts(DB::Connection& oidc) {
  const std::string tenant = kDefaultTenantId;
  const std::string username = oidc.quote(kDefaultUsername);
  const std::string prop_name = oidc.quote(kDefaultPropNameQuery1);
  return {
      {"sp_app_query",
       "INSERT INTO `SP_APP` (TENANT_ID,APP_NAME,USER_STORE,USERNAME,AUTH_TYPE,updated_at) "
       "VALUES(" +
           tenant + ",?," + oidc.quote(kDefaultUserStore) + "," + username + "," +
           oidc.quote(kDefaultAuthType) + ",FROM_UNIXTIME(?))"},
      {"idn_oauth_consumer_apps_update",
       "UPDATE `IDN_OAUTH_CONSUMER_APPS`  set CALLBACK_URL=?, CONSUMER_SECRET=? where APP_NAME=?"},
      {"idn_oauth_consumer_apps_query",
       "INSERT INTO `IDN_OAUTH_CONSUMER_APPS`\n"
       "            (CONSUMER_KEY,CONSUMER_SECRET,USERNAME,TENANT_ID,APP_NAME,OAUTH_VERSION,"
       "CALLBACK_URL,GRANT_TYPES)\n"
       "      VALUES(?           ,?              ," +
           username + "," + tenant + ",?       ," + oidc.quote(kDefaultOauthVersion) +
           " ,?           ," + oidc.quote(kDefaultGrantTypes) + ")"},
      {"sp_inbound_auth_query1",
       "INSERT INTO `SP_INBOUND_AUTH` "
       "(TENANT_ID,INBOUND_AUTH_KEY,INBOUND_AUTH_TYPE,PROP_NAME,PROP_VALUE,APP_ID)\n"
       "            VALUES(" +
           tenant + ",?," + oidc.quote(kDefaultInboundAuthType) + "," + prop_name + ",?,?)"},
      {"sp_inbound_auth_query",
       "INSERT INTO `SP_INBOUND_AUTH` (TENANT_ID,INBOUND_AUTH_KEY,INBOUND_AUTH_TYPE,APP_ID)\n"
       "            VALUES\n"
       "                (" +
           tenant + ",?,?,?)\n        "},
      {"sp_inbound_auth_update",
       "UPDATE `SP_INBOUND_AUTH` SET PROP_VALUE=? where PROP_NAME=" + prop_name + " and APP_ID=?"},
      {"um_hybird_role_query",
       "INSERT INTO `UM_HYBRID_ROLE` (UM_ROLE_NAME,UM_TENANT_ID) VALUES(?," + tenant + ")"},
      {"sp_app_find_query",
       "select ID, UNIX_TIMESTAMP(updated_at) as LAST_UPDATE from SP_APP where APP_NAME=? FOR "
       "UPDATE"},
      {"sp_app_update_ts", "UPDATE SP_APP SET updated_at=FROM_UNIXTIME(?) WHERE ID=? LIMIT 1"},
  };
}

std::optional<Statements> prepare_statements(DB::Connection& oidc, std::string& failed) {
  Statements s;
  // Slot i receives text i, so this list must follow the order of statement_texts. A swapped pair
  // would run the wrong SQL under a familiar name, and a text added without a slot would index
  // past the array.
  std::unique_ptr<DB::Statement>* slots[] = {
      &s.sp_app_query,
      &s.idn_oauth_consumer_apps_update,
      &s.idn_oauth_consumer_apps_query,
      &s.sp_inbound_auth_query1,
      &s.sp_inbound_auth_query,
      &s.sp_inbound_auth_update,
      &s.um_hybird_role_query,
      &s.sp_app_find_query,
      &s.sp_app_update_ts,
  };
  const auto texts = statement_texts(oidc);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    *slots[i] = oidc.prepare(texts[i].second);
    if (!*slots[i]) {
      failed = texts[i].first;
      // The statements prepared so far are released with `s` on this return.
      return std::nullopt;
    }
  }
  return s;
}

Application find_application(Statements& statements, const std::string& app_name) {
  Application app;
  DB::Statement& lookup = *statements.sp_app_find_query;
  if (!lookup.execute({app_name})) return app;
  const std::optional<DB::Row> row = lookup.fetch();
  // The rest of the result is dropped by the statement's next execution.
  if (!row || row->size() < 2) return app;
  const DB::Value& id = row->at(0);
  // A NULL or non-numeric ID leaves the id at 0, which the caller takes as no application.
  if (id && Text::is_number(*id)) app.id = std::strtoull(id->c_str(), nullptr, 10);
  if (row->at(1)) app.last_update = *row->at(1);
  return app;
}

bool newer_than(const std::string& last_update, const std::string& insert_timestamp) {
  // Compared as numbers because text order misleads: "999" sorts after "1000". Fractions count, so
  // 1700000000.5 is newer than 1700000000. Text that is no number reads as 0.
  return std::strtold(last_update.c_str(), nullptr) >
         std::strtold(insert_timestamp.c_str(), nullptr);
}

AttemptResult provision_once(Statements& statements, DB::Connection& oidc, const QueueRow& row,
                             const Request& request) {
  const Application app = find_application(statements, request.app_name);
  if (app.id == 0) return insert_group(statements, oidc, request);
  // An application at 1700000100 refuses a request of 1700000000 before anything is written. Equal
  // times pass, so the same request can be applied again.
  if (newer_than(app.last_update, request.insert_timestamp)) {
    frame::tlog("Request too old for LISCID " + row.liscid + " - aborting (" + app.last_update +
                " > " + request.insert_timestamp + ")");
    return {Outcome::kTooOld, app.id, std::nullopt};
  }
  return update_group(statements, oidc, request, app.id);
}

}  // namespace Orvendel
