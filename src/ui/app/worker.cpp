// A worker thread for one engine operation.
#include "ui/app/worker.h"

#include "core/worker_control.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace quillon::ui {

Worker::~Worker() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool Worker::start(std::function<void()> job) {
  if (running_.load()) {
    return false;
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  running_.store(true);
  thread_ = std::thread([this, job = std::move(job)] {
    job();
    QMetaObject::invokeMethod(this, [this] { joined(); }, Qt::QueuedConnection);
  });
  return true;
}

void Worker::joined() {
  if (thread_.joinable()) {
    thread_.join();
  }
  running_.store(false);
  emit finished();
}

void Worker::stopAndWait(WorkerControl &control) {
  if (!running_.load()) {
    return;
  }
  control.requestStop();
  while (control.pauseCount() > 0) {
    control.resume();
  }
  wait();
}

void Worker::wait() {
  while (running_.load()) {
    // User input waits: only the worker's own reports and message boxes are served.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::WaitForMoreEvents);
  }
}

} // namespace quillon::ui
