#include "lib/health_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "lib/fd.h"
#include "lib/package_version.h"
#include "lib/utf8.h"

namespace {

constexpr std::array<const char*, 3> kValidLevels = {"OK", "WARNING", "CRITICAL"};
// An unchanged status is rewritten once the last write is older than this.
constexpr std::time_t kChangeTimeoutSeconds = 60;

bool is_valid_level(const std::string& level) {
  for (const char* valid : kValidLevels)
    if (level == valid) return true;
  return false;
}

// Characters a YAML reader does not take as they are inside double quotes, or
// takes as a line break: the C1 controls (NEL among them), the line and paragraph
// separators, the byte order mark and the two non-characters U+FFFE and U+FFFF.
bool needs_escape(char32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029 ||
         code_point == 0xFEFF || code_point == 0xFFFE || code_point == 0xFFFF;
}

std::string escape_sequence(char32_t code_point) {
  char text[16];
  if (code_point <= 0xFF) {
    std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(code_point));
  } else {
    std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(code_point));
  }
  return text;
}

void append_ascii(std::string& out, unsigned char c) {
  if (c == '"') return;
  if (c == '\n') {
    out += ' ';
  } else if (c == '\\') {
    out += "\\\\";
  } else if (c == '\r') {
    out += "\\r";
  } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
    out += escape_sequence(c);
  } else {
    out += static_cast<char>(c);
  }
}

// A value as written between double quotes: one line that every YAML reader takes
// back. A line feed becomes a blank and double quotes go, as they always have; a
// backslash is doubled, a carriage return is "\r", the other control characters
// (but the tab) and DEL are "\xHH" (see needs_escape for the rest), and a byte
// that is not UTF-8 becomes U+FFFD. A value without any of these is unchanged.
std::string _escape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[at]);
    if (c < 0x80) {
      append_ascii(out, c);
      ++at;
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = Utf8::sequence(value, at, code_point);
    if (length == 0) {
      out += Utf8::kReplacement;
      ++at;
    } else {
      out += needs_escape(code_point) ? escape_sequence(code_point) : value.substr(at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace

HealthStatus::HealthStatus(std::string file_name, CustomValues custom_values, TimeSource now)
    : file_name_(std::move(file_name)),
      custom_values_(std::move(custom_values)),
      now_(std::move(now)) {
  if (file_name_.empty()) throw std::runtime_error("Healthstatus needs a yaml file to write to");
  // A file left by an earlier run must not pass for this run's status.
  ::unlink(file_name_.c_str());
  const std::optional<std::string> version = Package::version();
  custom_values_["version"] = version && !version->empty() ? *version : "0";
}

HealthStatus& HealthStatus::OK(const std::string& check, Message message) {
  return set_status("OK", check, std::move(message));
}

HealthStatus& HealthStatus::WARNING(const std::string& check, Message message) {
  return set_status("WARNING", check, std::move(message));
}

HealthStatus& HealthStatus::CRITICAL(const std::string& check, Message message) {
  return set_status("CRITICAL", check, std::move(message));
}

HealthStatus& HealthStatus::set_status(const std::string& level, const std::string& check,
                                       Message message) {
  if (!is_valid_level(level)) throw std::runtime_error("Unknown status " + level);
  const auto found = status_.find(check);
  if (found != status_.end() && found->second.first == level &&
      found->second.second.value_or("") == message.value_or(""))
    return *this;
  status_[check] = {level, std::move(message)};
  needs_update_ = true;
  return *this;
}

bool HealthStatus::needs_update(std::optional<bool> state) {
  if (state) needs_update_ = *state;
  return needs_update_;
}

std::time_t HealthStatus::now() const { return now_from(now_); }

bool HealthStatus::update_nagios() {
  const std::time_t now_seconds = now();
  // A last write that lies ahead (the clock was stepped back) counts as old, so
  // the file does not stand still until the clock catches up.
  const bool recent = last_update_ >= now_seconds - kChangeTimeoutSeconds &&
                      last_update_ <= now_seconds + kChangeTimeoutSeconds;
  if (!needs_update_ && recent) return false;

  Report report;
  report["TOTALCOUNT"] = std::to_string(status_.size());
  report["TIMESTAMP"] = asctime_utc(now_seconds);
  std::string final_status = "OK";
  for (const auto& [name, entry] : status_) {
    const auto& [level, message] = entry;
    auto& list = report.try_emplace(level, std::vector<std::string>{}).first->second;
    std::get<std::vector<std::string>>(list).push_back(name + " - " + message.value_or(""));
    if (final_status == "OK") final_status = level;
    if (final_status != "CRITICAL" && level == "CRITICAL") final_status = "CRITICAL";
  }
  report["FINALSTATUS"] = final_status;
  // With no checks at all the OK list does not exist yet; it is written empty.
  const auto& final_list = std::get<std::vector<std::string>>(
      report.try_emplace(final_status, std::vector<std::string>{}).first->second);
  report["FINALMSG"] =
      final_status == "OK" ? _status_is_ok() : (final_list.empty() ? "" : final_list.front());

  send_the_report(report);
  last_update_ = now_seconds;
  needs_update_ = false;
  if (written_) written_();
  return true;
}

std::string HealthStatus::_status_is_ok() const {
  std::string summary = "Service is OK";
  const char* separator = ": ";
  for (const auto& [key, value] : custom_values_) {
    summary += separator + key + "=" + value;
    separator = ", ";
  }
  const auto count = status_.find("connection_count");
  if (count != status_.end()) {
    const std::string message = count->second.second.value_or("");
    if (!message.empty() && message != "0") summary += ", " + message;
  }
  return summary;
}

bool HealthStatus::send_the_report(const Report& report) {
  std::string text;
  for (const auto& [key, value] : report) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
      text += key + ":\n";
      for (const std::string& entry : *list) text += "  - \"" + _escape(entry) + "\"\n";
    } else {
      text += key + ": \"" + _escape(std::get<std::string>(value)) + "\"\n";
    }
  }
  write_to_file(text);
  return true;
}

bool HealthStatus::write_to_file(const std::string& text) {
  const std::string temporary = file_name_ + ".tmp";
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
      throw std::runtime_error("Fails to write to " + temporary + ": " + std::strerror(errno));
    if (!write_all(fd.get(), text)) {
      // A full disk, say: a short file never replaces the last one, and neither
      // stays, since a stale file would claim that all is well.
      const std::string reason = std::strerror(errno);
      ::unlink(temporary.c_str());
      ::unlink(file_name_.c_str());
      return tell(reason);
    }
  }
  if (::rename(temporary.c_str(), file_name_.c_str()) != 0) {
    // Better no file than a stale one that claims all is well.
    const std::string reason = std::strerror(errno);
    ::unlink(file_name_.c_str());
    return tell(reason);
  }
  return tell("");
}

// True when `failure` is empty (the file was written), after telling the listener.
bool HealthStatus::tell(const std::string& failure) const {
  if (result_) result_(failure);
  return failure.empty();
}

std::optional<std::pair<HealthStatus::Level, HealthStatus::Message>> HealthStatus::check(
    const std::string& name) const {
  const auto found = status_.find(name);
  if (found == status_.end()) return std::nullopt;
  return found->second;
}

CustomValues check_different_values(const std::map<std::string, std::string>& defaults,
                                    const std::map<std::string, std::string>& config) {
  CustomValues different;
  for (const auto& [key, default_value] : defaults) {
    const auto found = config.find(key);
    if (found != config.end() && found->second == default_value) continue;
    different[key] = found != config.end() ? found->second : "undef";
  }
  return different;
}
