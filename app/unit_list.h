#ifndef UNIT_LIST_H
#define UNIT_LIST_H

#include <QAbstractListModel>
#include <QString>
#include <QVector>

#include <stdint.h>
#include <sys/time.h>

#include "usb_dev.h"

// A unit that let a request time out costs the whole receive time at the
// next one: it is left alone for a while, the first time, then twice as
// long at each further time-out, up to the last.
class BackOff {
public:
    // One more time-out.
    void silent();
    // It answered (or it is another unit now): asked at every turn again.
    void reset() { us = 0; }
    // True while it is left alone.
    bool waiting() const;
    // True after a time-out, until it answers.
    bool silentLately() const { return us != 0; }

private:
    struct timeval since = {};
    uint64_t us = 0;
};

// The Vesks on the bus, as the chooser lists them: each unit with its
// version, learnt by a short question once per arrival.
class UnitList : public QAbstractListModel {
    Q_OBJECT

public:
    explicit UnitList(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Lists the units on the bus now; a unit still there keeps what was
    // learnt of it, one that left and came back is new.
    void census();
    int size() const { return rows.size(); }
    const vesk_unit &unit(int row) const { return rows.at(row).unit; }
    // The row of `unit`, or -1 when it is not on the bus.
    int find(const vesk_unit &unit) const;
    // The row's version, "" when not known.
    QString version(int row) const { return rows.at(row).version; }
    // The version the window read itself from the unit it holds.
    void setVersion(int row, const QString &version);
    // Asks one application whose version is not known yet, other than
    // `held` (NULL: none), and waits at most `boundMs` for each report of
    // its answer.  False when there was none to ask.
    bool askOneVersion(const usb_dev *held, int32_t boundMs);

    // How a unit is named to the user: its serial, else its path; and where.
    static QString nameOf(const vesk_unit &unit);
    static QString locationOf(const vesk_unit &unit);

private:
    enum class Version { Unasked, Known, Unreadable };
    struct Row {
        vesk_unit unit;
        Version state = Version::Unasked;
        QString version;
        BackOff quiet;
    };
    QString entry(const Row &row) const;

    QVector<Row> rows;
};

#endif
