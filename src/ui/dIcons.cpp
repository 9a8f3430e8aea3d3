#include "ui/dIcons.h"

namespace {

std::vector<QIcon> Load(std::initializer_list<const char*> ANames) {
  std::vector<QIcon> out;
  for (const char* name : ANames) out.emplace_back(QString(":/assets/%1.svg").arg(name));
  return out;
}

}  // namespace

TdmIcons::TdmIcons()
    : FPanels(Load({"panel_info", "panel_settings", "panel_filter"})),
      FFooter(Load({"footer_dashboard", "footer_settings", "footer_info", "footer_reports"})),
      FConnectors(Load({"conn_connected", "conn_bluetooth", "conn_usb", "conn_cloud"})),
      FBatteryDefaults(Load({"battery_0_none", "battery_1_charging", "battery_2_empty", "battery_3_one",
                             "battery_4_two", "battery_5_three", "battery_6_full"})),
      FBattery(FBatteryDefaults),
      FSealora(Load({"result_fail", "result_pass", "alert_fall", "alert_impact", "alert_warning"})),
      FIcons(Load({"icon_account", "icon_save", "icon_email", "icon_share", "icon_filter", "icon_secure_letter",
                   "icon_cloud", "icon_firewall", "icon_upload_cloud", "icon_location"})) {}

QIcon TdmIcons::Pick(const std::vector<QIcon>& AList, int AIndex) {
  return AIndex >= 0 && static_cast<size_t>(AIndex) < AList.size() ? AList[static_cast<size_t>(AIndex)] : QIcon();
}

void TdmIcons::SetBattery(int AIndex, const QIcon& AIcon) {
  if (AIndex >= 0 && static_cast<size_t>(AIndex) < FBattery.size()) FBattery[static_cast<size_t>(AIndex)] = AIcon;
}

QIcon TdmIcons::Named(const char* AName) const { return QIcon(QString(":/assets/%1.svg").arg(AName)); }

TdmIcons& dmIcons() {
  static TdmIcons icons;
  return icons;
}
