// A measured run of the window: `xvfb-run -a window_run MINUTES [usb|ble]`.
// Opens the program's window with the demo's virtual sensors, connects the
// sensor of the chosen link as a user would, and prints every 10 s the CPU the
// process used (percent of one core) and its resident memory; at the start,
// the time from entering main to the window's first painted frame.
//
// `xvfb-run -a window_run --timing`: one line of start-up and hot-plug times in
// ms, with a virtual USB sensor already plugged in: start to the first painted
// frame, start to its row listed, the row's click (as soon as it is listed) to
// pressure drawn on the dashboard, start to pressure drawn; then, back on the
// connection screen, a second sensor plugged in to its row listed. One run per
// process (the stores are process-wide): run it a few times and take the median.
// `--timing --system-bluetooth`: the same with this machine's Bluetooth stack
// in place of the simulated one, as the program starts.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineSeries>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "Demo.h"
#include "MemoryComPort.h"
#include "VirtualSensor.h"
#include "app/SessionWiring.h"
#include "platform/MainThread.h"
#include "storage/uConfiguration.h"
#include "ui/uMain_OrvantisKWV.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QElapsedTimer& AClock) : FClock(AClock) {}
  qint64 At = -1;

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override {
    if (AEvent->type() == QEvent::Paint && At < 0) At = FClock.elapsed();
    return QObject::eventFilter(AWatched, AEvent);
  }

 private:
  QElapsedTimer& FClock;
};

QListWidgetItem* Row(TfrmMain& AWindow, const std::string& AKey) {
  QListWidget* list = AWindow.findChild<QListWidget*>("lvConnecting");
  for (int i = 0; list && i < list->count(); ++i)
    if (list->item(i)->data(Qt::UserRole + 1).toString().toStdString() == AKey) return list->item(i);
  return nullptr;
}

int Timing(QElapsedTimer& AClock, bool ASystemBluetooth) {
  OpenStores();
  Configuration().KeepChangesInMemory();
  TDemo demo(false);
  sim::SensorConfig config;
  config.model = "SL4711";
  config.userPart = "Late";
  sim::VirtualSensor late(config);
  const std::string first = demo.Usb().Wire()->Name();
  const std::string second = late.Wire()->Name();
  TSessionWiring wiring;
  if (!ASystemBluetooth) wiring.BleStack = [&demo] { return demo.Stack(); };
  wiring.Ports = [&demo, &late] {
    auto ports = std::make_unique<sim::TMemoryComPorts>(std::vector{demo.Usb().Wire(), late.Wire()});
    ports->SetListPluggedOnly(true);
    return ports;
  };
  TfrmMain_OrvantisKWV window([wiring] { return MakeSession(wiring); });
  window.DfuStack = [&demo] { return demo.Stack(); };
  FirstPaint paint(AClock);
  window.installEventFilter(&paint);
  window.show();

  enum { kListing, kConnecting, kBack, kPlugged } step = kListing;
  qint64 listed = -1, clicked = -1, drawn = -1, plugged = -1;
  QTimer watch;
  watch.setInterval(5);
  watch.setTimerType(Qt::PreciseTimer);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const qint64 now = AClock.elapsed();
    switch (step) {
      case kListing:
        if (QListWidgetItem* row = Row(window, first)) {
          listed = clicked = now;
          row->listWidget()->setCurrentItem(row);
          emit row->listWidget()->itemClicked(row);
          step = kConnecting;
        }
        break;
      case kConnecting:
        if (window.tcMain->currentWidget() == window.tabWorking && window.tabDashboard->Curve()->count() > 0) {
          drawn = now;
          window.DoDisconnect();
          step = kBack;
        }
        break;
      case kBack:
        // Back on the connection screen, its search running again: the second sensor is plugged in.
        if (window.tcMain->currentWidget() == window.tabConnecting && Row(window, first)) {
          late.StartInMemory();
          plugged = now;
          step = kPlugged;
        }
        break;
      case kPlugged:
        if (Row(window, second)) {
          std::printf("first_paint %lld  row_listed %lld  click_to_pressure %lld  start_to_pressure %lld  "
                      "plug_to_listed %lld\n",
                      static_cast<long long>(paint.At), static_cast<long long>(listed),
                      static_cast<long long>(drawn - clicked), static_cast<long long>(drawn),
                      static_cast<long long>(now - plugged));
          std::fflush(stdout);
          QApplication::quit();
        }
        break;
    }
  });
  watch.start();
  // A bound: a run that does not get there says so rather than hanging.
  QTimer::singleShot(120000, [&] {
    std::printf("timing: step %d not reached in 120 s\n", static_cast<int>(step));
    QApplication::exit(1);
  });
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer clock;
  clock.start();
  QApplication app(argc, argv);
  platform::InitMainThread();
  if (argc > 1 && std::string(argv[1]) == "--timing")
    return Timing(clock, argc > 2 && std::string(argv[2]) == "--system-bluetooth");
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string link = argc > 2 ? argv[2] : "usb";
  OpenStores();
  Configuration().KeepChangesInMemory();
  TDemo demo;
  TSessionWiring wiring;
  wiring.BleStack = [&demo] { return demo.Stack(); };
  wiring.Ports = [&demo] { return demo.Ports(); };
  TfrmMain_OrvantisKWV window([wiring] { return MakeSession(wiring); });
  window.DfuStack = [&demo] { return demo.Stack(); };
  FirstPaint paint(clock);
  window.installEventFilter(&paint);
  window.show();

  // Connect as a user would: choose the link's row; the next result of that link connects it.
  QTimer chooser;
  chooser.setInterval(100);
  QObject::connect(&chooser, &QTimer::timeout, [&] {
    QListWidget* list = window.findChild<QListWidget*>("lvConnecting");
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* row = list->item(i);
      if (row->data(Qt::UserRole).toInt() == (link == "ble" ? 1 : 2) && !row->data(Qt::UserRole + 2).toBool()) {
        list->setCurrentItem(row);
        emit list->itemClicked(row);  // a row only connects once it is chosen: clicked, Enter or Space
        chooser.stop();
        return;
      }
    }
  });
  chooser.start();

  double cpuAtConnect = -1;
  qint64 connectedAt = -1;
  long rssAtConnect = 0;
  QTimer report;
  report.setInterval(10000);
  std::printf(" seconds  cpu_%%  rss_kib  chart_points\n");
  QObject::connect(&report, &QTimer::timeout, [&] {
    if (connectedAt < 0) return;
    const double secs = (clock.elapsed() - connectedAt) / 1000.0;
    std::printf("%8.0f %6.2f %8ld %13lld\n", secs, 100.0 * (CpuSeconds() - cpuAtConnect) / secs, RssKib(),
                static_cast<long long>(window.tabDashboard->Curve()->count()));
    std::fflush(stdout);
    if (secs >= minutes * 60) {
      std::printf("connected %.0f s: cpu %.2f %% of one core, rss %ld KiB at connect, %ld KiB at the end\n", secs,
                  100.0 * (CpuSeconds() - cpuAtConnect) / secs, rssAtConnect, RssKib());
      QApplication::quit();
    }
  });
  QTimer watch;
  watch.setInterval(50);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (paint.At >= 0 && connectedAt < 0 && window.tcMain->currentWidget() == window.tabWorking &&
        window.tabDashboard->Curve()->count() > 0) {
      connectedAt = clock.elapsed();
      cpuAtConnect = CpuSeconds();
      rssAtConnect = RssKib();
      std::printf("connected and drawing after %lld ms (first paint %lld ms)\n", static_cast<long long>(connectedAt),
                  static_cast<long long>(paint.At));
      report.start();
      watch.stop();
    }
  });
  watch.start();
  return QApplication::exec();
}
