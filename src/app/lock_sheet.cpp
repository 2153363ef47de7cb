#include "app/lock_sheet.h"

QString LockSheet::id() const
{
    switch (kind) {
    case Kind::setUp:
        return QStringLiteral("setup-") + QString::number(folderID);
    case Kind::unlock:
        return QStringLiteral("unlock");
    case Kind::recoveryKey:
        return QStringLiteral("recovery");
    case Kind::resetPassword:
        return QStringLiteral("reset");
    case Kind::changePassword:
        return QStringLiteral("change");
    }
    Q_UNREACHABLE();
}
