#pragma once

#include <QFrame>
#include <QString>

class QPlainTextEdit;

// The script source editor: a plain-text editor in the fixed-pitch font inside a rounded frame of
// the text-base colour with a thin outline. Text from outside goes in with setText(), which
// leaves the editor alone when it already holds exactly that text and otherwise starts a fresh
// undo history; every change the user makes is announced by edited() with the editor's exact
// text (editorText()). Tab inserts a tab. Main thread only.
class CodeEditor : public QFrame {
    Q_OBJECT

public:
    explicit CodeEditor(QWidget *parent = nullptr);

    // Loads `text` unless the editor holds exactly it; a load never emits edited().
    void setText(const QString &text);
    QString text() const;
    QPlainTextEdit *editor() const { return m_editor; }

signals:
    void edited(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    QPlainTextEdit *m_editor = nullptr;
    bool m_loading = false;
};
