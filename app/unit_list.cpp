/*
 * Gives a Qt view one line of text for each of the controller's units. No rows are kept here:
 * counts and texts are read from the controller on request, so it must outlive the model, and a
 * view learns of changes only through reset() and rowChanged().
 */
#include "unit_list.h"

#include "safe_text.h"

UnitList::UnitList(const WindowController *c, QObject *parent)
    : QAbstractListModel(parent)
    , controller(c)
{
}

int UnitList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : (int)controller->units().size();
}

QVariant UnitList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
        return QVariant();
    return entry(controller->units()[(size_t)index.row()]);
}

void UnitList::reset()
{
    // Nothing stands between the two calls because the units live in the controller; the pair
    // makes views drop their indexes and ask again.
    beginResetModel();
    endResetModel();
}

void UnitList::rowChanged(int row)
{
    emit dataChanged(index(row), index(row));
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

QString UnitList::entry(const UnitRow &row) const
{
    const vesk_unit &unit = row.unit;
    QString personality = unit.pid == VESK_PID_BOOTLOADER ? tr("Bootloader") : tr("Application");
    QString location = locationOf(unit);
    // Both values go in with one arg() call, so a serial that itself contains %2 is not taken for
    // a placeholder.
    QString text = location.isEmpty() ? tr("%1, %2").arg(personality, nameOf(unit))
                                      : tr("%1, %2 at %3").arg(personality, nameOf(unit), location);
    if (row.state == UnitRow::Version::Known && !row.version.empty())
        text = tr("%1, version %2").arg(text, QString::fromStdString(row.version));
    else if (row.state == UnitRow::Version::Unreadable)
        text = tr("%1, version unreadable").arg(text);
    return text;
}
