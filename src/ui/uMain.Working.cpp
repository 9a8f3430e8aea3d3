// The working screen's frame: the header strip (logo, sensor clock, battery,
// cloud and location glyphs), the working pages, and the bottom toolbar.
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/dIcons.h"
#include "ui/uMain.h"

void TfrmMain::BuildWorking() {
  tabWorking = new QWidget(tcMain);
  tabWorking->setObjectName("tabWorking");
  auto* column = new QVBoxLayout(tabWorking);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  rectHeader = new QFrame(tabWorking);
  rectHeader->setObjectName("rectHeader");
  rectHeader->setFixedHeight(40);
  auto* header = new QHBoxLayout(rectHeader);
  header->setContentsMargins(6, 2, 6, 2);
  header->setSpacing(4);
  imgLogo = new QToolButton(rectHeader);
  imgLogo->setObjectName("imgLogo");
  imgLogo->setIcon(dmIcons().Named(FLook == TLook::Orvantis ? "logo_orvantis" : "logo_sealora"));
  imgLogo->setIconSize(QSize(92, 25));
  imgLogo->setAutoRaise(true);
  imgLogo->setAccessibleName("Disconnect");
  imgLogo->setToolTip("Disconnect");
  connect(imgLogo, &QToolButton::clicked, this, [this] {
    if (tcWorking->currentWidget() != tabAlert) DoDisconnect();
  });
  header->addWidget(imgLogo);
  header->addStretch(1);
  imgLocation = new QLabel(rectHeader);
  imgLocation->setObjectName("imgLocation");
  header->addWidget(imgLocation);
  imgUploadCloud = new QLabel(rectHeader);
  imgUploadCloud->setObjectName("imgUploadCloud");
  imgUploadCloud->setFixedSize(22, 22);
  header->addWidget(imgUploadCloud);
  lblDateTime = new QLabel("---", rectHeader);
  lblDateTime->setObjectName("lblDateTime");
  lblDateTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  header->addWidget(lblDateTime);
  imgBattery = new QLabel(rectHeader);
  imgBattery->setObjectName("imgBattery");
  imgBattery->setFixedSize(28, 28);
  imgBattery->setAccessibleName("Battery");
  header->addWidget(imgBattery);
  column->addWidget(rectHeader);

  tcWorking = new TTabControl(tabWorking);
  tcWorking->setObjectName("tcWorking");
  tabDashboard = new TDashboardScreen(*DevData, FLook, tcWorking);
  tabReport = new TReportsScreen(*DevData, tcWorking);
  tabSettings = new TSettingsScreen(*DevData, tcWorking);
  tabAlert = new TAlertsScreen(*DevData, tcWorking);
  tabHistory = new THistoryScreen(tcWorking);
  for (QWidget* page : std::initializer_list<QWidget*>{tabDashboard, tabReport, tabSettings, tabAlert, tabHistory})
    tcWorking->addWidget(page);
  column->addWidget(tcWorking, 1);

  tlbWorking = new QFrame(tabWorking);
  tlbWorking->setObjectName("tlbWorking");
  tlbWorking->setProperty("styleClass", "Toolbar");
  tlbWorking->setFixedHeight(52);
  auto* bar = new QHBoxLayout(tlbWorking);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(0);
  const auto button = [&](const char* name, const char* text, int image, int tag) {
    auto* b = new QToolButton(tlbWorking);
    b->setObjectName(name);
    b->setText(text);
    b->setIcon(dmIcons().Footer(image));
    b->setIconSize(QSize(22, 22));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    b->setAutoRaise(true);
    connect(b, &QToolButton::clicked, this, [this, tag] { OnWorkingButtonClick(tag); });
    bar->addWidget(b, 1);  // the three share the width equally
    return b;
  };
  btnDashboard = button("btnDashboard", "Dashboard", 0, 1);
  btnReports = button("btnReports", "Reports", 3, 2);
  btnSettings = button("btnSettings", "Settings", 1, 3);
  rectTabSelected = new QFrame(tlbWorking);
  rectTabSelected->setObjectName("rectTabSelected");
  rectTabSelected->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(tlbWorking);
  tcMain->addWidget(tabWorking);
}
