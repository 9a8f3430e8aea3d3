// What a user sees in either look: dialogs inside the narrow window, texts that can be read,
// and a wearer list that leaves the dashboard usable.
#include <QChart>
#include <QChartView>
#include <QFileDialog>
#include <QPushButton>
#include <QGraphicsTextItem>
#include <QLabel>
#include <QListWidget>
#include <QValueAxis>
#include <cmath>
#include <map>

#include "SensorRecords.h"
#include "WindowFixture.h"
#include "storage/dDb.h"
#include "storage/uConfiguration.h"

namespace {

double Luminance(const QColor& AColor) {
  // Linearizes one sRGB channel given in 0..1: values up to 0.04045 scale linearly, larger ones
  // follow the 2.4 power curve, so 0.5 becomes about 0.214 and 1.0 stays 1.0.
  const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(AColor.redF()) + 0.7152 * channel(AColor.greenF()) + 0.0722 * channel(AColor.blueF());
}

double Contrast(const QColor& A, const QColor& B) {
  const double a = Luminance(A), b = Luminance(B);
  // The lighter luminance always goes on top, so the order of the arguments does not matter; equal
  // colours give 1, and black on white gives (1 + 0.05) / (0 + 0.05) = 21, against which the
  // tests' threshold of 4.5 is measured.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The colour most of an area of the window shows: what the text there is drawn on.
QColor Background(QWidget& AWindow, const QRect& AArea) {
  // The area is in AWindow's own coordinates, and grab renders just that part of the widget.
  const QImage image = AWindow.grab(AArea).toImage();
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
  QRgb most = 0;
  int seen = -1;
  for (const auto& [rgb, n] : counts)
    if (n > seen) most = rgb, seen = n;
  return QColor::fromRgb(most);
}

// How a text widget's own colour stands out from what it is drawn on.
double TextContrast(QWidget& AWindow, const QWidget& AText) {
  // The text widget's own rectangle, moved into AWindow's coordinates so Background grabs the
  // pixels behind it.
  const QRect area(AText.mapTo(&AWindow, QPoint(0, 0)), AText.size());
  // The text colour comes from the widget's palette, not from its drawn pixels, while the
  // background is the most frequent pixel in its rectangle.
  return Contrast(AText.palette().color(AText.foregroundRole()), Background(AWindow, area));
}

// The window in each look; the fixture's window is the generic one.
class LookTest : public WindowTest, public ::testing::WithParamInterface<TfrmMain::TLook> {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The generic look keeps the window the fixture already built; any other look replaces it.
    if (GetParam() == TfrmMain::TLook::Generic) return;
    // The generic window goes first, then a fresh rig, whose session the new window's factory
    // moves out when it asks for one.
    window.reset();
    rig = std::make_unique<FakeRig>();
    window = std::make_unique<TTestWindow>([this] { return std::move(rig->session); }, GetParam());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void German() {
    Configuration().SetLanguage("Deutsch");
    // ApplyLanguage is needed because setting the language alone does not retranslate the open
    // window.
    window->ApplyLanguage();
  }
};

TEST_P(LookTest, AMessageBoxFitsInsideTheWindowWithItsWholeText) {
  Connect();
  window->MsgWindow("Wrong Threshold value. Threshold value can't be lower than 20.0 or grater than 80.0 "
                    "and the cloud server said so at length.");
  auto* box = window->findChild<QMessageBox*>("MsgWindow");
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
  EXPECT_TRUE(window->geometry().contains(box->geometry()))
      << "box " << box->width() << "x" << box->height() << " at " << box->x() << "," << box->y();
  auto* text = box->findChild<QLabel*>("qt_msgbox_label");
  ASSERT_NE(text, nullptr);
  // heightForWidth gives the height the wrapped text needs at the label's present width; a larger
  // value than the label's height means lines are clipped.
  EXPECT_LE(text->heightForWidth(text->width()), text->height()) << "no line is cut off";
  EXPECT_GE(TextContrast(*box, *text), 4.5);
  QTest::keyClick(box, Qt::Key_Return);
  // Polled because the box goes away only after the key has been handled in later event
  // processing.
  EXPECT_TRUE(Eventually([&] { return window->findChildren<QMessageBox*>("MsgWindow").isEmpty(); }));
}

TEST_P(LookTest, TheSaveDialogFitsInsideTheWindowAndItsLabelsCanBeRead) {
  Connect();
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  // German labels and Qt's own German button texts are longer: the buttons must still be whole.
  for (const char* language : {"English", "Deutsch"}) {
    SCOPED_TRACE(language);
    Configuration().SetLanguage(language);
    window->ApplyLanguage();
    bool seen = false;
    QRect dialog;
    std::vector<std::pair<QString, double>> labels;
    std::vector<QString> cutButtons;
    // The click on save does not return while the modal dialog is open, so this timer inspects the
    // dialog from inside its event loop every 20 ms.
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, [&] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // Only the first visible dialog is measured; later ticks do nothing.
      if (seen || !d || !d->isVisible()) return;
      seen = true;
      dialog = d->geometry();
      for (QLabel* l : d->findChildren<QLabel*>())
        if (l->isVisible() && !l->text().isEmpty()) labels.emplace_back(l->text(), TextContrast(*d, *l));
      for (QPushButton* b : d->findChildren<QPushButton*>())
        if (b->isVisible() && (!d->rect().contains(QRect(b->mapTo(d, QPoint(0, 0)), b->size())) ||
                               b->width() < b->sizeHint().width()))
          cutButtons.push_back(b->text());
      // Rejecting ends the modal loop, which lets the mouse click return.
      d->reject();
    });
    look.start();
    QTest::mouseClick(Child<QToolButton>("imgReportsJobSave"), Qt::LeftButton);
    look.stop();
    ASSERT_TRUE(seen) << "the save dialog opened";
    EXPECT_TRUE(window->geometry().contains(dialog))
        << "dialog " << dialog.width() << "x" << dialog.height() << " at " << dialog.x() << "," << dialog.y();
    EXPECT_FALSE(labels.empty());
    for (const auto& [text, contrast] : labels) EXPECT_GE(contrast, 4.5) << text.toStdString();
    for (const QString& b : cutButtons) ADD_FAILURE() << "cut off: " << b.toStdString();
  }
  // English is restored so the language set in the loop does not carry into later tests.
  Configuration().SetLanguage("English");
  window->ApplyLanguage();
}

TEST_P(LookTest, TheChartsScaleAndDamagedReportsCanBeRead) {
  auto* axis = qobject_cast<QValueAxis*>(Child<QChartView>("chResult")->chart()->axes(Qt::Vertical).value(0));
  ASSERT_NE(axis, nullptr);
  // Checked before any connection, on the chart's initial axis and background brush.
  EXPECT_GE(Contrast(axis->labelsColor(), Child<QChartView>("chResult")->chart()->backgroundBrush().color()), 4.5);

  Connect();
  Report(Usb(), 0x13, "Bob", true, 7200);
  QTest::mouseClick(window->btnReports, Qt::LeftButton);
  ASSERT_EQ(Child<QListWidget>("lvReports")->count(), 1);
  // Each report row is a widget set on its list item; its labels are found by object name.
  QWidget* cell = Child<QListWidget>("lvReports")->itemWidget(Child<QListWidget>("lvReports")->item(0));
  for (const char* name : {"UserName", "DateTime"}) {
    auto* label = cell->findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->font().strikeOut()) << name;
    EXPECT_GE(TextContrast(*window, *label), 4.5) << name;
  }
}

TEST_P(LookTest, ALongLedTextKeepsClearOfTheTileEdges) {
  Connect();
  German();
  // The tile's fill colour, against which pixels near its edges are compared.
  const QColor fill(0xF1, 0x35, 0x35);
  // The English text is set; the German one is expected below because the language was switched
  // first.
  window->tabDashboard->SetLed(ledRed, false, "Sealora FAIL");
  ASSERT_EQ(Child<QLabel>("lblLedText")->text(), "Sealora NICHT BESTANDEN");
  QLabel* text = Child<QLabel>("lblLedText");
  EXPECT_LE(text->heightForWidth(text->width()), text->height()) << "no line is cut off";
  const QRect tile(Child<QFrame>("rectLedColor")->mapTo(window.get(), QPoint(0, 0)), Child<QFrame>("rectLedColor")->size());
  const QImage image = window->grab(tile).toImage();
  const int margin = 6;
  int ink = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < margin; ++x) {
      // Each row checks column x and its mirror from the right edge, so a margin of 6 inspects 12
      // columns per row.
      for (int column : {x, image.width() - 1 - x}) {
        const QColor c = image.pixelColor(column, y);
        // A summed channel distance above 60 counts as ink: the fill itself gives 0, white gives
        // 14 + 202 + 202 = 418.
        if (std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue()) > 60)
          ++ink;
      }
    }
  EXPECT_EQ(ink, 0) << "no text within " << margin << " px of the tile's left and right edges";
}

TEST_P(LookTest, TheOpenWearerListLeavesTheChartAndShowsEveryEntry) {
  for (const char* name : {"Alexandra", "Bartholom", "Li", "Mia", "Noor", "Ole", "Pia"}) dmDb().AddUser(name);
  Connect();
  QTest::mouseClick(Child<QPushButton>("lblUsers"), Qt::LeftButton);
  QListWidget* list = Child<QListWidget>("lstUserSel");
  ASSERT_TRUE(list->isVisible());
  const auto listBottom = [&] { return list->mapTo(window.get(), QPoint(0, list->height())).y(); };
  const auto ledTop = [&] { return Child<TPanel>("pnlLed")->mapTo(window.get(), QPoint(0, 0)).y(); };
  // Polled for up to 2000 ms because the panels settle into place after the list opens.
  EXPECT_TRUE(Eventually([&] { return listBottom() <= ledTop(); }, 2000))
      << "the LED panel covers the list: " << listBottom() << " > " << ledTop();
  EXPECT_GE(Child<QChartView>("chResult")->height(), 100) << "the chart is not squeezed";

  // The scale of a low chart keeps its figures whole.
  for (int i = 0; i < 12; ++i)
    window->tabDashboard->SessionPressure(CONN_FTDI, TDateTime::Now(), i % 2 ? -2840 : 2170);
  int figures = 0;
  // Lets the chart lay out its axis labels before the scene's text items are read.
  QCoreApplication::processEvents();
  for (QGraphicsItem* item : Child<QChartView>("chResult")->scene()->items())
    if (auto* label = dynamic_cast<QGraphicsTextItem*>(item); label && label->isVisible()) {
      ++figures;
      // Both three dots and the single ellipsis character U+2026 count as a shortened figure.
      EXPECT_FALSE(label->toPlainText().contains("...") || label->toPlainText().contains(QChar(0x2026)))
          << label->toPlainText().toStdString();
    }
  EXPECT_GT(figures, 0);

  // The keys reach the last entry, and it is shown whole.
  list->setFocus();
  QTest::keyClick(list, Qt::Key_End);
  ASSERT_EQ(list->currentRow(), list->count() - 1);
  EXPECT_EQ(list->currentItem()->text(), "Cancel...");
  // visualItemRect is in viewport coordinates, so the whole row must lie inside the viewport's
  // rectangle.
  EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->currentItem())));

  // Each entry's colour stands out from the list.
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    // Scrolling first puts the row on screen, so the grab shows what it is drawn on.
    list->scrollToItem(item);
    const QRect rect = list->visualItemRect(item);
    // The row's rectangle is mapped from viewport to window coordinates for Background.
    const QColor back = Background(*window, QRect(list->viewport()->mapTo(window.get(), rect.topLeft()), rect.size()));
    EXPECT_GE(Contrast(item->foreground().color(), back), 4.5) << item->text().toStdString();
  }
}

TEST_P(LookTest, TheSettingsPagesBackEntryCanBeRead) {
  Connect();
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->tabSettings->SettingsMenuClick(1);
  int seen = 0;
  for (auto* back : window->findChildren<QPushButton*>())
    if (back->property("styleClass") == "SettingsBack" && back->isVisible()) {
      ++seen;
      EXPECT_GE(TextContrast(*window, *back), 4.5) << back->text().toStdString();
    }
  EXPECT_GT(seen, 0);
}

TEST_P(LookTest, TheFirmwareOffersButtonsCanBeRead) {
  Connect();
  QTest::mouseClick(window->btnSettings, Qt::LeftButton);
  window->tabSettings->SettingsMenuClick(1);
  window->tabSettings->SettingsMenuClick(302);
  for (QPushButton* button : {Child<QPushButton>("btnFirmwareUpdateUpdate"), Child<QPushButton>("btnFirmwareUpdateCancel")}) {
    button->show();  // as an offer shows them
    // isVisible also needs every ancestor shown, so this confirms the page with the buttons is
    // open.
    ASSERT_TRUE(button->isVisible()) << button->objectName().toStdString();
    EXPECT_GE(TextContrast(*window, *button), 4.5) << button->text().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(BothLooks, LookTest,
                         ::testing::Values(TfrmMain::TLook::Generic, TfrmMain::TLook::Orvantis),
                         [](const auto& AInfo) {
                           // Names each instance after its look, giving readable test names for
                           // both looks.
                           return AInfo.param == TfrmMain::TLook::Generic ? "Generic" : "Orvantis";
                         });

}  // namespace
