// The preview pane under the offscreen platform: a real PNG fitted to the pane and re-fitted on
// resize, a small picture kept at its own size, UTF-8 text, binary bytes as hex, a damaged
// picture shown as data, messages, and the accessible names of its views.
#include "ui/widgets/preview_pane.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QStackedWidget>
#include <QTest>

namespace quillon::ui {
namespace {

std::vector<std::uint8_t> toBytes(const QByteArray &data) {
  return {reinterpret_cast<const std::uint8_t *>(data.constData()),
          reinterpret_cast<const std::uint8_t *>(data.constData()) + data.size()};
}

// A picture with a gradient, a frame and a circle, so a screenshot shows whether the aspect
// ratio was kept.
std::vector<std::uint8_t> makePng(QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, size.width(), size.height());
  gradient.setColorAt(0, QColor(0x1c, 0x3f, 0x8c));
  gradient.setColorAt(1, QColor(0x1a, 0x8a, 0x8a));
  painter.fillRect(image.rect(), gradient);
  painter.setPen(QPen(Qt::white, 4));
  painter.drawRect(image.rect().adjusted(2, 2, -2, -2));
  painter.setBrush(QColor(0xf0, 0xa0, 0x30));
  const int r = std::min(size.width(), size.height()) / 3;
  painter.drawEllipse(QPoint(size.width() / 2, size.height() / 2), r, r);
  painter.end();
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return toBytes(data);
}

class PreviewPaneTest : public QObject {
  Q_OBJECT

  static QLabel *imageLabel(PreviewPane &pane) {
    for (QLabel *label : pane.findChildren<QLabel *>()) {
      if (label->accessibleName() == QStringLiteral("Image preview")) {
        return label;
      }
    }
    return nullptr;
  }

  // Saves a screenshot of the pane when QUILLON_SCREENSHOTS names a folder.
  static void screenshot(PreviewPane &pane, const QString &name) {
    const QString dir = qEnvironmentVariable("QUILLON_SCREENSHOTS");
    if (!dir.isEmpty()) {
      QDir().mkpath(dir);
      QVERIFY(pane.grab().save(dir + "/" + name + ".png"));
    }
  }

private slots:
  void pngIsFittedKeepingItsShape() {
    PreviewPane pane;
    pane.resize(360, 240);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    const std::vector<std::uint8_t> png = makePng({800, 400});
    pane.showFile(QStringLiteral("holiday.png"), png, png.size());
    QCOMPARE(pane.shownKind(), PreviewKind::Image);
    QCOMPARE(pane.shownImageSize(), QSize(800, 400));
    QVERIFY(pane.shownText().isEmpty());
    QVERIFY(pane.headingText().contains(QStringLiteral("PNG 800 \u00d7 400")));

    QLabel *label = imageLabel(pane);
    QVERIFY(label);
    const auto fitted = [label] { return label->pixmap().deviceIndependentSize().toSize(); };
    QSize shown = fitted();
    QVERIFY(shown.width() <= label->width() && shown.height() <= label->height());
    QVERIFY(shown.width() == label->width() || shown.height() == label->height());
    QVERIFY(std::abs(shown.width() - 2 * shown.height()) <= 2);

    screenshot(pane, QStringLiteral("preview-pane"));

    // A larger pane shows the picture larger, still whole and in shape.
    pane.resize(700, 500);
    QTRY_VERIFY(fitted().width() > shown.width());
    shown = fitted();
    QVERIFY(shown.width() <= label->width() && shown.height() <= label->height());
    QVERIFY(std::abs(shown.width() - 2 * shown.height()) <= 2);
  }

  void smallPictureStaysAtItsOwnSize() {
    PreviewPane pane;
    pane.resize(500, 400);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    const std::vector<std::uint8_t> png = makePng({24, 16});
    pane.showFile(QStringLiteral("icon.png"), png, png.size());
    QCOMPARE(pane.shownKind(), PreviewKind::Image);
    QCOMPARE(imageLabel(pane)->pixmap().deviceIndependentSize().toSize(), QSize(24, 16));
  }

  void textAndBinaryAreShownAsData() {
    PreviewPane pane;
    pane.resize(560, 200);
    const QByteArray utf8 =
        QStringLiteral("Gr\u00fc\u00dfe aus K\u00f6ln\nzweite Zeile\n").toUtf8();
    pane.showFile(QStringLiteral("note.txt"), toBytes(utf8), utf8.size());
    QCOMPARE(pane.shownKind(), PreviewKind::Text);
    QCOMPARE(pane.shownText(), QString::fromUtf8(utf8));
    QVERIFY(pane.headingText().contains(QStringLiteral("UTF-8")));
    QVERIFY(pane.shownImageSize().isEmpty());
    screenshot(pane, QStringLiteral("preview-pane-text"));

    std::vector<std::uint8_t> binary(64);
    for (std::size_t i = 0; i < binary.size(); ++i) {
      binary[i] = static_cast<std::uint8_t>(i * 7);
    }
    pane.showFile(QStringLiteral("data.bin"), binary, 10000);
    QCOMPARE(pane.shownKind(), PreviewKind::Hex);
    QCOMPARE(pane.shownText(), QString::fromStdString(hexDump(binary)));
    QVERIFY(pane.headingText().contains(QStringLiteral("only the start")));
    screenshot(pane, QStringLiteral("preview-pane-hex"));
  }

  // A PNG signature on bytes that do not decode falls back to the hex view.
  void damagedPictureIsShownAsHex() {
    PreviewPane pane;
    std::vector<std::uint8_t> png = makePng({40, 40});
    png.resize(40);
    pane.showFile(QStringLiteral("broken.png"), png, 5000);
    QCOMPARE(pane.shownKind(), PreviewKind::Hex);
    QCOMPARE(pane.shownText(), QString::fromStdString(hexDump(png)));
    QVERIFY(pane.headingText().contains(QStringLiteral("not a readable image")));
    QVERIFY(pane.shownImageSize().isEmpty());
  }

  void messagesReplaceTheFile() {
    PreviewPane pane;
    QCOMPARE(pane.shownKind(), PreviewKind::Empty);
    QCOMPARE(pane.shownText(), QStringLiteral("Select a file to see it here."));
    const std::vector<std::uint8_t> png = makePng({30, 20});
    pane.showFile(QStringLiteral("a.png"), png, png.size());
    const QString gone = QStringLiteral("The data of this deleted file is gone: a.png");
    pane.showMessage(gone);
    QCOMPARE(pane.shownKind(), PreviewKind::Empty);
    QCOMPARE(pane.shownText(), gone);
    QVERIFY(pane.shownImageSize().isEmpty());
    QVERIFY(pane.headingText().isEmpty());
    pane.clear();
    QCOMPARE(pane.shownText(), QStringLiteral("Select a file to see it here."));
  }

  void everyViewHasAnAccessibleName() {
    PreviewPane pane;
    QVERIFY(!pane.accessibleName().isEmpty());
    QList<QWidget *> views = pane.findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    auto *stack = pane.findChild<QStackedWidget *>();
    QVERIFY(stack);
    QCOMPARE(stack->count(), 4);
    for (int i = 0; i < stack->count(); ++i) {
      views << stack->widget(i);
    }
    for (QWidget *view : views) {
      QVERIFY2(!view->accessibleName().isEmpty(), view->metaObject()->className());
    }
    QVERIFY(pane.minimumHeight() >= 160);
  }
};

} // namespace
} // namespace quillon::ui

QTEST_MAIN(quillon::ui::PreviewPaneTest)
#include "preview_pane_test.moc"
