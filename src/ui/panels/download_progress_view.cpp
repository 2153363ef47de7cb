#include "ui/panels/download_progress_view.h"

#include "app/app_model.h"

DownloadProgressView::DownloadProgressView(AppModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("downloadProgressView"));
}
