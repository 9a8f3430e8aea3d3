#pragma once
// The window's helpers that the core's TGlobals leaves to the toolkit: the LED
// tile, switching to a page, and a message box that does not wait.
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <string>

#include "base/DateTime.h"
#include "support/uConsts.h"

class QAbstractScrollArea;
class QDateTime;
class QDateTimeEdit;

// Fills the tile, sets the label's text and drives the blink timer (500 ms while blinking);
// a tile that does not blink is shown. Nothing happens without the tile or the label.
void SetLedState(TLedState AState, bool ABlink, const QString& AText, QFrame* AColorRect, QLabel* ALabel,
                 QTimer* ATimer);
// Shows the page in its tab control with a slide; for the page already shown its change
// handler runs again, so that the page refreshes. A page outside a tab control is left alone.
void SwitchTab(QWidget* ATab);
// Shows the text in a message box over AParent and returns at once. When the box closes the focus
// goes to AReturnTo, or else back where it was.
void MsgWindow(QWidget* AParent, const std::string& AMessage, QWidget* AReturnTo = nullptr);
// A save dialog fitted to the narrow window: a plain list without the side bar of places, and its
// buttons in a row under the fields, so that longer (translated) labels leave them whole.
void FitFileDialog(QFileDialog& ADialog, QWidget* AWindow);
// A date filter's bound as the program keeps dates (whole seconds of the wall clock).
TDateTime FromQt(const QDateTime& AValue);
// A date edit that can be empty: its minimum stands for "no date" and shows as blank.
QDateTimeEdit* DateEdit(QWidget* AParent, const char* AName, const char* ALabel);
bool IsEmptyDate(const QDateTimeEdit* AEdit);
// The calendar of an empty date edit opens on today, not in the year 2000; with AWholeDay a day
// picked takes the whole day in (an upper bound).
void MakeFriendlyCalendar(QDateTimeEdit* AEdit, bool AWholeDay);
// Names the scroll bars of a scroll area, which a screen reader otherwise finds unnamed.
void NameScrollBars(QAbstractScrollArea* AArea);

// A message box no wider than the window it belongs to, centred on it: the toolkit sizes
// boxes for the screen, which overhangs a narrow fixed-size window.
class TMessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;
  // Asks modally, as QMessageBox's own static functions do; returns the button pressed.
  static StandardButton Ask(QWidget* AParent, Icon AIcon, const QString& AText, StandardButtons AButtons = Ok);

 protected:
  void showEvent(QShowEvent* AEvent) override;
  bool event(QEvent* AEvent) override;

 private:
  void FitToWindow();
  bool FLogged = false;
};

// A one-line label that ends a text too long for its width with "…"; text() stays whole
// for screen readers and tests.
class TElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override;
};
