/*
 * Works out whether the running process belongs to a given systemd unit and builds a warning for
 * the operator when it does not. The unit's properties come from a systemctl child process and are
 * parsed into a map, whose MainPID is compared with this process and its parent. Only an empty map
 * leads on to the environment and cgroup check, so an answer without a usable MainPID is final.
 */
#include "lib/systemd.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "lib/colored_text.h"
#include "lib/command.h"
#include "lib/fd.h"
#include "lib/text.h"

namespace Systemd {

namespace {

constexpr std::string_view kUnitSuffix = ".service";

// Takes the first line off `text` and returns it, without its line feed.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  // Without a line feed the rest must become empty: npos + 1 wraps to 0, which would hand back the
  // same text and keep the callers' loops running forever.
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

std::string unit_name(std::string_view service) {
  std::string unit(service);
  if (!unit.ends_with(kUnitSuffix)) unit += kUnitSuffix;
  return unit;
}

// Started by systemd as the unit `service`, as far as the process itself can tell.
bool started_as_unit(std::string_view service, const std::string& own_cgroups) {
  const char* invocation = std::getenv("INVOCATION_ID");
  // Child processes inherit the environment, so the variable alone proves little; the cgroup below
  // must name the unit as well.
  if (service.empty() || invocation == nullptr || *invocation == '\0') return false;
  const std::optional<std::string> cgroups = read_whole_file(own_cgroups);
  return cgroups && cgroup_is_unit(*cgroups, unit_name(service));
}

}  // namespace

bool cgroup_is_unit(std::string_view cgroups, std::string_view unit) {
  while (!cgroups.empty()) {
    const std::string_view line = next_line(cgroups);
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':');
    // A missing first colon is passed on as npos, so one test skips lines with fewer than two
    // colons.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view path = line.substr(second + 1);
    // For "0::/system.slice/a.service" this compares "a.service". Without a slash, npos + 1 is 0
    // and the whole path is compared.
    if (path.substr(path.rfind('/') + 1) == unit) return true;
  }
  return false;
}

ServiceInfo parse_show_output(std::string_view output) {
  ServiceInfo info;
  while (!output.empty()) {
    const std::string_view line = next_line(output);
    std::size_t name_length = 0;
    while (name_length < line.size() && Text::is_word_char(line[name_length])) ++name_length;
    // The length test comes before the index, which would otherwise pass the line's end.
    // "MainPID=42" stops at 7, on the "=".
    if (name_length == 0 || name_length == line.size() || line[name_length] != '=') break;
    info[std::string(line.substr(0, name_length))] = std::string(line.substr(name_length + 1));
  }
  return info;
}

ServiceInfo get_service_info(std::string_view service, const std::string& systemctl) {
  if (service.empty()) return {};
  const std::string unit = unit_name(service);
  // LANG=C keeps the property texts free of translations.
  const std::optional<std::string> output =
      command::run_capture({systemctl, "show", unit}, {{"LANG", "C"}}, std::chrono::seconds(10));
  if (!output) return {};
  return parse_show_output(*output);
}

bool is_started_from_systemd(std::string_view service, const std::string& systemctl,
                             const std::string& own_cgroups) {
  const ServiceInfo info = get_service_info(service, systemctl);
  if (info.empty()) return started_as_unit(service, own_cgroups);
  const auto main_pid = info.find("MainPID");
  // "0" must not reach the comparison: getppid() returns 0 when the parent lives outside our PID
  // namespace.
  if (main_pid == info.end() || main_pid->second.empty() || main_pid->second == "0") return false;
  return main_pid->second == std::to_string(getpid()) ||
         main_pid->second == std::to_string(getppid());
}

std::string warning_use_systemd(std::string_view service, const std::string& systemctl,
                                const std::string& own_cgroups) {
  if (is_started_from_systemd(service, systemctl, own_cgroups)) return "";
  const std::string marker = ColoredText::red("/!\\ WARNING /!\\");
  const std::string name(service);
  return marker + " " + name + " should not be started from the command line in production.\n" +
         marker + " Please use 'systemctl restart " + name + ".service'\n";
}

}  // namespace Systemd
