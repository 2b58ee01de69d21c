// DialogService: every message box and file dialog the wizard shows goes through one service.
// The real one shows QMessageBox, QFileDialog and the folder picker; tests install one that
// records every text and answers from a script. Engine messages reach it through GuiProgress.
#pragma once

#include "core/progress.h"

#include <QString>

class QWidget;

namespace quillon::ui {

class DialogService {
public:
  virtual ~DialogService() = default;
  // caption empty: the box carries no caption.
  virtual MessageAnswer message(QWidget *parent, const QString &text, const QString &caption,
                                MessageIcon icon, MessageButtons buttons) = 0;
  // An existing file to open; empty when cancelled.
  virtual QString openFile(QWidget *parent, const QString &title, const QString &filter) = 0;
  // An existing folder; empty when cancelled.
  virtual QString chooseFolder(QWidget *parent, const QString &title) = 0;
};

// The service in use: the installed one, or the real one.
DialogService &dialogs();
// Installs a service (nullptr: the real one again). Not owned.
void installDialogService(DialogService *service);

// The common calls: an information box with the application title, a box without caption, and
// a Yes/No question with the application title.
void inform(QWidget *parent, const QString &text);
void informNoCaption(QWidget *parent, const QString &text);
[[nodiscard]] bool askYesNo(QWidget *parent, const QString &text,
                            MessageIcon icon = MessageIcon::Question);

// The application title as the window title and message caption.
[[nodiscard]] QString appTitle();

} // namespace quillon::ui
