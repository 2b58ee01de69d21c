// The banner, scaled to the window's width with its height kept.
#include "ui/widgets/banner.h"

#include <QPainter>
#include <QSvgRenderer>

namespace quillon::ui {

Banner::Banner(QWidget *parent)
    : QWidget(parent), renderer_(new QSvgRenderer(QStringLiteral(":/banner.svg"), this)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(QStringLiteral("Quillon"));
}

QSize Banner::sizeHint() const { return {760, 76}; }

void Banner::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (renderer_->isValid()) {
    // The drawing is ten times as wide as high and ends in its plain colour, which fills a wider
    // window.
    painter.fillRect(rect(), QColor(0x0f, 0x7c, 0x8c));
    renderer_->render(&painter, QRectF(0, 0, height() * 10.0, height()));
    return;
  }
  QLinearGradient gradient(rect().topLeft(), rect().topRight());
  gradient.setColorAt(0, QColor(0x1c, 0x3f, 0x8c));
  gradient.setColorAt(1, QColor(0x1a, 0x8a, 0x8a));
  painter.fillRect(rect(), gradient);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setPointSizeF(font.pointSizeF() * 1.8);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(rect().adjusted(20, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   QStringLiteral("Quillon"));
}

} // namespace quillon::ui
