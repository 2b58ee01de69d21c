// Theme icons with the project's own fallbacks.
#include "ui/widgets/icons.h"

#include <QFile>
#include <QHash>
#include <QLabel>
#include <QPushButton>

namespace quillon::ui {
namespace {

// The freedesktop names of the project's icons.
QString themeNameOf(const QString &name) {
  static const QHash<QString, QString> names = {
      {"go-next", "go-next"},
      {"go-previous", "go-previous"},
      {"help", "help-contents"},
      {"stop", "process-stop"},
      {"pause", "media-playback-pause"},
      {"resume", "media-playback-start"},
      {"filter", "view-filter"},
      {"add", "list-add"},
      {"browse", "document-open"},
      {"save", "document-save"},
      {"search", "edit-find"},
      {"drive", "drive-harddisk"},
      {"folder", "folder"},
      {"file", "text-x-generic"},
  };
  return names.value(name, name);
}

} // namespace

QIcon themedIcon(const QString &name) {
  const QString own = ":/icons/" + name + ".svg";
  const QIcon fallback = QFile::exists(own) ? QIcon(own) : QIcon();
  return QIcon::fromTheme(themeNameOf(name), fallback);
}

QPushButton *makeButton(const QString &text, const QString &icon, QWidget *parent,
                        const QString &tooltip) {
  auto *button = new QPushButton(themedIcon(icon), text, parent);
  button->setToolTip(tooltip.isEmpty() ? text : tooltip);
  button->setAccessibleName(text.isEmpty() ? tooltip : text);
  return button;
}

QLabel *makeNote(const QString &text, QWidget *parent) {
  auto *note = new QLabel(text, parent);
  note->setWordWrap(true);
  QFont font = note->font();
  font.setItalic(true);
  note->setFont(font);
  return note;
}

} // namespace quillon::ui
