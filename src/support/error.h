#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// Base of every error the system throws for the user to read: one English message (the text
// shown in the status line). Each subsystem's error type derives from it and adds its `Kind`.
class Error : public std::exception {
public:
    explicit Error(QString message);
    const QString &message() const { return m_message; }
    const char *what() const noexcept override;

private:
    QString m_message;
    QByteArray m_utf8;
};
