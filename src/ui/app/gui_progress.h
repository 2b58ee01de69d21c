// GuiProgress: the engine's Progress for the wizard. Status lines and progress become signals,
// which reach the page's widgets queued when a worker thread reports. A message box asked from
// a worker blocks that worker until the GUI thread has the user's answer.
#pragma once

#include "core/progress.h"

#include <QObject>
#include <QString>

class QWidget;

namespace quillon::ui {

class GuiProgress final : public QObject, public Progress {
  Q_OBJECT
public:
  explicit GuiProgress(QObject *parent = nullptr) : QObject(parent) {}

  // The widget message boxes are shown over (the window).
  void setDialogParent(QWidget *parent) { dialogParent_ = parent; }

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
  QWidget *dialogParent_ = nullptr;
};

} // namespace quillon::ui
