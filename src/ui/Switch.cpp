/*
 * Paints the switch by hand: a rounded track filled by its checked and enabled state, a white knob
 * at the left (off) or right (on) end, and a dotted outline while it has focus.
 */
#include "ui/Switch.h"

#include <QPainter>
#include <QPainterPath>

TSwitch::TSwitch(const QString& AAccessibleName, QWidget* AParent) : QAbstractButton(AParent) {
  setCheckable(true);
  setAccessibleName(AAccessibleName);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // The widget keeps the hint's 46 by 26, from which the track and knob are measured.
  setFixedSize(sizeHint());
}

void TSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(2, 4, -2, -4);
  const QColor on = isEnabled() ? QColor(0x00, 0x8B, 0xCE) : QColor(0x7F, 0xA9, 0xBE);
  const QColor off = isEnabled() ? QColor(0x9A, 0x9A, 0x9A) : QColor(0xC8, 0xC8, 0xC8);
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? on : off);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const qreal d = height() - 4;
  // At 46 by 26 the knob is 22 across, at x 22 when on and x 2 when off, leaving 2 to each edge.
  const QRectF knob(isChecked() ? width() - d - 2 : 2, 2, d, d);
  p.setBrush(Qt::white);
  p.setPen(QPen(QColor(0, 0, 0, 60), 1));
  p.drawEllipse(knob);
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(palette().highlight().color(), 1.5, Qt::DotLine));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
  }
}
