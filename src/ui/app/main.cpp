// quillon: the desktop wizard. `quillon [IMAGE]` starts with IMAGE chosen.
#include "core/text_format.h"
#include "ui/app/dialog_service.h"
#include "ui/app/main_window.h"
#include "ui/app/single_instance.h"
#include "ui/app/wizard_context.h"
#include "ui/pages/image_page.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char **argv) {
  quillon::settleLocalTimeZone();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillon"));
  QApplication::setApplicationVersion(QStringLiteral(QUILLON_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("quillon"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/quillon.svg")));
  using namespace quillon::ui;

  const SingleInstance instance(qEnvironmentVariable("QUILLON_LOCK_DIR"));
  if (!instance.acquired()) {
    inform(nullptr, QString::fromLatin1(kAnotherInstanceText));
    return 1;
  }
  WizardContext context;
  MainWindow window(context);
  auto *first = new ImagePage(context);
  window.start(first);
  const QStringList args = QApplication::arguments();
  if (args.size() > 1) {
    first->chooseImage(args.at(1));
  }
  window.show();
  return QApplication::exec();
}
