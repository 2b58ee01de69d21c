// Worker: runs one engine operation on its own thread. finished() is emitted on the GUI thread
// once the operation has returned. Pages stop a worker through its WorkerControl and wait for it
// with stopAndWait, which keeps the GUI's event loop running meanwhile, so a worker that is
// waiting for a message box answer is not blocked for ever.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <thread>

namespace quillon {
class WorkerControl;
}

namespace quillon::ui {

class Worker final : public QObject {
  Q_OBJECT
public:
  explicit Worker(QObject *parent = nullptr) : QObject(parent) {}
  ~Worker() override;
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // Starts job on a new thread; false when a job is still running.
  bool start(std::function<void()> job);
  [[nodiscard]] bool running() const { return running_.load(); }
  // Asks the job to stop (releasing a pause) and waits until finished() was emitted.
  void stopAndWait(WorkerControl &control);
  // Waits, with the event loop running, until the job has finished.
  void wait();

signals:
  void finished();

private:
  void joined();

  std::thread thread_;
  std::atomic<bool> running_{false};
};

} // namespace quillon::ui
