#pragma once
// Date-time values as the user reads them, the same in every window: the locale's short date
// and its long time without the zone name (a date-time value is local time without a zone).
#include <QString>

namespace tavrel::client {

QString LocaleDateText(double value);
QString LocaleTimeText(double value);
// Date, a blank and time; empty for 0, the value of "never".
QString LocaleDateTimeText(double value);
// The formats of those texts, for the fields where a date or a time is typed.
QString LocaleDateFormat();
QString LocaleTimeFormat();

}  // namespace tavrel::client
