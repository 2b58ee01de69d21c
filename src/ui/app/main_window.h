// MainWindow: the wizard's one window. The banner across the top, the current page in the
// middle, Help at the bottom left and Back and Next at the bottom right. Next creates the next
// page and shows it in place of the current one, which is hidden and keeps its state; Back
// destroys the current page and shows the one before it as it was left. Closing asks first.
#pragma once

#include <QMainWindow>

#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quillon::ui {

struct WizardContext;
class WizardPage;

class MainWindow final : public QMainWindow {
  Q_OBJECT
public:
  explicit MainWindow(WizardContext &context, QWidget *parent = nullptr);
  ~MainWindow() override;

  // Shows page as the first page.
  void start(WizardPage *first);
  [[nodiscard]] WizardPage *currentPage() const;
  [[nodiscard]] std::size_t pageCount() const { return pages_.size(); }

  [[nodiscard]] QPushButton *backButton() const { return back_; }
  [[nodiscard]] QPushButton *nextButton() const { return next_; }
  [[nodiscard]] QToolButton *helpButton() const { return help_; }

  // The manual as the Help item shows it (Markdown).
  [[nodiscard]] static QString manualText();

public slots:
  void goNext();
  void goBack();

protected:
  void closeEvent(QCloseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void push(WizardPage *page);
  void updateNavigation();
  void showManual();
  void showAbout();

  WizardContext &context_;
  QLabel *heading_;
  QStackedWidget *stack_;
  QToolButton *help_;
  QPushButton *back_;
  QPushButton *next_;
  std::vector<WizardPage *> pages_;
  bool closing_ = false;
};

} // namespace quillon::ui
