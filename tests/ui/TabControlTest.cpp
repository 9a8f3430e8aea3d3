// The slide between pages, as the eye sees it: frames of the control taken while it runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QVBoxLayout>

#include "WindowFixture.h"
#include "ui/TabControl.h"

namespace {

QWidget* Solid(QWidget* AParent, Qt::GlobalColor AColor) {
  auto* page = new QWidget(AParent);
  page->setAutoFillBackground(true);
  QPalette p = page->palette();
  p.setColor(QPalette::Window, AColor);
  page->setPalette(p);
  return page;
}

// How many pixels of a frame have exactly this colour.
int Pixels(const QPixmap& AFrame, Qt::GlobalColor AColor) {
  const QImage img = AFrame.toImage().convertToFormat(QImage::Format_RGB32);
  const QRgb want = QColor(AColor).rgb();
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += img.pixel(x, y) == want;
  return n;
}

class SlideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TTabControl::SlideMs() = 150;
    outer.resize(200, 160);
    oldPage = Solid(&outer, Qt::red);
    outer.addWidget(oldPage);
    newPage = new QWidget(&outer);
    auto* column = new QVBoxLayout(newPage);
    column->setContentsMargins(100, 0, 0, 0);  // on the right, as the working screen's pages lie
    inner = new TTabControl(newPage);
    column->addWidget(inner);
    passedPage = Solid(inner, Qt::green);  // the inner control's page when the outer one switches
    targetPage = Solid(inner, Qt::blue);
    inner->addWidget(passedPage);
    inner->addWidget(targetPage);
    outer.addWidget(newPage);
    outer.show();
  }
  void TearDown() override { TTabControl::SlideMs() = 0; }

  // Frames until the outer slide has uncovered the new page.
  void FramesUntilDone() {
    ASSERT_TRUE(Eventually([&] {
      frames.push_back(outer.grab());
      return Pixels(frames.back(), Qt::red) == 0;
    }));
  }

  TTabControl outer;
  TTabControl* inner = nullptr;
  QWidget* oldPage = nullptr;
  QWidget* newPage = nullptr;
  QWidget* passedPage = nullptr;
  QWidget* targetPage = nullptr;
  std::vector<QPixmap> frames;
};

TEST_F(SlideTest, APageSwitchedOnEntryIsNotSlidThroughOnTheWay) {
  // As the connection screen goes to the working screen, which then goes to the dashboard.
  outer.OnChange = [&](TTabControl*) {
    if (outer.currentWidget() == newPage) inner->SwitchTo(targetPage);
  };
  outer.SwitchTo(newPage);
  FramesUntilDone();
  EXPECT_EQ(inner->currentWidget(), targetPage);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(Pixels(frames[i], Qt::green), 0) << "frame " << i;
  EXPECT_GT(Pixels(frames.back(), Qt::blue), 0);
}

TEST_F(SlideTest, TheOldPageNeverComesBackOnceTheNewOneWasSeen) {
  // The change handler does work that lets the window paint (a disconnection, a search started).
  inner->setCurrentWidget(targetPage);
  outer.OnChange = [&](TTabControl*) {
    QApplication::processEvents();
    frames.push_back(outer.grab());
  };
  outer.SwitchTo(newPage);
  frames.push_back(outer.grab());
  FramesUntilDone();
  bool newSeen = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int oldPixels = Pixels(frames[i], Qt::red);
    if (newSeen) {
      EXPECT_EQ(oldPixels, 0) << "frame " << i;
    }
    newSeen = newSeen || oldPixels == 0;
  }
}

}  // namespace
