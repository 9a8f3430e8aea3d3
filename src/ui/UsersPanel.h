#pragma once
// The users panel of the dashboard: the chosen wearer, the list of wearers
// kept in the local store, adding a wearer; hidden for an SL4720, whose
// wearer is a setting.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVariantAnimation>
#include <functional>
#include <string>

#include "model/SL47xx.Data.h"
#include "ui/Panel.h"
#include "ui/Screen.h"

class TUsersPanel : public TPanel {
 public:
  TUsersPanel(TSL47xxDeviceData& ASession, TLook ALook, QWidget* AParent);

  // The height the panel opens to, to show its list.
  std::function<int()> OpenHeight;
  // Where the focus goes when Enter ends the name of a new wearer.
  QWidget* FocusAfterAdd = nullptr;

  void ApplyLanguage();
  void SetChosenUser(const std::string& AName);
  void ShowUsersList(bool AShow);
  void lstUserSelItemClick(QListWidgetItem* AItem);
  void ReturnToUserChoice();
  int SelectedUserID() const { return FSelectedUserID; }
  const std::string& SelectedUserName() const { return FSelectedUserName; }

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  bool IsNoUser(const std::string& AName) const;
  void SelectUser(const std::string& AName);
  void FillUserList();
  void UserAddDone();
  void UserSelChange();

  TSL47xxDeviceData& DevData;
  TLook FLook;
  TTabControl* tcUserSel = nullptr;
  QWidget* tabUserSel = nullptr;
  QWidget* tabUserSelAdd = nullptr;
  QPushButton* lblUsers = nullptr;
  QLineEdit* edtUserAdd = nullptr;
  QListWidget* lstUserSel = nullptr;
  QVariantAnimation* aniUsersList = nullptr;
  int FSelectedUserID = 0;
  std::string FSelectedUserName;
};
