// sealora-cli doctor's examination against a tree of files standing for the computer's (udev
// rules, /sys, /proc) and a mock BlueZ on a private system bus (sensor_on_bluez.py).
#include <gtest/gtest.h>

#include <QProcess>
#include <cstdlib>
#include <fstream>
#include <set>

#include "cli/Doctor.h"
#include "fakes/TestEnv.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A mock BlueZ in one of the script's modes, for as long as it lives.
class MockBluez {
 public:
  // Starts python3 on the mock script, passing the mode only when one is given, and waits up to 30
  // s for a first line. A line beginning with READY gives the bus address; otherwise, or if the
  // process never started, Address stays empty, and the tests stop on that.
  explicit MockBluez(const std::string& AMode) {
    QStringList args = {SEALORA_BLUEZ_MOCK};
    if (!AMode.empty()) args << QString::fromStdString(AMode);
    process_.start("/usr/bin/python3", args);
    if (!process_.waitForStarted()) return;
    testenv::WaitFor([&] { return process_.canReadLine() || (process_.waitForReadyRead(10) && process_.canReadLine()); },
                     30s);
    const std::string ready = process_.readLine().trimmed().toStdString();
    if (ready.rfind("READY ", 0) == 0) address_ = ready.substr(6);
  }
  // Closes the script's input and waits up to 20 s for it to end, killing it if it has not.
  ~MockBluez() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(20000)) process_.kill();
  }
  const std::string& Address() const { return address_; }

 private:
  QProcess process_;
  std::string address_;
};

class DoctorTest : public ::testing::Test {
 protected:
  // SEALORA_SERIAL_PORTS is removed so the caller's environment cannot change the findings. Each
  // setup makes a new temporary root for the examination.
  void SetUp() override {
    unsetenv("SEALORA_SERIAL_PORTS");
    root = testenv::MakeTempDir("sealora-doctor");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Write(const fs::path& ARelative, const std::string& AText) {
    fs::create_directories((root / ARelative).parent_path());
    std::ofstream(root / ARelative) << AText;
  }
  // A symlink to /dev/null under a rule's name is how udev masks that rule. The cases expect a
  // masked file to hide a rule of the same name elsewhere.
  void Mask(const fs::path& ARelative) {
    fs::create_directories((root / ARelative).parent_path());
    fs::create_symlink("/dev/null", root / ARelative);
  }
  // Each call takes the next pid, from 101 on, and writes the name with a newline as
  // proc/<pid>/comm does.
  void Running(const std::string& AName) { Write("proc/" + std::to_string(++pid) + "/comm", AName + "\n"); }
  static std::string ShippedRule() { return testenv::ReadText(SEALORA_UDEV_RULE); }

  // The group and root answers come from the fixture's fields, read when the examination asks.
  // Examine reports through a callback, so this waits up to 30 s for it. If the callback never
  // comes, the failure is recorded and an empty list is returned.
  std::vector<Finding> Examine(const std::string& ABus) {
    TDoctorPlaces places;
    places.Root = root;
    places.SystemBus = ABus;
    places.InGroup = [this](const std::string& g) { return groups.contains(g); };
    places.IsRoot = [this] { return asRoot; };
    bool done = false;
    std::vector<Finding> found;
    ::Examine(places, [&](std::vector<Finding> f) {
      found = std::move(f);
      done = true;
    });
    EXPECT_TRUE(testenv::WaitFor([&] { return done; }, 30s)) << "the examination ends";
    return found;
  }

  fs::path root;
  int pid = 100;
  std::set<std::string> groups;
  bool asRoot = false;
};

// Lists only the failed findings with their fixes, to show in failure messages.
std::string Problems(const std::vector<Finding>& AFound) {
  std::string text;
  for (const auto& f : AFound)
    if (!f.ok) text += f.text + "\n  fix: " + f.fix + "\n";
  return text;
}

// Each problem expected is one finding's text; nothing else is a problem, and each fix expected
// is offered. No fix removes a package: brltty is someone's screen reader.
void ExpectProblems(const std::vector<Finding>& AFound, const std::vector<std::string>& AProblems,
                    const std::vector<std::string>& AFixes) {
  // A failed finding counts as expected if its text contains any of the expected problems. The
  // number of failed findings must equal the number expected, so one finding cannot stand for two.
  // Each expected fix need only appear somewhere among all the failed findings' fixes.
  size_t problems = 0;
  std::string fixes;
  for (const auto& f : AFound) {
    EXPECT_EQ(f.fix.find("apt remove"), std::string::npos) << f.fix;
    if (f.ok) continue;
    ++problems;
    fixes += f.fix + "\n";
    bool expected = false;
    for (const auto& p : AProblems) expected |= f.text.find(p) != std::string::npos;
    EXPECT_TRUE(expected) << "unexpected problem: " << f.text;
  }
  EXPECT_EQ(problems, AProblems.size()) << Problems(AFound);
  for (const auto& fix : AFixes) EXPECT_NE(fixes.find(fix), std::string::npos) << fix << "\n" << Problems(AFound);
}

const char* const kDialout = "sudo usermod -aG dialout $USER";
const char* const kPackage = "install the program's package";
// A rule naming the FTDI product 403/6001 in its match, not just in its comment line.
const char* const kBrlttyRule =
    "# Device: 0403:6001\n"
    "ENV{PRODUCT}==\"403/6001/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"at,ce,hm,ht,md\", GOTO=\"brltty_usb_run\"\n";

}  // namespace

TEST_F(DoctorTest, SerialPortsModemManagerAndBrltty) {
  // One mock bus serves every case; only the file tree is rebuilt per case.
  MockBluez bluez("");
  ASSERT_FALSE(bluez.Address().empty()) << "Debian's python3 with python3-dbusmock is needed";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> problems, fixes;
  };
  // With the shipped rule in any of the three rule directories, a running ModemManager is no
  // problem. Without a rule, being in dialout or running as root is enough. The dialout fix must
  // be offered in every case that expects "neither the udev rule".
  const std::vector<Case> cases = {
      {"the shipped rule", [&] { Write("usr/lib/udev/rules.d/70-sealora.rules", ShippedRule()); Running("ModemManager"); },
       {}, {}},
      {"the rule in /lib", [&] { Write("lib/udev/rules.d/70-sealora.rules", ShippedRule()); }, {}, {}},
      {"the rule in /etc", [&] { Write("etc/udev/rules.d/70-sealora.rules", ShippedRule()); Running("ModemManager"); },
       {}, {}},
      {"no rule, in dialout", [&] { groups = {"dialout"}; }, {}, {}},
      {"as root", [&] { asRoot = true; }, {}, {}},
      {"no rule, not in dialout", [] {}, {"neither the udev rule"}, {kDialout, kPackage}},
      {"our rule masked in /etc",
       [&] {
         Write("usr/lib/udev/rules.d/70-sealora.rules", ShippedRule());
         Mask("etc/udev/rules.d/70-sealora.rules");
       },
       {"neither the udev rule"}, {kDialout}},
      {"the rule under /usr/local only", [&] { Write("usr/local/lib/udev/rules.d/70-sealora.rules", ShippedRule()); },
       {"neither the udev rule"},
       {kDialout, "sudo cp /usr/local/lib/udev/rules.d/70-sealora.rules /etc/udev/rules.d/ && sudo udevadm control "
                  "--reload && sudo udevadm trigger"}},
      {"ModemManager without our rule",
       [&] {
         groups = {"dialout"};
         Running("ModemManager");
       },
       {"ModemManager is running"}, {kPackage, "sudo systemctl disable --now ModemManager"}},
      {"ModemManager with a rule that does not keep it off",
       [&] {
         Write("usr/lib/udev/rules.d/70-sealora.rules", "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", TAG+=\"uaccess\"\n");
         Running("ModemManager");
       },
       {"ModemManager is running"}, {"sudo systemctl disable --now ModemManager"}},
      {"brltty's rule",
       [&] {
         Write("usr/lib/udev/rules.d/70-sealora.rules", ShippedRule());
         Write("usr/lib/udev/rules.d/85-brltty.rules", kBrlttyRule);
         Running("brltty");
       },
       {"brltty's udev rule takes FTDI adapters"},
       {"sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules && sudo udevadm control --reload"}},
      {"brltty's rule masked",
       [&] {
         Write("usr/lib/udev/rules.d/70-sealora.rules", ShippedRule());
         Write("lib/udev/rules.d/85-brltty.rules", kBrlttyRule);
         Mask("etc/udev/rules.d/85-brltty.rules");
         Running("brltty");
       },
       {}, {}},
      {"brltty's rule naming FTDI in a comment only",
       [&] {
         groups = {"dialout"};
         Write("usr/lib/udev/rules.d/85-brltty.rules", "# Device: 0403:6001\nENV{PRODUCT}==\"1c71/c005/*\", GOTO=\"x\"\n");
       },
       {}, {}},
      {"Bluetooth blocked by rfkill",
       [&] {
         groups = {"dialout"};
         Write("sys/class/rfkill/rfkill0/type", "bluetooth\n");
         Write("sys/class/rfkill/rfkill0/hard", "0\n");
         Write("sys/class/rfkill/rfkill0/soft", "1\n");
       },
       {"Bluetooth is blocked (rfkill)"}, {"rfkill unblock bluetooth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown and SetUp give each case an empty root. Groups and asRoot are fixture fields that
    // SetUp leaves alone, so they are cleared here, before the case sets its own.
    TearDown();
    SetUp();
    groups.clear();
    asRoot = false;
    c.arrange();
    ExpectProblems(Examine(bluez.Address()), c.problems, c.fixes);
  }
}

TEST_F(DoctorTest, BluetoothAsBluezSaysOverDBus) {
  Write("usr/lib/udev/rules.d/70-sealora.rules", ShippedRule());
  struct Case {
    const char* mode;
    std::vector<std::string> problems, fixes;
    std::string ok;
  };
  // Each mode starts its own mock bus. Only the default mode has an adapter that is present and
  // on, and its success finding must have exactly that text.
  const std::vector<Case> cases = {
      {"", {}, {}, "the Bluetooth adapter hci0 is present and switched on"},
      {"adapter-off", {"the Bluetooth adapter hci0 is switched off"}, {"bluetoothctl power on"}, ""},
      {"no-adapter", {"BlueZ knows no Bluetooth adapter"}, {"plug in a Bluetooth adapter"}, ""},
      {"no-bluez", {"the Bluetooth service (BlueZ) is not running"}, {"sudo systemctl enable --now bluetooth"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    MockBluez bluez(c.mode);
    ASSERT_FALSE(bluez.Address().empty()) << "Debian's python3 with python3-dbusmock is needed";
    const auto found = Examine(bluez.Address());
    ExpectProblems(found, c.problems, c.fixes);
    // A healthy run must also say so: an ok finding with the expected text has to be among the
    // results.
    if (!c.ok.empty()) {
      EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const Finding& f) { return f.ok && f.text == c.ok; }))
          << c.ok;
    }
  }
  // No system bus at all.
  ExpectProblems(Examine("unix:path=" + (root / "no-bus").string()), {"the system's message bus (D-Bus) cannot be reached"},
                 {"sudo systemctl start dbus"});
}
