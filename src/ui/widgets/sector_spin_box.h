// SectorSpinBox: a number field with up and down steps for sector numbers, which go beyond the
// range of an int. Up adds one; down takes one away while the value is above 0.
#pragma once

#include <QAbstractSpinBox>

#include <cstdint>

namespace quillon::ui {

class SectorSpinBox final : public QAbstractSpinBox {
  Q_OBJECT
public:
  explicit SectorSpinBox(QWidget *parent = nullptr);

  [[nodiscard]] std::uint64_t value() const;
  void setValue(std::uint64_t value);

  void stepBy(int steps) override;
  QValidator::State validate(QString &input, int &pos) const override;

protected:
  [[nodiscard]] StepEnabled stepEnabled() const override;
};

} // namespace quillon::ui
