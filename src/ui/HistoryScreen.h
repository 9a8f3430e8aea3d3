#pragma once
// The history page: the checks this station (or every station sharing its
// server) kept, newest first, filtered by wearer, sensor, result and date; a
// check opened shows its details and pressure curve; the list or one check
// exported as CSV or PDF, and the list's PDF sent by e-mail.
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/HistoryStore.h"
#include "ui/Panel.h"
#include "ui/TabControl.h"

class QChartView;
class QLineSeries;
class QFormLayout;

class THistoryScreen : public QWidget {
 public:
  explicit THistoryScreen(QWidget* AParent);

  std::function<void()> OnBack;  // back to the reports

  // Entering the page from the reports: the list again, as the history holds it now.
  void EnterHistory();
  void FillHistory();
  // Opens the check of that row of the list; false when it is no longer in the history.
  bool OpenCheck(int ARow);
  void ShowList();
  void ShowMailJob();  // e-mail is offered once it is set up
  void ApplyLanguage();

  // The listed checks, in the list's order.
  const std::vector<history::TCheck>& Listed() const { return FListed; }
  // The check shown on the check page.
  const std::optional<history::TCheck>& Opened() const { return FOpened; }
  // What the list asks the history for, from the filter page's fields.
  history::TFilter Filter() const;

  // Writes every check that passes the filter (not only the rows shown) as CSV. A name without
  // ".csv" gains it. False, with the reason, when the file cannot be written.
  bool ExportCsv(std::string AFileName, char ASeparator, std::string* AError, std::string* ASavedAs = nullptr) const;
  // Writes the open check alone (ACheckAlone), else the list's period, as PDF. A name without
  // ".pdf" gains it.
  bool ExportPdf(std::string AFileName, bool ACheckAlone, std::string* AError, std::string* ASavedAs = nullptr) const;

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void ClearFilter();
  void FillWearers();
  void SaveCsv();
  void SavePdf(bool ACheckAlone);
  void EmailPdf();
  void ShowCheck(const history::TCheck& ACheck);
  void FillCheck(const history::TCheck& ACheck);  // the check page's texts and curve
  void UpdateJobs();
  std::vector<history::TCheck> AllMatching(bool AWithCurves) const;

  TTabControl* tcHistory = nullptr;
  QWidget* tabHistoryList = nullptr;
  QWidget* tabHistoryCheck = nullptr;

  TPanel* pnlHistory = nullptr;
  QLabel* lblHistoryNotice = nullptr;  // the store's trouble, or a server that did not answer
  QLabel* lblHistoryFilterActive = nullptr;
  QListWidget* lvHistory = nullptr;
  QLabel* lblHistoryEmpty = nullptr;
  QComboBox* edtHistoryFilterWearer = nullptr;
  QLineEdit* edtHistoryFilterSensor = nullptr;
  QComboBox* cbHistoryFilterResult = nullptr;
  QDateTimeEdit* edtHistoryFilterDateFrom = nullptr;
  QDateTimeEdit* edtHistoryFilterDateTo = nullptr;
  QPushButton* btnHistoryFilterClear = nullptr;
  QPushButton* btnHistoryFilterOk = nullptr;

  TPanel* pnlHistoryJob = nullptr;
  QToolButton* btnHistoryBack = nullptr;
  QToolButton* btnHistoryOpen = nullptr;
  QToolButton* btnHistoryCsv = nullptr;
  QToolButton* btnHistoryPdf = nullptr;
  QToolButton* btnHistoryEmail = nullptr;

  TPanel* pnlHistoryCheck = nullptr;
  QChartView* chHistoryCurve = nullptr;
  QLineSeries* serHistoryCurve = nullptr;
  QLineSeries* serHistoryThreshold = nullptr;
  QFormLayout* frmHistoryCheck = nullptr;
  std::vector<QLabel*> FDetailValues;  // in the order of the detail rows
  QPushButton* btnHistoryCheckBack = nullptr;
  QPushButton* btnHistoryCheckPdf = nullptr;

  std::vector<history::TCheck> FListed;
  std::optional<history::TCheck> FOpened;
  bool FFromServer = false;
  bool FEmailing = false;
};

// The checks' list entry the screen and a screen reader show for a check.
QString HistoryRowText(const history::TCheck& ACheck, bool AWithStation);
