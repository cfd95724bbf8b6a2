#include "client/core/date_text.h"

#include <QDate>
#include <QLocale>
#include <QTime>
#include <cmath>

namespace tavrel::client {
namespace {

constexpr qint64 kMsPerDay = 86'400'000;

// The wall-clock date and time the value names; no zone takes part, so no shift and no gap
// at a daylight saving change.
struct WallClock {
  QDate date;
  QTime time;
};

WallClock WallClockOf(double value) {
  const qint64 ms = std::llround(value * static_cast<double>(kMsPerDay));
  qint64 days = ms / kMsPerDay;
  qint64 rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  return {QDate(1899, 12, 30).addDays(days), QTime::fromMSecsSinceStartOfDay(static_cast<int>(rest))};
}

// The locale's long time format without its zone fields ("t" runs outside quotes), and without
// the brackets or blanks left around them.
QString LongTimeFormatWithoutZone(const QLocale& locale) {
  const QString format = locale.timeFormat(QLocale::LongFormat);
  QString out;
  bool quoted = false;
  for (const QChar c : format) {
    if (c == u'\'') quoted = !quoted;
    if (!quoted && c == u't') continue;
    out += c;
  }
  out.remove(QStringLiteral("()")).remove(QStringLiteral("[]"));
  return out.simplified();
}

}  // namespace

QString LocaleDateFormat() { return QLocale().dateFormat(QLocale::ShortFormat); }

QString LocaleTimeFormat() { return LongTimeFormatWithoutZone(QLocale()); }

QString LocaleDateText(double value) { return QLocale().toString(WallClockOf(value).date, LocaleDateFormat()); }

QString LocaleTimeText(double value) { return QLocale().toString(WallClockOf(value).time, LocaleTimeFormat()); }

QString LocaleDateTimeText(double value) {
  if (value == 0.0) return {};
  return LocaleDateText(value) + u' ' + LocaleTimeText(value);
}

}  // namespace tavrel::client
