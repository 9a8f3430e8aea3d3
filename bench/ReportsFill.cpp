// How long the reports page takes to fill: `QT_QPA_PLATFORM=offscreen bench_reports_fill`.
// Fills the local store with N check results, shows the reports page and times its rebuild
// for N = 250 .. 4000; a linear fill keeps the time per row flat.
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <cstdio>

#include "app/SessionWiring.h"
#include "platform/MainThread.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"
#include "ui/TabControl.h"
#include "ui/uMain.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  platform::InitMainThread();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "sealora-bench-reports";
  std::filesystem::create_directories(dir);
  UseConfigurationFile(dir / "Settings.cfg");
  UseLocalStore(std::make_unique<TdmDb>(dir / "users.db"));
  TTabControl::SlideMs() = 0;
  TSessionWiring wiring;
  wiring.Ble = false;
  auto window = std::make_unique<TfrmMain>([wiring] { return MakeSession(wiring); });
  window->show();
  window->tcMain->Activate(window->tabWorking);
  window->tcWorking->Activate(window->tabReport);
  QApplication::processEvents();
  std::printf("rows\tms\tus per row\n");
  for (int rows : {250, 500, 1000, 2000, 4000}) {
    dmDb().Clear();
    const TDateTime start = TDateTime::FromParts(2026, 1, 1);
    for (int i = 0; i < rows; ++i) {
      dmDb().AddSealoraBegin(0, start.AddSeconds(i * 60));
      dmDb().AddSealoraEnd(start.AddSeconds(i * 60 + 30), i % 3 != 0);
    }
    QElapsedTimer clock;
    clock.start();
    window->tabReport->FillReports();
    const int filled = window->findChild<QListWidget*>("lvReports")->count();
    QApplication::processEvents();  // the layout and paint that follow
    const qint64 ms = clock.elapsed();
    std::printf("%d\t%lld\t%.0f\n", filled, static_cast<long long>(ms),
                1000.0 * static_cast<double>(ms) / rows);
  }
  window.reset();
  UseLocalStore(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
