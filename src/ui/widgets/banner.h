// Banner: the wizard's banner across the top of the window, drawn from the project's SVG at
// any width and scale.
#pragma once

#include <QWidget>

class QSvgRenderer;

namespace quillon::ui {

class Banner final : public QWidget {
  Q_OBJECT
public:
  explicit Banner(QWidget *parent = nullptr);
  [[nodiscard]] QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QSvgRenderer *renderer_;
};

} // namespace quillon::ui
