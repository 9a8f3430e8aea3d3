#include "ui/uFrmBase.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "ui/Accessibility.h"
#include "ui/dIcons.h"

TfrmBase::TfrmBase(QWidget* AParent) : QWidget(AParent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  tcMain = new TTabControl(this);
  tcMain->setObjectName("tcMain");
  column->addWidget(tcMain);

  tabTutorial = new QWidget(tcMain);
  tabTutorial->setObjectName("tabTutorial");
  tabTutorial->setProperty("styleClass", "TutorialPage");
  auto* tutorial = new QVBoxLayout(tabTutorial);
  tutorial->setContentsMargins(0, 0, 0, 0);
  tutorial->setSpacing(0);
  tcTutorial = new TTabControl(tabTutorial);
  tcTutorial->setObjectName("tcTutorial");
  for (int i = 0; i < 8; ++i) {
    auto* page = new QWidget(tcTutorial);
    page->setObjectName(QString("tabTutorial%1").arg(i + 1));
    auto* inner = new QVBoxLayout(page);
    inner->setContentsMargins(0, 0, 0, 0);
    imgTutorial[static_cast<size_t>(i)] = new QLabel(page);
    imgTutorial[static_cast<size_t>(i)]->setObjectName(QString("imgTutorial%1").arg(i + 1));
    imgTutorial[static_cast<size_t>(i)]->setAlignment(Qt::AlignCenter);
    SetTranslatedAccessibleName(imgTutorial[static_cast<size_t>(i)], "Tutorial step %1", QString::number(i + 1));
    inner->addWidget(imgTutorial[static_cast<size_t>(i)]);
    tcTutorial->addWidget(page);
    tabTutorialPages[static_cast<size_t>(i)] = page;
  }
  tutorial->addWidget(tcTutorial, 1);
  auto* bar = new QFrame(tabTutorial);
  bar->setObjectName("tlbTutorial");
  bar->setProperty("styleClass", "Toolbar");
  auto* buttons = new QHBoxLayout(bar);
  buttons->setContentsMargins(6, 4, 6, 4);
  btnTutorialBack = new QPushButton("Back", bar);
  btnTutorialBack->setObjectName("btnTutorialBack");
  btnTutorialBack->setIcon(dmIcons().Named("chevron_left"));
  btnTutorialNext = new QPushButton("Next", bar);
  btnTutorialNext->setObjectName("btnTutorialNext");
  btnTutorialNext->setIcon(dmIcons().Named("chevron_right"));
  btnTutorialNext->setLayoutDirection(Qt::RightToLeft);
  btnTutorialClose = new QPushButton("Close", bar);
  btnTutorialClose->setObjectName("btnTutorialClose");
  btnTutorialClose->setIcon(dmIcons().Named("close"));
  buttons->addWidget(btnTutorialBack);
  buttons->addStretch(1);
  buttons->addWidget(btnTutorialNext);
  buttons->addWidget(btnTutorialClose);
  tutorial->addWidget(bar);
  tcMain->addWidget(tabTutorial);

  connect(btnTutorialBack, &QPushButton::clicked, this, [this] { TutorialGo(tcTutorial->currentIndex() - 1); });
  connect(btnTutorialNext, &QPushButton::clicked, this, [this] { TutorialGo(tcTutorial->currentIndex() + 1); });
  connect(btnTutorialClose, &QPushButton::clicked, this, [this] { CloseTutorial(); });
  tcTutorial->OnChange = [this](TTabControl*) { UpdateTutorialButtons(); };
}

void TfrmBase::DisplayTutorial() { tcMain->SwitchTo(tabTutorial); }

void TfrmBase::TutorialGo(int AIndex) {
  if (AIndex < 0) return;
  if (AIndex >= TutorialTabsCount) {
    CloseTutorial();
    return;
  }
  tcTutorial->SwitchTo(tcTutorial->widget(AIndex));
}

void TfrmBase::UpdateTutorialButtons() {
  const int index = tcTutorial->currentIndex();
  btnTutorialBack->setEnabled(index > 0);
  btnTutorialNext->setVisible(index < TutorialTabsCount - 1);
  btnTutorialClose->setVisible(index >= TutorialTabsCount - 1);
}

void TfrmBase::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  if (FShown || !OnAfterShow) return;
  FShown = true;
  FtmrOnAfterShow = new QTimer(this);
  FtmrOnAfterShow->setSingleShot(true);
  connect(FtmrOnAfterShow, &QTimer::timeout, this, [this] {
    FtmrOnAfterShow->deleteLater();
    FtmrOnAfterShow = nullptr;
    if (OnAfterShow) OnAfterShow();
  });
  FtmrOnAfterShow->start(200);
}

void TfrmBase::OnSwipe(QWidget* AControl, std::function<void(TSwipe)> AHandler) {
  FSwipes[AControl] = std::move(AHandler);
  AControl->installEventFilter(this);
}

bool TfrmBase::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (!FSwipes.contains(AWatched)) return QWidget::eventFilter(AWatched, AEvent);
  if (AEvent->type() == QEvent::MouseButtonPress) {
    FPressAt = static_cast<QMouseEvent*>(AEvent)->globalPosition().toPoint();
    FPressOn = AWatched;
  } else if (AEvent->type() == QEvent::MouseButtonRelease && FPressOn == AWatched) {
    FPressOn = nullptr;
    const QPoint d = static_cast<QMouseEvent*>(AEvent)->globalPosition().toPoint() - FPressAt;
    if (std::abs(d.x()) >= 80 && std::abs(d.x()) > 2 * std::abs(d.y())) {
      FSwipes[AWatched](d.x() < 0 ? TSwipe::Left : TSwipe::Right);
      return true;
    }
  }
  return QWidget::eventFilter(AWatched, AEvent);
}
