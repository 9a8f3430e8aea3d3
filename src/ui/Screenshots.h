#pragma once
// `sealora --sim --screenshot DIR`: walks the window through its screens and
// states with the virtual sensors and writes a PNG of each into DIR. Every
// step waits for what it needs with a bound; a step that times out is named
// on standard error and the run fails.
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "base/StepRunner.h"

class QWidget;
class TfrmMain;
class TDemo;

class TScreenshots {
 public:
  TScreenshots(TfrmMain& AWindow, TDemo& ADemo, std::string ADir);
  ~TScreenshots();
  // Starts the tour on the event loop; AOnEnd comes with true when every picture was written.
  void Start(std::function<void(bool AOk)> AOnEnd);

 private:
  // Steps of the tour: a wait for ACondition with a bound (a miss is named and fails the
  // run, and with AOrStop ends it), a pause, an action, a picture after a short pause.
  void WaitFor(std::function<bool()> ACondition, int ALimitMs, const char* AWhat, bool AOrStop = false);
  void Settle(int AMsecs);
  void Do(std::function<void()> AAction);
  void Shot(const std::string& AName);
  bool TakeShot(const std::string& AName);
  // The window with a dialog of its own over it, as the user sees them together.
  bool ShotWith(const std::string& AName, QWidget* ADialog);
  // The dialogs and the dashboard in the current language; names end with ASuffix.
  void LanguageShots(const char* ALanguage, const std::string& ASuffix, int AFirst);
  void End();
  // A few checks of the past days in the history (a temporary one: the user's stays untouched).
  void SeedHistory();
  TfrmMain& FWindow;
  TDemo& FDemo;
  std::string FDir;
  int FCount = 0;
  bool FOk = true;
  std::function<void(bool)> FOnEnd;
  base::TStepRunner FSteps;
  QTimer FPoll;   // looks at the condition a step waits for
  QTimer FLook;   // finds the save dialog
  QTimer FUser;   // answers the firmware dialogs
  QTimer FWatch;  // catches the installation half way
  bool FConfirmShown = false;
  bool FHalfWay = false;
  std::unique_ptr<QTemporaryDir> FHistoryDir;
};
