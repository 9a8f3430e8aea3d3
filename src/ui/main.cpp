// sealora: the desktop program. One window; with --sim it works with virtual
// sensors (an SL4710 on a pseudo-terminal, an SL4720 on a simulated Bluetooth
// stack); with --screenshot DIR it walks the window through its screens and
// writes a picture of each.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/CloudForwarder.h"
#include "app/HistoryService.h"
#include "cloud/CloudOutbox.h"
#include "app/SessionWiring.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "storage/uConfiguration.h"
#include "support/Norv.Lang.h"
#include "support/uGlobals.h"
#include "Demo.h"
#include "ui/Screenshots.h"
#include "ui/uMain.h"
#include "ui/uMain_OrvantisKWV.h"

int main(int argc, char** argv) {
  const QCommandLineOption simOption("sim", "Work with virtual sensors: an SL4710 on USB and an SL4720 on Bluetooth.");
  const QCommandLineOption shotOption("screenshot", "Walk the window through its screens, write a PNG of each into DIR "
                                      "and quit (with --sim).", "DIR");
  const QCommandLineOption genericOption("generic", "Open the window in the generic Sealora look.");
  const QCommandLineOption alarmOption("alarm-every", "With --sim: the SL4720 raises an impact alarm every SECONDS "
                                       "(45 by default; 0 for none).", "SECONDS", "45");
  const QCommandLineOption historyOption(
      "history", "Keep the history of checks on this PostgreSQL server (shared by several stations), besides the "
                 "settings' one: postgresql://user:password@host:port/database?sslmode=require", "URL");
  const auto options = [&](QCommandLineParser& AParser) {
    AParser.setApplicationDescription("The Sealora mask sensor companion.");
    AParser.addHelpOption();
    AParser.addVersionOption();
    AParser.addOptions({simOption, shotOption, genericOption, alarmOption, historyOption});
  };
  // Read once before the window's application exists: --help, --version and a wrong option need no display.
  {
    QCoreApplication early(argc, argv);
    QCoreApplication::setApplicationName("sealora");
    QCoreApplication::setApplicationVersion(QString::fromStdString(TGlobals::Version()));
    QCommandLineParser parser;
    options(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
      std::fprintf(stderr, "sealora: %s (see --help)\n", parser.errorText().toStdString().c_str());
      return 2;
    }
    if (parser.isSet("help")) {
      std::fputs(parser.helpText().toStdString().c_str(), stdout);
      return 0;
    }
    if (parser.isSet("version")) {
      std::printf("sealora %s\n", TGlobals::Version().c_str());
      return 0;
    }
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("sealora");
  QApplication::setApplicationVersion(QString::fromStdString(TGlobals::Version()));
  // The desktop entry's id lets a Wayland compositor find its icon; X11 takes the window icon.
  QApplication::setDesktopFileName("com.orvantis.Sealora");
  QApplication::setWindowIcon(QIcon(":/assets/com.orvantis.Sealora.svg"));
  platform::InitMainThread();
  QCommandLineParser parser;
  options(parser);
  parser.process(app);
  bool alarmNumber = false;
  const int alarmEvery = parser.value(alarmOption).toInt(&alarmNumber);
  if (!alarmNumber || alarmEvery < 0 || alarmEvery > 86400) {
    std::fprintf(stderr, "sealora: --alarm-every takes a number of seconds from 0 to 86400\n");
    return 2;
  }

  // The log; a run with virtual sensors logs apart, as it keeps its files apart. Qt's own messages
  // go to it as well, its warnings also to standard error.
  const bool sim = parser.isSet(simOption) || parser.isSet(shotOption);
  platform::StartLog({.Dir = sim ? platform::LogDir() / "sim" : std::filesystem::path(), .Program = "sealora"});
  qInstallMessageHandler(platform::LogQtMessage);
  platform::LogInfo("window", "sealora " + TGlobals::Version() + " started" + (sim ? " with virtual sensors" : ""));

  // Virtual sensors keep their settings, wearers, history and outbox in a folder of their own, so the
  // station's real files never see them; screenshots start from a fresh one each time.
  std::optional<QTemporaryDir> shotData;
  if (parser.isSet(shotOption)) {
    shotData.emplace();
    platform::UseDataDir(shotData->path().toStdString());
  } else if (parser.isSet(simOption)) {
    platform::UseDataDir(platform::DataDir() / "sim");
  }
  try {
    OpenStores();
  } catch (const std::exception& e) {
    platform::LogError("window", e.what());
    QMessageBox::critical(nullptr, "SL47xx", QString::fromStdString(e.what()));
    return 1;
  }
  // The first start speaks the system's language; screenshots always start in English.
  if (!parser.isSet(shotOption) && !Configuration().LanguageChosen()) {
    try {
      Configuration().SetLanguage(LanguageOfLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")));
    } catch (const std::exception&) {
      // Settings that cannot be written: the language of this run only; the load error says why.
    }
  }
  if (!Configuration().LoadError().empty())
    platform::LogWarning("window", Configuration().LoadError() + "; changes are kept for this run only");

  std::optional<history::TServerAddress> historyServer;
  if (parser.isSet(historyOption)) {
    try {
      historyServer = history::TServerAddress::Parse(parser.value(historyOption).toStdString());
    } catch (const std::invalid_argument& e) {
      platform::LogError("window", std::string("--history: ") + e.what());
      return 2;
    }
  }
  OpenHistory({}, historyServer);
  if (!History()->OpenError().empty()) platform::LogError("window", History()->OpenError());
  OpenCloudOutbox(History()->Options().File);
  std::unique_ptr<TDemo> demo;
  TSessionWiring wiring;
  if (sim) {
    demo = std::make_unique<TDemo>(!parser.isSet(shotOption));
    wiring.BleStack = [d = demo.get()] { return d->Stack(); };
    wiring.Ports = [d = demo.get()] { return d->Ports(); };
  }
  const auto maker = [wiring] { return MakeSession(wiring); };
  // The program's window is the branded one.
  std::unique_ptr<TfrmMain> window;
  if (parser.isSet(genericOption))
    window = std::make_unique<TfrmMain>(maker);
  else
    window = std::make_unique<TfrmMain_OrvantisKWV>(maker);
  if (demo) {
    window->DfuStack = [d = demo.get()] { return d->Stack(); };
    window->UpdateServerAddress = demo->UpdateServer();
    demo->StartAlarms(alarmEvery);
  }
  window->show();
  if (parser.isSet(shotOption)) {
    TScreenshots shots(*window, *demo, parser.value(shotOption).toStdString());
    QTimer::singleShot(0, &app, [&shots] { shots.Start([](bool AOk) { QApplication::exit(AOk ? 0 : 1); }); });
    const int rc = QApplication::exec();
    window.reset();
    UseCloudOutbox(nullptr);
    UseHistoryService(nullptr);
    return rc;
  }
  const int rc = QApplication::exec();
  window.reset();
  UseCloudOutbox(nullptr);
  UseHistoryService(nullptr);
  platform::LogInfo("window", "ended");
  return rc;
}
