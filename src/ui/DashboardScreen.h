#pragma once
// The dashboard: the users panel, the LED tile, the live pressure curve with
// the course of each Sealora check, and the sensor readings.
#include <QChartView>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineSeries>
#include <QTimer>
#include <array>
#include <optional>
#include <string>

#include "app/PressureMean.h"
#include "model/SL47xx.Data.h"
#include "support/uConsts.h"
#include "ui/Panel.h"
#include "ui/Screen.h"

class TUsersPanel;

class TDashboardScreen : public QWidget {
 public:
  TDashboardScreen(TSL47xxDeviceData& ASession, TLook ALook, QWidget* AParent);

  // ---- session events
  void SessionPressure(const std::string& AConnector, TDateTime ADateTime, int32_t APressure);
  void SessionAlert(const std::string& AConnector, TDateTime ADateTime, TAlertType AAlert, const TBytes& AData);
  void SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes& AData);
  void SessionData(const std::string& AConnector, TCmdID ADataType);

  void SetLed(TLedState AState, bool ABlink, const std::string& AText);
  void ApplyLanguage();
  void SizeSensorTiles();
  void ClearDashboard();  // what one sensor drew and reported goes with its link
  TUsersPanel* Users() const { return pnlUser; }
  const QLineSeries* Curve() const { return serResult; }
  // What the LED tile shows: its state, whether it blinks, and its untranslated text.
  TLedState LedState() const { return LastLedState; }
  bool LedBlinking() const { return LastLedBlink; }
  const std::string& LedText() const { return FLastLedText; }

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void AddChartPoint(double AValue);
  void SetSeriesColor(uint32_t AArgb);
  void ShowReadings(TCmdID AItem);
  void DescribeChart();  // the chart's description for a screen reader: pressure and check state
  int UsersOpenHeight() const;

  TSL47xxDeviceData& DevData;
  TUsersPanel* pnlUser = nullptr;
  TPanel* pnlLed = nullptr;
  QFrame* rectLedColor = nullptr;
  QLabel* lblLedText = nullptr;
  TPanel* pnlResult = nullptr;
  QChartView* chResult = nullptr;
  QLineSeries* serResult = nullptr;
  QLabel* lblSealoraDebug = nullptr;
  QLabel* lblLocation = nullptr;
  TPanel* pnlSensors = nullptr;
  QLabel* lblSensorTemperature = nullptr;
  QLabel* lblSensorHumidity = nullptr;
  QLabel* lblSensorDirection = nullptr;
  QLabel* lblSensorSteps = nullptr;
  QWidget* rectSensorDistance = nullptr;
  std::array<QWidget*, 4> SensorTiles{};
  QTimer* tmrLedBlink = nullptr;
  QTimer* tmrBreathingColorOff = nullptr;

  std::optional<double> FChartPressure;  // the newest point of the curve
  QElapsedTimer FChartTold;              // when the chart's description last changed
  TLedState LastLedState = ledOff;
  bool LastLedBlink = false;
  std::string FLastLedText;
  TPressureMean FMean;
  TSubscription FEvents;  // last: it goes first, before the widgets it feeds
};
