#ifndef QZ_LIB_SYSTEMD_H_
#define QZ_LIB_SYSTEMD_H_

#include <map>
#include <string>
#include <string_view>

// The launch guard: finds out whether this process belongs to its systemd unit and,
// when not, produces the warning that tells the operator to use systemctl instead.
// Nothing here stops the daemon or raises an error; every failure of the query
// simply reads as "not started from systemd".
namespace Systemd {

inline constexpr const char* kSystemctl = "/usr/bin/systemctl";
inline constexpr const char* kOwnCgroups = "/proc/self/cgroup";

// Unit property name -> value, as `systemctl show` prints them.
using ServiceInfo = std::map<std::string, std::string>;

// Parses `systemctl show` output. Each line of the form NAME=VALUE, where NAME is one
// or more ASCII letters, digits or underscores starting at the first character, gives
// NAME -> VALUE (everything after the first "=" up to the line feed; it may be empty
// and may hold further "="). A later line replaces an earlier value of the same name.
// Parsing stops at the first line of any other form (an empty line, say); the rest
// is ignored, so garbage gives an empty or partial map.
ServiceInfo parse_show_output(std::string_view output);

// The properties of the unit `service` + ".service" (`service` unchanged when it
// already ends in ".service"), read by running {systemctl, "show", unit} with LANG=C
// in the child's environment only and its error output discarded. Empty when
// `service` is empty (nothing is run), or when systemctl is missing, exits non-zero,
// hangs past its time-out or floods its output.
ServiceInfo get_service_info(std::string_view service, const std::string& systemctl = kSystemctl);

// True when `cgroups` (the text of /proc/<pid>/cgroup) puts the process in `unit`:
// the last component of a line's cgroup path is the unit's name.
bool cgroup_is_unit(std::string_view cgroups, std::string_view unit);

// True when the unit's MainPID, compared as text, is our process id or our parent's.
// False when it is missing, empty or "0". When systemctl cannot answer at all (no
// system bus for an unprivileged user, say), the process itself tells: systemd gives
// every process it starts an $INVOCATION_ID, and the unit's cgroup, read from
// `own_cgroups`, is its own; both must hold.
bool is_started_from_systemd(std::string_view service, const std::string& systemctl = kSystemctl,
                             const std::string& own_cgroups = kOwnCgroups);

// Empty when is_started_from_systemd(service) holds; otherwise the two-line warning,
// each line led by a red "/!\ WARNING /!\" marker and ended by a line feed. The
// caller prints it unchanged.
std::string warning_use_systemd(std::string_view service,
                                const std::string& systemctl = kSystemctl,
                                const std::string& own_cgroups = kOwnCgroups);

}  // namespace Systemd

#endif  // QZ_LIB_SYSTEMD_H_
