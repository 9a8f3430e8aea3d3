#pragma once
// An on/off switch drawn as a sliding knob. It is a checkable button, so the
// keyboard (Space) toggles it and a screen reader reads it as a button with
// its state; its accessible name is its row's label.
#include <QAbstractButton>

class TSwitch : public QAbstractButton {
 public:
  TSwitch(const QString& AAccessibleName, QWidget* AParent);
  QSize sizeHint() const override { return {46, 26}; }

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
};
