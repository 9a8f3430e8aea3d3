// What a screen reader finds on each screen: every control the window names,
// by role and by its visible label, and labels that show a value exposing it.
#include <QAccessible>
#include <QComboBox>
#include <QScrollBar>
#include <functional>
#include <map>

#include "storage/uConfiguration.h"

#include "WindowFixture.h"

namespace {

// A snapshot of one accessible element, copied out of the live tree. The role, the Name text and
// the state flags keep the values they had at walk time, so later changes need a fresh walk.
// `visible` is the inverse of the `invisible` state flag.
struct Node {
  QAccessible::Role role;
  QString name;
  bool visible;
  bool checkable;
  bool checked;
};

// Depth-first and pre-order: each node is pushed before its children, so the vector follows tree
// order. A null interface adds nothing. The depth cap of 60 ends the recursion on a tree that is
// too deep or that loops back on itself.
void Walk(QAccessibleInterface* AIface, std::vector<Node>& AOut, int ADepth = 0) {
  if (!AIface || ADepth > 60) return;
  const QAccessible::State s = AIface->state();
  AOut.push_back({AIface->role(), AIface->text(QAccessible::Name), !s.invisible, bool(s.checkable), bool(s.checked)});
  for (int i = 0; i < AIface->childCount(); ++i) Walk(AIface->child(i), AOut, ADepth + 1);
}

// Walks the whole accessible tree, starting at the window's own interface.
std::vector<Node> Tree(QWidget* AWindow) {
  std::vector<Node> nodes;
  Walk(QAccessible::queryAccessibleInterface(AWindow), nodes);
  return nodes;
}

// Returns the first match whose name is exactly equal. Nodes flagged invisible are skipped, so a
// hidden control counts as absent. The pointer points into `ANodes` and is valid only while that
// vector lives.
const Node* FindNode(const std::vector<Node>& ANodes, QAccessible::Role ARole, const QString& AName) {
  for (const Node& n : ANodes)
    if (n.visible && n.role == ARole && n.name == AName) return &n;
  return nullptr;
}

// Builds one bracketed entry for each wanted pair that has no visible match, with the role printed
// as its enum's integer. An empty result means every pair was found. Comparing against ""
// therefore prints the list of missing pairs when a test fails.
std::string Missing(const std::vector<Node>& ANodes, const std::vector<std::pair<QAccessible::Role, QString>>& AWanted) {
  std::string missing;
  for (const auto& [role, name] : AWanted)
    if (!FindNode(ANodes, role, name)) missing += " [" + std::to_string(role) + " " + name.toStdString() + "]";
  return missing;
}

using R = QAccessible::Role;

}  // namespace

TEST_F(WindowTest, ScreenReadersFindTheConnectionScreen) {
  // One Bluetooth and one USB device are discovered first, so the connection list holds device
  // rows under its headings.
  Ble().SimDiscovered({{"C4:7F:51:12:34:56", "SL4720_Site3"}});
  Usb().SimDiscovered({{"/dev/ttyUSB0", "/dev/ttyUSB0"}});
  const auto nodes = Tree(window.get());
  // The group headings show up as list items, next to the device rows.
  EXPECT_EQ(Missing(nodes, {{R::List, "Discovered Sealora Devices:"},
                            {R::ListItem, "SL4720_Site3"},
                            {R::ListItem, "/dev/ttyUSB0"},
                            {R::ListItem, "Bluetooth Devices:"},
                            {R::StaticText, "This is not a Fit Test which must be carried out by a trained professional."}}),
            "");
}

TEST_F(WindowTest, ScreenReadersFindTheDashboardAndItsValues) {
  // Temperature and humidity data and an alert are fed in before the walk, so that the value
  // labels show something.
  Connect();
  Usb().SimData(cmdTempHumid, {0x00, 0xE6, 0x29});
  Alert(0x55);
  const auto nodes = Tree(window.get());
  // The expected names of the sensor and clock labels are read from the labels themselves at run
  // time. The check is that a label's Name equals what it shows, whatever the formatting.
  EXPECT_EQ(Missing(nodes, {{R::Button, "Dashboard"},
                            {R::Button, "Reports"},
                            {R::Button, "Settings"},
                            {R::Button, "Disconnect"},
                            {R::Button, "Information"},
                            {R::Button, "CHOOSE USER"},
                            {R::StaticText, "Users"},
                            {R::StaticText, "Result"},
                            {R::StaticText, "Sensors"},
                            // Value labels read out what they show.
                            {R::StaticText, "Sealora PASS"},
                            {R::StaticText, Child<QLabel>("lblSensorTemperature")->text()},
                            {R::StaticText, Child<QLabel>("lblSensorHumidity")->text()},
                            {R::StaticText, window->lblDateTime->text()}}),
            "");
  // Adding a wearer: the edit is named by what it asks for.
  QTest::mouseClick(Child<QPushButton>("lblUsers"), Qt::LeftButton);
  // Clicking the user choice shows the list of users, exposed as a List named "Users".
  EXPECT_NE(FindNode(Tree(window.get()), R::List, "Users"), nullptr);
  // The item-click handler is called directly with row 0. The next line checks that this leads to
  // the name edit.
  window->tabDashboard->Users()->lstUserSelItemClick(Child<QListWidget>("lstUserSel")->item(0));
  EXPECT_NE(FindNode(Tree(window.get()), R::EditableText, "New User Name"), nullptr);
}

TEST_F(WindowTest, ScreenReadersFindTheSettingsWithTheirStates) {
  Connect();
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  auto nodes = Tree(window.get());
  EXPECT_EQ(Missing(nodes, {{R::Button, "Device Settings..."},
                            {R::Button, "Information..."},
                            {R::Button, "Cloud Settings..."},
                            {R::Button, "Application Settings..."},
                            {R::StaticText, "SL4710"}}),
            "");
  // The row exists but is hidden. FindNode skips invisible nodes, so null is expected.
  EXPECT_EQ(FindNode(nodes, R::Button, "Alerts Settings..."), nullptr);  // hidden row

  // Tag 3 opens the cloud settings page, the same mapping that the screen table in a later test
  // uses.
  window->tabSettings->SettingsMenuClick(3);
  nodes = Tree(window.get());
  const Node* useCloud = nullptr;
  // The switch is found by its name and its checkable flag instead of by a role. If several nodes
  // match, the last one wins.
  for (const Node& n : nodes)
    if (n.visible && n.name == "Use Cloud" && n.checkable) useCloud = &n;
  ASSERT_NE(useCloud, nullptr) << "the switch is a checkable control named by its row";
  EXPECT_FALSE(useCloud->checked);
  EXPECT_EQ(Missing(nodes, {{R::EditableText, "Cloud Address"}, {R::Button, "Back..."}}), "");

  // Tag 1000 returns to the settings menu, and tag 5 then opens the application settings from it.
  window->tabSettings->SettingsMenuClick(1000);
  window->tabSettings->SettingsMenuClick(5);
  // A list box's name on Linux is its value; its label reaches the reader as a relation.
  QAccessibleInterface* box = QAccessible::queryAccessibleInterface(Child<QComboBox>("cbSettingsAppLang"));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->role(), R::ComboBox);
  EXPECT_EQ(box->text(QAccessible::Value), "English");
  bool labelled = false;
  // The combo box's Name is not checked, because it carries the value. Only the Label relation is
  // checked, and any related interface whose Name is the label text is enough.
  for (const auto& [other, relation] : box->relations(QAccessible::Label))
    labelled = labelled || other->text(QAccessible::Name) == "Language:";
  EXPECT_TRUE(labelled);
}

TEST_F(WindowTest, TheKeyboardReachesEveryControlOfTheDashboard) {
  Connect();
  // The window is activated and a button focused so that `QApplication::focusWidget` has a widget
  // to send Tab to. The first `keyClick` target depends on this.
  window->activateWindow();
  window->btnDashboard->setFocus();
  std::set<QWidget*> reached;
  // 200 Tab presses are far more than the dashboard has stops, so the focus cycles through every
  // stop more than once. The set keeps each widget once.
  for (int i = 0; i < 200; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached.insert(QApplication::focusWidget());
  }
  for (QWidget* w : std::initializer_list<QWidget*>{window->btnDashboard, window->btnReports, window->btnSettings,
                                                    window->imgLogo, Child<QPushButton>("lblUsers"), Child<TPanel>("pnlLed")->InfoButton,
                                                    Child<TPanel>("pnlResult")->InfoButton, Child<TPanel>("pnlSensors")->InfoButton})
    EXPECT_TRUE(reached.contains(w)) << w->objectName().toStdString();
  // Space on the user choice opens the list, and the arrow keys and Enter pick a wearer.
  Child<QPushButton>("lblUsers")->setFocus();
  // Space opens the list. Two Down presses and Return then pick an entry, and the list must hide
  // again afterwards.
  QTest::keyClick(Child<QPushButton>("lblUsers"), Qt::Key_Space);
  ASSERT_TRUE(Child<QListWidget>("lstUserSel")->isVisible());
  QTest::keyClick(Child<QListWidget>("lstUserSel"), Qt::Key_Down);
  QTest::keyClick(Child<QListWidget>("lstUserSel"), Qt::Key_Down);
  QTest::keyClick(Child<QListWidget>("lstUserSel"), Qt::Key_Return);
  EXPECT_FALSE(Child<QListWidget>("lstUserSel")->isVisible());
}

namespace {

// The first visible node of the role whose name starts with APrefix, searched below AIface.
QAccessibleInterface* FindIface(QAccessibleInterface* AIface, QAccessible::Role ARole, const QString& APrefix,
                                int ADepth = 0) {
  // The same depth cap as Walk applies here. The name is matched by prefix, so names with a
  // changing tail, such as a countdown, are still found. The search is pre-order, so the first
  // match in tree order is returned.
  if (!AIface || ADepth > 60) return nullptr;
  if (AIface->role() == ARole && !AIface->state().invisible && AIface->text(QAccessible::Name).startsWith(APrefix))
    return AIface;
  for (int i = 0; i < AIface->childCount(); ++i)
    if (QAccessibleInterface* found = FindIface(AIface->child(i), ARole, APrefix, ADepth + 1)) return found;
  return nullptr;
}

// The Name as a screen reader gets it, which is not necessarily the widget's `accessibleName`.
QString NameOf(QWidget* AWidget) { return QAccessible::queryAccessibleInterface(AWidget)->text(QAccessible::Name); }

// The payload is two values encoded by `UInt32_ToData`, 340 followed by 250, joined into one byte
// vector.
TBytes AlarmPayload() {
  TBytes payload = TGlobals::UInt32_ToData(340);
  const TBytes reference = TGlobals::UInt32_ToData(250);
  payload.insert(payload.end(), reference.begin(), reference.end());
  return payload;
}

}  // namespace

TEST_F(WindowTest, ScreenReadersFindEachAlertWithItsCountdownAndCancelButton) {
  Connect("SL4720_Site3");
  Alert(0x22, AlarmPayload());
  Alert(0x23, AlarmPayload());
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window.get());
  // The alerts list is found by prefix, because only the start of its name is fixed.
  QAccessibleInterface* list = FindIface(root, R::List, "Alerts List");
  ASSERT_NE(list, nullptr);
  // Two alerts were raised, so the list has one child for each.
  ASSERT_EQ(list->childCount(), 2) << "each open alert is an element of the list";
  QAccessibleInterface* impact = list->child(0);
  EXPECT_EQ(impact->role(), R::AlertMessage);
  // The name joins the alert's kind, the remaining and total timeout, the counter and the status,
  // separated by commas.
  EXPECT_EQ(impact->text(QAccessible::Name).toStdString(),
            "Impact, Timeout: 30/30, Counter: 1, Waiting for user cancel...");
  // The row's parent in the accessible tree is the alerts list widget itself.
  EXPECT_EQ(impact->parent()->object(), Child<QListWidget>("lvAlerts"));
  EXPECT_EQ(list->indexOfChild(list->child(1)), 1);
  EXPECT_TRUE(list->child(1)->text(QAccessible::Name).startsWith("Fall Protection, Timeout: 30/30"));
  // The countdown reads out as it runs.
  window->tabAlert->Alerts()->Tick();
  // The interface fetched before the tick is asked again and gives the updated text, so the name
  // is computed live rather than stored.
  EXPECT_TRUE(impact->text(QAccessible::Name).startsWith("Impact, Timeout: 29/30, Counter: 1"));

  // Its Cancel is a push button named for its alert, and pressing it cancels that alert.
  QAccessibleInterface* cancel = FindIface(impact, R::Button, "Cancel Impact");
  ASSERT_NE(cancel, nullptr);
  ASSERT_NE(cancel->actionInterface(), nullptr);
  // The button is pressed through the accessible action interface, as a screen reader would press
  // it, not with a mouse event.
  cancel->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // The row count is polled until it drops to one, instead of being checked at once.
  EXPECT_TRUE(Eventually([&] { return Child<QListWidget>("lvAlerts")->count() == 1; }));
  EXPECT_EQ(window->tabAlert->FindAlertRow(static_cast<TAlertType>(0x22)), nullptr);
  // The list is looked up again from the root after the removal, instead of reusing the earlier
  // interface.
  list = FindIface(root, R::List, "Alerts List");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->childCount(), 1);
  EXPECT_TRUE(list->child(0)->text(QAccessible::Name).startsWith("Fall Protection"));
}

TEST_F(WindowTest, EveryTabStopOfTheWorkingPagesHasAName) {
  Connect();
  struct Screen {
    const char* name;
    std::function<void()> open;
  };
  // Each settings page is opened from the menu: tag 1000 goes back first, then the wanted tag is
  // clicked.
  const auto settings = [&](int ATag) {
    window->tabSettings->SettingsMenuClick(1000);  // back to the menu first
    window->tabSettings->SettingsMenuClick(ATag);
  };
  const std::vector<Screen> screens = {
      {"dashboard", [&] { QTest::mouseClick(window->btnDashboard, Qt::LeftButton); }},
      {"reports", [&] { QTest::mouseClick(window->btnReports, Qt::LeftButton); }},
      {"history", [&] { QTest::mouseClick(Child<QToolButton>("imgReportsJobHistory"), Qt::LeftButton); }},
      {"settings menu", [&] { QTest::mouseClick(window->btnSettings, Qt::LeftButton); }},
      {"device settings", [&] { settings(1); }},
      {"information", [&] { settings(2); }},
      {"cloud settings", [&] { settings(3); }},
      {"application settings", [&] { settings(5); }},
  };
  window->activateWindow();
  for (const Screen& screen : screens) {
    screen.open();
    // Each screen's tab walk starts from the same button.
    window->btnDashboard->setFocus();
    QStringList unnamed;
    // 80 Tab presses for each screen. Whitespace-only names count as unnamed, because the name is
    // trimmed before the check. Each entry records the object name and the class name for the
    // failure message.
    for (int i = 0; i < 80; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* w = QApplication::focusWidget();
      if (w && NameOf(w).trimmed().isEmpty()) unnamed << w->objectName() + " (" + w->metaObject()->className() + ")";
    }
    // The tab cycle visits the same widget many times, so duplicates are removed before reporting.
    unnamed.removeDuplicates();
    EXPECT_TRUE(unnamed.isEmpty()) << screen.name << ": " << unnamed.join(", ").toStdString();
  }
}

TEST_F(WindowTest, TheLinkHeadingsAreNoChoice) {
  Ble().SimDiscovered({{"C4:7F:51:12:34:56", "SL4720_Site3"}});
  Usb().SimDiscovered({{"/dev/ttyUSB0", "/dev/ttyUSB0"}});
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window.get());
  for (const QString& heading : {QString("Bluetooth Devices:"), QString("USB Devices:")}) {
    QAccessibleInterface* row = FindIface(root, R::ListItem, heading);
    ASSERT_NE(row, nullptr) << heading.toStdString();
    // Headings must not be selectable, while a device row must be, as the next line checks.
    EXPECT_FALSE(row->state().selectable) << heading.toStdString();
  }
  EXPECT_TRUE(FindIface(root, R::ListItem, "SL4720_Site3")->state().selectable);
  // A click on a heading neither selects it nor starts a connection.
  QListWidgetItem* heading = Child<QListWidget>("lvConnecting")->item(0);
  // The click lands at the centre of the row's rectangle in viewport coordinates, as a real mouse
  // click would.
  QTest::mouseClick(Child<QListWidget>("lvConnecting")->viewport(), Qt::LeftButton, {},
                    Child<QListWidget>("lvConnecting")->visualItemRect(heading).center());
  EXPECT_FALSE(heading->isSelected());
  // After one waiting tick, the status label must not start with "Connecting". That shows the
  // click did not start a connection.
  window->tabConnecting->WaitingTick();
  EXPECT_FALSE(Child<QLabel>("lblConnectingWaiting")->text().startsWith("Connecting"))
      << Child<QLabel>("lblConnectingWaiting")->text().toStdString();
  // Discovering the device again leaves the connection page in place, because no connection is
  // pending.
  Ble().SimDiscovered({{"C4:7F:51:12:34:56", "SL4720_Site3"}});
  EXPECT_EQ(Page(), window->tabConnecting);
}

namespace {

// Every accessible name and tool tip in the window, by control.
std::map<QWidget*, std::pair<QString, QString>> NamesAndTips(QWidget* AWindow) {
  std::map<QWidget*, std::pair<QString, QString>> all;
  // Only widgets with a non-empty accessible name or tool tip are included. The map is keyed by
  // widget pointer, so two calls on the same window can be compared entry by entry.
  for (QWidget* w : AWindow->findChildren<QWidget*>())
    if (!w->accessibleName().isEmpty() || !w->toolTip().isEmpty()) all[w] = {w->accessibleName(), w->toolTip()};
  return all;
}

void UseLanguage(TTestWindow& AWindow, const std::string& AName) {
  // The language is stored in the configuration first, and the window is then told to apply it.
  Configuration().SetLanguage(AName);
  AWindow.ApplyLanguage();
}

}  // namespace

TEST_F(WindowTest, ScreenReadersHearTheChosenLanguage) {
  Connect();
  UseLanguage(*window, "Deutsch");
  EXPECT_EQ(NameOf(window->imgLogo).toStdString(), "Trennen");
  EXPECT_EQ(window->imgLogo->toolTip().toStdString(), "Trennen");
  EXPECT_EQ(NameOf(Child<TPanel>("pnlLed")->InfoButton).toStdString(), "Informationen");
  EXPECT_EQ(Child<TPanel>("pnlInfo")->InfoButton->toolTip().toStdString(), "Informationen");
  EXPECT_EQ(NameOf(Child<TSwitch>("swSettingsCloudUse")).toStdString(), "Cloud verwenden");
  EXPECT_EQ(NameOf(Child<QListWidget>("lvConnecting")).toStdString(), "Gefundene Sealora-Geräte:");
  // Index 2 is the third tutorial image, so its name says step 3.
  EXPECT_EQ(NameOf(window->imgTutorial[2]).toStdString(), "Anleitung, Schritt 3");
  UseLanguage(*window, "English");
  EXPECT_EQ(NameOf(window->imgLogo).toStdString(), "Disconnect");
  EXPECT_EQ(window->imgLogo->toolTip().toStdString(), "Disconnect");
  EXPECT_EQ(NameOf(Child<TPanel>("pnlLed")->InfoButton).toStdString(), "Information");
  EXPECT_EQ(NameOf(Child<TSwitch>("swSettingsCloudUse")).toStdString(), "Use Cloud");
  EXPECT_EQ(NameOf(window->imgTutorial[2]).toStdString(), "Tutorial step 3");
}

TEST_F(WindowTest, EveryNameAScreenReaderHearsIsTranslated) {
  Connect();
  const auto english = NamesAndTips(window.get());
  UseLanguage(*window, "Deutsch");
  const auto german = NamesAndTips(window.get());
  UseLanguage(*window, "English");
  // Names that read the same in German.
  const QStringList same = {"Sealora", "Port"};
  QStringList untranslated;
  for (const auto& [w, texts] : english) {
    const auto it = german.find(w);
    // Every widget that has a name or tip in English must still have one in German. Otherwise the
    // test stops at that widget.
    ASSERT_NE(it, german.end()) << w->objectName().toStdString();
    // Name and tool tip are checked separately. A text counts as untranslated when it is
    // non-empty, equal in both languages and not listed in `same`.
    if (!texts.first.isEmpty() && texts.first == it->second.first && !same.contains(texts.first))
      untranslated << texts.first;
    if (!texts.second.isEmpty() && texts.second == it->second.second && !same.contains(texts.second))
      untranslated << texts.second;
  }
  untranslated.removeDuplicates();
  EXPECT_TRUE(untranslated.isEmpty()) << untranslated.join(" | ").toStdString();
  // The whole map must be equal, pointers and both strings, after returning to English.
  EXPECT_EQ(NamesAndTips(window.get()), english) << "English again gives back every English name";
}

TEST_F(WindowTest, TheAlertRowAndTheUpdateProgressSpeakTheChosenLanguage) {
  UseLanguage(*window, "Deutsch");
  // The expected number is formatted with the same default QLocale and two decimals. Whatever
  // decimal separator it uses, for example 37.50, therefore matches.
  EXPECT_EQ(FirmwareProgressText(37.5),
            "Fortschritt der Aktualisierung: " + QLocale().toString(37.5, 'f', 2).toStdString() + "%");
  Connect("SL4720_Site3");
  Alert(0x22, AlarmPayload());
  QListWidgetItem* row = window->tabAlert->FindAlertRow(static_cast<TAlertType>(0x22));
  ASSERT_NE(row, nullptr);
  // The Cancel button lives inside the row's item widget and is found there by its object name.
  auto* cancel = Child<QListWidget>("lvAlerts")->itemWidget(row)->findChild<QPushButton*>("btnAlertCancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text().toStdString(), "Abbrechen");
  // The accessible name adds the alert's kind to the button's visible text.
  EXPECT_EQ(NameOf(cancel).toStdString(), "Impact abbrechen");
  // The alert's own texts are data and stay as the sensor names them.
  EXPECT_TRUE(NameOf(Child<QListWidget>("lvAlerts")->itemWidget(row)).startsWith("Impact, Timeout: 30/30"));
  UseLanguage(*window, "English");
  EXPECT_EQ(cancel->text().toStdString(), "Cancel");
  EXPECT_EQ(NameOf(cancel).toStdString(), "Cancel Impact");
  EXPECT_TRUE(NameOf(Child<QListWidget>("lvAlerts")->itemWidget(row)).startsWith("Impact, Timeout: 30/30"));
  EXPECT_EQ(FirmwareProgressText(37.5), "Update Progress: " + QLocale().toString(37.5, 'f', 2).toStdString() + "%");
}

TEST_F(WindowTest, TheChartTellsThePressureAndTheCheckState) {
  Connect();
  QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(Child<QChartView>("chResult"));
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->text(QAccessible::Name), "Result");
  // The pressure and the check state are read from the chart's Description, while its Name stays
  // the same.
  const auto told = [&] { return chart->text(QAccessible::Description).toStdString(); };
  EXPECT_EQ(told(), "Pressure: ---, Waiting Sealora");
  // The three pressure values are sent in order over the simulated USB link before the description
  // is read.
  for (uint32_t v : {30u, 60u, 90u}) Usb().SimData(cmdPressure, TGlobals::UInt32_ToData(v));
  EXPECT_EQ(told(), "Pressure: 60, Waiting Sealora");
  Alert(0x11);
  Alert(0x12);
  Alert(0x55);
  // The description is read right after the alerts, with no tick or wait in between.
  EXPECT_EQ(told(), "Pressure: 60, Sealora PASS") << "a new state is told at once";
  // The next sensor starts untold.
  QTest::mouseClick(window->imgLogo, Qt::LeftButton);
  ASSERT_EQ(Page(), window->tabConnecting);
  EXPECT_EQ(told(), "Pressure: ---, Waiting Sealora");
}

TEST_F(WindowTest, NoScrollBarOfTheSettingsIsUnnamed) {
  // Whether a page scrolls depends on the fonts of the desktop: every bar that may show is named.
  Connect();
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  // `findChildren` searches recursively, so the bars of settings pages that are not shown are
  // included too.
  const auto bars = window->tabSettings->findChildren<QScrollBar*>();
  // Checks that the cloud page's scroll area exists, so its bars are among those checked.
  ASSERT_NE(window->findChild<QWidget*>("tabDevAppSettings_CloudScroll"), nullptr);
  QStringList unnamed;
  for (QScrollBar* bar : bars) {
    // Bars whose top-level window is not the main window belong to a pop-up and are skipped.
    if (bar->window() != window.get()) continue;  // a drop-down list's own
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(bar);
    // A bar with no interface also counts as unnamed. It is reported by its parent's object name.
    if (!iface || iface->text(QAccessible::Name).trimmed().isEmpty()) unnamed << bar->parentWidget()->objectName();
  }
  EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(", ").toStdString();
}
