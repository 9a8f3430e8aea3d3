#pragma once
// The window's helpers that the core's TGlobals leaves to the toolkit: the LED
// tile, switching to a page, and a message box that does not wait.
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <string>

#include "support/uConsts.h"

class QAbstractScrollArea;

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
};

// A one-line label that ends a text too long for its width with "…"; text() stays whole
// for screen readers and tests.
class TElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override;
};
