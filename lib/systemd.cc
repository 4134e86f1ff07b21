#include "lib/systemd.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "lib/colored_text.h"
#include "lib/command.h"

namespace Systemd {

namespace {

constexpr std::string_view kUnitSuffix = ".service";

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

ServiceInfo parse_show_output(std::string_view output) {
  ServiceInfo info;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);

    std::size_t name_length = 0;
    while (name_length < line.size() && is_name_char(line[name_length])) ++name_length;
    if (name_length == 0 || name_length == line.size() || line[name_length] != '=') break;
    info[std::string(line.substr(0, name_length))] = std::string(line.substr(name_length + 1));
  }
  return info;
}

ServiceInfo get_service_info(std::string_view service, const std::string& systemctl) {
  if (service.empty()) return {};
  std::string unit(service);
  if (!unit.ends_with(kUnitSuffix)) unit += kUnitSuffix;
  // LANG=C keeps the property texts free of translations.
  const std::optional<std::string> output =
      command::run_capture({systemctl, "show", unit}, {{"LANG", "C"}}, std::chrono::seconds(10));
  if (!output) return {};
  return parse_show_output(*output);
}

bool is_started_from_systemd(std::string_view service, const std::string& systemctl) {
  const ServiceInfo info = get_service_info(service, systemctl);
  const auto main_pid = info.find("MainPID");
  if (main_pid == info.end() || main_pid->second.empty() || main_pid->second == "0") return false;
  return main_pid->second == std::to_string(getpid()) ||
         main_pid->second == std::to_string(getppid());
}

std::string warning_use_systemd(std::string_view service, const std::string& systemctl) {
  if (is_started_from_systemd(service, systemctl)) return "";
  const std::string marker = ColoredText::red("/!\\ WARNING /!\\");
  const std::string name(service);
  return marker + " " + name + " should not be started from the command line in production.\n" +
         marker + " Please use 'systemctl restart " + name + ".service'\n";
}

}  // namespace Systemd
