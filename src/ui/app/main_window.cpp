// The wizard's window: banner, page stack, Help, Back and Next.
#include "ui/app/main_window.h"

#include "ui/app/dialog_service.h"
#include "ui/app/wizard_context.h"
#include "ui/pages/wizard_page.h"
#include "ui/widgets/banner.h"
#include "ui/widgets/icons.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace quillon::ui {

MainWindow::MainWindow(WizardContext &context, QWidget *parent)
    : QMainWindow(parent), context_(context), heading_(new QLabel(this)),
      stack_(new QStackedWidget(this)), help_(new QToolButton(this)),
      back_(makeButton(tr("Back"), "go-previous", this)),
      next_(makeButton(tr("Next"), "go-next", this)) {
  setWindowTitle(appTitle());
  setWindowIcon(QIcon(QStringLiteral(":/quillon.svg")));
  context_.progress.setDialogParent(this);

  auto *central = new QWidget(this);
  auto *layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new Banner(central));

  auto *body = new QVBoxLayout;
  body->setContentsMargins(16, 12, 16, 12);
  QFont headingFont = heading_->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.3);
  headingFont.setBold(true);
  heading_->setFont(headingFont);
  body->addWidget(heading_);
  body->addWidget(stack_, 1);

  auto *buttons = new QHBoxLayout;
  help_->setText(tr("Help"));
  help_->setIcon(themedIcon(QStringLiteral("help")));
  help_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  help_->setPopupMode(QToolButton::InstantPopup);
  help_->setToolTip(tr("Help"));
  help_->setAccessibleName(tr("Help"));
  auto *menu = new QMenu(help_);
  menu->addAction(tr("Help"), this, &MainWindow::showManual);
  const QString homepage = QStringLiteral(QUILLON_HOMEPAGE);
  if (!homepage.isEmpty()) {
    menu->addAction(tr("Software Homepage"), this,
                    [homepage] { QDesktopServices::openUrl(QUrl(homepage)); });
  }
  menu->addAction(tr("About"), this, &MainWindow::showAbout);
  help_->setMenu(menu);
  buttons->addWidget(help_);
  buttons->addStretch(1);
  buttons->addWidget(back_);
  buttons->addWidget(next_);
  body->addLayout(buttons);
  layout->addLayout(body, 1);
  setCentralWidget(central);

  connect(back_, &QPushButton::clicked, this, &MainWindow::goBack);
  connect(next_, &QPushButton::clicked, this, &MainWindow::goNext);
  // Enter and Escape do nothing anywhere in the wizard.
  qApp->installEventFilter(this);
  resize(900, 640);
}

MainWindow::~MainWindow() { qApp->removeEventFilter(this); }

void MainWindow::start(WizardPage *first) { push(first); }

WizardPage *MainWindow::currentPage() const { return pages_.empty() ? nullptr : pages_.back(); }

void MainWindow::push(WizardPage *page) {
  if (WizardPage *current = currentPage()) {
    current->hide();
  }
  pages_.push_back(page);
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  connect(page, &WizardPage::navigationChanged, this, &MainWindow::updateNavigation);
  page->show();
  updateNavigation();
}

void MainWindow::goNext() {
  WizardPage *current = currentPage();
  if (current == nullptr || !current->nextEnabled()) {
    return;
  }
  if (WizardPage *next = current->createNext()) {
    push(next);
  }
}

void MainWindow::goBack() {
  WizardPage *current = currentPage();
  if (current == nullptr || pages_.size() < 2 || !current->backEnabled()) {
    return;
  }
  current->stopWork();
  pages_.pop_back();
  stack_->removeWidget(current);
  current->deleteLater();
  WizardPage *parent = currentPage();
  stack_->setCurrentWidget(parent);
  parent->show();
  updateNavigation();
}

void MainWindow::updateNavigation() {
  const WizardPage *current = currentPage();
  if (current == nullptr) {
    return;
  }
  heading_->setText(current->heading());
  back_->setVisible(current->hasBack() && pages_.size() > 1);
  back_->setEnabled(current->backEnabled());
  next_->setVisible(current->hasNext());
  next_->setEnabled(current->nextEnabled());
}

void MainWindow::closeEvent(QCloseEvent *event) {
  if (closing_) {
    event->accept();
    return;
  }
  if (!askYesNo(this, tr("Do you want to Close Application ?"))) {
    event->ignore();
    return;
  }
  closing_ = true;
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    (*it)->stopWork();
  }
  event->accept();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    const auto *key = static_cast<QKeyEvent *>(event);
    const bool enterOrEscape = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
                               key->key() == Qt::Key_Escape;
    auto *widget = qobject_cast<QWidget *>(watched);
    // Only in this window: message boxes and file dialogs keep their keys.
    if (enterOrEscape && widget != nullptr && widget->window() == this) {
      return event->type() == QEvent::KeyPress;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

QString MainWindow::manualText() {
  QFile file(QStringLiteral(":/manual.md"));
  if (!file.open(QIODevice::ReadOnly)) {
    return tr("The manual is missing from this build.");
  }
  return QString::fromUtf8(file.readAll());
}

void MainWindow::showManual() {
  auto *dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(tr("Quillon manual"));
  auto *layout = new QVBoxLayout(dialog);
  auto *browser = new QTextBrowser(dialog);
  browser->setObjectName(QStringLiteral("manual"));
  browser->setOpenExternalLinks(true);
  browser->setMarkdown(manualText());
  layout->addWidget(browser);
  auto *close = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  connect(close, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  layout->addWidget(close);
  dialog->resize(760, 640);
  dialog->show();
}

void MainWindow::showAbout() {
  auto *dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("about"));
  dialog->setWindowTitle(tr("About"));
  auto *layout = new QVBoxLayout(dialog);
  auto *icon = new QLabel(dialog);
  icon->setPixmap(QIcon(QStringLiteral(":/quillon.svg")).pixmap(64, 64));
  icon->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon);
  auto *title = new QLabel(QStringLiteral("<b>%1</b>").arg(appTitle().toHtmlEscaped()), dialog);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  auto *text = new QLabel(tr("Version %1\nData recovery for virtual disks.\n%2")
                              .arg(QStringLiteral(QUILLON_VERSION),
                                   QStringLiteral(QUILLON_LICENCE_TEXT)),
                          dialog);
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto *ok = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
  connect(ok, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  layout->addWidget(ok);
  dialog->setModal(true);
  dialog->show();
}

} // namespace quillon::ui
