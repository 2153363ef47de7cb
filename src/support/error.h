#pragma once

#include <QByteArray>
#include <QHashFunctions>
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

// The shape every error with a fixed set of cases shares: its kind, equality of kind and a hash
// by kind, so errors compare in tests and serve as keys. A type derives from it with its own
// enumeration (`class StoreError : public KindedError<StoreErrorKind>`), keeps `Kind` as the name
// of that enumeration, and keeps one factory function per case, which carries the case's text.
template <typename KindType>
class KindedError : public Error {
public:
    using Kind = KindType;

    Kind kind() const { return m_kind; }
    friend bool operator==(const KindedError &a, const KindedError &b) { return a.m_kind == b.m_kind; }
    friend size_t qHash(const KindedError &error, size_t seed = 0) noexcept
    {
        return qHash(static_cast<int>(error.m_kind), seed);
    }

protected:
    KindedError(Kind kind, QString message) : Error(std::move(message)), m_kind(kind) {}

private:
    Kind m_kind;
};
