// GuiProgress: the engine's Progress for the wizard. Status lines and progress become signals.
// A worker's reports are kept as the latest of each kind and handed to the GUI thread in one
// queued delivery at a time, so a worker that reports for every record it reads cannot flood
// the window's event loop; the last report always arrives. A message box asked from a worker
// blocks that worker until the GUI thread has the user's answer.
#pragma once

#include "core/progress.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

class QWidget;

namespace quillon::ui {

class GuiProgress final : public QObject, public Progress {
  Q_OBJECT
public:
  explicit GuiProgress(QObject *parent = nullptr) : QObject(parent) {}

  // The widget message boxes are shown over (the window).
  void setDialogParent(QWidget *parent) { dialogParent_ = parent; }
  // While set, information boxes (an OK button only) are not shown: a page has shown what they
  // say already. Questions and warnings still are.
  void setQuietInformation(bool quiet) { quietInformation_ = quiet; }

  void setStatus(std::string_view text) override;
  void setSecondStatus(std::string_view text) override;
  void setRange(std::uint64_t low, std::uint64_t high) override;
  void setPosition(std::uint64_t position) override;
  MessageAnswer message(std::string_view text, std::string_view caption, MessageIcon icon,
                        MessageButtons buttons) override;

signals:
  void statusChanged(const QString &text);
  void secondStatusChanged(const QString &text);
  void rangeChanged(quint64 low, quint64 high);
  void positionChanged(quint64 position);

private:
  struct Pending {
    std::optional<QString> status;
    std::optional<QString> secondStatus;
    std::optional<std::pair<quint64, quint64>> range;
    std::optional<quint64> position;
  };
  [[nodiscard]] bool onGuiThread() const;
  // Keeps a worker's report and makes sure a delivery is on its way.
  void keep(const std::function<void(Pending &)> &store);
  void deliver();

  QWidget *dialogParent_ = nullptr;
  std::mutex mutex_;
  Pending pending_;
  bool deliveryQueued_ = false;
  std::atomic<bool> quietInformation_ = false;
};

} // namespace quillon::ui
