/*
 * Converts between SystemTime instants and text. RFC 3339 output floors to whole seconds in UTC.
 * RFC 3339 input takes an optional fraction and a Z or numeric offset, and subtracts the offset to
 * reach UTC. HTTP dates go through three strict matchers that advance a shared position with small
 * word, literal and fixed-width number readers, and each must end exactly at the end of the text.
 * Every route checks the calendar date and the clock ranges before it builds an instant.
 */
#include "platform/timefmt.h"

#include <cstdio>
#include <optional>

#include "platform/text.h"

namespace tovelin::platform {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;

// Reads exactly n ASCII digits from pos into out, and fails when fewer than n characters remain or
// one of them is not a digit; out is only meaningful after success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

SystemTime Now() {
  return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::now());
}

std::string FormatRFC3339(SystemTime t) {
  // Floor, not truncation, keeps a pre-1970 instant with a fraction in the second that contains
  // it; 03:04:05.900 prints as 03:04:05.
  auto secs = std::chrono::floor<seconds>(t);
  auto day = std::chrono::floor<days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(errors::New("parsing time " + Quote(s) + " as RFC 3339: invalid date-time"));
  };
  int year, month, day, hour, minute, second;
  // The size test comes after the year digits but before any indexing, so s[4] to s[19] exist;
  // twenty characters is the shortest valid form.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                  std::chrono::day{unsigned(day)}};
  // ok() rejects days past the end of the month, so 2030-02-30 fails; a second of 60 is refused
  // too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (s[pos] == '.') {
    size_t start = ++pos;
    int64_t nanos = 0;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so the fraction is truncated rather than
      // rounded.
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return bad();
    while (scale++ < 9) nanos *= 10;
    frac = std::chrono::nanoseconds{nanos};
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    // Only a "+hh:mm" or "-hh:mm" tail that ends the text reaches here, so "+0200" fails.
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-03:30" gives -12600 s, and subtracting it below adds three and a half hours.
    offset = seconds{(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1)};
  } else {
    return bad();
  }
  SystemTime t = sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                 seconds{second} - offset;
  // The cast to microseconds truncates any sub-microsecond digits.
  return t + std::chrono::duration_cast<SystemTime::duration>(frac);
}

namespace {

// Weekday names are matched but never compared with the date, so a wrong weekday still parses.
constexpr const char* kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Consumes one of the words at s[pos]; returns its index or -1.
template <size_t N>
int Word(std::string_view s, size_t& pos, const char* const (&words)[N]) {
  // The first word that prefixes the rest wins; no entry in these tables prefixes another entry in
  // the same table.
  for (size_t i = 0; i < N; ++i) {
    std::string_view w = words[i];
    if (s.substr(pos).starts_with(w)) {
      pos += w.size();
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool Literal(std::string_view s, size_t& pos, std::string_view lit) {
  if (!s.substr(pos).starts_with(lit)) return false;
  pos += lit.size();
  return true;
}

bool Number(std::string_view s, size_t& pos, size_t n, int& out) {
  if (!Digits(s, pos, n, out)) return false;
  pos += n;
  return true;
}

// "hh:mm:ss"
bool Clock(std::string_view s, size_t& pos, int& h, int& m, int& sec) {
  return Number(s, pos, 2, h) && Literal(s, pos, ":") && Number(s, pos, 2, m) &&
         Literal(s, pos, ":") && Number(s, pos, 2, sec);
}

// Validates the fields as ParseRFC3339 does and builds a whole-second UTC instant; a nullopt makes
// ParseHTTPDate try the next form.
std::optional<SystemTime> Assemble(int y, int mon, int d, int h, int m, int sec) {
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mon)},
                                  std::chrono::day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return SystemTime(sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
                    seconds(sec));
}

std::optional<SystemTime> IMFFixdate(std::string_view s) {
  size_t pos = 0;
  int day, year, h, m, sec;
  if (Word(s, pos, kShortDays) < 0 || !Literal(s, pos, ", ") || !Number(s, pos, 2, day) ||
      !Literal(s, pos, " ")) {
    return std::nullopt;
  }
  int mon = Word(s, pos, kMonths);
  if (mon < 0 || !Literal(s, pos, " ") || !Number(s, pos, 4, year) || !Literal(s, pos, " ") ||
      !Clock(s, pos, h, m, sec) || !Literal(s, pos, " GMT") || pos != s.size()) {
    return std::nullopt;
  }
  return Assemble(year, mon + 1, day, h, m, sec);
}

std::optional<SystemTime> RFC850(std::string_view s) {
  size_t pos = 0;
  int day, year, h, m, sec;
  if (Word(s, pos, kLongDays) < 0 || !Literal(s, pos, ", ") || !Number(s, pos, 2, day) ||
      !Literal(s, pos, "-")) {
    return std::nullopt;
  }
  int mon = Word(s, pos, kMonths);
  if (mon < 0 || !Literal(s, pos, "-") || !Number(s, pos, 2, year) || !Literal(s, pos, " ") ||
      !Clock(s, pos, h, m, sec) || !Literal(s, pos, " ")) {
    return std::nullopt;
  }
  // A zone name; HTTP dates are always in GMT, whatever the name says.
  size_t zone = pos;
  while (pos < s.size() && s[pos] >= 'A' && s[pos] <= 'Z') ++pos;
  if (pos == zone || pos != s.size()) return std::nullopt;
  // Two-digit years pivot at 69: "94" gives 1994 and "68" gives 2068.
  return Assemble(year >= 69 ? 1900 + year : 2000 + year, mon + 1, day, h, m, sec);
}

std::optional<SystemTime> Asctime(std::string_view s) {
  size_t pos = 0;
  int day, year, h, m, sec;
  if (Word(s, pos, kShortDays) < 0 || !Literal(s, pos, " ")) return std::nullopt;
  int mon = Word(s, pos, kMonths);
  if (mon < 0 || !Literal(s, pos, " ")) return std::nullopt;
  // A one-digit day is padded with a space, as in "Nov  6"; the pre-increment steps past the space
  // so that one digit is read.
  if (pos < s.size() && s[pos] == ' ') {
    if (!Number(s, ++pos, 1, day)) return std::nullopt;
  } else if (!Number(s, pos, 2, day)) {
    return std::nullopt;
  }
  if (!Literal(s, pos, " ") || !Clock(s, pos, h, m, sec) || !Literal(s, pos, " ") ||
      !Number(s, pos, 4, year) || pos != s.size()) {
    return std::nullopt;
  }
  return Assemble(year, mon + 1, day, h, m, sec);
}

}  // namespace

Result<SystemTime> ParseHTTPDate(std::string_view text) {
  // The first form whose pattern and ranges both pass wins.
  for (auto form : {IMFFixdate, RFC850, Asctime}) {
    if (std::optional<SystemTime> t = form(text)) return *t;
  }
  return Fail(errors::New("parse HTTP date " + Quote(text)));
}

}  // namespace tovelin::platform
