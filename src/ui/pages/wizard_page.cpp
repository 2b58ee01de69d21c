// The navigation state every page shares.
#include "ui/pages/wizard_page.h"

namespace quillon::ui {

WizardPage::WizardPage(WizardContext &context, const QString &heading, QWidget *parent)
    : QWidget(parent), context_(context), heading_(heading) {}

void WizardPage::setBackEnabled(bool enabled) {
  if (backEnabled_ != enabled) {
    backEnabled_ = enabled;
    emit navigationChanged();
  }
}

void WizardPage::setNextEnabled(bool enabled) {
  if (nextEnabled_ != enabled) {
    nextEnabled_ = enabled;
    emit navigationChanged();
  }
}

} // namespace quillon::ui
