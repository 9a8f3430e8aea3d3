#pragma once
// The panel every block of the working pages is built as: a dark header strip
// with a title and an info button, and a content rectangle holding a tab
// control without visible tabs whose first page is the panel's main page, the
// second a one-line help text, and for some a third page (filter, settings).
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

#include "ui/TabControl.h"

struct TPanelNames {
  QString Panel, Title, TabControl, MainPage, InfoPage, InfoButton, HelpText;
};

class TPanel : public QFrame {
 public:
  TPanel(const TPanelNames& ANames, QWidget* AParent);

  // A third page behind a header button of its own (settings, filter); hidden buttons stay hidden.
  QWidget* AddExtraPage(const QString& APageName, const QString& AButtonName, const QIcon& AIcon, bool AVisible,
                        const QString& AAccessibleName);

  QFrame* Header = nullptr;
  QLabel* Title = nullptr;
  QToolButton* InfoButton = nullptr;
  QToolButton* ExtraButton = nullptr;
  QFrame* Content = nullptr;
  TTabControl* Tabs = nullptr;
  QWidget* MainPage = nullptr;
  QWidget* InfoPage = nullptr;
  QLabel* HelpLabel = nullptr;
  QWidget* ExtraPage = nullptr;
};

// Shows the page of a panel's tab control, or goes back to the main page when it is showing;
// with AIntervalMs above 0 the page returns to the main page by itself after that long.
void TogglePanelPage(TTabControl* ATabControl, QWidget* APage, int AIntervalMs);

// A thin bar that runs while something is read or fetched; hidden until then.
QProgressBar* BusyBar(QWidget* AParent, const char* AName, const char* AAccessibleName);
