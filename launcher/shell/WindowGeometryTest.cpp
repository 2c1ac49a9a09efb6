#include "WindowGeometry.h"

#include <gtest/gtest.h>

#include <QLayout>
#include <QSize>

namespace {

struct HitCase {
  int x, y;
  EHitTest expected;
};

void ExpectHits(const FrameMetrics& frame, const ScreenRect& window, double scale, const std::vector<HitCase>& cases) {
  for (const HitCase& c : cases) {
    EXPECT_EQ(HitTestFrame(frame, window, scale, c.x, c.y), c.expected) << "at " << c.x << ", " << c.y;
  }
}

// The main window: no title row, a 4-pixel border, and the title area the
// page reported (caption 30 high, buttons 100 by 30).
TEST(HitTest, MainWindowEdgesCaptionAndButtons) {
  const FrameMetrics frame{false, 4, 30, 100, 30};
  const ScreenRect window{100, 100, 1300, 850};
  ExpectHits(frame, window, 1.0,
             {
                 {100, 100, HitTest_TopLeft},     {1299, 100, HitTest_TopRight},
                 {100, 849, HitTest_BottomLeft},  {1299, 849, HitTest_BottomRight},
                 {500, 100, HitTest_Top},         {500, 103, HitTest_Top},
                 {500, 849, HitTest_Bottom},      {500, 846, HitTest_Bottom},
                 {103, 500, HitTest_Left},        {1296, 500, HitTest_Right},
                 {104, 500, HitTest_None},        {1295, 500, HitTest_None},
                 {500, 104, HitTest_Caption},     {500, 133, HitTest_Caption},
                 {500, 134, HitTest_None},        {1199, 110, HitTest_Caption},
                 {1200, 110, HitTest_None},       {1200, 130, HitTest_None},  // the page's buttons
                 {1200, 131, HitTest_Caption},    {103, 110, HitTest_Left},   // edges before caption
             });
}

TEST(HitTest, MainWindowWithoutReportedTitleAreaHasNoCaption) {
  const FrameMetrics frame{false, 4, 0, 0, 0};
  const ScreenRect window{0, 0, 1200, 750};
  ExpectHits(frame, window, 1.0,
             {{600, 4, HitTest_None}, {600, 20, HitTest_None}, {600, 400, HitTest_None}, {0, 400, HitTest_Left},
              {600, 0, HitTest_Top}});
}

TEST(HitTest, SizesScaleAndTruncate) {
  // At 150 %: border 6, caption 45, buttons 150 by 45; a border of 3 gives
  // 4.5 pixels, truncated to 4.
  const FrameMetrics frame{false, 4, 30, 100, 30};
  const ScreenRect window{0, 0, 1800, 1125};
  ExpectHits(frame, window, 1.5,
             {{5, 500, HitTest_Left}, {6, 500, HitTest_None}, {500, 5, HitTest_Top}, {500, 6, HitTest_Caption},
              {500, 50, HitTest_Caption}, {500, 51, HitTest_None}, {1649, 40, HitTest_Caption},
              {1650, 40, HitTest_None}, {1650, 46, HitTest_Caption}});
  const FrameMetrics thin{false, 3, 0, 0, 0};
  ExpectHits(thin, window, 1.5, {{3, 500, HitTest_Left}, {4, 500, HitTest_None}});
}

TEST(HitTest, NarrowWindowRightEdgeWins) {
  const FrameMetrics frame{false, 4, 0, 0, 0};
  ExpectHits(frame, ScreenRect{0, 0, 6, 300}, 1.0,
             {{3, 150, HitTest_Right}, {1, 150, HitTest_Left}, {3, 0, HitTest_TopRight}, {3, 299, HitTest_BottomRight}});
}

TEST(HitTest, TitleRowWindows) {
  // With buttons: the caption is the top 25 pixels but for the buttons'
  // 50 by 25; the border width of 0 gives no edges.
  const FrameMetrics buttons{true, 0, 25, 50, 25};
  const ScreenRect window{10, 20, 775, 205};
  ExpectHits(buttons, window, 1.0,
             {{10, 20, HitTest_Caption}, {400, 44, HitTest_Caption}, {400, 45, HitTest_None},
              {724, 30, HitTest_Caption}, {725, 30, HitTest_None}, {774, 45, HitTest_None}, {10, 204, HitTest_None}});

  // Without buttons the row has no height bound: caption everywhere but the
  // top-right 50 by 25.
  const FrameMetrics noButtons{true, 0, QLAYOUTSIZE_MAX, 50, 25};
  ExpectHits(noButtons, window, 1.0,
             {{400, 204, HitTest_Caption}, {10, 100, HitTest_Caption}, {730, 30, HitTest_None},
              {730, 46, HitTest_Caption}});
  // The same bound at a higher scale stays without end.
  EXPECT_EQ(HitTestFrame(noButtons, ScreenRect{0, 0, 1148, 278}, 1.5, 10, 270), HitTest_Caption);
}

TEST(HitTest, MaximizedKeepsOnlyTheCaption) {
  EXPECT_EQ(HitTestMaximized(HitTest_Caption), HitTest_Caption);
  for (EHitTest code : {HitTest_Left, HitTest_TopRight, HitTest_Bottom, HitTest_None}) {
    EXPECT_EQ(HitTestMaximized(code), HitTest_None);
  }
  EXPECT_TRUE(IsResizeEdge(HitTest_Left));
  EXPECT_TRUE(IsResizeEdge(HitTest_BottomRight));
  EXPECT_FALSE(IsResizeEdge(HitTest_Caption));
  EXPECT_FALSE(IsResizeEdge(HitTest_None));
}

TEST(FitToScreen, ShrinksInProportionAndMovesInside) {
  struct Case {
    QRect window, available;
    bool move;
    QRect expected;
  };
  const std::vector<Case> cases = {
      // Fits already.
      {{10, 10, 800, 600}, {0, 0, 1920, 1040}, true, {10, 10, 800, 600}},
      // Too wide: 750 - 200 * 0.625.
      {{0, 0, 1200, 750}, {0, 0, 1000, 1000}, false, {0, 0, 1000, 625}},
      // Too tall: an available height of 560 gives 1200 - 190 * 1.6.
      {{0, 0, 1200, 750}, {0, 0, 1920, 560}, false, {0, 0, 896, 560}},
      // Too wide, then still too tall.
      {{0, 0, 2000, 2400}, {0, 0, 1000, 1000}, false, {0, 0, 833, 1000}},
      // Single precision, truncated: 777 - 1 * 0.777.
      {{0, 0, 1000, 777}, {0, 0, 999, 2000}, false, {0, 0, 999, 776}},
      // Without the move flag a window may stay outside.
      {{-50, 900, 800, 600}, {0, 0, 1920, 1040}, false, {-50, 900, 800, 600}},
      // Moved back inside on each side.
      {{-50, -20, 800, 600}, {0, 0, 1920, 1040}, true, {0, 0, 800, 600}},
      {{1500, 600, 800, 600}, {0, 0, 1920, 1040}, true, {1120, 440, 800, 600}},
      // A monitor left of and above the primary one.
      {{-2000, -1200, 800, 600}, {-1920, -1080, 1920, 1080}, true, {-1920, -1080, 800, 600}},
      // A taskbar at the top: the area starts lower.
      {{100, 0, 800, 600}, {0, 40, 1920, 1040}, true, {100, 40, 800, 600}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitRectToScreen(c.window, c.available, c.move), c.expected)
        << c.window.x() << "," << c.window.y() << " " << c.window.width() << "x" << c.window.height();
  }
}

TEST(FitToScreen, MinimumSizeOnlyDecreases) {
  EXPECT_EQ(ShrinkMinimumToScreen(QSize(800, 600), QRect(0, 0, 1920, 560)), QSize(800, 560));
  EXPECT_EQ(ShrinkMinimumToScreen(QSize(800, 600), QRect(0, 0, 700, 1000)), QSize(700, 600));
  EXPECT_EQ(ShrinkMinimumToScreen(QSize(700, 560), QRect(0, 0, 1920, 1080)), QSize(700, 560));
}

}  // namespace
