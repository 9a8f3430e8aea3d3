// What a screen reader finds on each screen: every control the window names,
// by role and by its visible label, and labels that show a value exposing it.
#include <QAccessible>
#include <QComboBox>

#include "WindowFixture.h"

namespace {

struct Node {
  QAccessible::Role role;
  QString name;
  bool visible;
  bool checkable;
  bool checked;
};

void Walk(QAccessibleInterface* AIface, std::vector<Node>& AOut, int ADepth = 0) {
  if (!AIface || ADepth > 60) return;
  const QAccessible::State s = AIface->state();
  AOut.push_back({AIface->role(), AIface->text(QAccessible::Name), !s.invisible, bool(s.checkable), bool(s.checked)});
  for (int i = 0; i < AIface->childCount(); ++i) Walk(AIface->child(i), AOut, ADepth + 1);
}

std::vector<Node> Tree(QWidget* AWindow) {
  std::vector<Node> nodes;
  Walk(QAccessible::queryAccessibleInterface(AWindow), nodes);
  return nodes;
}

const Node* FindNode(const std::vector<Node>& ANodes, QAccessible::Role ARole, const QString& AName) {
  for (const Node& n : ANodes)
    if (n.visible && n.role == ARole && n.name == AName) return &n;
  return nullptr;
}

std::string Missing(const std::vector<Node>& ANodes, const std::vector<std::pair<QAccessible::Role, QString>>& AWanted) {
  std::string missing;
  for (const auto& [role, name] : AWanted)
    if (!FindNode(ANodes, role, name)) missing += " [" + std::to_string(role) + " " + name.toStdString() + "]";
  return missing;
}

using R = QAccessible::Role;

}  // namespace

TEST_F(WindowTest, ScreenReadersFindTheConnectionScreen) {
  Ble().SimDiscovered({{"C4:7F:51:12:34:56", "SL4720_Site3"}});
  Usb().SimDiscovered({{"/dev/ttyUSB0", "/dev/ttyUSB0"}});
  const auto nodes = Tree(window.get());
  EXPECT_EQ(Missing(nodes, {{R::List, "Discovered Sealora Devices:"},
                            {R::ListItem, "SL4720_Site3"},
                            {R::ListItem, "/dev/ttyUSB0"},
                            {R::ListItem, "Bluetooth Devices:"},
                            {R::StaticText, "This is not a Fit Test which must be carried out by a trained professional."}}),
            "");
}

TEST_F(WindowTest, ScreenReadersFindTheDashboardAndItsValues) {
  Connect();
  Usb().SimData(cmdTempHumid, {0x00, 0xE6, 0x29});
  Alert(0x55);
  const auto nodes = Tree(window.get());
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
                            {R::StaticText, window->lblSensorTemperature->text()},
                            {R::StaticText, window->lblSensorHumidity->text()},
                            {R::StaticText, window->lblDateTime->text()}}),
            "");
  // Adding a wearer: the edit is named by what it asks for.
  QTest::mouseClick(window->lblUsers, Qt::LeftButton);
  EXPECT_NE(FindNode(Tree(window.get()), R::List, "Users"), nullptr);
  window->lstUserSelItemClick(window->lstUserSel->item(0));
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
  EXPECT_EQ(FindNode(nodes, R::Button, "Alerts Settings..."), nullptr);  // hidden row

  window->SettingsMenuClick(3);
  nodes = Tree(window.get());
  const Node* useCloud = nullptr;
  for (const Node& n : nodes)
    if (n.visible && n.name == "Use Cloud" && n.checkable) useCloud = &n;
  ASSERT_NE(useCloud, nullptr) << "the switch is a checkable control named by its row";
  EXPECT_FALSE(useCloud->checked);
  EXPECT_EQ(Missing(nodes, {{R::EditableText, "Cloud Address"}, {R::Button, "Back..."}}), "");

  window->SettingsMenuClick(1000);
  window->SettingsMenuClick(5);
  // A list box's name on Linux is its value; its label reaches the reader as a relation.
  QAccessibleInterface* box = QAccessible::queryAccessibleInterface(window->cbSettingsAppLang);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->role(), R::ComboBox);
  EXPECT_EQ(box->text(QAccessible::Value), "English");
  bool labelled = false;
  for (const auto& [other, relation] : box->relations(QAccessible::Label))
    labelled = labelled || other->text(QAccessible::Name) == "Language:";
  EXPECT_TRUE(labelled);
}

TEST_F(WindowTest, TheKeyboardReachesEveryControlOfTheDashboard) {
  Connect();
  window->activateWindow();
  window->btnDashboard->setFocus();
  std::set<QWidget*> reached;
  for (int i = 0; i < 200; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached.insert(QApplication::focusWidget());
  }
  for (QWidget* w : std::initializer_list<QWidget*>{window->btnDashboard, window->btnReports, window->btnSettings,
                                                    window->imgLogo, window->lblUsers, window->pnlLed->InfoButton,
                                                    window->pnlResult->InfoButton, window->pnlSensors->InfoButton})
    EXPECT_TRUE(reached.contains(w)) << w->objectName().toStdString();
  // Space on the user choice opens the list, and the arrow keys and Enter pick a wearer.
  window->lblUsers->setFocus();
  QTest::keyClick(window->lblUsers, Qt::Key_Space);
  ASSERT_TRUE(window->lstUserSel->isVisible());
  QTest::keyClick(window->lstUserSel, Qt::Key_Down);
  QTest::keyClick(window->lstUserSel, Qt::Key_Down);
  QTest::keyClick(window->lstUserSel, Qt::Key_Return);
  EXPECT_FALSE(window->lstUserSel->isVisible());
}
