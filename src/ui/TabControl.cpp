#include "ui/TabControl.h"

#include <QLabel>
#include <QPropertyAnimation>
#include <QTimer>

TTabControl::TTabControl(QWidget* AParent) : QStackedWidget(AParent) {}

int& TTabControl::SlideMs() {
  static int ms = 200;
  return ms;
}

void TTabControl::Activate(QWidget* APage) {
  if (currentWidget() == APage) return;
  setCurrentWidget(APage);
  if (OnChange) OnChange(this);
}

TTabControl::~TTabControl() {
  // A slide still running goes with the pages: its end must not reach this half-destroyed control.
  if (FSlide) FSlide->disconnect(this);
}

bool TTabControl::Sliding() const { return FSlide && FSlide->state() == QAbstractAnimation::Running; }

bool TTabControl::UnderSlide() const {
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (const auto* tabs = dynamic_cast<const TTabControl*>(w); tabs && tabs->Sliding()) return true;
  return false;
}

void TTabControl::SwitchTo(QWidget* APage) {
  if (!APage || indexOf(APage) < 0) return;
  if (currentWidget() == APage) {
    if (OnChange) OnChange(this);
    return;
  }
  const int from = currentIndex();
  const int to = indexOf(APage);
  // A page switched while a picture slides over it changes at once: a second slide beneath would
  // show the page it passes through (a switch made by the change handler of a switch, or a quick
  // second click).
  if (SlideMs() <= 0 || !isVisible() || Sliding() || UnderSlide()) {
    setCurrentIndex(to);
    if (OnChange) OnChange(this);
    return;
  }
  // The old page's picture slides away and uncovers the new page. It is up and moving before the
  // change handler runs: the handler may take a while, and the old page must not come back over
  // the new one once that has been seen.
  if (FSlide) {
    FSlide->stop();
    delete FSlideShot;
  }
  auto* shot = new QLabel(this);
  FSlideShot = shot;
  shot->setPixmap(currentWidget()->grab());
  shot->setGeometry(rect());
  setCurrentIndex(to);
  shot->show();
  shot->raise();
  const int w = width();
  FSlide = new QPropertyAnimation(shot, "pos", shot);
  FSlide->setDuration(SlideMs());
  FSlide->setStartValue(QPoint(0, 0));
  FSlide->setEndValue(QPoint(to > from ? -w : w, 0));
  FSlide->setEasingCurve(QEasingCurve::OutCubic);
  connect(FSlide, &QPropertyAnimation::finished, shot, &QObject::deleteLater);
  connect(FSlide, &QObject::destroyed, this, [this, anim = FSlide] {
    if (FSlide == anim) {
      FSlide = nullptr;
      FSlideShot = nullptr;
    }
  });
  FSlide->start();
  if (OnChange) OnChange(this);
}
