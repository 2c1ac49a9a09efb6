#include "ProgressWindow.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <thread>

#include "Logger.h"
#include "shell/Localization.h"

std::atomic<bool> gTaskDone{false};

namespace {

constexpr char kTitle[] = "Quorin Updater";
constexpr int kWidth = 480;
constexpr int kHeight = 120;

// Qt allows one application object per process, and a second one made on
// another thread afterwards does not work (its timers fail): the windows of
// a run are shown one after the other by one thread that lives as long as
// the process. It is left running at exit, blocked and owning nothing that
// exit tears down, as a program that exits with its application alive.
struct WindowShared {
  std::mutex mutex;  // everything but the atomics
  std::condition_variable changed;
  bool threadStarted = false;
  // Qt could not be started here; no window will show.
  bool failed = false;
  // A window was asked for and has not yet gone: from ShowProgressWindow
  // until the window thread has destroyed it.
  bool windowActive = false;
  bool showRequested = false;
  std::string text;
  ProgressWindowState state;
  // Asked to close; may come before the window was even made.
  std::atomic<bool> stop{false};
  std::atomic<bool> barExists{false};
  // The last position sent to the bar and not yet drawn; -1 when none.
  std::atomic<int> pending{-1};
  std::atomic<TaskProgressReader> reader{nullptr};
};

WindowShared& Shared() {
  static WindowShared* shared = new WindowShared;
  return *shared;
}

int BarValue(float progress) {
  if (!std::isfinite(progress) || progress <= 0) return 0;
  if (progress >= 100) return 100;
  return static_cast<int>(progress);
}

// The program's icon, drawn: an open ring on a dark square.
QIcon UpdaterIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor("#2f3b38"));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0, 0, size, size), size / 5.0, size / 5.0);
    painter.setPen(QPen(QColor("#d7e4e0"), size / 8.0, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(size * 0.2, size * 0.2, size * 0.6, size * 0.6), 60 * 16, 300 * 16);
    icon.addPixmap(pixmap);
  }
  return icon;
}

void Publish(WindowShared& shared, const QWidget& window, const QProgressBar& bar, const QLabel& label,
             const QRect& area) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  ProgressWindowState& s = shared.state;
  s.shown = window.isVisible();
  s.title = window.windowTitle().toStdString();
  s.text = label.text().toStdString();
  s.position = bar.value();
  s.x = window.x();
  s.y = window.y();
  s.width = window.width();
  s.height = window.height();
  s.areaX = area.x();
  s.areaY = area.y();
  s.areaWidth = area.width();
  s.areaHeight = area.height();
}

// One window, from the request to its end: the message loop of the window
// runs until the window is asked to close.
void RunWindow(WindowShared& shared, const std::string& text) {
  QWidget window(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  window.setWindowTitle(kTitle);
  window.setWindowIcon(UpdaterIcon());
  window.setFixedSize(kWidth, kHeight);
  QRect area;
  if (QScreen* screen = window.screen()) area = screen->availableGeometry();
  window.move(area.x() + (area.width() - kWidth) / 2, area.y() + (area.height() - kHeight) / 2);

  const int h = window.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  QProgressBar bar(&window);
  bar.setGeometry(5, kHeight - h - 10, kWidth - 10, h);
  bar.setRange(0, 100);
  bar.setValue(0);
  bar.setTextVisible(false);

  QLabel label("Label", &window);
  label.setGeometry(5, h + 10, kWidth - 10, h);
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, Qt::black);
  label.setPalette(palette);
  label.setAutoFillBackground(false);
  label.setText(QString::fromStdString(text));

  window.show();
  shared.barExists.store(true);
  Publish(shared, window, bar, label, area);

  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  while (!shared.stop.load()) {
    bool busy = dispatcher != nullptr && dispatcher->processEvents(QEventLoop::AllEvents);
    int position = shared.pending.exchange(-1);
    if (position >= 0) {
      bar.setValue(position);
      Publish(shared, window, bar, label, area);
      busy = true;
    }
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  shared.barExists.store(false);
  window.hide();
  QCoreApplication::processEvents();
}

void ProgressWindowThread() {
  WindowShared& shared = Shared();
  if (QCoreApplication::instance() != nullptr) {
    // Another Qt application object lives on another thread; widgets here
    // would break it.
    Rovanel::Logger::Log("The progress window needs Qt to itself; no window is shown.", Rovanel::Logger::Warning);
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.failed = true;
    shared.windowActive = false;
    shared.showRequested = false;
    shared.changed.notify_all();
    return;
  }
  static int argc = 1;
  static char name[] = "QuorinUpdater";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  for (;;) {
    std::string text;
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.showRequested; });
      shared.showRequested = false;
      text = shared.text;
    }
    if (!shared.stop.load()) RunWindow(shared, text);
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.state = ProgressWindowState{};
    shared.windowActive = false;
    shared.changed.notify_all();
  }
}

}  // namespace

void SetTaskProgressReader(TaskProgressReader reader) { Shared().reader.store(reader); }

void ShowProgressWindow(unsigned languageIndex, const char* key, const std::string& packPath) {
  CloseProgressWindow();
  WindowShared& shared = Shared();
  if (key == nullptr) key = "";
  Localization::Create(languageIndex, packPath);
  std::string text = Localization::GetString(key);
  Localization::Destroy();

  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.failed) return;
  if (!shared.threadStarted) {
    try {
      std::thread(ProgressWindowThread).detach();
    } catch (const std::system_error&) {
      Rovanel::Logger::Log("Unable to start the progress window's thread.", Rovanel::Logger::Warning);
      shared.failed = true;
      return;
    }
    shared.threadStarted = true;
  }
  shared.text = std::move(text);
  shared.stop.store(false);
  shared.pending.store(-1);
  shared.windowActive = true;
  shared.showRequested = true;
  shared.changed.notify_all();
}

void PumpTaskProgress(unsigned task) {
  WindowShared& shared = Shared();
  while (!gTaskDone.load()) {
    TaskProgressReader reader = shared.reader.load();
    float progress = reader != nullptr ? reader(task) : 0.0f;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Sent to no window before the bar exists or after it has gone.
    if (shared.barExists.load()) shared.pending.store(BarValue(progress));
  }
  if (shared.barExists.load()) shared.pending.store(100);
}

void CloseProgressWindow() {
  WindowShared& shared = Shared();
  std::unique_lock<std::mutex> lock(shared.mutex);
  if (!shared.windowActive) return;
  shared.stop.store(true);
  shared.barExists.store(false);
  shared.changed.wait(lock, [&] { return !shared.windowActive; });
}

ProgressWindowState GetProgressWindowState() {
  WindowShared& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.state;
}
