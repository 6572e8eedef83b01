#include "platform/timefmt.h"

#include <cstdio>

#include "platform/text.h"

namespace tovelin::platform {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;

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
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                  std::chrono::day{unsigned(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (s[pos] == '.') {
    size_t start = ++pos;
    int64_t nanos = 0;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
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
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = seconds{(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1)};
  } else {
    return bad();
  }
  SystemTime t = sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                 seconds{second} - offset;
  return t + std::chrono::duration_cast<SystemTime::duration>(frac);
}

}  // namespace tovelin::platform
