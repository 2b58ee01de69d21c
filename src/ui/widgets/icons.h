// Icons and image buttons: the desktop theme's icon when it has one, else the one drawn for
// this project (resources/icons). An image button always has a text or, when it shows only its
// icon, a tooltip, and that text is its accessible name.
#pragma once

#include <QIcon>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace quillon::ui {

// name: one of the project's icon names ("go-next", "go-previous", "help", "stop", "pause",
// "resume", "filter", "add", "browse", "save", "search", "drive", "folder", "file").
[[nodiscard]] QIcon themedIcon(const QString &name);

// A push button with text and icon; its accessible name and tooltip are the text.
QPushButton *makeButton(const QString &text, const QString &icon, QWidget *parent,
                        const QString &tooltip = QString());

// A short explanation beside a control: word-wrapped, in italics.
QLabel *makeNote(const QString &text, QWidget *parent);

} // namespace quillon::ui
