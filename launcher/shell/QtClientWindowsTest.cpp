// The windows on the off-screen platform, driven by QTest input.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <vector>

#include "Localization.h"
#include "QtClientButton.h"
#include "QtClientMainWindow.h"
#include "QtClientSetupWindows.h"
#include "testing/FakeShellHost.h"
#include "testing/LocPack.h"
#include "testing/TempFolder.h"

namespace {

// Stands for the browser's view widget: it only counts what reaches it.
class Placeholder : public QWidget {
 public:
  int presses = 0;

 protected:
  // The base handler is not called, so a press stays accepted here and does not travel on to the
  // parent window.
  void mousePressEvent(QMouseEvent*) override { ++presses; }
  void mouseDoubleClickEvent(QMouseEvent*) override { ++presses; }
};

// Records the moves and resizes a window hands to the window system.
template <class Window>
class Grabbing : public Window {
 public:
  using Window::Window;
  int moves = 0;
  std::vector<Qt::Edges> resizes;

 protected:
  // The request is counted and not passed on; true reports it as started.
  bool StartSystemMove() override {
    ++moves;
    return true;
  }
  bool StartSystemResize(Qt::Edges edges) override {
    resizes.push_back(edges);
    return true;
  }
};

// A window with WA_DeleteOnClose is deleted through a posted DeferredDelete event, which
// processEvents alone leaves in the queue. Sending it here lets a test see its QPointer become
// null.
void Flush() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// The page's last visibility state becomes state.
bool PageHears(const FakeShellHost& host, const char* state) {
  // Activation arrives through the event loop, so events run here for up to 2 seconds. The wait
  // ends at once if the state is already the last one heard, so a caller that wants a new report
  // must change the state first.
  return QTest::qWaitFor([&] { return !host.visibility.empty() && host.visibility.back() == state; }, 2000);
}

// The ASSERT ends only this helper, not the calling test, which goes on after the failure.
void ShowAndWait(QWidget& window) {
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
}

QRect Available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

TEST(ShellImages, EveryWindowImageLoads) {
  for (const char* path : {":/images/Min-icon.png", ":/images/Min-icon-over.png", ":/images/Min-icon-down.png",
                           ":/images/X-icon.png", ":/images/X-icon-over.png", ":/images/X-icon-down.png",
                           ":/images/client_logo.png", ":/images/client.ico"}) {
    // A null pixmap means that the resource is missing or that no image plugin can read its
    // format. EXPECT lets one run name all the failing paths.
    EXPECT_FALSE(QPixmap(path).isNull()) << path;
  }
}

TEST(QtClientButton, ImagesFollowTheMouse) {
  QWidget parent;
  QtClientButton button(&parent, "n.png", "h.png", "p.png");
  button.resize(25, 25);
  ShowAndWait(parent);
  EXPECT_EQ(button.CurrentImage(), "n.png");
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(&button, &enter);
  EXPECT_EQ(button.CurrentImage(), "h.png");
  QTest::mousePress(&button, Qt::LeftButton);
  EXPECT_EQ(button.CurrentImage(), "p.png");
  QTest::mouseRelease(&button, Qt::LeftButton);
  // A release goes back to the normal image, not to the hover one, although no leave event came.
  // The hover image needs a fresh enter, as the next lines show.
  EXPECT_EQ(button.CurrentImage(), "n.png");
  QApplication::sendEvent(&button, &enter);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_EQ(button.CurrentImage(), "n.png");
  button.SetImages("a.png", "b.png", "c.png");
  EXPECT_EQ(button.CurrentImage(), "a.png");
}

TEST(QtClientCommonWindow, TitleRowCaptionAndButtons) {
  FakeShellHost host;
  // The third constructor argument is the one that differs in the test after this one: true gives
  // the two title buttons, false leaves both null.
  Grabbing<QtClientCommonWindow> window(&host, false, true, 0);
  window.resize(765, 185);
  ShowAndWait(window);
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window.windowTitle(), "Quorin Launcher");
  ASSERT_NE(window.CaptionLabel(), nullptr);
  EXPECT_EQ(window.CaptionLabel()->text(), "Quorin Launcher - Beta Version");
  EXPECT_EQ(window.MaximizeButton(), nullptr);
  const FrameMetrics frame = window.Frame();
  EXPECT_TRUE(frame.hasTitleRow);
  EXPECT_EQ(frame.captionHeight, 25);
  EXPECT_EQ(frame.buttonsWidth, 50);
  EXPECT_EQ(frame.buttonsHeight, 25);

  ASSERT_NE(window.MinimizeButton(), nullptr);
  ASSERT_NE(window.CloseButton(), nullptr);
  EXPECT_EQ(window.CloseButton()->size(), QSize(25, 25));
  // HitTestAt takes screen coordinates, so points are counted from the window's corner. The width
  // of 765 less 50 for the buttons ends the caption at x 715: 10 is caption, 730 is not.
  const QPoint corner = window.geometry().topLeft();
  EXPECT_EQ(window.HitTestAt(corner + QPoint(10, 10)), HitTest_Caption);
  EXPECT_EQ(window.HitTestAt(corner + QPoint(730, 10)), HitTest_None);
  EXPECT_EQ(window.HitTestAt(corner + QPoint(0, 0)), HitTest_Caption);  // no edges to resize by

  // Its own surface moves it; a double click on it does not maximise.
  QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(100, 10));
  EXPECT_EQ(window.moves, 1);
  QTest::mouseDClick(&window, Qt::LeftButton, {}, QPoint(100, 10));
  EXPECT_FALSE(window.isMaximized());

  QTest::mouseClick(window.MinimizeButton(), Qt::LeftButton);
  EXPECT_TRUE(window.isMinimized());
  window.showNormal();
  QSignalSpy closed(&window, &QtClientCommonWindow::Closed);
  QTest::mouseClick(window.CloseButton(), Qt::LeftButton);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(closed.count(), 1);
  // Title-row windows are not the player's placement.
  EXPECT_EQ(host.position, std::make_pair(-1, -1));
  EXPECT_TRUE(host.windowStates.empty());
}

TEST(QtClientCommonWindow, TitleRowWithoutButtonsIsCaptionToTheBottom) {
  FakeShellHost host;
  QtClientCommonWindow window(&host, false, false, 0);
  EXPECT_EQ(window.MinimizeButton(), nullptr);
  EXPECT_EQ(window.CloseButton(), nullptr);
  // The caption height is the layout maximum, so y 180 near the bottom of the 185-pixel window
  // still counts as caption.
  EXPECT_EQ(window.Frame().captionHeight, QLAYOUTSIZE_MAX);
  window.resize(765, 185);
  ShowAndWait(window);
  const QPoint corner = window.geometry().topLeft();
  EXPECT_EQ(window.HitTestAt(corner + QPoint(10, 180)), HitTest_Caption);
  // The corner for buttons is left out although there are none: y 10 is inside it, y 30 is below
  // it and caption again.
  EXPECT_EQ(window.HitTestAt(corner + QPoint(740, 10)), HitTest_None);
  EXPECT_EQ(window.HitTestAt(corner + QPoint(740, 30)), HitTest_Caption);
}

// Gives the tests a main window with a fake host, a counting view and a pack with the one text
// they read. TearDown runs before the members are destroyed, so window_ outlives the localisation.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteLocPack(temp_ / "loc.dch",
                             {{"en.json", R"({"en": {"rvn": {"notifications": {"stillRunning": "Still running."}}}})"}}));
    Localization::Create(0, temp_ / "loc.dch");
    window_.SetContentWidget(content_);
  }
  void TearDown() override { Localization::Destroy(); }

  TempFolder temp_;
  // Declared before window_, which is given its address, so that it is destroyed after the window.
  FakeShellHost host_;
  Grabbing<QtClientMainWindow> window_{&host_};
  Placeholder* content_ = new Placeholder;
};

TEST_F(MainWindowTest, OpensFittedToTheScreenAndTracksItsState) {
  EXPECT_EQ(window_.size(), QSize(1200, 750));
  EXPECT_EQ(window_.minimumSize(), QSize(800, 600));
  EXPECT_FALSE(window_.HasTitleRow());
  EXPECT_EQ(window_.ContentWidget(), content_);
  ShowAndWait(window_);
  // The off-screen screen is smaller than the window's first size.
  EXPECT_TRUE(Available().contains(QRect(Available().topLeft(), window_.size())));
  EXPECT_EQ(window_.BrowserWindowHandle(), window_.winId());
  EXPECT_NE(window_.BrowserWindowHandle(), WId(0));
  // The view fills the window but for its 1-pixel margin.
  EXPECT_EQ(content_->geometry(), QRect(1, 1, window_.width() - 2, window_.height() - 2));
  // The window's own fitting is not the player's size.
  EXPECT_EQ(host_.size, std::make_pair(-1, -1));
  ASSERT_FALSE(host_.windowStates.empty());
  EXPECT_EQ(host_.windowStates.back(), "normal");

  window_.ToggleMaximizeRestore();
  EXPECT_TRUE(window_.isMaximized());
  EXPECT_EQ(host_.windowStates.back(), "maximized");
  EXPECT_TRUE(host_.launchMaximized);
  window_.ToggleMaximizeRestore();
  EXPECT_FALSE(window_.isMaximized());
  EXPECT_EQ(host_.windowStates.back(), "normal");
  EXPECT_FALSE(host_.launchMaximized);
  window_.ToggleMaximizeRestore();
  window_.showMinimized();
  EXPECT_EQ(host_.windowStates.back(), "minimized");
  EXPECT_TRUE(host_.launchMaximized);  // a minimised window keeps its maximised start
}

TEST_F(MainWindowTest, PlacementReachesTheSettings) {
  ShowAndWait(window_);
  // A monitor left of the primary one gives a negative x.
  window_.move(-500, 10);
  EXPECT_EQ(host_.position, std::make_pair(-500, 10));
  window_.resize(900, 650);
  EXPECT_EQ(host_.size, std::make_pair(900, 650));
  // An x of -500 lies left of the screen, so it is clamped to the left edge, and y 10 stays. The
  // new position goes to the settings, while the stored size stays as the resize above left it.
  QtClientCommonWindow::FitToScreen(&window_, true);
  EXPECT_EQ(window_.pos(), QPoint(Available().x(), 10));
  EXPECT_EQ(host_.position, std::make_pair(Available().x(), 10));
  EXPECT_EQ(host_.size, std::make_pair(900, 650));
}

TEST_F(MainWindowTest, ClosesToTheTrayAndTellsThePage) {
  // Qt sends lastWindowClosed when the last visible window is closed, and by default ends the
  // application then, so closing to the tray must not cause it.
  QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
  QSignalSpy closed(&window_, &QtClientCommonWindow::Closed);
  ShowAndWait(window_);
  window_.activateWindow();
  EXPECT_TRUE(PageHears(host_, "active"));

  window_.OnCloseButton();
  EXPECT_FALSE(window_.isVisible());
  EXPECT_EQ(host_.visibility.back(), "minimized");
  EXPECT_EQ(host_.trayMessages, std::vector<std::string>{"Still running."});
  // The notice clears its own setting and saves it, so the second close below adds neither a
  // message nor a save.
  EXPECT_FALSE(host_.displayCloseToTrayMessage);
  EXPECT_EQ(host_.saves, 1);

  // Back from the tray, then closed by the window system: hidden again, the
  // notice not repeated, the launcher not ended.
  // (Another window takes the focus meanwhile: the off-screen platform
  // leaves it on a hidden window.)
  QWidget other;
  ShowAndWait(other);
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  ShowAndWait(window_);
  window_.activateWindow();
  EXPECT_TRUE(PageHears(host_, "active"));
  window_.close();
  EXPECT_FALSE(window_.isVisible());
  EXPECT_EQ(host_.trayMessages.size(), 1u);
  EXPECT_EQ(host_.saves, 1);
  // Hiding is not closing: neither the close button nor close() may emit Closed here.
  EXPECT_EQ(closed.count(), 0);
  EXPECT_EQ(lastClosed.count(), 0);
}

TEST_F(MainWindowTest, DeactivationTellsThePageBackground) {
  ShowAndWait(window_);
  window_.activateWindow();
  ASSERT_TRUE(PageHears(host_, "active"));
  // window_ stays visible and loses only the focus, which separates "background" from the
  // "minimized" of a hidden window.
  QWidget other;
  ShowAndWait(other);
  other.activateWindow();
  EXPECT_TRUE(PageHears(host_, "background"));
}

TEST_F(MainWindowTest, PageCaptionMovesAndEdgesResize) {
  ShowAndWait(window_);
  // Before the page reports its title area there is no caption band.
  QTest::mousePress(content_, Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_EQ(content_->presses, 1);
  EXPECT_EQ(window_.moves, 0);

  // y 10 lies in the 30-pixel band, where the window takes the press before the view sees it:
  // presses stays 1 and moves becomes 1. The last 100 pixels of the band are left to the page's
  // buttons.
  window_.SetTitleArea(30, 100, 30);
  QTest::mousePress(content_, Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_EQ(content_->presses, 1);
  EXPECT_EQ(window_.moves, 1);
  // The page's own buttons and the rest of the page get their clicks.
  QTest::mousePress(content_, Qt::LeftButton, {}, QPoint(content_->width() - 20, 10));
  QTest::mousePress(content_, Qt::LeftButton, {}, QPoint(200, 200));
  QTest::mousePress(content_, Qt::RightButton, {}, QPoint(200, 10));
  EXPECT_EQ(content_->presses, 4);
  // Within 4 pixels of the window's edge the view's own pixels resize it.
  QTest::mousePress(content_, Qt::LeftButton, {}, QPoint(1, 300));
  QTest::mousePress(content_, Qt::LeftButton, {}, QPoint(content_->width() - 1, content_->height() - 1));
  ASSERT_EQ(window_.resizes.size(), 2u);
  EXPECT_EQ(window_.resizes[0], Qt::Edges(Qt::LeftEdge));
  EXPECT_EQ(window_.resizes[1], Qt::BottomEdge | Qt::RightEdge);
  EXPECT_EQ(content_->presses, 4);

  // Maximised: no edges, but the caption still moves and a double click on
  // it restores.
  window_.ToggleMaximizeRestore();
  ASSERT_TRUE(window_.isMaximized());
  // The point that resized before now reaches the view, so presses goes from 4 to 5 and resizes
  // stays at 2.
  QTest::mousePress(content_, Qt::LeftButton, {}, QPoint(1, 300));
  EXPECT_EQ(content_->presses, 5);
  EXPECT_EQ(window_.resizes.size(), 2u);
  QTest::mousePress(content_, Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_EQ(window_.moves, 2);
  QTest::mouseDClick(content_, Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_FALSE(window_.isMaximized());
  QTest::mouseDClick(content_, Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_TRUE(window_.isMaximized());
  EXPECT_EQ(content_->presses, 5);
}

TEST_F(MainWindowTest, DoubleClickOnTheMarginTogglesWhenNotAnEdge) {
  ShowAndWait(window_);
  // Not maximised the margin is an edge: it resizes.
  QTest::mouseDClick(&window_, Qt::LeftButton, {}, QPoint(0, 300));
  EXPECT_FALSE(window_.isMaximized());
  EXPECT_FALSE(window_.resizes.empty());
  window_.ToggleMaximizeRestore();
  ASSERT_TRUE(window_.isMaximized());
  // The same point is no edge once the window is maximised, so the double click restores it.
  QTest::mouseDClick(&window_, Qt::LeftButton, {}, QPoint(0, 300));
  EXPECT_FALSE(window_.isMaximized());
}

TEST(QtClientMainWindow, MinimumSizeShrinksToASmallerScreen) {
  FakeShellHost host;
  // The minimum is static, shared by all main windows, and showing one can lower it. The test
  // raises it first and puts 800 by 600 back at the end for the tests that follow.
  QtClientMainWindow::sMinimumWidth = 1000;
  QtClientMainWindow::sMinimumHeight = 700;
  {
    QtClientMainWindow window(&host);
    EXPECT_EQ(window.minimumSize(), QSize(1000, 700));
    ShowAndWait(window);
    // Holds only on a screen of at most 1000 by 700, as a larger one would leave the minimum
    // alone.
    EXPECT_EQ(QtClientMainWindow::sMinimumWidth, Available().width());
    EXPECT_EQ(QtClientMainWindow::sMinimumHeight, Available().height());
    EXPECT_EQ(window.minimumSize(), Available().size());
    // On an 800 by 600 screen, for example, 1200 by 750 shrinks in proportion to 800 by 500; the
    // minimum height then holds the window at 600.
    EXPECT_EQ(window.height(), Available().height());
  }
  QtClientMainWindow::sMinimumWidth = 800;
  QtClientMainWindow::sMinimumHeight = 600;
}

TEST(QtClientFirstTimeWindow, FollowsStepsAndTask) {
  FakeShellHost host;
  host.firstTimeTask = 0x1234567800000009ull;  // the handle is the low 32 bits
  host.progress[9] = 42.7f;
  QPointer<QtClientFirstTimeWindow> window = new QtClientFirstTimeWindow(&host);
  EXPECT_EQ(window->size(), QSize(765, 185));
  EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
  ShowAndWait(*window);
  // The title buttons sit exactly in the area that the caption leaves out.
  EXPECT_EQ(window->MinimizeButton()->mapTo(window, QPoint(0, 0)), QPoint(765 - 50, 0));
  EXPECT_EQ(window->CloseButton()->mapTo(window, QPoint(0, 0)), QPoint(765 - 25, 0));
  // No language pack is loaded here, so each text is its own key.
  EXPECT_EQ(window->StepLabel()->text(), "rvn.firstTimeSetup.stepFirst");
  EXPECT_EQ(window->PauseButton()->text(), "rvn.firstTimeSetup.pause");
  EXPECT_EQ(window->CancelButton()->text(), "rvn.firstTimeSetup.cancel");
  EXPECT_EQ(window->ProgressBar()->value(), 0);

  // From step 1 straight to 4, picked up by the window's own timer.
  host.firstTimeStep = 4;
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->StepLabel()->text() == "rvn.firstTimeSetup.stepDownloadClient"; },
                              2000));
  // Progress is cut, not rounded: 42.7 shows 42 and 77.9 shows 77.
  EXPECT_EQ(window->ProgressBar()->value(), 42);
  host.progress[9] = 77.9f;
  window->Tick();
  EXPECT_EQ(window->ProgressBar()->value(), 77);
  // NaN has no defined conversion to int, so the window must turn it into 0 itself.
  host.progress[9] = std::numeric_limits<float>::quiet_NaN();
  window->Tick();
  EXPECT_EQ(window->ProgressBar()->value(), 0);

  const std::vector<std::pair<int, const char*>> steps = {
      {2, "rvn.firstTimeSetup.stepDownloadUpdater"}, {3, "rvn.firstTimeSetup.stepInstallUpdater"},
      {5, "rvn.firstTimeSetup.stepFinal"}, {9, ""}, {1, "rvn.firstTimeSetup.stepFirst"}};
  // Step 4 was covered above. 9 is outside 1 to 5 and empties the label; going back to 1
  // afterwards shows that steps need not rise.
  for (const auto& [step, text] : steps) {
    host.firstTimeStep = step;
    window->Tick();
    EXPECT_EQ(window->StepLabel()->text(), text) << step;
  }
  // The task still reports NaN, which gave 0 before, so the 100 comes from step 5 and not from the
  // task.
  host.firstTimeStep = 5;
  window->Tick();
  EXPECT_EQ(window->ProgressBar()->value(), 100);

  // Pause twice: paused, then resumed, the button's text following.
  QTest::mouseClick(window->PauseButton(), Qt::LeftButton);
  EXPECT_TRUE(window->IsPaused());
  EXPECT_EQ(window->PauseButton()->text(), "rvn.firstTimeSetup.resume");
  QTest::mouseClick(window->PauseButton(), Qt::LeftButton);
  EXPECT_FALSE(window->IsPaused());
  EXPECT_EQ(window->PauseButton()->text(), "rvn.firstTimeSetup.pause");
  // Both calls carry 9, so the high 32 bits of the task value were dropped.
  const std::vector<std::pair<std::string, uint32_t>> calls = {{"pause", 9}, {"resume", 9}};
  EXPECT_EQ(host.taskCalls, calls);

  QSignalSpy closed(window.data(), &QtClientCommonWindow::Closed);
  QTest::mouseClick(window->CancelButton(), Qt::LeftButton);
  EXPECT_EQ(closed.count(), 1);
  // Closing has only queued the deletion; without this the pointer would still be set.
  Flush();
  EXPECT_TRUE(window.isNull());
}

TEST(QtClientUninstallWindow, ShowsTheRunningTaskAndCannotBeClosed) {
  FakeShellHost host;
  // A progress of 50 is planted under the no-task value. The bar must stay at 0, which shows that
  // it is not filled from that handle.
  host.progress[0xFFFFFFFFu] = 50;
  host.progress[7] = 33.9f;
  QPointer<QtClientUninstallWindow> window = new QtClientUninstallWindow(&host);
  ShowAndWait(*window);
  EXPECT_EQ(window->MinimizeButton(), nullptr);
  EXPECT_EQ(window->TextLabel()->text(), "rvn.uninstallgames.start");
  window->Tick();
  EXPECT_EQ(window->ProgressBar()->value(), 0);
  host.uninstallTask = 7;
  window->Tick();
  EXPECT_EQ(window->ProgressBar()->value(), 33);
  host.progress[7] = 250;
  window->Tick();
  EXPECT_EQ(window->ProgressBar()->value(), 100);
  window->OnCloseButton();
  EXPECT_TRUE(window->isVisible());
  // The window ignores its close button, so the test deletes it by hand.
  delete window.data();
}

TEST(QtClientUpdateWindow, ApplyFollowsTheFlagAndClosingKeepsTheLauncher) {
  FakeShellHost host;
  host.updateAllowed = false;
  QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
  QPointer<QtClientUpdateWindow> window = new QtClientUpdateWindow(&host);
  EXPECT_EQ(window->size(), QSize(765, 184));
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window->windowTitle(), "rvn.clientUpdate.title");
  EXPECT_EQ(window->TextLabel()->text(), "rvn.clientUpdate.text");
  EXPECT_EQ(window->ApplyButton()->text(), "rvn.clientUpdate.apply");
  EXPECT_EQ(window->IgnoreButton()->text(), "rvn.clientUpdate.ignore");
  ShowAndWait(*window);
  EXPECT_FALSE(window->ApplyButton()->isEnabled());
  QTest::mouseClick(window->ApplyButton(), Qt::LeftButton);
  EXPECT_EQ(host.restarts, 0);

  // Dependencies installed: enabled at the next poll.
  host.updateAllowed = true;
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->ApplyButton()->isEnabled(); }, 1000));
  QTest::mouseClick(window->ApplyButton(), Qt::LeftButton);
  EXPECT_EQ(host.restarts, 1);

  QTest::mouseClick(window->IgnoreButton(), Qt::LeftButton);
  Flush();
  EXPECT_TRUE(window.isNull());
  // The destructor clears the flag, so it can be checked only after Flush has deleted the window.
  EXPECT_FALSE(host.updateWindowShown);
  EXPECT_EQ(lastClosed.count(), 0);

  // The title row's close button does the same.
  host.updateWindowShown = true;
  window = new QtClientUpdateWindow(&host);
  ShowAndWait(*window);
  QTest::mouseClick(window->CloseButton(), Qt::LeftButton);
  Flush();
  EXPECT_TRUE(window.isNull());
  EXPECT_FALSE(host.updateWindowShown);
  EXPECT_EQ(lastClosed.count(), 0);
}

}  // namespace
