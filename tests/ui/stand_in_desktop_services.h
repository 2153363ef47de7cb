#pragma once

#include "platform/desktop_services.h"

#include <QStringList>

// Records what the window asked of the desktop, in order ("openFolder <path>", "showInFileManager
// <path>", "openInTextEditor <path>"), and answers openInTextEditor with `hasTextEditor`. Put in
// place for the window while it lives.
class StandInDesktopServices final : public DesktopServices {
public:
    StandInDesktopServices() { DesktopServices::setCurrentForTesting(this); }
    ~StandInDesktopServices() override { DesktopServices::setCurrentForTesting(nullptr); }

    void openFolder(const QString &path) override { calls << QStringLiteral("openFolder ") + path; }
    void showInFileManager(const QString &path) override { calls << QStringLiteral("showInFileManager ") + path; }
    bool openInTextEditor(const QString &path) override
    {
        calls << QStringLiteral("openInTextEditor ") + path;
        return hasTextEditor;
    }

    QStringList calls;
    bool hasTextEditor = true;
};
