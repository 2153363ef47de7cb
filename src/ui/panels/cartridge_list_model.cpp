/*
 * Holds its own copy of the script list and serves it as rows; each change replaces that copy
 * inside a model reset, so a row number or index kept from before no longer counts and the file
 * has to be looked up again by path.
 */
#include "ui/panels/cartridge_list_model.h"

#include "app/app_model.h"

CartridgeListModel::CartridgeListModel(AppModel &model, QObject *parent)
    : QAbstractListModel(parent), m_model(model), m_files(model.cartridges())
{
    connect(&model, &AppModel::cartridgesChanged, this, [this] {
        beginResetModel();
        m_files = m_model.cartridges();
        endResetModel();
    });
}

int CartridgeListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: only the invisible root has children.
    return parent.isValid() ? 0 : int(m_files.size());
}

QVariant CartridgeListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_files.size())
        return {};
    const CartridgeFile &file = m_files.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return file.displayName();
    case PathRole:
        return file.url;
    default:
        return {};
    }
}

int CartridgeListModel::rowOf(const QString &path) const
{
    for (int row = 0; row < m_files.size(); ++row) {
        if (m_files.at(row).url == path)
            return row;
    }
    return -1;
}
