/*
 * Takes the operator's word through a chain of checks, each of which ends the command with a
 * message before anything is written: the word itself, the configuration, the connection, the
 * stored hold, and whether word and hold belong together. Only then does a single UPDATE put the
 * word beside the hold in the queue's mark table. The command judges nothing and touches no queued
 * rows; the table row is its only link to the daemon that drains the queue.
 */
#include "frame/recovery/answer_command.h"

#include <chrono>
#include <optional>

#include "frame/config.h"
#include "frame/connections.h"
#include "frame/recovery/judgement.h"
#include "frame/recovery/kept_tables.h"

namespace frame::recovery {
namespace {

// The hold stored for `queue` on the queue's server: "" for none; nothing when it
// cannot be read (said on `out`).
std::optional<std::string> stored_hold(DB::Connection& db, const std::string& queue, std::ostream& out) {
  const auto rows = db.select("select hold from " + DB::quote_identifier(queue_mark_table().name) +
                              " where queue = " + db.quote(queue));
  if (!rows) {
    out << "Cannot read " << queue_mark_table().name << " on " << db.name() << ": " << db.last_error() << "\n";
    return std::nullopt;
  }
  // A queue without a row and a row whose hold is NULL both read as "", so the caller has one test
  // for "not held"; nullopt is kept for a failed read.
  return rows->empty() ? "" : rows->front().at(0).value_or("");
}

}  // namespace

int went_back_command(const Profile& profile, const std::string& word, std::ostream& out) {
  const Answer answer = answer_named(word);
  if (answer == Answer::kNone) {
    out << profile.name << ": --went-back takes restored, new or resume, not \"" << word << "\"\n";
    return 2;
  }
  Config config;
  try {
    config = load_and_validate_config(profile, profile.config_path);
  } catch (const std::exception& failure) {
    out << profile.name << ": " << failure.what() << "\n";
    return 1;
  }
  const std::string queue = queue_name(profile, config);
  DB::Connection::Opened opened = DB::Connection::open(connection_settings(config, profile.queue_connection()),
                                                       std::chrono::steady_clock::now() + std::chrono::seconds(15));
  if (!opened.connection) {
    out << profile.name << ": cannot connect to the queue's server: " << opened.error << "\n";
    return 1;
  }
  DB::Connection& db = *opened.connection;
  const std::optional<std::string> hold = stored_hold(db, queue, out);
  // stored_hold has already written the reason to `out`.
  if (!hold) return 1;
  if (hold->empty()) {
    out << "Queue " << queue << " is not held: there is nothing to answer.\n";
    return 1;
  }
  const bool master = hold->starts_with("master ");
  // Refuses when exactly one side is true: a "master " hold with new gives true != false, as does
  // another hold with resume.
  if (master != (answer == Answer::kResume)) {
    out << "The hold of " << *hold << " of queue " << queue << " is answered with "
        << (master ? "resume" : "restored or new") << ", not " << word << ".\n";
    return 2;
  }
  // Matching on the hold just read keeps the word from landing on a different hold recorded in the
  // meantime.
  if (!db.run("update " + DB::quote_identifier(queue_mark_table().name) + " set answer = " + db.quote(word) +
              " where queue = " + db.quote(queue) + " and hold = " + db.quote(*hold))) {
    out << "Cannot write " << queue_mark_table().name << " on " << db.name() << ": " << db.last_error() << "\n";
    return 1;
  }
  out << "Answered " << word << " to the hold of " << *hold << " of queue " << queue
      << ": the copy that drains it acts on it at its next cycle.\n";
  return 0;
}

}  // namespace frame::recovery
