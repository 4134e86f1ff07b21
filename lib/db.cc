#include "lib/db.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace DB {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kMaxAbandonSteps = 1000;

int g_interrupt_fd = -1;

int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Waits until the socket is ready for what the library asked for. Returns the
// ready mask to hand back to the library, or 0 when `deadline` passed first.
int wait_ready(MYSQL* mysql, int wanted, Deadline deadline) {
  for (;;) {
    int timeout = remaining_ms(deadline);
    bool library_timeout = false;
    if (wanted & MYSQL_WAIT_TIMEOUT) {
      const int asked = static_cast<int>(mysql_get_timeout_value_ms(mysql));
      if (asked <= timeout) {
        timeout = asked;
        library_timeout = true;
      }
    }
    pollfd fds[2] = {};
    pollfd& fd = fds[0];
    fd.fd = mysql_get_socket(mysql);
    if (wanted & MYSQL_WAIT_READ) fd.events |= POLLIN;
    if (wanted & MYSQL_WAIT_WRITE) fd.events |= POLLOUT;
    if (wanted & MYSQL_WAIT_EXCEPT) fd.events |= POLLPRI;
    fds[1].fd = g_interrupt_fd;
    fds[1].events = POLLIN;
    const int n = poll(fds, g_interrupt_fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && fds[1].revents != 0) return 0;
    if (n == 0) return library_timeout ? MYSQL_WAIT_TIMEOUT : 0;
    if (n < 0) return wanted & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    int ready = 0;
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
    if (fd.revents & (POLLOUT | POLLERR)) ready |= MYSQL_WAIT_WRITE;
    if (fd.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    if (ready != 0) return ready;
  }
}

// Runs a non-blocking library call to its end. `step(ready)` continues the call
// and returns what it waits for next (0 when done). When the deadline passes the
// socket is shut down, so the library fails at its next step and the call ends
// promptly without any signal. Returns false when the deadline cut the call short.
template <typename Step>
bool run_until(MYSQL* mysql, int wanted, Deadline deadline, Step step) {
  bool expired = false;
  for (int abandon_steps = 0; wanted != 0;) {
    int ready = expired ? 0 : wait_ready(mysql, wanted, deadline);
    if (ready == 0) {
      if (!expired) {
        expired = true;
        const int fd = mysql_get_socket(mysql);
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
      }
      if (++abandon_steps > kMaxAbandonSteps) break;
      ready = wanted;  // report the wait as over: reads now fail at once
    }
    wanted = step(ready);
  }
  return !expired;
}

void set_options(MYSQL* mysql, const Settings& settings) {
  mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
  my_bool on = 1;
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &on);
  if (settings.connect_timeout > 0) {
    const unsigned seconds = settings.connect_timeout;
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  }
  if (settings.tls) {
    mysql_options(mysql, MYSQL_OPT_SSL_KEY, settings.tls->key.c_str());
    mysql_options(mysql, MYSQL_OPT_SSL_CERT, settings.tls->cert.c_str());
    mysql_options(mysql, MYSQL_OPT_SSL_CA, settings.tls->ca.c_str());
    mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }
}

Row text_row(MYSQL_RES* result, MYSQL_ROW row) {
  const unsigned columns = mysql_num_fields(result);
  const unsigned long* lengths = mysql_fetch_lengths(result);
  Row out;
  out.reserve(columns);
  for (unsigned i = 0; i < columns; ++i) {
    if (row[i] == nullptr) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::string(row[i], lengths[i]));
    }
  }
  return out;
}

}  // namespace

void set_interrupt_fd(int fd) { g_interrupt_fd = fd; }

bool keep_alive(int fd) {
  if (fd < 0) return false;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return false;
  const int on = 1;
  const int idle = static_cast<int>(kKeepaliveIdle.count());
  const int interval = static_cast<int>(kKeepaliveInterval.count());
  // Probes after the idle time until kDeadPeerAfter has passed since the last answer.
  const int probes = static_cast<int>((kDeadPeerAfter - kKeepaliveIdle) / kKeepaliveInterval);
  const unsigned user_timeout_ms =
      static_cast<unsigned>(std::chrono::duration_cast<milliseconds>(kDeadPeerAfter).count());
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms) == 0;
}

bool is_connection_error(unsigned error_number) {
  switch (error_number) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SSL_CONNECTION_ERROR:
    case CR_MALFORMED_PACKET:
    case CR_SERVER_LOST_EXTENDED:
    case CR_STMT_CLOSED:  // a reconnection closed the prepared statements
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_CONNECTION_KILLED:
    case 4031:  // the server closed an idle session (ER_CLIENT_INTERACTION_TIMEOUT)
      return true;
    default:
      return false;
  }
}

std::string quote_identifier(std::string_view name) {
  std::string quoted = "`";
  for (const char c : name) {
    quoted += c;
    if (c == '`') quoted += '`';
  }
  return quoted + "`";
}

Connection::Connection(MYSQL* handle, std::string name, std::shared_ptr<WaitState> wait)
    : handle_(handle), name_(std::move(name)), wait_(std::move(wait)) {}

void Connection::keep_alive_if_new_socket() {
  // The socket itself is asked (a new one may well reuse the old one's number),
  // by the setting keep_alive makes last; the library turns keepalive on by itself,
  // but with the system's times (two hours).
  const int fd = static_cast<int>(mysql_get_socket(handle_));
  if (fd < 0) return;
  unsigned timeout_ms = 0;
  socklen_t length = sizeof timeout_ms;
  if (getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, &length) == 0 &&
      std::chrono::milliseconds(timeout_ms) == kDeadPeerAfter) {
    return;
  }
  // A TCP socket without the setting is a new one: the library reconnected, perhaps
  // to another server behind the same address, whose session ids may well repeat
  // the old one's.
  if (keep_alive(fd)) galera_.reset();
}

// The socket is looked at on both ends of a call: the library may have replaced
// it by reconnecting inside the call.
Connection::Call::Call(Connection& connection) : connection_(connection) {
  connection_.keep_alive_if_new_socket();
  if (connection_.wait_) connection_.wait_->begin();
}

Connection::Call::~Call() {
  if (connection_.wait_) connection_.wait_->end();
  connection_.keep_alive_if_new_socket();
}

Connection::~Connection() { mysql_close(handle_); }

std::uint64_t Connection::session_id() const { return mysql_thread_id(handle_); }

std::optional<bool> Connection::galera() {
  // A reconnection outside a call (a ping with a deadline) is seen here first.
  keep_alive_if_new_socket();
  if (galera_ && galera_session_ == session_id()) return galera_;
  // SHOW, not @@global.wsrep_on: a server without Galera answers it with no row
  // instead of an error.
  const auto rows = select("SHOW GLOBAL VARIABLES LIKE 'wsrep_on'");
  if (!rows) return std::nullopt;
  galera_ = !rows->empty() && rows->front().size() > 1 && rows->front()[1] == "ON";
  galera_session_ = session_id();
  return galera_;
}

bool Connection::answered_within(std::chrono::steady_clock::duration within) const {
  return answered_at_ && std::chrono::steady_clock::now() - *answered_at_ < within && !peer_closed();
}

bool Connection::peer_closed() const {
  pollfd fd{};
  fd.fd = static_cast<int>(mysql_get_socket(handle_));
  if (fd.fd < 0) return true;
  fd.events = POLLRDHUP;
  // Only the end of the stream counts: bytes waiting on an idle connection may be
  // the TLS layer's own (a session ticket), read with the next call.
  return poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Connection::Opened Connection::open(const Settings& settings, Deadline deadline) {
  Opened opened;
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) {
    opened.error = "MySQL client out of memory";
    return opened;
  }
  std::unique_ptr<Connection> connection(new Connection(mysql, settings.name, settings.wait));
  set_options(mysql, settings);
  unsigned long flags = CLIENT_MULTI_RESULTS;
  if (settings.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;

  MYSQL* result = nullptr;
  const int wanted = mysql_real_connect_start(
      &result, mysql, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(),
      settings.database.c_str(), settings.port, nullptr, flags);
  const bool in_time = run_until(mysql, wanted, deadline, [&](int ready) {
    return mysql_real_connect_cont(&result, mysql, ready);
  });
  if (!in_time) {
    opened.outcome = Outcome::kTimedOut;
    opened.error = "MySQL Connection Timeout";
  } else if (result == nullptr) {
    opened.error = mysql_error(mysql);
  } else {
    opened.outcome = Outcome::kOk;
    connection->keep_alive_if_new_socket();
    opened.connection = std::move(connection);
  }
  return opened;
}

bool Connection::record(bool ok) {
  return record(ok, ok ? 0 : mysql_errno(handle_), ok ? "" : mysql_error(handle_));
}

bool Connection::record(bool ok, unsigned error_number, const char* error) {
  answered_at_.reset();
  if (ok) answered_at_ = std::chrono::steady_clock::now();
  last_errno_ = error_number;
  last_error_ = error;
  if (!ok && last_error_.empty()) last_error_ = "Unknown MySQL error";
  // A loss counts once, when a connection that worked stops working.
  const bool lost = !ok && is_connection_error(error_number);
  if (lost && !lost_ && wait_) wait_->count_lost();
  lost_ = lost;
  return ok;
}

void Connection::roll_back_after_failure() {
  const unsigned error_number = last_errno_;
  const std::string error = last_error_;
  if (!connection_lost()) run("ROLLBACK");
  record(false, error_number, error.c_str());
}

Outcome Connection::ping(Deadline deadline) {
  // Not recorded as a wait: the deadline bounds it, and its caller reports a miss.
  const auto started = std::chrono::steady_clock::now();
  int status = 1;
  const int wanted = mysql_ping_start(&status, handle_);
  const bool in_time = run_until(handle_, wanted, deadline, [&](int ready) {
    return mysql_ping_cont(&status, handle_, ready);
  });
  if (!in_time) {
    record(false, CR_SERVER_LOST, "MySQL Connection Timeout");
    return Outcome::kTimedOut;
  }
  if (!record(status == 0)) return Outcome::kFailed;
  ping_took_ = std::chrono::steady_clock::now() - started;
  return Outcome::kOk;
}

bool Connection::ping() {
  const Call call(*this);
  const auto started = std::chrono::steady_clock::now();
  if (!record(mysql_ping(handle_) == 0)) return false;
  ping_took_ = std::chrono::steady_clock::now() - started;
  return true;
}

bool Connection::consume_results(std::vector<Row>* first, std::size_t* succeeded) {
  bool took_first = false;
  for (;;) {
    MYSQL_RES* result = mysql_store_result(handle_);
    if (result != nullptr) {
      if (first != nullptr && !took_first) {
        while (MYSQL_ROW row = mysql_fetch_row(result)) first->push_back(text_row(result, row));
      }
      mysql_free_result(result);
    } else if (mysql_field_count(handle_) != 0) {
      // The error of a result that could not be read (one the server raised while it
      // sent the rows, say) is taken before the drain, which clears it.
      const unsigned error_number = mysql_errno(handle_);
      const std::string error = mysql_error(handle_);
      // Drain whatever follows so that the connection stays in step with the server.
      while (mysql_next_result(handle_) == 0) {
        if (MYSQL_RES* rest = mysql_store_result(handle_)) mysql_free_result(rest);
      }
      return record(false, error_number, error.c_str());
    }
    if (succeeded != nullptr) ++*succeeded;
    took_first = true;
    const int next = mysql_next_result(handle_);
    if (next < 0) return record(true);
    if (next > 0) return record(false);  // a later statement of the text failed
  }
}

bool Connection::run(std::string_view sql) {
  std::size_t succeeded = 0;
  return run(sql, succeeded);
}

bool Connection::run(std::string_view sql, std::size_t& succeeded) {
  const Call call(*this);
  succeeded = 0;
  if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) return record(false);
  return consume_results(nullptr, &succeeded);
}

bool Connection::send(std::string_view sql) {
  const Call call(*this);
  // With automatic reconnection on, the library takes an answer already waiting on
  // the socket for a stale connection and reconnects before sending: the text would
  // go to a new session and the answers of the texts before it would be lost.
  my_bool off = 0, on = 1;
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &off);
  const bool sent = mysql_send_query(handle_, sql.data(), sql.size()) == 0;
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &on);
  return record(sent);
}

bool Connection::read_answer(std::size_t& succeeded) {
  const Call call(*this);
  succeeded = 0;
  if (mysql_read_query_result(handle_) != 0) return record(false);
  return consume_results(nullptr, &succeeded);
}

std::optional<std::vector<Row>> Connection::select(std::string_view sql) {
  const Call call(*this);
  if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) {
    record(false);
    return std::nullopt;
  }
  std::vector<Row> rows;
  if (!consume_results(&rows)) return std::nullopt;
  return rows;
}

std::vector<Connection::Answer> Connection::select_together(const std::vector<std::string>& texts) {
  std::vector<Answer> answers(texts.size());
  std::size_t sent = 0;
  while (sent < texts.size() && send(texts[sent])) ++sent;
  for (std::size_t k = sent; k < texts.size(); ++k) answers[k] = {std::nullopt, last_errno_, last_error_};
  for (std::size_t k = 0; k < sent; ++k) {
    const Call call(*this);
    std::vector<Row> rows;
    if (record(mysql_read_query_result(handle_) == 0) && consume_results(&rows)) {
      answers[k].rows = std::move(rows);
    } else {
      answers[k] = {std::nullopt, last_errno_, last_error_};
    }
  }
  // The first failure is the one to report; a loss was counted where it happened.
  last_errno_ = 0;
  last_error_.clear();
  for (const Answer& answer : answers) {
    if (answer.rows) continue;
    last_errno_ = answer.error_number;
    last_error_ = answer.error;
    break;
  }
  return answers;
}

Value Connection::select_value(std::string_view sql) {
  auto rows = select(sql);
  if (!rows || rows->empty() || (*rows)[0].empty()) return std::nullopt;
  return (*rows)[0][0];
}

std::unique_ptr<Statement> Connection::prepare(std::string_view sql) {
  const Call call(*this);
  MYSQL_STMT* handle = mysql_stmt_init(handle_);
  if (handle == nullptr) {
    record(false);
    return nullptr;
  }
  std::unique_ptr<Statement> statement(new Statement(*this, handle));
  if (!statement->record(mysql_stmt_prepare(handle, sql.data(), sql.size()) == 0)) return nullptr;
  return statement;
}

std::string Connection::quote(std::string_view text) {
  std::string escaped(text.size() * 2 + 1, '\0');
  const unsigned long length =
      mysql_real_escape_string(handle_, escaped.data(), text.data(), text.size());
  escaped.resize(length);
  return "'" + escaped + "'";
}

std::uint64_t Connection::last_insert_id() { return mysql_insert_id(handle_); }

std::optional<std::vector<Row>> Connection::select_aside(std::string_view sql) {
  const std::string error = last_error_;
  const unsigned number = last_errno_;
  auto rows = select(sql);
  last_error_ = error;
  last_errno_ = number;
  return rows;
}

bool Connection::in_transaction() {
  // An error packet carries no status flags, so after a failure only the server's
  // own variable tells whether the failure ended the transaction.
  const auto rows = select_aside("SELECT @@in_transaction");
  return rows && !rows->empty() && !(*rows)[0].empty() && (*rows)[0][0] == "1";
}

std::vector<unsigned> Connection::warning_codes() {
  std::vector<unsigned> codes;
  if (last_errno_ == 0 && mysql_warning_count(handle_) == 0) return codes;
  if (auto rows = select_aside("SHOW WARNINGS")) {
    for (const Row& row : *rows) {
      if (row.size() > 1 && row[1] && !row[1]->empty() &&
          row[1]->find_first_not_of("0123456789") == std::string::npos) {
        codes.push_back(static_cast<unsigned>(std::stoul(*row[1])));
      }
    }
  }
  return codes;
}

Statement::Statement(Connection& connection, MYSQL_STMT* handle)
    : connection_(connection), handle_(handle) {}

Statement::~Statement() {
  const Connection::Call call(connection_);
  free_result();
  mysql_stmt_close(handle_);
}

bool Statement::record(bool ok) {
  return connection_.record(ok, ok ? 0 : mysql_stmt_errno(handle_), ok ? "" : mysql_stmt_error(handle_));
}

void Statement::free_result() {
  if (has_result_) mysql_stmt_free_result(handle_);
  has_result_ = false;
  while (mysql_stmt_more_results(handle_) && mysql_stmt_next_result(handle_) == 0) {
    mysql_stmt_free_result(handle_);
  }
}

bool Statement::execute(const std::vector<Param>& params, Rows rows) {
  const Connection::Call call(connection_);
  free_result();
  if (params.size() != mysql_stmt_param_count(handle_)) {
    connection_.last_errno_ = 0;
    connection_.last_error_ = "Wrong number of parameters: " + std::to_string(params.size()) +
                              " given, " + std::to_string(mysql_stmt_param_count(handle_)) +
                              " expected";
    return false;
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    if (const auto* text = std::get_if<std::string>(&params[i])) {
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text->data());
      lengths[i] = text->size();
      bind.buffer_length = lengths[i];
      bind.length = &lengths[i];
    } else if (const auto* number = std::get_if<long long>(&params[i])) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = const_cast<long long*>(number);
    } else {
      bind.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (!params.empty() && mysql_stmt_bind_param(handle_, binds.data()) != 0) return record(false);
  if (mysql_stmt_execute(handle_) != 0) return record(false);
  if (mysql_stmt_field_count(handle_) > 0) {
    if (rows == Rows::kBuffered && mysql_stmt_store_result(handle_) != 0) return record(false);
    has_result_ = true;
    return record(true);
  }
  // Without rows to read (a CALL, say), what remains is read now, so that the next
  // call on the connection finds it in step and a failure late in it counts here.
  while (mysql_stmt_more_results(handle_)) {
    const int next = mysql_stmt_next_result(handle_);
    if (next > 0) return record(false);
    if (next < 0) break;
    mysql_stmt_free_result(handle_);
  }
  return record(true);
}

std::optional<Row> Statement::fetch() {
  if (!has_result_) return std::nullopt;
  const Connection::Call call(connection_);
  const unsigned columns = mysql_stmt_field_count(handle_);
  constexpr unsigned long kInitial = 64;
  std::vector<std::string> buffers(columns, std::string(kInitial, '\0'));
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns), truncated(columns);
  std::vector<MYSQL_BIND> binds(columns);
  for (unsigned i = 0; i < columns; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = kInitial;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &truncated[i];
  }
  if (mysql_stmt_bind_result(handle_, binds.data()) != 0) {
    record(false);
    return std::nullopt;
  }
  const int status = mysql_stmt_fetch(handle_);
  if (status == MYSQL_NO_DATA) return std::nullopt;
  if (status == 1) {
    record(false);
    return std::nullopt;
  }
  Row row;
  row.reserve(columns);
  for (unsigned i = 0; i < columns; ++i) {
    if (nulls[i]) {
      row.emplace_back(std::nullopt);
      continue;
    }
    std::string& value = buffers[i];
    if (lengths[i] > kInitial) {
      value.assign(lengths[i], '\0');
      binds[i].buffer = value.data();
      binds[i].buffer_length = lengths[i];
      if (mysql_stmt_fetch_column(handle_, &binds[i], i, 0) != 0) {
        record(false);
        return std::nullopt;
      }
    }
    value.resize(lengths[i]);
    row.emplace_back(std::move(value));
  }
  return row;
}

std::vector<Row> Statement::fetch_all() {
  std::vector<Row> rows;
  while (auto row = fetch()) rows.push_back(std::move(*row));
  return rows;
}

std::uint64_t Statement::affected_rows() { return mysql_stmt_affected_rows(handle_); }

}  // namespace DB
