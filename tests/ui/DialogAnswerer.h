/*
 * Every 30 ms, a timer looks for a modal QMessageBox and clicks its Yes button, or OK when there
 * is no Yes. Each box's text is recorded in `seen`, so tests can ask with Saw what they were
 * shown. Polling starts in the constructor.
 */
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <string>
#include <vector>

// Answers the window's dialogs as a user would: Yes where it asks, OK elsewhere.
class DialogAnswerer {
 public:
  DialogAnswerer() {
    timer_.setInterval(30);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      seen.push_back(box->text().toStdString());
      QAbstractButton* yes = box->button(QMessageBox::Yes);
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      (yes ? yes : ok)->click();
    });
    timer_.start();
  }
  bool Saw(const std::string& AText) const { return std::find(seen.begin(), seen.end(), AText) != seen.end(); }
  std::vector<std::string> seen;

 private:
  QTimer timer_;
};
