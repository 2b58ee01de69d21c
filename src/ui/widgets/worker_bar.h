// WorkerBar: the progress bar, the status line and the Pause, Resume and Stop buttons of a page
// with a worker. It follows a GuiProgress; the buttons act on a WorkerControl, Stop after the
// page's own question when it has one.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillon {
class WorkerControl;
}

namespace quillon::ui {

class GuiProgress;

class WorkerBar final : public QWidget {
  Q_OBJECT
public:
  // withPause: the bar offers Pause and Resume beside Stop.
  WorkerBar(GuiProgress &progress, WorkerControl &control, bool withPause,
            QWidget *parent = nullptr);

  // The worker runs: the progress bar and the buttons show (running) or hide.
  void setRunning(bool running);
  void setStatus(const QString &text);
  [[nodiscard]] QString status() const;
  // Asked before Stop acts; Stop does nothing when it returns false.
  void setStopQuestion(std::function<bool()> ask) { askStop_ = std::move(ask); }

  [[nodiscard]] QPushButton *stopButton() const { return stop_; }
  [[nodiscard]] QPushButton *pauseButton() const { return pause_; }
  [[nodiscard]] QPushButton *resumeButton() const { return resume_; }
  [[nodiscard]] QProgressBar *progressBar() const { return bar_; }

signals:
  void stopRequested();
  void paused();
  void resumed();

private:
  void setRange(quint64 low, quint64 high);
  void setPosition(quint64 position);

  WorkerControl &control_;
  QProgressBar *bar_;
  QLabel *status_;
  QPushButton *pause_ = nullptr;
  QPushButton *resume_ = nullptr;
  QPushButton *stop_;
  std::function<bool()> askStop_;
  quint64 low_ = 0;
  unsigned shift_ = 0; // ranges beyond an int are shown scaled down by this many bits
};

} // namespace quillon::ui
