/*
 * Builds the three small set-up windows and keeps them current by polling the host every 100
 * milliseconds. Each constructor sizes the window, adds the logo, labels, bar or buttons to the
 * content column, and then starts a timer whose timeouts call Tick. Tick copies the host's state
 * into the widgets, so the host never has to call into these windows. All three are deleted when
 * they close, so they must be created with new, and pointers to them are invalid after that.
 */
#include "QtClientSetupWindows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "Localization.h"
#include "ShellWindowHost.h"

namespace {

constexpr int kPollMilliseconds = 100;
constexpr char kTextStyle[] = "QLabel { font: 450 14px; }";
constexpr char kProgressStyle[] =
    "QProgressBar { border: 0px; background-color: #d7d7d7; } QProgressBar::chunk { background-color: #5a736d; }";
constexpr char kFirstTimeButtonStyle[] =
    "QPushButton { background-color: white; border-style: solid; border-color: #d4d4d4; border-width: 1px; "
    "border-radius: 1.5px; font: 9px; }";
constexpr char kUpdateButtonStyle[] =
    "QPushButton { background-color: white; border-style: solid; border-color: #d4d4d4; border-width: 1px; "
    "border-radius: 2px; padding: 6px; }";

// The look-up gives UTF-8 bytes. A key without a text comes back as itself, so a missing
// translation shows its key in the window.
QString Text(const char* key) { return QString::fromUtf8(Localization::GetString(key)); }

// Per cent done as the bar shows it: truncated, and never outside the bar's
// range (a value outside it would be ignored).
int BarValue(float progress) {
  // The finite test comes first because NaN would pass both comparisons and reach the cast, which
  // is undefined for it. Infinity gives 0 as well, not 100; 42.9 gives 42.
  if (!std::isfinite(progress) || progress <= 0) return 0;
  if (progress >= 100) return 100;
  return static_cast<int>(progress);
}

// The logo under the title row, then the rest of the window.
void AddLogo(QtClientCommonWindow* window) {
  auto* logo = new QLabel(window->centralWidget());
  logo->setContentsMargins(25, 0, 0, 0);
  logo->setPixmap(QPixmap(":/images/client_logo.png"));
  window->ContentColumn()->addWidget(logo);
}

// Range 0 to 100 matches what BarValue returns.
QProgressBar* MakeProgressBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFixedHeight(10);
  bar->setStyleSheet(kProgressStyle);
  return bar;
}

QLabel* MakeTextLabel(QWidget* parent, const QString& text, const QMargins& margins, Qt::Alignment alignment) {
  auto* label = new QLabel(text, parent);
  label->setContentsMargins(margins);
  label->setAlignment(alignment);
  label->setStyleSheet(kTextStyle);
  return label;
}

QPushButton* MakeButton(QWidget* parent, const QString& text, const char* style) {
  auto* button = new QPushButton(text, parent);
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  button->setFixedSize(93, 28);
  button->setStyleSheet(style);
  return button;
}

// The text box of the two progress windows, 40 pixels under the logo.
QVBoxLayout* AddProgressBox(QtClientCommonWindow* window) {
  window->ContentColumn()->addSpacerItem(new QSpacerItem(0, 40, QSizePolicy::Minimum, QSizePolicy::Fixed));
  auto* box = new QVBoxLayout();
  box->setSpacing(0);
  box->setContentsMargins(50, 0, 55, 35);
  window->ContentColumn()->addLayout(box);
  return box;
}

void AddBarRow(QVBoxLayout* box, QProgressBar* bar) {
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(bar);
  box->addLayout(row);
}

// The timer belongs to the window and dies with it. The first timeout comes only after one
// interval and from the event loop, so callers can connect after the start but must set the
// initial texts and states themselves.
QTimer* StartPolling(QObject* owner) {
  auto* timer = new QTimer(owner);
  timer->setInterval(kPollMilliseconds);
  timer->start();
  return timer;
}

}  // namespace

// Has a title row with both buttons and no resize border. The label begins with the text of step
// 1, which stands until Tick sees another step.
QtClientFirstTimeWindow::QtClientFirstTimeWindow(ShellWindowHost* host) : QtClientCommonWindow(host, false, true, 0) {
  ResizeOwn(765, 185);
  setAttribute(Qt::WA_DeleteOnClose);
  AddLogo(this);
  QWidget* parent = centralWidget();
  QVBoxLayout* box = AddProgressBox(this);

  stepLabel_ = MakeTextLabel(parent, Text("rvn.firstTimeSetup.stepFirst"), QMargins(0, 0, 0, 5), Qt::AlignLeft);
  box->addWidget(stepLabel_);
  progressBar_ = MakeProgressBar(parent);
  AddBarRow(box, progressBar_);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(0);
  buttons->setContentsMargins(0, 10, 0, 0);
  buttons->addStretch();
  buttons->addSpacerItem(new QSpacerItem(20, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
  pauseButton_ = MakeButton(parent, Text("rvn.firstTimeSetup.pause"), kFirstTimeButtonStyle);
  buttons->addWidget(pauseButton_);
  buttons->addSpacerItem(new QSpacerItem(5, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
  cancelButton_ = MakeButton(parent, Text("rvn.firstTimeSetup.cancel"), kFirstTimeButtonStyle);
  buttons->addWidget(cancelButton_);
  box->addLayout(buttons);

  connect(pauseButton_, &QPushButton::clicked, this, [this] { OnPause(); });
  // What a cancel means is the first-time set-up's business: it ends when
  // its window closes.
  connect(cancelButton_, &QPushButton::clicked, this, &QWidget::close);
  timer_ = StartPolling(this);
  connect(timer_, &QTimer::timeout, this, &QtClientFirstTimeWindow::Tick);
}

// The button text names what the next click will do: after a pause it offers to resume. paused_ is
// the window's own record of its clicks and is not read back from the host.
void QtClientFirstTimeWindow::OnPause() {
  const auto task = static_cast<uint32_t>(host_->GetFirstTimeCurrentTask());
  if (paused_) {
    host_->ResumeTask(task);
    pauseButton_->setText(Text("rvn.firstTimeSetup.pause"));
  } else {
    host_->PauseTask(task);
    pauseButton_->setText(Text("rvn.firstTimeSetup.resume"));
  }
  paused_ = !paused_;
}

// The label is set only when the step changes, while the bar follows the current task on every
// tick of steps 2 to 4. At step 3 with a progress of 42.9 the bar shows 42.
void QtClientFirstTimeWindow::Tick() {
  const int step = host_->GetFirstTimeStep();
  if (step != lastShownStep_) {
    lastShownStep_ = step;
    switch (step) {
      case 1: stepLabel_->setText(Text("rvn.firstTimeSetup.stepFirst")); break;
      case 2: stepLabel_->setText(Text("rvn.firstTimeSetup.stepDownloadUpdater")); break;
      case 3: stepLabel_->setText(Text("rvn.firstTimeSetup.stepInstallUpdater")); break;
      case 4: stepLabel_->setText(Text("rvn.firstTimeSetup.stepDownloadClient")); break;
      case 5:
        // Step 5 is outside the polled steps, so the bar is filled here once and then stays full.
        progressBar_->setValue(100);
        stepLabel_->setText(Text("rvn.firstTimeSetup.stepFinal"));
        break;
      // A step outside 1 to 5 clears the label and leaves the bar as it was.
      default: stepLabel_->setText(QString()); break;
    }
  }
  if (step >= 2 && step <= 4) {
    const auto task = static_cast<uint32_t>(host_->GetFirstTimeCurrentTask());
    progressBar_->setValue(BarValue(host_->GetTaskProgress(task)));
  }
}

// Has a title row without buttons, so the window itself offers no way to minimise or close it.
QtClientUninstallWindow::QtClientUninstallWindow(ShellWindowHost* host) : QtClientCommonWindow(host, false, false, 0) {
  ResizeOwn(765, 185);
  setAttribute(Qt::WA_DeleteOnClose);
  AddLogo(this);
  QWidget* parent = centralWidget();
  QVBoxLayout* box = AddProgressBox(this);
  textLabel_ = MakeTextLabel(parent, Text("rvn.uninstallgames.start"), QMargins(0, 0, 0, 5), Qt::AlignLeft);
  box->addWidget(textLabel_);
  progressBar_ = MakeProgressBar(parent);
  AddBarRow(box, progressBar_);
  timer_ = StartPolling(this);
  connect(timer_, &QTimer::timeout, this, &QtClientUninstallWindow::Tick);
}

// Replaces the base action, so this call neither closes nor hides the window. A direct close()
// does not pass through here and still closes it.
void QtClientUninstallWindow::OnCloseButton() {}

void QtClientUninstallWindow::Tick() {
  const uint32_t task = host_->GetUninstallTask();
  // Before there is a task the bar stays at 0 and the host is not asked for progress.
  progressBar_->setValue(task == kNoTask ? 0 : BarValue(host_->GetTaskProgress(task)));
}

QtClientUpdateWindow::QtClientUpdateWindow(ShellWindowHost* host) : QtClientCommonWindow(host, false, true, 0) {
  ResizeOwn(765, 184);
  setAttribute(Qt::WA_DeleteOnClose);
  // The offer lives beside the tray: closing it must never end the launcher.
  setAttribute(Qt::WA_QuitOnClose, false);
  // Adds to the existing flags, since setting this one alone would drop the frameless hint of the
  // base class. Changing flags hides a visible window, so it is done before the first show.
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  // Replaces the title set by the base constructor; the caption label in the title row keeps its
  // own text.
  setWindowTitle(Text("rvn.clientUpdate.title"));
  AddLogo(this);
  QWidget* parent = centralWidget();

  auto* box = new QVBoxLayout();
  box->setContentsMargins(50, 20, 55, 40);
  textLabel_ = MakeTextLabel(parent, Text("rvn.clientUpdate.text"), QMargins(0, 0, 0, 25), Qt::AlignCenter);
  box->addWidget(textLabel_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  applyButton_ = MakeButton(parent, Text("rvn.clientUpdate.apply"), kUpdateButtonStyle);
  buttons->addWidget(applyButton_);
  buttons->addSpacerItem(new QSpacerItem(5, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
  ignoreButton_ = MakeButton(parent, Text("rvn.clientUpdate.ignore"), kUpdateButtonStyle);
  buttons->addWidget(ignoreButton_);
  box->addLayout(buttons);
  ContentColumn()->addLayout(box);

  // Set here as well as in Tick, or the button could be clicked during the first 100 milliseconds
  // while an update is not allowed.
  applyButton_->setEnabled(host_->IsUpdateAllowed());
  // Only asks the host to restart; the window does not close itself here.
  connect(applyButton_, &QPushButton::clicked, this, [this] { host_->Restart(); });
  connect(ignoreButton_, &QPushButton::clicked, this, &QWidget::close);
  timer_ = StartPolling(this);
  connect(timer_, &QTimer::timeout, this, &QtClientUpdateWindow::Tick);
}

// Closing deletes the window, so this also runs after the ignore button and the title row's close
// button. The host must still exist at that time.
QtClientUpdateWindow::~QtClientUpdateWindow() { host_->SetUpdateWindowShown(false); }

// Permission can come and go while the offer is open, so the button follows it in both directions.
void QtClientUpdateWindow::Tick() { applyButton_->setEnabled(host_->IsUpdateAllowed()); }
