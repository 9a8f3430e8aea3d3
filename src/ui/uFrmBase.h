#pragma once
// The window's base: the main tab control tcMain, the tutorial pages, the
// swipe gestures (a mouse drag counts as a swipe on a desktop) and the
// after-show hook, called once, 200 ms after the window was first shown.
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>

#include "ui/TabControl.h"

enum class TSwipe { Left, Right };

class TfrmBase : public QWidget {
 public:
  explicit TfrmBase(QWidget* AParent = nullptr);

  void DisplayTutorial();
  std::function<void()> OnAfterShow;
  // A horizontal drag of at least 80 pixels over the control is a swipe.
  void OnSwipe(QWidget* AControl, std::function<void(TSwipe)> AHandler);

  TTabControl* tcMain = nullptr;
  QWidget* tabTutorial = nullptr;
  TTabControl* tcTutorial = nullptr;
  std::array<QWidget*, 8> tabTutorialPages{};
  std::array<QLabel*, 8> imgTutorial{};
  QPushButton* btnTutorialBack = nullptr;
  QPushButton* btnTutorialNext = nullptr;
  QPushButton* btnTutorialClose = nullptr;
  int TutorialTabsCount = 8;

 protected:
  void showEvent(QShowEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  // Moves through the tutorial; a page at or past the end closes it.
  void TutorialGo(int AIndex);
  void UpdateTutorialButtons();
  virtual void CloseTutorial() = 0;

 private:
  QTimer* FtmrOnAfterShow = nullptr;
  bool FShown = false;
  std::map<QObject*, std::function<void(TSwipe)>> FSwipes;
  QPoint FPressAt;
  QObject* FPressOn = nullptr;
};
