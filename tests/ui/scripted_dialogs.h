// ScriptedDialogs: the dialog service of the wizard's tests. It keeps every message box (text,
// caption, icon, buttons) and answers from a script, the first button when the script is
// empty; the file and folder dialogs return what the test set.
#pragma once

#include "core/progress.h"
#include "ui/app/dialog_service.h"

#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

namespace quillon::ui {

struct Shown {
  QString text;
  QString caption;
  MessageIcon icon;
  MessageButtons buttons;
};

// Keeps every message and answers from a script (the first button when the script is empty).
class ScriptedDialogs final : public DialogService {
public:
  MessageAnswer message(QWidget *, const QString &text, const QString &caption, MessageIcon icon,
                        MessageButtons buttons) override {
    shown.push_back({text, caption, icon, buttons});
    if (onMessage) {
      onMessage(shown.back());
    }
    if (answers.empty()) {
      return firstButtonAnswer(buttons);
    }
    const MessageAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  QString openFile(QWidget *, const QString &, const QString &filter) override {
    lastFilter = filter;
    return file;
  }
  QString chooseFolder(QWidget *, const QString &title) override {
    lastFolderTitle = title;
    return folder;
  }
  [[nodiscard]] QStringList texts() const {
    QStringList out;
    for (const Shown &s : shown) {
      out << s.text;
    }
    return out;
  }

  std::vector<Shown> shown;
  std::function<void(const Shown &)> onMessage; // called as each message is shown
  std::deque<MessageAnswer> answers;
  QString file;
  QString folder;
  QString lastFilter;
  QString lastFolderTitle;
};

} // namespace quillon::ui
