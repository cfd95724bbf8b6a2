#include "protocol/date_time.h"

#include <cmath>
#include <ctime>

namespace tavrel {
namespace {

// Days from 30 December 1899 to 1 January 1970.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kSecondsPerDay = 86400.0;

}  // namespace

double ToDateTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(std::floor(static_cast<double>(micros) / 1e6));
  std::tm local{};
  localtime_r(&secs, &local);
  // Local time without zone: shift by the offset in force at that moment.
  const double local_seconds = static_cast<double>(micros) / 1e6 + static_cast<double>(local.tm_gmtoff);
  return kUnixEpochDays + local_seconds / kSecondsPerDay;
}

double NowAsDateTime() { return ToDateTime(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point FromDateTime(double days) {
  using namespace std::chrono;
  const double local_seconds = (days - kUnixEpochDays) * kSecondsPerDay;
  // Find the zone offset of that local moment (mktime resolves it, daylight saving included).
  const double whole = std::floor(local_seconds);
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm fields{};
  gmtime_r(&t, &fields);
  fields.tm_isdst = -1;
  const std::time_t utc = mktime(&fields);
  const double fraction = local_seconds - whole;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      duration<double>(static_cast<double>(utc) + fraction)));
}

std::string FormatLogTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

}  // namespace tavrel
