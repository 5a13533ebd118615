#include "foundation/log/internal/time_format.h"

#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace oru::foundation::log {

namespace {

struct SecondCache {
  int64_t sec = LLONG_MIN;
  char stamp[40];  // "2006-01-02T15:04:05"
  int stamp_len = 0;
  char zone[8];  // "Z" or "+01:00"
  int zone_len = 0;
  int offset = 0;
};

thread_local SecondCache tl_cache;

const SecondCache& CacheFor(int64_t sec) {
  SecondCache& c = tl_cache;
  if (c.sec == sec) return c;
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&tt, &tm);
  c.stamp_len =
      std::snprintf(c.stamp, sizeof c.stamp, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  c.offset = static_cast<int>(tm.tm_gmtoff);
  if (c.offset == 0) {
    c.zone[0] = 'Z';
    c.zone_len = 1;
  } else {
    int off = c.offset < 0 ? -c.offset : c.offset;
    c.zone_len = std::snprintf(c.zone, sizeof c.zone, "%c%02d:%02d", c.offset < 0 ? '-' : '+',
                               off / 3600, (off / 60) % 60);
  }
  c.sec = sec;
  return c;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

size_t FormatRFC3339Millis(base::TimePoint t, char (&out)[kStampSize]) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = FloorDiv(ns, 1'000'000'000);
  int ms = static_cast<int>((ns - sec * 1'000'000'000) / 1'000'000);
  const SecondCache& c = CacheFor(sec);
  size_t n = static_cast<size_t>(c.stamp_len);
  std::memcpy(out, c.stamp, n);
  out[n++] = '.';
  out[n++] = static_cast<char>('0' + ms / 100);
  out[n++] = static_cast<char>('0' + ms / 10 % 10);
  out[n++] = static_cast<char>('0' + ms % 10);
  std::memcpy(out + n, c.zone, static_cast<size_t>(c.zone_len));
  return n + static_cast<size_t>(c.zone_len);
}

int LocalOffset(base::TimePoint t) {
  int64_t sec = FloorDiv(t.time_since_epoch().count(), 1'000'000'000);
  return CacheFor(sec).offset;
}

}  // namespace oru::foundation::log
