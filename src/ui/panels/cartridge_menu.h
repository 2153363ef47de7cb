#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class AppModel;
class FormSection;
struct Node;
class QHBoxLayout;
class QPushButton;
class QWidget;

// The MIME type of script files: the desktop's type for names ending ".tolvane" when it knows
// one, else "application/octet-stream". Looked up once, then kept for the life of the process.
QString cartridgeType();

// A button titled `title` whose menu offers the script library (AppModel::cartridges, one entry
// per file titled with its name without the last extension, "&" kept literal), a separator when
// the library has files, and "Import…" (chooseCartridge). `choose` receives the file picked; a
// file from "Import…" that is no script file puts the invalid-file message in the status line
// instead. The entries follow cartridgesChanged. Main thread only.
QPushButton *cartridgeMenu(AppModel &model, const QString &title, std::function<void(const QUrl &)> choose,
                           QWidget *parent);

// Opens a window-modal file dialog (a child of `parent`, gone with it) titled `message` for one
// existing script file and returns at once; `chosen` runs with the file when the user confirms,
// not at all on cancel.
void chooseCartridge(QWidget *parent, const QString &message, std::function<void(const QUrl &)> chosen);

// A script's row label: the script symbol and `name` (plain text).
QWidget *cartridgeLabel(const QString &name, QWidget *parent);
// The label of a script inherited from `folder`: the script symbol beside the folder's script name
// and, under it in the caption font and the secondary colour, "From " + the folder's name.
QWidget *inheritedCartridgeLabel(const Node &folder, QWidget *parent);
// A push button for a destructive action ("Remove"): its text in the error colour.
QPushButton *destructiveButton(const QString &title, QWidget *parent);

// The Script section of a folder's or a chat's form, named "scriptSection", with `footer` under its
// card. Each time it comes on screen it lists the script library again into `model`
// (AppModel::setCartridges); a listing that fails keeps the list that was there. Main thread only.
FormSection *scriptSection(AppModel &model, const QString &footer, QWidget *parent);
// Gives `container` a row of buttons aligned right (no margins, 8 px apart) and returns it.
QHBoxLayout *buttonRow(QWidget *container);
