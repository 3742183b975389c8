#ifndef UNIT_LIST_H
#define UNIT_LIST_H

#include <QAbstractListModel>
#include <QString>

#include "usb_dev.h"
#include "window_controller.h"

// The Vesks on the bus, as the chooser lists them: a view of the
// controller's census, each unit with its version once it is known.
class UnitList : public QAbstractListModel {
    Q_OBJECT

public:
    explicit UnitList(const WindowController *controller, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // The controller's units changed: every row is read again.
    void reset();
    // What is known of one unit changed.
    void rowChanged(int row);

    // How a unit is named to the user: its serial, else its path; and where.
    static QString nameOf(const vesk_unit &unit);
    static QString locationOf(const vesk_unit &unit);

private:
    QString entry(const UnitRow &row) const;

    const WindowController *controller;
};

#endif
