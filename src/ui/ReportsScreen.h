#pragma once
// The reports page: check results and alerts recorded in this run and those
// read out of the sensor, filtered by wearer and date, exported as text.
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <functional>
#include <string>

#include "model/SL47xx.Data.h"
#include "storage/dDb.h"
#include "support/uGlobals.h"
#include "ui/Panel.h"
#include "ui/Screen.h"

class TReportsScreen : public QWidget {
 public:
  TReportsScreen(TSL47xxDeviceData& ASession, QWidget* AParent);

  // ---- session events
  void SessionConnected(const std::string& AConnector, bool& AAccepted);
  void SessionCmdAnswer(const std::string& AConnector, TCmdID ACmdID, const TBytes& AData);

  void EnterReports();
  void ForgetDevice();
  void ShowMailJob();  // e-mail is offered once it is set up
  std::function<void()> OnShowHistory;  // the "History" button: the lasting history of checks
  void FillReports();
  std::string BuildReportText() const;
  bool WriteReports(std::string AFileName, bool ACsvFilter, std::string* AError,
                    std::string* ASavedAs = nullptr) const;

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void ClearReportFilter();
  void SaveReports();
  void EmailReports();

  TSL47xxDeviceData& DevData;
  TPanel* pnlReports = nullptr;
  QListWidget* lvReports = nullptr;
  QLabel* lblReportFilterActive = nullptr;  // says which filter holds rows back
  QProgressBar* aniReports = nullptr;
  QComboBox* edtReportFilterUserName = nullptr;
  QDateTimeEdit* edtReportFilterDateFrom = nullptr;
  QDateTimeEdit* edtReportFilterDateTo = nullptr;
  QPushButton* btnReportFilterClear = nullptr;
  QPushButton* btnReportFilterOk = nullptr;
  TPanel* pnlReportsJob = nullptr;
  QToolButton* imgReportsJobSave = nullptr;
  QToolButton* imgReportsJobEmail = nullptr;
  QToolButton* imgReportsJobShare = nullptr;
  QToolButton* imgReportsJobHistory = nullptr;
  int FReportsPressY = -1;  // where a pull on the reports list began
  TSubscription FEvents;  // last: it goes first, before the widgets it feeds
};

// Whether a record read from the sensor passes the reports filter.
bool HistoryMatchesFilter(const THistoryRecord& ARecord, const TReportFilter& AFilter);
