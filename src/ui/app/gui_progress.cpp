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

void GuiProgress::setStatus(std::string_view text) { emit statusChanged(qText(text)); }

void GuiProgress::setSecondStatus(std::string_view text) {
  emit secondStatusChanged(qText(text));
}

void GuiProgress::setRange(std::uint64_t low, std::uint64_t high) { emit rangeChanged(low, high); }

void GuiProgress::setPosition(std::uint64_t position) { emit positionChanged(position); }

MessageAnswer GuiProgress::message(std::string_view text, std::string_view caption,
                                   MessageIcon icon, MessageButtons buttons) {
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
