#include "ui/UiGlobals.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QSignalBlocker>
#include <QLayout>
#include <QMessageBox>
#include <QShowEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include "platform/Log.h"
#include "ui/TabControl.h"

namespace {

QColor ArgbColor(uint32_t AValue) {
  return QColor::fromRgb((AValue >> 16) & 0xFF, (AValue >> 8) & 0xFF, AValue & 0xFF, (AValue >> 24) & 0xFF);
}

}  // namespace

void SetLedState(TLedState AState, bool ABlink, const QString& AText, QFrame* AColorRect, QLabel* ALabel,
                 QTimer* ATimer) {
  if (!AColorRect || !ALabel) return;
  if (AState != ledDoNotTouch) {
    const QColor fill = ArgbColor(LedStateColor(AState, 0));
    AColorRect->setStyleSheet(QString("background-color: %1;").arg(fill.name(QColor::HexArgb)));
    // Dark text on the light fills (yellow, green), so that the text stays legible.
    const double light = 0.2126 * fill.redF() + 0.7152 * fill.greenF() + 0.0722 * fill.blueF();
    ALabel->setStyleSheet(light > 0.6 && fill.alpha() > 0 ? "color: #1A1A1A;" : "color: #FFFFFF;");
  }
  ALabel->setText(AText);
  if (AState == ledDoNotTouch) return;
  if (ATimer) {
    if (ABlink) {
      ATimer->setInterval(500);
      ATimer->start();
    } else {
      ATimer->stop();
    }
  }
  if (!ABlink) AColorRect->setVisible(true);
}

void SwitchTab(QWidget* ATab) {
  for (QWidget* p = ATab ? ATab->parentWidget() : nullptr; p; p = p->parentWidget())
    if (auto* tabs = dynamic_cast<TTabControl*>(p); tabs && tabs->indexOf(ATab) >= 0) {
      tabs->SwitchTo(ATab);
      return;
    }
}

void MsgWindow(QWidget* AParent, const std::string& AMessage, QWidget* AReturnTo) {
  auto* box = new TMessageBox(QMessageBox::Information, AParent ? AParent->window()->windowTitle() : QString(),
                              QString::fromStdString(AMessage), QMessageBox::Ok, AParent);
  box->setTextFormat(Qt::PlainText);  // messages may quote what a server or a file said
  box->setObjectName("MsgWindow");
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The keyboard goes on where it was: a screen reader user would otherwise start again at the top.
  QPointer<QWidget> from = AReturnTo ? AReturnTo : QApplication::focusWidget();
  QObject::connect(box, &QDialog::finished, box, [from] {
    if (!from || !from->isVisible() || !from->isEnabled()) return;
    from->activateWindow();
    from->setFocus(Qt::ActiveWindowFocusReason);
  });
  box->open();
}

QMessageBox::StandardButton TMessageBox::Ask(QWidget* AParent, Icon AIcon, const QString& AText,
                                              StandardButtons AButtons) {
  TMessageBox box(AIcon, AParent ? AParent->window()->windowTitle() : QString(), AText, AButtons, AParent);
  return static_cast<StandardButton>(box.exec());
}

void TMessageBox::showEvent(QShowEvent* AEvent) {
  // What the user is told goes to the log too, once, errors as errors.
  if (!FLogged) {
    FLogged = true;
    const platform::LogLevel level = icon() == Critical  ? platform::LogLevel::Error
                                     : icon() == Warning ? platform::LogLevel::Warning
                                                         : platform::LogLevel::Info;
    platform::Log(level, "window", "shown: " + text().toStdString());
  }
  QMessageBox::showEvent(AEvent);  // sizes the box for the screen and centres it
  FitToWindow();
  const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  if (owner && !AEvent->spontaneous()) move(owner->geometry().center() - QPoint(width() / 2, height() / 2));
}

bool TMessageBox::event(QEvent* AEvent) {
  // The box's own answer to a layout request sizes it for the screen again.
  if (AEvent->type() != QEvent::LayoutRequest || !isVisible()) return QMessageBox::event(AEvent);
  const bool handled = QDialog::event(AEvent);
  FitToWindow();
  return handled;
}

void TMessageBox::FitToWindow() {
  const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  if (!owner) return;
  const int limit = owner->width() - 16;
  if (width() <= limit || limit < 100) return;
  // Wrap the texts and let the height follow the narrower width.
  for (auto* label : findChildren<QLabel*>())
    if (label->objectName().startsWith("qt_msgbox_") && !label->wordWrap()) label->setWordWrap(true);
  layout()->activate();
  const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(limit)
                                                    : layout()->totalMinimumSize().height();
  setFixedSize(limit, height);
}

void NameScrollBars(QAbstractScrollArea* AArea) {
  AArea->verticalScrollBar()->setAccessibleName("Scroll up and down");
  AArea->horizontalScrollBar()->setAccessibleName("Scroll sideways");
}

void TElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                        foregroundRole());
}

namespace {

// Turns the calendar of an empty date edit to today as it opens.
class TCalendarOpener : public QObject {
 public:
  explicit TCalendarOpener(QDateTimeEdit* AEdit) : QObject(AEdit), FEdit(AEdit) {}

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override {
    if (AEvent->type() == QEvent::Show && IsEmptyDate(FEdit)) {
      // Silently: a calendar closed without a pick leaves the edit empty.
      auto* calendar = static_cast<QCalendarWidget*>(AWatched);
      const QSignalBlocker quiet(calendar);
      calendar->setSelectedDate(QDate::currentDate());
    }
    return false;
  }

 private:
  QDateTimeEdit* FEdit;
};

// Tab leaves the edit: the edit's own Tab walks its sections, and an empty edit (its special
// text) kept the keyboard there for good. The arrow keys still move between the sections.
class TDateEdit : public QDateTimeEdit {
 public:
  using QDateTimeEdit::QDateTimeEdit;

 protected:
  bool focusNextPrevChild(bool ANext) override { return QWidget::focusNextPrevChild(ANext); }
};

}  // namespace

TDateTime FromQt(const QDateTime& AValue) {
  const QDate d = AValue.date();
  const QTime t = AValue.time();
  return TDateTime::FromParts(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
}

QDateTimeEdit* DateEdit(QWidget* AParent, const char* AName, const char* ALabel) {
  auto* edit = new TDateEdit(AParent);
  edit->setObjectName(AName);
  edit->setAccessibleName(ALabel);
  edit->setCalendarPopup(true);
  edit->setDisplayFormat("yyyy-MM-dd HH:mm");
  edit->setMinimumDateTime(QDateTime(QDate(2000, 1, 1), QTime(0, 0)));
  edit->setSpecialValueText(" ");
  edit->setDateTime(edit->minimumDateTime());
  return edit;
}

bool IsEmptyDate(const QDateTimeEdit* AEdit) { return AEdit->dateTime() == AEdit->minimumDateTime(); }

void MakeFriendlyCalendar(QDateTimeEdit* AEdit, bool AWholeDay) {
  QCalendarWidget* calendar = AEdit->calendarWidget();
  calendar->installEventFilter(new TCalendarOpener(AEdit));
  if (!AWholeDay) return;
  const auto pick = [AEdit](QDate ADate) { AEdit->setDateTime(QDateTime(ADate, QTime(23, 59, 59))); };
  QObject::connect(calendar, &QCalendarWidget::clicked, AEdit, pick);
  QObject::connect(calendar, &QCalendarWidget::activated, AEdit, pick);
}

void FitFileDialog(QFileDialog& ADialog, QWidget* AWindow) {
  ADialog.setViewMode(QFileDialog::List);
  for (const char* part : {"sidebar", "listModeButton", "detailModeButton"})
    if (auto* widget = ADialog.findChild<QWidget*>(part)) widget->hide();
  auto* grid = qobject_cast<QGridLayout*>(ADialog.layout());
  auto* buttons = ADialog.findChild<QDialogButtonBox*>("buttonBox");
  if (grid && buttons) {
    grid->removeWidget(buttons);
    buttons->setOrientation(Qt::Horizontal);
    grid->addWidget(buttons, grid->rowCount(), 0, 1, grid->columnCount());
  }
  ADialog.resize(AWindow->width(), std::min(420, AWindow->height() - 60));
}
