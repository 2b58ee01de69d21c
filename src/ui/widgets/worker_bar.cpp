// The worker bar of a page.
#include "ui/widgets/worker_bar.h"

#include "core/worker_control.h"
#include "ui/app/gui_progress.h"
#include "ui/widgets/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <limits>

namespace quillon::ui {

WorkerBar::WorkerBar(GuiProgress &progress, WorkerControl &control, bool withPause,
                     QWidget *parent)
    : QWidget(parent), control_(control), bar_(new QProgressBar(this)),
      status_(new QLabel(this)), stop_(makeButton(tr("Stop"), "stop", this)) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto *row = new QHBoxLayout;
  row->addWidget(bar_, 1);
  if (withPause) {
    pause_ = makeButton(tr("Pause"), "pause", this);
    resume_ = makeButton(tr("Resume"), "resume", this);
    row->addWidget(pause_);
    row->addWidget(resume_);
    connect(pause_, &QPushButton::clicked, this, [this] {
      control_.pause();
      pause_->setEnabled(false);
      resume_->setEnabled(true);
      emit paused();
    });
    connect(resume_, &QPushButton::clicked, this, [this] {
      control_.resume();
      pause_->setEnabled(true);
      resume_->setEnabled(false);
      emit resumed();
    });
  }
  row->addWidget(stop_);
  layout->addLayout(row);
  status_->setWordWrap(true);
  status_->setAccessibleName(tr("Status"));
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(status_);
  bar_->setAccessibleName(tr("Progress"));
  bar_->setTextVisible(false);

  connect(stop_, &QPushButton::clicked, this, [this] {
    if (askStop_ && !askStop_()) {
      return;
    }
    control_.requestStop();
    while (control_.pauseCount() > 0) {
      control_.resume();
    }
    emit stopRequested();
  });
  connect(&progress, &GuiProgress::statusChanged, this, &WorkerBar::setStatus);
  connect(&progress, &GuiProgress::rangeChanged, this, &WorkerBar::setRange);
  connect(&progress, &GuiProgress::positionChanged, this, &WorkerBar::setPosition);
  setRunning(false);
}

void WorkerBar::setRunning(bool running) {
  bar_->setVisible(running);
  stop_->setVisible(running);
  stop_->setEnabled(running);
  if (pause_ != nullptr) {
    pause_->setVisible(running);
    resume_->setVisible(running);
    pause_->setEnabled(running);
    resume_->setEnabled(false);
  }
  if (running) {
    bar_->setRange(0, 0);
  }
}

void WorkerBar::setStatus(const QString &text) { status_->setText(text); }

QString WorkerBar::status() const { return status_->text(); }

void WorkerBar::setRange(quint64 low, quint64 high) {
  low_ = low;
  shift_ = 0;
  quint64 span = high > low ? high - low : 0;
  while (span > static_cast<quint64>(std::numeric_limits<int>::max())) {
    span >>= 1;
    ++shift_;
  }
  bar_->setRange(0, static_cast<int>(span));
}

void WorkerBar::setPosition(quint64 position) {
  const quint64 at = position > low_ ? (position - low_) >> shift_ : 0;
  bar_->setValue(static_cast<int>(std::min<quint64>(at, static_cast<quint64>(bar_->maximum()))));
}

} // namespace quillon::ui
