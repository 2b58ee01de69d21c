// Progress reports of the engine as Qt signals, and message boxes from any thread.
#include "ui/app/gui_progress.h"

#include "ui/app/dialog_service.h"

#include <QCoreApplication>
#include <QThread>

namespace quillon::ui {
namespace {

QString qText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

bool GuiProgress::onGuiThread() const { return QThread::currentThread() == thread(); }

void GuiProgress::keep(const std::function<void(Pending &)> &store) {
  bool queue = false;
  {
    std::lock_guard lock(mutex_);
    store(pending_);
    queue = !std::exchange(deliveryQueued_, true);
  }
  if (queue) {
    QMetaObject::invokeMethod(this, [this] { deliver(); }, Qt::QueuedConnection);
  }
}

void GuiProgress::deliver() {
  Pending now;
  {
    std::lock_guard lock(mutex_);
    now = std::exchange(pending_, {});
    deliveryQueued_ = false;
  }
  if (now.range) {
    emit rangeChanged(now.range->first, now.range->second);
  }
  if (now.position) {
    emit positionChanged(*now.position);
  }
  if (now.status) {
    emit statusChanged(*now.status);
  }
  if (now.secondStatus) {
    emit secondStatusChanged(*now.secondStatus);
  }
}

void GuiProgress::setStatus(std::string_view text) {
  if (onGuiThread()) {
    emit statusChanged(qText(text));
    return;
  }
  keep([t = qText(text)](Pending &p) { p.status = t; });
}

void GuiProgress::setSecondStatus(std::string_view text) {
  if (onGuiThread()) {
    emit secondStatusChanged(qText(text));
    return;
  }
  keep([t = qText(text)](Pending &p) { p.secondStatus = t; });
}

void GuiProgress::setRange(std::uint64_t low, std::uint64_t high) {
  if (onGuiThread()) {
    emit rangeChanged(low, high);
    return;
  }
  // A new range makes an earlier position meaningless.
  keep([low, high](Pending &p) {
    p.range = std::pair<quint64, quint64>{low, high};
    p.position.reset();
  });
}

void GuiProgress::setPosition(std::uint64_t position) {
  if (onGuiThread()) {
    emit positionChanged(position);
    return;
  }
  keep([position](Pending &p) { p.position = position; });
}

MessageAnswer GuiProgress::message(std::string_view text, std::string_view caption,
                                   MessageIcon icon, MessageButtons buttons) {
  if (quietInformation_ && icon == MessageIcon::Information && buttons == MessageButtons::Ok) {
    return firstButtonAnswer(buttons);
  }
  const QString body = qText(text);
  const QString title = qText(caption);
  const auto ask = [this, body, title, icon, buttons] {
    return dialogs().message(dialogParent_, body, title, icon, buttons);
  };
  if (QThread::currentThread() == thread()) {
    return ask();
  }
  MessageAnswer answer = firstButtonAnswer(buttons);
  QMetaObject::invokeMethod(this, ask, Qt::BlockingQueuedConnection, &answer);
  return answer;
}

} // namespace quillon::ui
