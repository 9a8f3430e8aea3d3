#pragma once
// The image lists of the window, in their fixed orders, from our own SVG
// assets; each screen refers to an image by its list and index.
#include <QIcon>
#include <QPixmap>
#include <array>
#include <vector>

class TdmIcons {
 public:
  TdmIcons();

  QIcon Panels(int AIndex) const { return Pick(FPanels, AIndex); }          // info, settings, filter
  QIcon Footer(int AIndex) const { return Pick(FFooter, AIndex); }          // dashboard, cog, info, reports
  QIcon Connectors(int AIndex) const { return Pick(FConnectors, AIndex); }  // connected, Bluetooth, USB, cloud
  QIcon BatteryDefaults(int AIndex) const { return Pick(FBatteryDefaults, AIndex); }
  // Filled at start-up from the layout's images or the defaults.
  QIcon Battery(int AIndex) const { return Pick(FBattery, AIndex); }
  void SetBattery(int AIndex, const QIcon& AIcon);
  QIcon Sealora(int AIndex) const { return Pick(FSealora, AIndex); }  // fail, pass, fall, impact, warning
  QIcon Icons(int AIndex) const { return Pick(FIcons, AIndex); }
  QIcon Named(const char* AName) const;  // an asset by its file name, without ".svg"

 private:
  static QIcon Pick(const std::vector<QIcon>& AList, int AIndex);
  std::vector<QIcon> FPanels, FFooter, FConnectors, FBatteryDefaults, FBattery, FSealora, FIcons;
};

TdmIcons& dmIcons();
