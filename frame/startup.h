#ifndef QZ_FRAME_STARTUP_H_
#define QZ_FRAME_STARTUP_H_

// The program entry shared by the daemons: the start-up steps in the profile's order.

#include "frame/daemon.h"
#include "frame/profile.h"

namespace frame {

// True when any argument (not the program name) contains "bincheck".
bool has_bincheck_argument(int argc, char** argv);

// True when an argument is one or more "-" followed by "debug".
bool has_debug_argument(int argc, char** argv);

// Loads and checks the configuration at the profile's path, decides debug mode and
// creates the main health status on healthstatus_file with the values that differ
// from the defaults. Throws StartupError (or the health status' own errors).
void init_config_and_healthstatus(Daemon& daemon, int argc, char** argv);

// The start-up banner on standard output: "<name in green> version <kVersion>: starting up",
// "sending to <server>" where the profile names one, then the systemd warning when
// systemd did not start us; "DEBUG MODE IS SET" as a debug line first.
void startup_diags(Daemon& daemon);

// A status file that cannot be written (a full disk) is said in the log once, and
// once more when it can again (FileWrites).
void say_failed_writes(HealthStatus& status);

// Runs the daemon `profile` describes and returns the process's exit status. A
// start-up failure is written to standard error and gives a non-zero status.
int run(const Profile& profile, int argc, char** argv);

}  // namespace frame

#endif  // QZ_FRAME_STARTUP_H_
