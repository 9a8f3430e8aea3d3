#include "cli/CommandHelp.h"

#include <map>

namespace {

struct TCommand {
  const char* Name;
  const char* Summary;  // one line of the general help
  const char* Usage;
  const char* Body;     // what it does and its own options
  bool Sensor;          // takes the options that choose a sensor
  std::vector<int> Exits;
};

const std::map<int, const char*>& ExitTexts() {
  static const std::map<int, const char*> texts = {
      {0, "done"},
      {1, "wrong usage"},
      {2, "the value is refused by the sensor's rules"},
      {3, "the port cannot be opened"},
      {4, "no sensor answers"},
      {5, "the sensor did not answer every request"},
      {6, "the sensor was disconnected while monitoring"},
      {7, "something stands in the way (see the findings)"},
      {8, "no newer firmware is offered"},
      {9, "the firmware update failed (run it again)"},
      {10, "no update server is set up, or it cannot be reached"},
      {11, "the data folder (settings, wearers) cannot be made or used"},
      {12, "the history cannot be opened, read or written"},
      {130, "stopped by Ctrl+C (128 + the signal's number for another signal), after the link is closed"},
  };
  return texts;
}

const char* const kSensorOptions =
    "Choosing the sensor:\n"
    "  --link usb|ble       use only this link (default: USB first, then Bluetooth)\n"
    "  --device KEY         the sensor: a port path (/dev/ttyUSB0) or a Bluetooth address\n"
    "                       (C4:7F:51:12:34:56); default: the first sensor that answers\n"
    "  --port PATH          the same as --device, for a USB port\n"
    "  --trace              write every USB frame sent and received to standard error\n"
    "  --sim                work with a virtual sensor inside this program (both links)\n"
    "  --sim-model MODEL    the virtual sensor's model: SL4710, SL4711 or SL4720 (default)\n";

const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> commands = {
      {"list", "the sensors and ports of both links: link, key, name, the USB adapter's product and serial",
       "sealora-cli [options] list [--format tsv|json]",
       "The serial ports of FTDI adapters and the sensors Bluetooth finds within about 10 seconds, one a line,\n"
       "tab-separated: the link (usb or ble), the key that --device takes, the name (Bluetooth only), and\n"
       "for a USB port the adapter's product and serial number as the system reports them.\n"
       "  --format tsv|json    lines (default) or one JSON array of objects\n"
       "Ports named in SEALORA_SERIAL_PORTS (separated by ':') are listed besides the FTDI adapters.\n",
       true, {0, 1, 4, 11, 130}},
      {"info", "the sensor's identity, capabilities and readings as one JSON object",
       "sealora-cli [options] info",
       "The sensor's identity, capabilities and readings as one JSON object on standard output:\n"
       "  batteryLevel in %, temperature in \xC2\xB0" "C, humidity in % (relative), threshold in hPa,\n"
       "  dateTime in ISO 8601 with the offset of this computer's clock.\n"
       "Waits up to 10 seconds for the answers; what is missing then keeps its empty value (exit 5).\n",
       true, {0, 1, 3, 4, 5, 11, 130}},
      {"monitor", "pressure samples and alerts as JSON lines, for --seconds or until Ctrl+C",
       "sealora-cli [options] monitor [--seconds N] [--cloud URL]",
       "Pressure samples and alerts as JSON lines on standard output, one object a line:\n"
       "  {\"event\":\"pressure\",\"time\":ISO 8601,\"value\":the sensor's pressure reading as sent}\n"
       "  {\"event\":\"alert\",\"time\":...,\"code\":\"0x12\",\"name\":...,\"data\":hex bytes}\n"
       "Options:\n"
       "  --seconds N          stop after N seconds (a positive number, fractions allowed);\n"
       "                       without it, until Ctrl+C or the sensor goes\n"
       "  --cloud URL          upload to this cloud server as well (waits up to 15 seconds at the end\n"
       "                       for the records queued; the rest go with the next run that uploads)\n",
       true, {0, 1, 3, 4, 6, 11, 130}},
      {"set-clock", "set the sensor's clock to this computer's", "sealora-cli [options] set-clock",
       "Sets the sensor's clock to this computer's local time (whole seconds) and prints it as the\n"
       "sensor confirms it. Waits up to 5 seconds for each answer.\n",
       true, {0, 1, 3, 4, 5, 11, 130}},
      {"set-threshold", "set the check activation threshold, 20.00 to 80.00 hPa",
       "sealora-cli [options] set-threshold HPA",
       "Sets the check activation threshold: a number from 20.00 to 80.00 hPa with a point before the\n"
       "decimals (45.5, not 45,5). Prints the value the sensor reports afterwards.\n",
       true, {0, 1, 2, 3, 4, 5, 11, 130}},
      {"set-name", "set the user part of the sensor's name, 1 to 9 characters",
       "sealora-cli [options] set-name NAME",
       "Sets the user part of the sensor's name: 1 to 9 characters of the sensor's character set.\n",
       true, {0, 1, 2, 3, 4, 5, 11, 130}},
      {"set-user", "send the wearer's name, up to 10 characters", "sealora-cli [options] set-user NAME",
       "Sends the wearer's name to the sensor: up to 10 characters; longer names are cut.\n",
       true, {0, 1, 3, 4, 5, 11, 130}},
      {"reports", "the reports stored in the sensor, newest first",
       "sealora-cli [options] reports [--max N] [--format tsv|json]",
       "The reports stored in the sensor, newest first: all over USB, the 16 newest over Bluetooth.\n"
       "Points (lowestPoint, startPoint, endPoint, failPoint) in hPa, times in ISO 8601 (json) or\n"
       "this computer's local time (tsv).\n"
       "Options:\n"
       "  --max N              read at most N reports (a whole number, 0 or more)\n"
       "  --format tsv|json    tab-separated lines with a heading (default), or one JSON array\n",
       true, {0, 1, 3, 4, 5, 11, 130}},
      {"doctor", "what stands between this computer and a sensor, and how to fix it",
       "sealora-cli doctor",
       "Looks at the Bluetooth service (BlueZ) and its adapter, rfkill, the right to open serial ports\n"
       "(the installed udev rule or the dialout group), ModemManager and brltty, and prints each finding\n"
       "with the command that fixes it.\n",
       false, {0, 1, 7}},
      {"history", "the checks kept in this station's history: list, export FILE, backup FILE",
       "sealora-cli history list|export FILE|backup FILE [options]",
       "history list           the checks kept in this station's history (or the shared server's),\n"
       "                       newest first\n"
       "history export FILE    the same checks into a file\n"
       "history backup FILE    a consistent copy of history.db, also while the program records\n"
       "Options (list and export):\n"
       "  --from TIME          checks from this day or time on (2026-12-01, 2026-12-01T08:00, local time)\n"
       "  --to TIME            checks up to this day (inclusive) or time\n"
       "  --wearer TEXT        checks of wearers whose name holds this text\n"
       "  --sensor TEXT        checks of sensors whose serial number or MAC address holds this text\n"
       "  --result pass|fail   passed or failed checks only\n"
       "  --format FORMAT      list: tsv (default), csv or json; export: csv, json or pdf (else by the\n"
       "                       file's extension)\n"
       "  --separator comma|semicolon   the CSV separator (default comma)\n"
       "  --check ID           export: this check alone (its id from history list)\n"
       "  --history URL        use this PostgreSQL server instead of the settings'\n"
       "                       (postgresql://user:password@host:port/database?sslmode=require)\n",
       false, {0, 1, 11, 12}},
      {"cloud", "the cloud outbox: records waiting, their bytes, the last success and error",
       "sealora-cli cloud status [--format text|json] [--history FILE]",
       "cloud status           the records waiting in the cloud outbox and their size in bytes, the\n"
       "                       oldest, the last success and error, the records dropped for the\n"
       "                       outbox's limits, and the server. It reads only; nothing is sent.\n"
       "Options:\n"
       "  --format text|json   lines for people (default), or one JSON object\n"
       "  --history FILE       read this history file instead of the station's\n",
       false, {0, 1, 11, 12}},
      {"firmware", "check, download, update or install the sensor's firmware",
       "sealora-cli [options] firmware check|download|update|install PACKAGE.zip",
       "firmware check         the installed and the offered firmware, with release notes\n"
       "firmware download      the offered package, into the temporary folder; prints its path\n"
       "firmware update        check, download, the sensor's update mode and the install, over\n"
       "                       Bluetooth (waits up to 120 seconds for the bootloader)\n"
       "firmware install PACKAGE.zip   install a package on a bootloader already waiting (looks for\n"
       "                       it for up to 30 seconds)\n"
       "Ctrl+C during the transfer stops it: the sensor stays in its bootloader and the package is kept\n"
       "in firmware/ of the data folder; the next firmware update goes on with it from where the\n"
       "transfer stopped.\n"
       "Options:\n"
       "  --server URL         the update server (HTTPS; default: Server= under [Update] in Settings.cfg)\n"
       "  --device ADDRESS     install: the bootloader's Bluetooth address\n"
       "  --name NAME          install: the bootloader's Bluetooth name (default Dfu_SL4xxx)\n",
       true, {0, 1, 3, 4, 5, 8, 9, 10, 11, 130}},
  };
  return commands;
}

}  // namespace

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const TCommand& c : Commands()) names.emplace_back(c.Name);
  return names;
}

std::string CommandsOverview() {
  std::string text = "Commands (sealora-cli COMMAND --help or sealora-cli help COMMAND tells more):\n";
  for (const TCommand& c : Commands()) {
    std::string name = c.Name;
    name.resize(16, ' ');
    text += "  " + name + c.Summary + "\n";
  }
  text +=
      "\nUnits: pressure and thresholds in hPa, times in seconds, battery and humidity in %, temperature\n"
      "in \xC2\xB0" "C, sizes in bytes; times in JSON are ISO 8601 with their offset.\n";
  return text;
}

std::string CommandHelp(const std::string& ACommand) {
  for (const TCommand& c : Commands()) {
    if (ACommand != c.Name) continue;
    std::string text = std::string("Usage: ") + c.Usage + "\n\n" + c.Body;
    if (c.Sensor) text += std::string("\n") + kSensorOptions;
    text += "\nExit codes:\n";
    for (const int code : c.Exits) {
      std::string number = std::to_string(code);
      number.resize(5, ' ');
      text += "  " + number + ExitTexts().at(code) + "\n";
    }
    return text;
  }
  return {};
}
