// What the wizard's walks share. ScriptedDialogs is their dialog service: it keeps every message
// box (text, caption, icon, buttons) and answers from a script, the first button when the
// script is empty; the file and folder dialogs return what the test set. saveScreenshot keeps
// a picture of the window when QUILLON_SCREENSHOTS names a folder.
#pragma once

#include "core/progress.h"
#include "ui/app/dialog_service.h"
#include "ui/app/main_window.h"
#include "ui/app/wizard_context.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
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

// Saves window as NAME.png in the folder QUILLON_SCREENSHOTS names; false when that fails.
inline bool saveScreenshot(QWidget &window, const QString &name) {
  const QString dir = qEnvironmentVariable("QUILLON_SCREENSHOTS");
  if (dir.isEmpty()) {
    return true;
  }
  QDir().mkpath(dir);
  return window.grab().save(dir + "/" + name + ".png");
}

// A walk's window: a fresh context and main window with the scripted dialogs installed, shown
// at size; closeWalk answers the close question with Yes and takes everything down again.
inline void openWalk(ScriptedDialogs &dialogs, std::unique_ptr<WizardContext> &context,
                     std::unique_ptr<MainWindow> &window, QSize size) {
  dialogs = ScriptedDialogs{};
  installDialogService(&dialogs);
  context = std::make_unique<WizardContext>();
  window = std::make_unique<MainWindow>(*context);
  window->resize(size);
  window->show();
}

inline void closeWalk(ScriptedDialogs &dialogs, std::unique_ptr<WizardContext> &context,
                      std::unique_ptr<MainWindow> &window) {
  dialogs.answers = {MessageAnswer::Yes};
  window->close();
  window.reset();
  context.reset();
  installDialogService(nullptr);
}

// One file a save or a carve wrote: its bytes and modification time (Unix seconds).
struct WrittenFile {
  QByteArray bytes;
  qint64 modified = 0;
};

// Every file below root (hidden ones too), by its path relative to root.
inline std::map<QString, WrittenFile> filesBelow(const QString &root) {
  std::map<QString, WrittenFile> out;
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
      out[QDir(root).relativeFilePath(path)] = {f.readAll(),
                                                QFileInfo(path).lastModified().toSecsSinceEpoch()};
    }
  }
  return out;
}

// The same paths with the same bytes (times left aside).
inline bool sameBytes(const std::map<QString, WrittenFile> &a,
                      const std::map<QString, WrittenFile> &b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto &x, const auto &y) {
           return x.first == y.first && x.second.bytes == y.second.bytes;
         });
}

} // namespace quillon::ui
