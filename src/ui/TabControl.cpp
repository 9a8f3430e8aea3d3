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

void TTabControl::SwitchTo(QWidget* APage) {
  if (!APage || indexOf(APage) < 0) return;
  if (currentWidget() == APage) {
    if (OnChange) OnChange(this);
    return;
  }
  const int from = currentIndex();
  const int to = indexOf(APage);
  if (SlideMs() <= 0 || !isVisible()) {
    setCurrentIndex(to);
    if (OnChange) OnChange(this);
    return;
  }
  // The old page's picture slides away and uncovers the new page.
  if (FSlide) {
    FSlide->stop();
    delete FSlideShot;
  }
  auto* shot = new QLabel(this);
  FSlideShot = shot;
  shot->setPixmap(currentWidget()->grab());
  shot->setGeometry(rect());
  setCurrentIndex(to);
  if (OnChange) OnChange(this);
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
}
