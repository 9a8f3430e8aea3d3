#pragma once
// `sealora --sim --screenshot DIR`: walks the window through its screens and
// states with the virtual sensors and writes a PNG of each into DIR. Every
// step waits for what it needs with a bound; a step that times out is named
// on standard error and the run fails.
#include <functional>
#include <string>

class QWidget;
class TfrmMain;
class TDemo;

class TScreenshots {
 public:
  TScreenshots(TfrmMain& AWindow, TDemo& ADemo, std::string ADir);
  // True when every picture was written.
  bool Run();

 private:
  bool WaitFor(const std::function<bool()>& ACondition, int ALimitMs, const char* AWhat);
  void Settle(int AMsecs);
  bool Shot(const std::string& AName);
  // The window with a dialog of its own over it, as the user sees them together.
  bool ShotWith(const std::string& AName, QWidget* ADialog);
  // The dialogs and the dashboard in the current language; names end with ASuffix.
  void LanguageShots(const char* ALanguage, const std::string& ASuffix, int AFirst);
  TfrmMain& FWindow;
  TDemo& FDemo;
  std::string FDir;
  int FCount = 0;
  bool FOk = true;
};
