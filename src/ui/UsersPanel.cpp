// The users panel: the chosen wearer, the list of wearers kept in the local
// store, adding a wearer; hidden for an SL4720, whose wearer is a setting.
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "storage/dDb.h"
#include "support/Norv.Lang.h"
#include "support/Norv.Strings.h"
#include "ui/UsersPanel.h"
#include "ui/dIcons.h"

namespace {

constexpr int kCollapsed = 70;

QString T(const std::string& AText) { return QString::fromStdString(TranslateText(AText)); }

}  // namespace

TUsersPanel::TUsersPanel(TSL47xxDeviceData& ASession, TLook ALook, QWidget* AParent)
    : TPanel({"pnlUser", "Users", "tcUser", "tabUserMain", "tabUserInfo", "btnUserInfo",
              "Add new user or select from the list."},
             AParent),
      DevData(ASession),
      FLook(ALook) {
  AddExtraPage("tabUserSettings", "btnUserSettings", dmIcons().Panels(1), false, "Alerts Settings");
  setFixedHeight(kCollapsed);
  auto* column = new QVBoxLayout(MainPage);
  column->setContentsMargins(4, 0, 4, 2);
  column->setSpacing(2);
  auto* row = new QHBoxLayout();
  auto* icon = new QLabel(MainPage);
  icon->setObjectName("imgUsers");
  icon->setPixmap(dmIcons().Named("users").pixmap(26, 26));
  row->addWidget(icon);
  tcUserSel = new TTabControl(MainPage);
  tcUserSel->setObjectName("tcUserSel");
  tcUserSel->setFixedHeight(40);
  tabUserSel = new QWidget(tcUserSel);
  tabUserSel->setObjectName("tabUserSel");
  auto* sel = new QHBoxLayout(tabUserSel);
  sel->setContentsMargins(0, 0, 0, 0);
  lblUsers = new QPushButton(tabUserSel);
  lblUsers->setObjectName("lblUsers");
  lblUsers->setProperty("styleClass", "UserChoice");
  lblUsers->setFlat(true);
  connect(lblUsers, &QPushButton::clicked, this, [this] { ShowUsersList(true); });
  sel->addWidget(lblUsers);
  tabUserSelAdd = new QWidget(tcUserSel);
  tabUserSelAdd->setObjectName("tabUserSelAdd");
  auto* add = new QHBoxLayout(tabUserSelAdd);
  add->setContentsMargins(0, 0, 0, 0);
  edtUserAdd = new QLineEdit(tabUserSelAdd);
  edtUserAdd->setObjectName("edtUserAdd");
  edtUserAdd->setMaxLength(10);
  edtUserAdd->setPlaceholderText("New User Name...");
  edtUserAdd->setAccessibleName("New User Name");
  edtUserAdd->installEventFilter(this);
  add->addWidget(edtUserAdd);
  tcUserSel->addWidget(tabUserSel);
  tcUserSel->addWidget(tabUserSelAdd);
  tcUserSel->OnChange = [this](TTabControl*) { UserSelChange(); };
  row->addWidget(tcUserSel, 1);
  column->addLayout(row);
  lstUserSel = new QListWidget(MainPage);
  lstUserSel->setObjectName("lstUserSel");
  lstUserSel->setAccessibleName("Users");
  connect(lstUserSel, &QListWidget::itemClicked, this, [this](QListWidgetItem* i) { lstUserSelItemClick(i); });
  connect(lstUserSel, &QListWidget::itemActivated, this, [this](QListWidgetItem* i) { lstUserSelItemClick(i); });
  column->addWidget(lstUserSel, 1);
  aniUsersList = new QVariantAnimation(this);
  aniUsersList->setDuration(200);
  aniUsersList->setStartValue(kCollapsed);
  connect(aniUsersList, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { setFixedHeight(v.toInt()); });
  // Collapsed, the panel shows the choice only.
  connect(aniUsersList, &QVariantAnimation::finished, this,
          [this] { lstUserSel->setVisible(height() != kCollapsed); });
  lstUserSel->hide();
  // The wearer's name is never translated.
  for (QWidget* w : std::initializer_list<QWidget*>{lblUsers, edtUserAdd}) TLang::ExcludeFromTranslation(w);
  tcUserSel->Activate(tabUserSel);
  ShowUsersList(false);
  Tabs->Activate(MainPage);
}

void TUsersPanel::ApplyLanguage() {
  if (IsNoUser(FSelectedUserName)) lblUsers->setText(T("CHOOSE USER"));
}

bool TUsersPanel::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched == edtUserAdd) {
    if (AEvent->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(AEvent)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (FocusAfterAdd) FocusAfterAdd->setFocus();  // ends the editing
        return true;
      }
    } else if (LeavesEdit(AEvent) && tcUserSel->currentWidget() == tabUserSelAdd) {
      UserAddDone();
    }
  }
  return TPanel::eventFilter(AWatched, AEvent);
}

bool TUsersPanel::IsNoUser(const std::string& AName) const {
  return AName.empty() || strs::UpperAscii(AName) == strs::UpperAscii(TranslateText("CHOOSE USER"));
}

void TUsersPanel::SetChosenUser(const std::string& AName) {
  if (IsNoUser(AName)) {
    lblUsers->setText(T("CHOOSE USER"));
    SelectUser("");
  } else {
    lblUsers->setText(QString::fromStdString(AName));
    SelectUser(AName);
  }
}

void TUsersPanel::SelectUser(const std::string& AName) {
  FSelectedUserID = dmDb().GetUserID(AName);
  FSelectedUserName = AName;
  DevData.SetUserName(AName);
}

void TUsersPanel::FillUserList() {
  lstUserSel->setUpdatesEnabled(false);
  lstUserSel->clear();
  std::vector<std::string> users;
  dmDb().GetUsers(&users);
  QStringList sorted;
  for (const auto& u : users) sorted << QString::fromStdString(u);
  sorted.sort(Qt::CaseInsensitive);
  const auto add = [this](const QString& text, uint32_t colour) {
    auto* item = new QListWidgetItem(text, lstUserSel);
    item->setForeground(Argb(colour));
  };
  // Red and blue as light as the list's background needs for the text to stay legible.
  const bool orvantis = FLook == TLook::Orvantis;
  add(T("Add User"), orvantis ? 0xFFFFD0D0 : 0xFFFF8A80);
  for (const QString& u : sorted) add(u, 0xFFFFFFFF);
  add(T("Cancel..."), orvantis ? 0xFFA8E4FF : 0xFF5CC8FF);
  lstUserSel->setUpdatesEnabled(true);
}

void TUsersPanel::ShowUsersList(bool AShow) {
  if (AShow) {
    FillUserList();
    if (height() != kCollapsed) return;  // mid-animation: only the list is refilled
    lstUserSel->show();
    aniUsersList->setDirection(QAbstractAnimation::Forward);
    aniUsersList->setEndValue(std::max(kCollapsed, OpenHeight ? OpenHeight() : kCollapsed));
    aniUsersList->setDuration(TTabControl::SlideMs());
    aniUsersList->start();
    if (TTabControl::SlideMs() <= 0) setFixedHeight(aniUsersList->endValue().toInt());
    lstUserSel->setFocus();
    return;
  }
  if (height() == kCollapsed) return;
  aniUsersList->setEndValue(height());
  aniUsersList->setDirection(QAbstractAnimation::Backward);
  aniUsersList->setDuration(TTabControl::SlideMs());
  aniUsersList->start();
  if (TTabControl::SlideMs() <= 0) {
    setFixedHeight(kCollapsed);
    lstUserSel->hide();
  }
}

void TUsersPanel::lstUserSelItemClick(QListWidgetItem* AItem) {
  if (!AItem) return;
  const int index = lstUserSel->row(AItem);
  if (index == 0) {
    tcUserSel->SwitchTo(tabUserSelAdd);
    edtUserAdd->clear();
    edtUserAdd->setFocus();
  } else if (index < lstUserSel->count() - 1) {
    SetChosenUser(AItem->text().toStdString());
  }
  ShowUsersList(false);
}

void TUsersPanel::UserAddDone() {
  const std::string name = edtUserAdd->text().toStdString();
  if (name.empty()) {
    tcUserSel->SwitchTo(tabUserSel);
    SetChosenUser("");
    return;
  }
  dmDb().AddUser(name);
  edtUserAdd->clear();
  FillUserList();
  tcUserSel->SwitchTo(tabUserSel);
  SetChosenUser(name);
}

void TUsersPanel::UserSelChange() {
  if (tcUserSel->currentWidget() != tabUserSel) ShowUsersList(false);
}

void TUsersPanel::ReturnToUserChoice() {
  if (tcUserSel->currentWidget() == tabUserSelAdd) tcUserSel->SwitchTo(tabUserSel);
}
