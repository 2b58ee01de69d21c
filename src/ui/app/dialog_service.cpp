// The real dialog service and the installed-service switch.
#include "ui/app/dialog_service.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

namespace quillon::ui {
namespace {

QMessageBox::Icon iconOf(MessageIcon icon) {
  switch (icon) {
  case MessageIcon::Information:
    return QMessageBox::Information;
  case MessageIcon::Question:
    return QMessageBox::Question;
  case MessageIcon::Warning:
    return QMessageBox::Warning;
  case MessageIcon::Error:
    return QMessageBox::Critical;
  }
  return QMessageBox::Information;
}

QMessageBox::StandardButtons buttonsOf(MessageButtons buttons) {
  switch (buttons) {
  case MessageButtons::Ok:
    return QMessageBox::Ok;
  case MessageButtons::OkCancel:
    return QMessageBox::Ok | QMessageBox::Cancel;
  case MessageButtons::YesNo:
    return QMessageBox::Yes | QMessageBox::No;
  case MessageButtons::YesNoCancel:
    return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  }
  return QMessageBox::Ok;
}

MessageAnswer answerOf(int button) {
  switch (button) {
  case QMessageBox::Yes:
    return MessageAnswer::Yes;
  case QMessageBox::No:
    return MessageAnswer::No;
  case QMessageBox::Cancel:
    return MessageAnswer::Cancel;
  default:
    return MessageAnswer::Ok;
  }
}

class QtDialogService final : public DialogService {
public:
  MessageAnswer message(QWidget *parent, const QString &text, const QString &caption,
                        MessageIcon icon, MessageButtons buttons) override {
    QMessageBox box(iconOf(icon), caption, text, buttonsOf(buttons), parent);
    box.setWindowModality(Qt::WindowModal);
    return answerOf(box.exec());
  }

  QString openFile(QWidget *parent, const QString &title, const QString &filter) override {
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
  }

  QString chooseFolder(QWidget *parent, const QString &title) override {
    return QFileDialog::getExistingDirectory(parent, title, QString(),
                                             QFileDialog::ShowDirsOnly);
  }
};

// Without a person to answer (QUILLON_NONINTERACTIVE set): every message goes to stderr as
// "quillon: caption: text" and is answered with its first button; file dialogs are cancelled.
class StderrDialogService final : public DialogService {
public:
  MessageAnswer message(QWidget *, const QString &text, const QString &caption, MessageIcon,
                        MessageButtons buttons) override {
    std::fprintf(stderr, "quillon: %s: %s\n", caption.toUtf8().constData(),
                 text.toUtf8().constData());
    return firstButtonAnswer(buttons);
  }
  QString openFile(QWidget *, const QString &, const QString &) override { return {}; }
  QString chooseFolder(QWidget *, const QString &) override { return {}; }
};

DialogService *installed = nullptr;

} // namespace

DialogService &dialogs() {
  static QtDialogService real;
  static StderrDialogService unattended;
  if (installed != nullptr) {
    return *installed;
  }
  return qEnvironmentVariableIsSet("QUILLON_NONINTERACTIVE") ? static_cast<DialogService &>(unattended)
                                                             : real;
}

void installDialogService(DialogService *service) { installed = service; }

QString appTitle() { return QString::fromUtf8(kAppTitle.data(), kAppTitle.size()); }

void inform(QWidget *parent, const QString &text) {
  (void)dialogs().message(parent, text, appTitle(), MessageIcon::Information, MessageButtons::Ok);
}

void informNoCaption(QWidget *parent, const QString &text) {
  (void)dialogs().message(parent, text, QString(), MessageIcon::Information, MessageButtons::Ok);
}

bool askYesNo(QWidget *parent, const QString &text, MessageIcon icon) {
  return dialogs().message(parent, text, appTitle(), icon, MessageButtons::YesNo) ==
         MessageAnswer::Yes;
}

} // namespace quillon::ui
