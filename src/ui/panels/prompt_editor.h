#pragma once

#include <QString>

#include <functional>

class QPlainTextEdit;
class QWidget;

// The multi-line editor of a system prompt (global, folder, chat): `text` to start with,
// `placeholder` while empty; every edit hands the exact text to `changed`.
QPlainTextEdit *promptEditor(const QString &text, const QString &placeholder,
                             std::function<void(const QString &)> changed, QWidget *parent = nullptr);
