// WizardPage: one page of the wizard. The main window shows one page at a time; Next asks the
// page for the page after it, Back asks it to let go (its worker stops) and destroys it. A page
// says whether Back and Next are enabled; its worker, if any, keeps them disabled while it runs.
#pragma once

#include <QWidget>

namespace quillon::ui {

struct WizardContext;

class WizardPage : public QWidget {
  Q_OBJECT
public:
  WizardPage(WizardContext &context, const QString &heading, QWidget *parent = nullptr);

  // The heading shown above the page.
  [[nodiscard]] QString heading() const { return heading_; }

  // Checks the page's inputs; the next page, or nullptr after telling the user what is missing.
  virtual WizardPage *createNext() = 0;
  // Called before Back or Close destroys the page: stops its worker and waits for it.
  virtual void stopWork() {}
  [[nodiscard]] virtual bool hasBack() const { return true; }
  [[nodiscard]] virtual bool hasNext() const { return true; }

  [[nodiscard]] bool backEnabled() const { return backEnabled_; }
  [[nodiscard]] bool nextEnabled() const { return nextEnabled_; }

signals:
  void navigationChanged();

protected:
  void setBackEnabled(bool enabled);
  void setNextEnabled(bool enabled);

  WizardContext &context_;

private:
  QString heading_;
  bool backEnabled_ = true;
  bool nextEnabled_ = true;
};

} // namespace quillon::ui
