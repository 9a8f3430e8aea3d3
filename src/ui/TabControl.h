#pragma once
// A tab control without visible tabs, switched by code with a slide
// transition, as every screen and panel of the window is built.
#include <QStackedWidget>
#include <functional>

class QTimer;

class QPropertyAnimation;

class TTabControl : public QStackedWidget {
 public:
  explicit TTabControl(QWidget* AParent = nullptr);
  ~TTabControl() override;

  // Slides to the page (from the right when it comes after the current one); switching to the
  // active page runs the change handler again, so the page refreshes.
  void SwitchTo(QWidget* APage);
  // Activates the page at once, without a slide.
  void Activate(QWidget* APage);
  QWidget* ActiveTab() const { return currentWidget(); }
  QWidget* FirstTab() const { return widget(0); }

  // Run after every change of the active page, and for a switch to the page already active.
  std::function<void(TTabControl* Sender)> OnChange;
  // The auto-return timer of a panel's page, attached while it runs.
  QTimer* ReturnTimer = nullptr;

  // Slides take this long; tests and screenshots set 0.
  static int& SlideMs();

 private:
  bool Sliding() const;
  bool UnderSlide() const;  // a tab control around this one slides a picture over it
  QPropertyAnimation* FSlide = nullptr;  // a child of the sliding picture, which goes with it
  QWidget* FSlideShot = nullptr;
};
