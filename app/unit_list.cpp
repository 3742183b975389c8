#include "unit_list.h"

#include <vector>

#include "discovery.h"
#include "port.h"
#include "safe_text.h"
#include "unit.h"

static const uint64_t QuietFirstUs = 2000000;
static const uint64_t QuietMaxUs = 60000000;
// Room for the units of a usual desk; a crowded bus is listed again in full.
static const int UnitsAtFirst = 16;

void BackOff::silent()
{
    us = us ? (us >= QuietMaxUs / 2 ? QuietMaxUs : us * 2) : QuietFirstUs;
    port_clock(&since);
}

bool BackOff::waiting() const
{
    return us && !time_elapsed(&since, us);
}

UnitList::UnitList(QObject *parent)
    : QAbstractListModel(parent)
{
}

int UnitList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : rows.size();
}

QVariant UnitList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rows.size() || role != Qt::DisplayRole)
        return QVariant();
    return entry(rows.at(index.row()));
}

static bool sameEntry(const vesk_unit &a, const vesk_unit &b)
{
    return a.pid == b.pid && qstrcmp(a.path, b.path) == 0 && qstrcmp(a.location, b.location) == 0 &&
        wcscmp(a.serial, b.serial) == 0;
}

void UnitList::census()
{
    std::vector<vesk_unit> now(UnitsAtFirst);
    int n = bus_units(now.data(), (int)now.size());
    if (n > (int)now.size()) {
        now.resize((size_t)n);
        n = bus_units(now.data(), (int)now.size());
    }
    n = n < 0 ? 0 : (n > (int)now.size() ? (int)now.size() : n);
    bool same = n == rows.size();
    for (int i = 0; same && i < n; i++)
        same = sameEntry(rows.at(i).unit, now[(size_t)i]);
    if (same)
        return;
    QVector<Row> fresh(n);
    for (int i = 0; i < n; i++) {
        fresh[i].unit = now[(size_t)i];
        // What was learnt stays with a unit while it stays in one personality.
        for (const Row &was : rows)
            if (was.unit.pid == fresh[i].unit.pid && unit_compare(&was.unit, &fresh[i].unit) == UNIT_SAME) {
                fresh[i].state = was.state;
                fresh[i].version = was.version;
                fresh[i].quiet = was.quiet;
            }
    }
    beginResetModel();
    rows = fresh;
    endResetModel();
}

int UnitList::find(const vesk_unit &unit) const
{
    for (int i = 0; i < rows.size(); i++)
        if (unit_compare(&rows.at(i).unit, &unit) == UNIT_SAME)
            return i;
    return -1;
}

void UnitList::setVersion(int row, const QString &version)
{
    rows[row].state = Version::Known;
    rows[row].version = version;
    rows[row].quiet.reset();
    emit dataChanged(index(row), index(row));
}

// A unit the window does not hold is asked with a short bound: a silent one
// would otherwise freeze the window for the whole receive time.
bool UnitList::askOneVersion(const usb_dev *held, int32_t boundMs)
{
    for (int i = 0; i < rows.size(); i++) {
        Row &row = rows[i];
        if (row.unit.pid != VESK_PID_APP || row.state != Version::Unasked || row.quiet.waiting())
            continue;
        if (held && unit_compare(&held->unit, &row.unit) == UNIT_SAME)
            continue;
        usb_dev *dev = open_unit(&row.unit);
        if (!dev) {
            row.quiet.silent();
            return true;
        }
        dev->recv_ms = boundMs;
        char version[VERSION_MAX];
        int n = unit_version(dev, version, sizeof version);
        int32_t fault = dev->fault;
        dev->close(dev);
        if (n >= 0) {
            setVersion(i, QString::fromUtf8(version, n));
        } else if (n == VERSION_FAILED && (fault == EXCHANGE_SILENT || fault == EXCHANGE_LINK)) {
            // It may answer later, or have left: asked again after a while.
            row.quiet.silent();
        } else {
            // It answered with no version it can show: not asked again while it stays.
            row.state = Version::Unreadable;
            emit dataChanged(index(i), index(i));
        }
        return true;
    }
    return false;
}

QString UnitList::nameOf(const vesk_unit &unit)
{
    char text[SAFE_UTF8_MAX];
    if (unit.serial[0])
        safe_wide_utf8(unit.serial, text, sizeof text);
    else
        safe_narrow(unit.path, text, sizeof text);
    return QString::fromUtf8(text);
}

QString UnitList::locationOf(const vesk_unit &unit)
{
    char text[UNIT_LOCATION_MAX];
    safe_narrow(unit.location, text, sizeof text);
    return QString::fromUtf8(text);
}

QString UnitList::entry(const Row &row) const
{
    const vesk_unit &unit = row.unit;
    QString personality = unit.pid == VESK_PID_BOOTLOADER ? tr("Bootloader") : tr("Application");
    QString location = locationOf(unit);
    QString text = location.isEmpty() ? tr("%1, %2").arg(personality, nameOf(unit))
                                      : tr("%1, %2 at %3").arg(personality, nameOf(unit), location);
    if (row.state == Version::Known && !row.version.isEmpty())
        text = tr("%1, version %2").arg(text, row.version);
    else if (row.state == Version::Unreadable)
        text = tr("%1, version unreadable").arg(text);
    return text;
}
