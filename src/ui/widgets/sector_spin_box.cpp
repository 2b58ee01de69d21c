// A spin box over 64-bit sector numbers.
#include "ui/widgets/sector_spin_box.h"

#include "session/wizard_rules.h"

#include <QLineEdit>

#include <limits>

namespace quillon::ui {

SectorSpinBox::SectorSpinBox(QWidget *parent) : QAbstractSpinBox(parent) {
  setValue(0);
  setAccelerated(true);
}

std::uint64_t SectorSpinBox::value() const { return typedNumber(text().toStdString()); }

void SectorSpinBox::setValue(std::uint64_t value) {
  lineEdit()->setText(QString::number(static_cast<qulonglong>(value)));
}

void SectorSpinBox::stepBy(int steps) {
  const std::uint64_t now = value();
  std::uint64_t next = now;
  if (steps > 0) {
    const auto up = static_cast<std::uint64_t>(steps);
    next = now > std::numeric_limits<std::uint64_t>::max() - up
               ? std::numeric_limits<std::uint64_t>::max()
               : now + up;
  } else {
    const auto down = static_cast<std::uint64_t>(-static_cast<std::int64_t>(steps));
    next = now > down ? now - down : 0;
  }
  setValue(next);
}

QValidator::State SectorSpinBox::validate(QString &input, int &) const {
  for (const QChar c : input) {
    if (!c.isDigit()) {
      return QValidator::Invalid;
    }
  }
  return input.isEmpty() ? QValidator::Intermediate : QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled SectorSpinBox::stepEnabled() const {
  StepEnabled enabled = StepUpEnabled;
  if (value() > 0) {
    enabled |= StepDownEnabled;
  }
  return enabled;
}

} // namespace quillon::ui
