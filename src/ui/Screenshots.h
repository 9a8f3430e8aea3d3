#pragma once
// `sealora --sim --screenshot DIR`: walks the window through its screens and
// states with the virtual sensors and writes a PNG of each into DIR. Every
// step waits for what it needs with a bound; a step that times out is named
// on standard error and the run fails.
#include <functional>
#include <string>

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
  TfrmMain& FWindow;
  TDemo& FDemo;
  std::string FDir;
  int FCount = 0;
  bool FOk = true;
};
