// sealora-cloud-sim: a stand-in for the cloud server, for the demo and manual runs.
// The first line of standard output is the base address to configure; with --https the second is
// the authority file for SEALORA_CA_FILE. Serves until SIGINT or SIGTERM and logs each request
// on standard error.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "StopSignals.h"
#include "CloudServer.h"

namespace {

// This text is printed on standard output for --help or -h, and the program then exits with status
// 0 without starting a server.
constexpr const char* kUsage =
    "Usage: sealora-cloud-sim [--https] [--port N]\n"
    "Runs a test cloud server on 127.0.0.1 and prints its base address on the first line.\n"
    "  --https   serve HTTPS with a certificate of a fresh test authority, whose file is\n"
    "            printed on the second line (give it to the application as SEALORA_CA_FILE)\n"
    "  --port    port to listen on, 0 for any free one (default 0)\n"
    "Logs every request on standard error. Stops on SIGINT or SIGTERM.\n";

// The message goes to standard error, and main returns the 2 as the exit status, which sets bad
// arguments apart from a failed start (1).
int BadArguments(const std::string& message) {
  std::fprintf(stderr, "sealora-cloud-sim: %s (see --help)\n", message.c_str());
  return 2;
}

// "2 records" for an array body, "1 record" for an object, nothing for anything else.
std::string RecordCount(const std::string& body) {
  // Parsing without exceptions means a body that is not JSON comes back discarded instead of
  // throwing inside the observer. "[{},{}]" gives " 2 records", "{}" gives " 1 record", and "42"
  // gives nothing.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !(doc.is_array() || doc.is_object())) return {};
  const size_t n = doc.is_array() ? doc.size() : 1;
  return " " + std::to_string(n) + (n == 1 ? " record" : " records");
}

// This is the server's observer, given one call per request. A status of 0 is logged as "dropped";
// for example, "POST /records 2 records -> 200".
void Log(const sim::ReceivedRequest& request, int status) {
  const std::string detail = request.path == "/records" ? RecordCount(request.body) : std::string();
  const std::string outcome = status == 0 ? "dropped" : std::to_string(status);
  std::fprintf(stderr, "%s %s%s -> %s\n", request.method.c_str(), request.path.c_str(), detail.c_str(),
               outcome.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  sim::CloudServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--https") {
      options.https = true;
      continue;
    }
    std::string value;
    // "--port=N" and "--port N" both reach the same number check, while --https skips that check
    // through continue.
    if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else if (arg == "--port") {
      if (i + 1 >= argc) return BadArguments("--port needs a value");
      value = argv[++i];
    } else {
      return BadArguments("unknown argument " + arg);
    }
    // from_chars has to consume the whole value and land in 0..65535. "80x" fails on the leftover
    // character, and "-1" or "70000" fail the range check.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.port);
    if (ec != std::errc() || end != value.data() + value.size() || options.port < 0 || options.port > 65535)
      return BadArguments("bad port " + value);
  }

  // The signals are blocked before CloudServer can start a thread, so every thread inherits the
  // mask and only the sigwait below receives them.
  const sigset_t stopSignals = sim::BlockStopSignals();

  sim::CloudServer server(options);
  server.SetObserver(Log);
  try {
    // The flush makes the address line reach a parent that reads through a pipe at once. The CA
    // file line is printed only after Start has succeeded.
    std::printf("%s\n", server.Start().c_str());
    if (options.https) std::printf("%s\n", server.CaFile().c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sealora-cloud-sim: cannot start: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "sealora-cloud-sim: serving on %s, stop with Ctrl+C\n", server.Address().c_str());

  sim::WaitForStopSignal(stopSignals);
  std::fprintf(stderr, "sealora-cloud-sim: stopping\n");
  // The program reaches this point only after a signal ends the wait, and it stops the server
  // before returning 0.
  server.Stop();
  return 0;
}
