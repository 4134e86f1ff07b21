/*
 * Runs a real node exporter and reads back what it serves. The constructor starts the process and
 * polls /metrics until a page arrives; scrape() fetches that page again, parse_samples() splits it
 * into samples and sample_value() picks one. Any HTTP failure turns into an empty string on the
 * way, so callers see no error text and have log() for the reason.
 */
#include "tests/support/node_exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "lib/fd.h"
#include "tests/support/program_run.h"
#include "tests/support/test_server.h"

namespace testing_support {
namespace {

// The response to one HTTP/1.0 GET of `path` on the loopback port; empty on failure.
std::string http_get(unsigned port, const std::string& path) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return "";
  // The five seconds apply to each read, not to the whole response. A read that times out returns
  // -1, and what had arrived by then is dropped.
  const timeval limit{5, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  if (!write_all(fd.get(), "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) return "";
  std::string response;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return "";
    // With HTTP/1.0 the server closes the connection after the response, so end of file marks its
    // end and no length is parsed.
    if (n == 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  return response;
}

// The body of a 200 response; empty for anything else.
std::string body_of(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  // The first " 200 " must start at the first space, right after the version: both are at 8 in
  // "HTTP/1.0 200 OK". In a 404 response, a " 200 " further on does not count.
  if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") != response.find(' ') ||
      end == std::string::npos) {
    return "";
  }
  return response.substr(end + 4);
}

}  // namespace

NodeExporter::NodeExporter(const std::string& textfile_dir) {
  // The port may be taken between the look-up and the start: then try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    pid_ = start_program({"prometheus-node-exporter",
                          "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                          "--collector.disable-defaults", "--collector.textfile",
                          "--collector.textfile.directory=" + textfile_dir, "--log.level=warn"},
                         "/dev/null", dir_.file("out"), dir_.file("err"));
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up_at) {
      // An open port is not enough: the exporter counts as up only once it gives a 200 response
      // with a body.
      if (!body_of(http_get(port_, "/metrics")).empty()) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;  // it ended: try another port
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::cerr << "node_exporter did not come up:\n" << log() << "\n";
  std::abort();
}

NodeExporter::~NodeExporter() {
  kill(pid_, SIGTERM);
  // Waits without a time limit, so the process is gone before dir_, which holds its output files,
  // is destroyed.
  waitpid(pid_, nullptr, 0);
}

std::string NodeExporter::scrape() const { return body_of(http_get(port_, "/metrics")); }

std::string NodeExporter::log() const { return read_file(dir_.file("err")); }

std::vector<ScrapedSample> parse_samples(const std::string& text) {
  std::vector<ScrapedSample> samples;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // Accepts a last line without a line break; `at` then passes the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    ScrapedSample sample;
    // For `m{a="b"} 3`, i is 1 here, the label is cut at the "=" at 3, its value starts at 5, and
    // i ends at 8, just before the number. For `up 1` the label part is skipped. The text must be
    // well formed, as the offsets rely on it.
    std::size_t i = line.find_first_of("{ ");
    sample.name = line.substr(0, i);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const std::size_t equals = line.find('=', i);
        const std::string label = line.substr(i, equals - i);
        std::string value;
        for (i = equals + 2; i < line.size() && line[i] != '"'; ++i) {
          // Taking the escaped character here keeps \" from ending the value. A "}" or "," within
          // the quotes is also just part of the value.
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        sample.labels[label] = value;
        ++i;                                    // the closing quote
        if (i < line.size() && line[i] == ',') ++i;
      }
      ++i;  // the closing brace
    }
    // strtod skips the space before the number and stops after it, so a timestamp that follows is
    // ignored; it also reads NaN and +Inf.
    sample.value = std::strtod(line.c_str() + i, nullptr);
    samples.push_back(std::move(sample));
  }
  return samples;
}

std::optional<double> sample_value(const std::vector<ScrapedSample>& samples, const std::string& name,
                                   const std::map<std::string, std::string>& labels) {
  std::optional<double> found;
  for (const ScrapedSample& sample : samples) {
    if (sample.name != name) continue;
    bool matches = true;
    for (const auto& [label, value] : labels) {
      const auto it = sample.labels.find(label);
      // Labels the caller did not name are ignored: {a="1"} matches a sample with a="1" and b="2",
      // and an empty map matches each sample of that name.
      matches = matches && it != sample.labels.end() && it->second == value;
    }
    if (!matches) continue;
    // A second match gives nothing rather than the first value, so labels that are too loose show
    // up in the test.
    if (found) return std::nullopt;
    found = sample.value;
  }
  return found;
}

}  // namespace testing_support
