// TDateTime conversions and formatting.
#include "DateTime.h"

#include <cctype>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "LocalTime.h"
#include "Regional.h"

namespace {

// A TDateTime's fraction times this gives the milliseconds of the day.
constexpr long long kMsPerDay = 86400000LL;
// Day number of 1970-01-01.
constexpr long long kUnixEpochDays = 25569;

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the year before, so a leap day falls at the
  // end of that year. For example, 2000-03-01 gives era 5, doe 0 and 5*146097-719468 = 11017 days.
  y -= m <= 2;
  // Floors the era for negative years, where plain division would round toward zero.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: (153*k+2)/5 sums the month lengths 31,30,31,30,31 in
  // repeating order.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int& y, int& m, int& d) {
  // Shifts the count so that day 0 is 0000-03-01, the start of an era.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days at the 4-, 100- and 400-year marks before dividing by 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0..9 are March to December, and 10 and 11 are January and February.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12. TryEncodeDate checks this before it calls here.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 01/01/0001 (its negative values run down to -693593.99...) and the day after 31/12/9999.
constexpr double kMinDateTime = -693593.0;
constexpr double kMaxDateTime = 2958466.0;

// Whole day number and milliseconds of the day. Outside the calendar's range (or NaN) the cast to
// an integer would be undefined: such a value reads as day 0, 00:00.
void Split(TDateTime value, long long& days, long long& ms) {
  // The negated test also rejects NaN, because every comparison with NaN is false.
  if (!(value > kMinDateTime - 1 && value < kMaxDateTime)) { days = 0; ms = 0; return; }
  // Truncates toward zero, so a negative value keeps its day in the whole part and its time in the
  // fraction's magnitude: -1.25 is day -1 at 06:00.
  days = static_cast<long long>(std::trunc(value));
  ms = std::llround(std::fabs(value - static_cast<double>(days)) * kMsPerDay);
  if (ms >= kMsPerDay) {  // 23:59:59.9996 rounds to the next day
    ms -= kMsPerDay;
    days += value < 0 ? -1 : 1;
  }
}

std::tm ToTm(const DateTimeFields& f) {
  std::tm t{};
  t.tm_year = f.year - 1900;
  t.tm_mon = f.month - 1;
  t.tm_mday = f.day;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  // -1 is std::tm's mark for "daylight saving unknown".
  t.tm_isdst = -1;
  return t;
}

DateTimeFields FromTm(const std::tm& t, int ms) {
  return DateTimeFields{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms};
}

std::string Pad(int v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  // 1970-01-01 becomes 25569 and 1899-12-30 becomes 0.
  out = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                            kUnixEpochDays);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return false;
  // For example, 12:00 is 43200000 / 86400000 = 0.5.
  out = static_cast<double>(((hour * 60LL + minute) * 60 + second) * 1000 + millisecond) / kMsPerDay;
  return true;
}

bool TryEncodeDateTime(const DateTimeFields& f, TDateTime& out) {
  TDateTime d = 0, t = 0;
  if (!TryEncodeDate(f.year, f.month, f.day, d) || !TryEncodeTime(f.hour, f.minute, f.second, f.millisecond, t))
    return false;
  // Before day 0 the time is subtracted, which matches the way Split reads the fraction's
  // magnitude. Day -1 at 06:00 becomes -1.25.
  out = d < 0 ? d - t : d + t;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r = 0;
  if (!TryEncodeDate(year, month, day, r)) throw std::invalid_argument("Data inválida");
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  TDateTime r = 0;
  if (!TryEncodeTime(hour, minute, second, millisecond, r)) throw std::invalid_argument("Hora inválida");
  return r;
}

TDateTime EncodeDateTime(const DateTimeFields& f) {
  TDateTime r = 0;
  if (!TryEncodeDateTime(f, r)) throw std::invalid_argument("Data e hora inválidas");
  return r;
}

DateTimeFields DecodeDateTime(TDateTime value) {
  long long days = 0, ms = 0;
  Split(value, days, ms);
  DateTimeFields f;
  // Split counts days from 1899-12-30, and CivilFromDays counts from 1970.
  CivilFromDays(days - kUnixEpochDays, f.year, f.month, f.day);
  f.hour = static_cast<int>(ms / 3600000);
  f.minute = static_cast<int>(ms / 60000 % 60);
  f.second = static_cast<int>(ms / 1000 % 60);
  f.millisecond = static_cast<int>(ms % 1000);
  return f;
}

int DayOfWeek(TDateTime value) {
  long long days = 0, ms = 0;
  Split(value, days, ms);
  // Day 0 (30/12/1899) was a Saturday.
  const long long r = ((days + 6) % 7 + 7) % 7;  // 0 = Sunday
  return static_cast<int>(r) + 1;
}

TDateTime ToLocalDateTime(Clock::TimePoint instant) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
  long long secs = ms / 1000;
  long long rem = ms % 1000;
  // Division truncates toward zero, so instants before 1970 borrow a second: -1500 ms becomes -2 s
  // and 500 ms.
  if (rem < 0) { rem += 1000; --secs; }
  std::tm t{};
  LocalTime::FromUtcSeconds(secs, t);
  TDateTime r = 0;
  // When the year falls outside 1..9999, the result stays 0.
  TryEncodeDateTime(FromTm(t, static_cast<int>(rem)), r);
  return r;
}

TDateTime Now() { return ToLocalDateTime(Clock::Now()); }

TDateTime Today() { return std::floor(Now()); }

TDateTime LocalToUtc(TDateTime local) {
  const DateTimeFields f = DecodeDateTime(local);
  long long seconds = 0;
  // When the local time cannot be converted, the value is returned unchanged.
  if (!LocalTime::ToUtcSeconds(ToTm(f), seconds)) return local;
  // The UTC calendar of those seconds: whole days since 1970 and the seconds of the day.
  long long days = seconds / 86400, secondOfDay = seconds % 86400;
  // Same borrow as above for instants before 1970, so secondOfDay stays in 0..86399.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  DateTimeFields u;
  CivilFromDays(days, u.year, u.month, u.day);
  u.hour = static_cast<int>(secondOfDay / 3600);
  u.minute = static_cast<int>(secondOfDay / 60 % 60);
  u.second = static_cast<int>(secondOfDay % 60);
  // The conversion works in whole seconds, so the milliseconds are carried over from the local
  // value.
  u.millisecond = f.millisecond;
  TDateTime r = local;
  // r starts as local, so a UTC date outside 1..9999 returns the input.
  TryEncodeDateTime(u, r);
  return r;
}

std::string FormatDateTime(std::string_view format, TDateTime value) {
  const DateTimeFields f = DecodeDateTime(value);
  std::string out;
  bool lastWasHour = false;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Quoted text is copied without its quotes. An unclosed quote copies the rest of the format.
    if (c == '\'' || c == '"') {
      const std::size_t close = format.find(c, i + 1);
      const std::size_t stop = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, stop - i - 1));
      i = stop == format.size() ? stop : stop + 1;
      continue;
    }
    std::size_t n = 1;
    while (i + n < format.size() && std::tolower(static_cast<unsigned char>(format[i + n])) == lc) ++n;
    switch (lc) {
      case 'd':
        if (n == 1) out += std::to_string(f.day);
        else if (n == 2) out += Pad(f.day, 2);
        else if (n == 3) out += Regional::ShortDayNames[DayOfWeek(value) - 1];
        else out += Regional::LongDayNames[DayOfWeek(value) - 1];
        lastWasHour = false;
        break;
      case 'm':
        // An m or mm right after an hour token means minutes. ':', '/' and other literal
        // characters leave lastWasHour set, so "hh:mm" gives minutes while "dd/mm" gives the
        // month.
        if (lastWasHour && n <= 2) {
          out += n == 1 ? std::to_string(f.minute) : Pad(f.minute, 2);
        } else if (n == 1) out += std::to_string(f.month);
        else if (n == 2) out += Pad(f.month, 2);
        else if (n == 3) out += Regional::ShortMonthNames[f.month - 1];
        else out += Regional::LongMonthNames[f.month - 1];
        lastWasHour = false;
        break;
      case 'y':
        // Up to two y's give the last two digits of the year, and three or more give four digits.
        out += n <= 2 ? Pad(f.year % 100, 2) : Pad(f.year, 4);
        lastWasHour = false;
        break;
      case 'h':
        out += n == 1 ? std::to_string(f.hour) : Pad(f.hour, 2);
        lastWasHour = true;
        break;
      case 'n':
        out += n == 1 ? std::to_string(f.minute) : Pad(f.minute, 2);
        lastWasHour = false;
        break;
      case 's':
        out += n == 1 ? std::to_string(f.second) : Pad(f.second, 2);
        lastWasHour = false;
        break;
      case 'z':
        // z and zz print the milliseconds unpadded, and three or more pad them to 3 digits.
        out += n < 3 ? std::to_string(f.millisecond) : Pad(f.millisecond, 3);
        lastWasHour = false;
        break;
      case '/':
        // Each '/' or ':' becomes the regional separator, one for each character.
        out.append(n, Regional::DateSeparator);
        break;
      case ':':
        out.append(n, Regional::TimeSeparator);
        break;
      default:
        // Any other run of characters is copied as it stands.
        out.append(format.substr(i, n));
        break;
    }
    i += n;
  }
  return out;
}
