// sealora-sim: a virtual Sealora sensor on a pseudo-terminal, for the demo and manual runs.
// The first line of standard output is the port to open; the sensor runs until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "StopSignals.h"
#include "VirtualSensor.h"

namespace {

// This text is printed on standard output for --help or -h, and the program then exits with status
// 0.
constexpr const char* kUsage =
    "Usage: sealora-sim [--model SL4710|SL4711|SL4720] [--name USERPART] [--checks-every SECONDS]\n"
    "                   [--serial SN] [--reports N]\n"
    "Runs a virtual Sealora sensor on a pseudo-terminal and prints the port path on the first line.\n"
    "  --model          sensor model (default SL4720)\n"
    "  --name           user part of the device name, which reads MODEL_USERPART (default Demo)\n"
    "  --checks-every   seconds between automatic checks, 0 for none (default 20)\n"
    "  --serial         serial number (default A1B2C3D4)\n"
    "  --reports        reports the sensor holds when it starts (default 12)\n"
    "Stops on SIGINT or SIGTERM.\n";

int BadArguments(const std::string& message) {
  std::fprintf(stderr, "sealora-sim: %s (see --help)\n", message.c_str());
  return 2;
}

// It accepts only a whole decimal number in 0..most with nothing after it: "20" passes, while
// "20s", "" and "-5" fail.
bool ParseNumber(std::string_view text, int& out, int most) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out <= most;
}

}  // namespace

int main(int argc, char** argv) {
  // These demo defaults replace the values SensorConfig would otherwise start with, and they match
  // the defaults the usage text promises.
  sim::SensorConfig config;
  config.checkEverySeconds = 20;
  config.storedReports = 12;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string value;
    // "--name=Demo" is split into the name "--name" and the value "Demo", then goes through the
    // same checks as "--name Demo". An unknown option in this form, such as "--foo=1", is rejected
    // by the final else.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (arg == "--model" || arg == "--name" || arg == "--checks-every" || arg == "--serial" ||
               arg == "--reports") {
      if (i + 1 >= argc) return BadArguments(arg + " needs a value");
      value = argv[++i];
    } else {
      return BadArguments("unknown argument " + arg);
    }
    if (arg == "--model") {
      if (value != "SL4710" && value != "SL4711" && value != "SL4720")
        return BadArguments("unknown model " + value);
      config.model = value;
    } else if (arg == "--name") {
      // size() counts bytes, so a name with non-ASCII characters reaches the limit of 9 with fewer
      // characters.
      if (value.empty() || value.size() > 9) return BadArguments("the name takes 1 to 9 characters");
      config.userPart = value;
    } else if (arg == "--checks-every") {
      // The limit is 86400 seconds, one day; 0 switches automatic checks off, as the usage says.
      if (!ParseNumber(value, config.checkEverySeconds, 86400))
        return BadArguments("bad number of seconds " + value);
    } else if (arg == "--serial") {
      if (value.empty()) return BadArguments("empty serial number");
      config.serialNumber = value;
    } else if (arg == "--reports") {
      if (!ParseNumber(value, config.storedReports, 100000)) return BadArguments("bad number of reports " + value);
    } else {
      return BadArguments("unknown argument " + arg);
    }
  }

  // The signals are blocked before VirtualSensor starts its own thread, so that thread inherits
  // the mask too.
  const sigset_t stopSignals = sim::BlockStopSignals();

  sim::VirtualSensor sensor(config);
  try {
    // The port path is the first line of standard output, flushed at once so that a script waiting
    // on the pipe can open it.
    std::printf("%s\n", sensor.Start().c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sealora-sim: cannot start: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "sealora-sim: %s on %s, stop with Ctrl+C\n", sensor.DeviceName().c_str(),
               sensor.PortPath().c_str());

  sim::WaitForStopSignal(stopSignals);
  std::fprintf(stderr, "sealora-sim: stopping\n");
  // Unplug closes the line as a pulled cable would, and stops the sensor before main returns.
  sensor.Unplug();
  return 0;
}
