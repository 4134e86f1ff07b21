// velmoor_delay_relay: puts a server on this machine a chosen round trip away, for
// trying a daemon against a distant master by hand. It relays 127.0.0.1:<its port>
// to 127.0.0.1:<--to>, holding the bytes half the round trip in each direction, and
// ends by itself after --for seconds (or at SIGINT / SIGTERM), so a forgotten relay
// does not stay behind.
//
//   velmoor_delay_relay --to 3306 --round-trip-ms 10 [--for 600]
//
// Its first line of output is the port to connect to.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tools/delay_relay.h"

namespace {

struct Options {
  unsigned to = 0;
  unsigned long round_trip_ms = 0;
  unsigned long seconds = 600;
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "velmoor_delay_relay: " << problem << "\n";
  std::cerr << "usage: velmoor_delay_relay --to PORT --round-trip-ms MS [--for SECONDS]\n"
               "  --to             the port on 127.0.0.1 to relay to\n"
               "  --round-trip-ms  the round trip to add, half of it in each direction\n"
               "  --for            seconds until the relay ends by itself (default 600)\n";
  std::exit(2);
}

unsigned long number(const std::string& option, const char* text, unsigned long low, unsigned long high) {
  const std::string value = text ? text : "";
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(value) < low || std::stoul(value) > high) {
    usage(option + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return std::stoul(value);
}

Options parse_options(int argc, char** argv) {
  Options options;
  bool to_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    if (option == "--to") {
      options.to = static_cast<unsigned>(number(option, value, 1, 65535));
      to_given = true;
    } else if (option == "--round-trip-ms") {
      options.round_trip_ms = number(option, value, 0, 60000);
    } else if (option == "--for") {
      options.seconds = number(option, value, 1, 86400);
    } else {
      usage(option == "--help" || option == "-h" ? "" : "unknown option " + option);
    }
  }
  if (!to_given) usage("--to is needed");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // The signals that end the relay early are taken synchronously below.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  try {
    const DelayRelay relay(options.to, std::chrono::microseconds(options.round_trip_ms * 500));
    std::cout << relay.port() << "\n"
              << "relaying 127.0.0.1:" << relay.port() << " to 127.0.0.1:" << options.to << ", "
              << options.round_trip_ms << " ms round trip, for " << options.seconds << " s" << std::endl;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      if (sigtimedwait(&ending, nullptr, &wait) >= 0 || errno != EINTR) break;
    }
  } catch (const std::exception& failure) {
    std::cerr << "velmoor_delay_relay: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
