/*
 * Builds the header-and-content panel that the working pages are made of, plus two helpers for it.
 * TPanel's constructor makes the header strip with its title and info button, and a content frame
 * whose tab control holds the main page first and the help page second. AddExtraPage puts a third
 * page behind a header button of its own. TogglePanelPage flips a tab control between a page and
 * its first tab, and may arm a single-shot return timer kept in the tab control's ReturnTimer;
 * each call stops the old timer before starting another. BusyBar makes the hidden, endless
 * progress bar the pages show while reading.
 */
#include "ui/Panel.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/dIcons.h"

// Each child's object name is the panel's name plus a suffix (Header, Title, Content), so style
// sheets and lookups can reach each part; the styleClass properties pick the style sheet rules.
TPanel::TPanel(const TPanelNames& ANames, QWidget* AParent) : QFrame(AParent) {
  setObjectName(ANames.Panel);
  setProperty("styleClass", "OstraPanelStyle");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  Header = new QFrame(this);
  Header->setObjectName(ANames.Panel + "Header");
  Header->setProperty("styleClass", "OstraPanelHeaderStyle");
  Header->setFixedHeight(24);
  auto* row = new QHBoxLayout(Header);
  row->setContentsMargins(8, 0, 2, 0);
  row->setSpacing(2);
  Title = new QLabel(ANames.Title, Header);
  Title->setObjectName(ANames.Panel + "Title");
  Title->setProperty("styleClass", "PanelTitle");
  row->addWidget(Title, 1);
  InfoButton = new QToolButton(Header);
  InfoButton->setObjectName(ANames.InfoButton);
  InfoButton->setIcon(dmIcons().Panels(0));
  InfoButton->setIconSize(QSize(16, 16));
  InfoButton->setAutoRaise(true);
  InfoButton->setAccessibleName("Information");
  InfoButton->setToolTip("Information");
  row->addWidget(InfoButton);
  column->addWidget(Header);

  Content = new QFrame(this);
  Content->setObjectName(ANames.Panel + "Content");
  Content->setProperty("styleClass", "PanelContent");
  auto* inner = new QVBoxLayout(Content);
  inner->setContentsMargins(0, 0, 0, 0);
  Tabs = new TTabControl(Content);
  Tabs->setObjectName(ANames.TabControl);
  inner->addWidget(Tabs);
  column->addWidget(Content, 1);

  // The order of addWidget matters: the main page is added first so it is the tab control's first
  // page, and the help page second.
  MainPage = new QWidget(Tabs);
  MainPage->setObjectName(ANames.MainPage);
  Tabs->addWidget(MainPage);
  InfoPage = new QWidget(Tabs);
  InfoPage->setObjectName(ANames.InfoPage);
  auto* help = new QVBoxLayout(InfoPage);
  HelpLabel = new QLabel(ANames.HelpText, InfoPage);
  HelpLabel->setObjectName(ANames.InfoPage + "Text");
  HelpLabel->setWordWrap(true);
  HelpLabel->setAlignment(Qt::AlignCenter);
  HelpLabel->setProperty("styleClass", "PanelHelp");
  help->addWidget(HelpLabel);
  Tabs->addWidget(InfoPage);
}

QWidget* TPanel::AddExtraPage(const QString& APageName, const QString& AButtonName, const QIcon& AIcon, bool AVisible,
                              const QString& AAccessibleName) {
  ExtraPage = new QWidget(Tabs);
  ExtraPage->setObjectName(APageName);
  Tabs->addWidget(ExtraPage);
  ExtraButton = new QToolButton(Header);
  ExtraButton->setObjectName(AButtonName);
  ExtraButton->setIcon(AIcon);
  ExtraButton->setIconSize(QSize(16, 16));
  ExtraButton->setAutoRaise(true);
  ExtraButton->setAccessibleName(AAccessibleName);
  ExtraButton->setToolTip(AAccessibleName);
  // Index 1 puts the extra button right after the title, which sits at 0, and before the info
  // button.
  static_cast<QHBoxLayout*>(Header->layout())->insertWidget(1, ExtraButton);
  QWidget::setTabOrder(ExtraButton, InfoButton);  // the keyboard goes as the header reads, left to right
  ExtraButton->setVisible(AVisible);
  return ExtraPage;
}

void TogglePanelPage(TTabControl* ATabControl, QWidget* APage, int AIntervalMs) {
  // Stops any pending return timer and schedules its deletion, so an older timer cannot pull the
  // page back early.
  const auto dropTimer = [ATabControl] {
    if (!ATabControl->ReturnTimer) return;
    ATabControl->ReturnTimer->stop();
    ATabControl->ReturnTimer->deleteLater();
    ATabControl->ReturnTimer = nullptr;
  };
  if (ATabControl->ActiveTab() == APage) {
    ATabControl->SwitchTo(ATabControl->FirstTab());
    dropTimer();
    return;
  }
  ATabControl->SwitchTo(APage);
  dropTimer();
  if (AIntervalMs <= 0) return;
  auto* timer = new QTimer(ATabControl);
  timer->setSingleShot(true);
  timer->setInterval(AIntervalMs);
  // The timer clears ReturnTimer only while it is still the registered one, then deletes itself.
  QObject::connect(timer, &QTimer::timeout, ATabControl, [ATabControl, timer] {
    ATabControl->SwitchTo(ATabControl->FirstTab());
    if (ATabControl->ReturnTimer == timer) ATabControl->ReturnTimer = nullptr;
    timer->deleteLater();
  });
  ATabControl->ReturnTimer = timer;
  timer->start();
}

QProgressBar* BusyBar(QWidget* AParent, const char* AName, const char* AAccessibleName) {
  auto* bar = new QProgressBar(AParent);
  bar->setObjectName(AName);
  bar->setAccessibleName(AAccessibleName);
  bar->setRange(0, 0);  // no end known: the bar runs
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->hide();
  return bar;
}
