/*
 * Helpers every screen uses: unpacking an ARGB value into a QColor, telling whether a page is its
 * stack's current one, and deciding which focus-outs end an edit.
 */
#include "ui/Screen.h"

#include <QFocusEvent>
#include <QStackedWidget>

QColor Argb(uint32_t AValue) {
  return QColor::fromRgb((AValue >> 16) & 0xFF, (AValue >> 8) & 0xFF, AValue & 0xFF, (AValue >> 24) & 0xFF);
}

bool IsShownPage(const QWidget* APage) {
  const auto* tabs = APage ? qobject_cast<const QStackedWidget*>(APage->parentWidget()) : nullptr;
  return tabs && tabs->currentWidget() == APage;
}

bool LeavesEdit(const QEvent* AEvent) {
  if (AEvent->type() != QEvent::FocusOut) return false;
  const Qt::FocusReason reason = static_cast<const QFocusEvent*>(AEvent)->reason();
  return reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason;
}
