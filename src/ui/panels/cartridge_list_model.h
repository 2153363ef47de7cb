#pragma once

#include "engines/cartridge_library.h"

#include <QAbstractListModel>

class AppModel;

// The rows of the scripts list: AppModel::cartridges in their order, each shown by its display
// name; reset whenever the list changes. Main thread only.
class CartridgeListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { PathRole = Qt::UserRole + 1 };

    explicit CartridgeListModel(AppModel &model, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    // Qt::DisplayRole: the display name; PathRole: the file's absolute path.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const CartridgeFile &file(int row) const { return m_files.at(row); }
    // The row of the file with this path, or -1.
    int rowOf(const QString &path) const;

private:
    AppModel &m_model;
    QList<CartridgeFile> m_files;
};
