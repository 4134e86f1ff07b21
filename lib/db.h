#ifndef QZ_LIB_DB_H_
#define QZ_LIB_DB_H_

// A thin owner of MariaDB Connector/C handles. Calls never throw and never print:
// each returns success or failure, and the caller reads last_error() of the
// connection, which holds the text of the last failed call on it (statement calls
// included) and is empty after a call that succeeded.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/wait_state.h"

struct st_mysql;
struct st_mysql_stmt;

namespace DB {

using Deadline = std::chrono::steady_clock::time_point;

// Client key, certificate and the authority that the server's certificate is
// verified against.
struct Tls {
  std::string key;
  std::string cert;
  std::string ca;
};

struct Settings {
  std::string name;              // what the connection is for ("slave", "master", ...):
                                 // the name its reports give it
  std::string host;
  unsigned port = 0;             // 0: the client library's default port
  std::string database;
  std::string user;
  std::string password;
  unsigned connect_timeout = 0;  // seconds; 0: the library's default
  bool multi_statements = false; // one text may carry several statements
  std::optional<Tls> tls;        // absent: no TLS options at all
  // Where the connection records how long its calls wait; null for none. Shared
  // by the connections that one slot holds over time.
  std::shared_ptr<WaitState> wait;
};

// How long a silent peer is given before its connection counts as lost: TCP
// keepalive probes start after this idle time, and data the peer does not
// acknowledge is given up on after it; the probes, sent every kKeepaliveInterval,
// end the connection kDeadPeerAfter after the last answer.
inline constexpr std::chrono::seconds kKeepaliveIdle{60};
inline constexpr std::chrono::seconds kKeepaliveInterval{10};
inline constexpr std::chrono::seconds kDeadPeerAfter{120};

// Turns TCP keepalive on for socket `fd` with the times above. False when `fd` is
// not a TCP socket (a local socket has no peer to lose) or a setting was refused.
bool keep_alive(int fd);

// A NULL column is nullopt, so it stays distinct from an empty text.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;
using Param = std::variant<std::monostate, std::string, long long>;  // monostate binds NULL

enum class Outcome { kOk, kFailed, kTimedOut };

// A descriptor that, once readable, cuts every deadline-bound wait short as if its
// deadline had passed (a graceful stop uses it). -1, the default, for none.
void set_interrupt_fd(int fd);

// `name` as an SQL identifier: enclosed in back-quotes, each back-quote inside it
// doubled, so that no name can end the identifier early.
std::string quote_identifier(std::string_view name);

// True for the error numbers that say the connection failed rather than the
// statement: the client library's lost, gone-away, failed-reconnect, out-of-sync and
// network read or write errors, the server's shutdown and killed-connection errors,
// and a deadline-bound wait that ran out. What the server says of a statement it
// refused (syntax, constraints, deadlocks, lock waits) is never one.
bool is_connection_error(unsigned error_number);

// The server's error numbers that the daemons act on, in one place.
inline constexpr unsigned kDuplicateEntry = 1062;      // ER_DUP_ENTRY
inline constexpr unsigned kNoSuchTable = 1146;         // ER_NO_SUCH_TABLE
inline constexpr unsigned kNonTransactionalNotRolledBack = 1196;  // ER_WARNING_NOT_COMPLETE_ROLLBACK
inline constexpr unsigned kLockWaitTimeout = 1205;     // ER_LOCK_WAIT_TIMEOUT
inline constexpr unsigned kDeadlock = 1213;            // ER_LOCK_DEADLOCK; also Galera's lost certification
inline constexpr unsigned kNodeNotReady = 1047;        // ER_UNKNOWN_COM_ERROR: a Galera node not ready
inline constexpr unsigned kQueryInterrupted = 1317;    // ER_QUERY_INTERRUPTED: KILL QUERY
inline constexpr unsigned kNoSuchProcedure = 1305;     // ER_SP_DOES_NOT_EXIST
inline constexpr unsigned kWrongArgumentCount = 1318;  // ER_SP_WRONG_NO_OF_ARGS
inline constexpr unsigned kOptionPreventsStatement = 1290;  // ER_OPTION_PREVENTS_STATEMENT: --read-only
inline constexpr unsigned kReadOnlyMode = 1836;        // ER_READ_ONLY_MODE
inline constexpr unsigned kOpenAsReadOnly = 1036;      // ER_OPEN_AS_READONLY: innodb_read_only, say
inline constexpr unsigned kRecordFileFull = 1114;      // ER_RECORD_FILE_FULL: "The table '...' is full"
inline constexpr unsigned kDiskFull = 1021;            // ER_DISK_FULL
inline constexpr unsigned kTempFileWriteFailure = 1878;  // ER_TEMP_FILE_WRITE_FAILURE
inline constexpr unsigned kOutOfMemory = 1037;         // ER_OUTOFMEMORY
inline constexpr unsigned kOutOfSortMemory = 1038;     // ER_OUT_OF_SORTMEMORY
inline constexpr unsigned kOutOfResources = 1041;      // ER_OUT_OF_RESOURCES

class Statement;

// One open connection with automatic reconnection on. Not copyable; close happens
// when the object goes.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Opened {
    std::unique_ptr<Connection> connection;  // null when the open failed
    Outcome outcome = Outcome::kFailed;
    std::string error;                       // the library's text when it failed
  };

  // Opens a connection with `settings`. The attempt never runs past `deadline`:
  // when it passes, the attempt is abandoned and the outcome is kTimedOut. A TCP
  // connection gets keepalive (keep_alive), again after each automatic reconnection.
  static Opened open(const Settings& settings, Deadline deadline);

  // Checks that the server answers, reviving a lost connection on the way (the
  // library's automatic reconnection). Gives up at `deadline` with kTimedOut.
  Outcome ping(Deadline deadline);
  bool ping();
  // Whether the last call succeeded less than `within` ago and the server has not
  // closed the connection since (peer_closed()): alive without a round trip, as far
  // as can be told.
  bool answered_within(std::chrono::steady_clock::duration within) const;
  // How long the last ping that succeeded took: the server's quickest answer, so
  // the network's round trip. Zero before one succeeded.
  std::chrono::steady_clock::duration ping_took() const { return ping_took_; }

  // Runs `sql` as one text and consumes every result set it produces. A failure of
  // any statement of a multi-statement text is the text's failure; the connection
  // is left ready for the next call either way.
  bool run(std::string_view sql);
  // The same, with `succeeded` the number of results the server answered with: on
  // failure those of the statements before the one that failed, on success all
  // (one a statement; comments that end a text count as one more).
  bool run(std::string_view sql, std::size_t& succeeded);

  // run() in two halves, so that the caller can do other work, or send the next
  // text, while the server works: send() hands `sql` to the server without waiting
  // for its answer; read_answer() waits for the answer of the oldest text sent and
  // not yet answered, and reads it as run() does. Texts are answered in the order
  // sent, each whole before the next begins, and every text sent must be answered
  // before any other call on this connection. The server's own buffers hold a text
  // it has not started yet, so one sent while an earlier one runs never blocks for
  // long as long as texts stay well under the socket buffers (a few hundred KiB).
  // send() never reconnects, so that every text goes to the session of the texts
  // before it; it fails, with last_error() saying why, when the text could not be
  // sent (a later call reconnects as usual).
  bool send(std::string_view sql);
  bool read_answer(std::size_t& succeeded);

  // Runs `sql` and returns the rows of its first result set (empty for a statement
  // without one); nullopt on failure. Further result sets are consumed.
  std::optional<std::vector<Row>> select(std::string_view sql);

  // What one text of select_together() answered.
  struct Answer {
    std::optional<std::vector<Row>> rows;  // as select() gives them; nothing on failure
    unsigned error_number = 0;
    std::string error;
  };
  // Several texts in one round trip: every text is sent (send()) before the first
  // answer is read, then the answers are read in order, each as select() reads it.
  // The server runs them one after another in this session, and a failure of one
  // does not stop those after it. One answer a text; a text that could not be sent
  // fails with the reason, and so do the texts after it. last_error() and
  // last_errno() are then those of the first text that failed ("" and 0 when none
  // did). Texts should stay well under the socket buffers, as for send().
  std::vector<Answer> select_together(const std::vector<std::string>& texts);

  // The first column of the first row: nullopt when the statement failed, returned
  // no row, or the value is NULL.
  Value select_value(std::string_view sql);

  // Prepares `sql` with "?" placeholders. Null on failure. The statement must not
  // outlive this connection.
  std::unique_ptr<Statement> prepare(std::string_view sql);

  // `text` as a quoted string literal, escaped for this connection's character set.
  std::string quote(std::string_view text);

  std::uint64_t last_insert_id();

  // After a failed statement inside a transaction: rolls the transaction back (not
  // on a lost connection, whose session ended it) and leaves last_error() and
  // last_errno() as the failure set them, for the caller's report.
  void roll_back_after_failure();

  // Asks the server whether this session has a transaction open (a deadlock, for
  // one, ends it). False when it cannot tell. Leaves last_error() as it was.
  bool in_transaction();

  // The codes of the warnings (and the error) of the last statement; empty when it
  // left none or they cannot be read. After a failed call the server is always
  // asked, since an error answer does not say how many warnings came with it.
  // Leaves last_error() as it was.
  std::vector<unsigned> warning_codes();

  // What the connection is for, as its settings named it; reports name it so.
  const std::string& name() const { return name_; }
  const std::string& last_error() const { return last_error_; }
  // The error number of the last failed call (client or server numbering), 0 after
  // a call that succeeded or failed before reaching the library.
  unsigned last_errno() const { return last_errno_; }
  // True when the last call failed because the connection is gone or cannot be
  // used (see is_connection_error), not because the server refused the statement.
  bool connection_lost() const { return is_connection_error(last_errno_); }

  // Whether the server of this session is a Galera node: true when its global
  // wsrep_on is ON, false for any other server (one without Galera has no such
  // variable). Asked once a session and kept, so that it costs no round trip
  // after the first: a reconnection is a new session, perhaps on another server
  // behind the same address, and is asked again. Nothing when the server could not
  // be asked; last_error() then says why. A kept answer makes no call and leaves
  // last_error() as it was.
  std::optional<bool> galera();

  // The server's id of this connection's session (CONNECTION_ID()). It changes when
  // the library reconnects, which ends the old session and what it held (a named
  // lock, a transaction).
  std::uint64_t session_id() const;

  // True when the server has closed this connection (a killed session, a server
  // that went down), seen without a round trip. False while it is open, or when it
  // cannot tell.
  bool peer_closed() const;

  // Where this connection's calls record their waits; null when none was given.
  WaitState* wait_state() const { return wait_.get(); }

 private:
  friend class Statement;
  // One call that may wait on the server: recorded in the wait state, and the
  // socket given keepalive when it lacks it (a new one after a reconnection).
  class Call {
   public:
    explicit Call(Connection& connection);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Connection& connection_;
  };

  Connection(st_mysql* handle, std::string name, std::shared_ptr<WaitState> wait);
  void keep_alive_if_new_socket();
  bool record(bool ok);  // sets last_error_ from the handle when !ok
  bool record(bool ok, unsigned error_number, const char* error);
  bool consume_results(std::vector<Row>* first, std::size_t* succeeded = nullptr);
  // select() that leaves last_error() and last_errno() as the caller's own call set them.
  std::optional<std::vector<Row>> select_aside(std::string_view sql);

  st_mysql* handle_;
  const std::string name_;
  std::shared_ptr<WaitState> wait_;
  bool lost_ = false;      // the last call failed for the connection
  std::chrono::steady_clock::duration ping_took_{};
  std::optional<std::chrono::steady_clock::time_point> answered_at_;  // the last call, when it succeeded
  std::string last_error_;
  unsigned last_errno_ = 0;
  // galera()'s answer and the session it was asked in; a new socket drops it.
  std::optional<bool> galera_;
  std::uint64_t galera_session_ = 0;
};

// A prepared statement. Its errors are also the connection's last error.
class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // How the rows of a result set reach fetch().
  enum class Rows {
    kBuffered,  // all of them read into the client's memory by execute()
    kStreamed,  // read from the server one at a time as fetch() asks; those not
                // fetched are read and dropped when the statement is executed
                // again or goes, and the connection takes no other call before
  };

  // Binds `params` in order to the placeholders and executes. The rows of a result
  // set, if any, are read with fetch(). A failure while streamed rows are read
  // shows in last_error() after fetch() returned nothing.
  bool execute(const std::vector<Param>& params = {}, Rows rows = Rows::kBuffered);

  // The next row of the last execution, nullopt when there are no more (or on
  // failure, which then shows in last_error()).
  std::optional<Row> fetch();
  std::vector<Row> fetch_all();

  std::uint64_t affected_rows();

 private:
  friend class Connection;
  Statement(Connection& connection, st_mysql_stmt* handle);
  bool record(bool ok);
  void free_result();

  Connection& connection_;
  st_mysql_stmt* handle_;
  bool has_result_ = false;
};

}  // namespace DB

#endif  // QZ_LIB_DB_H_
