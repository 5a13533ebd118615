#include "base/gofmt.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "base/utf8.h"

namespace oru::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes v into the tail of buf ending at w; returns the new start.
size_t PutUint(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The fraction of v / 10^prec as ".ddd" without trailing zeros (nothing when zero); returns
// the new start and sets *rest to v / 10^prec.
size_t PutFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

Error InvalidDuration(std::string_view orig) {
  return Errorf("gofmt: invalid duration {}", Quote(orig));
}

constexpr uint64_t kMaxDurationMagnitude = uint64_t{1} << 63;

// Leading decimal digits of s as an integer; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t* out) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kMaxDurationMagnitude / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > kMaxDurationMagnitude) return false;
  }
  *out = x;
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: value x and scale 10^digits kept, extra digits ignored on overflow.
void LeadingFraction(std::string_view& s, uint64_t* x_out, double* scale_out) {
  uint64_t x = 0;
  double scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kMaxDurationMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > kMaxDurationMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  *x_out = x;
  *scale_out = scale;
  s.remove_prefix(i);
}

// 0001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr int64_t kZeroTimeUnix = -62135596800;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

void SplitTime(TimePoint t, int64_t* sec, int64_t* nsec) {
  if (IsZeroTime(t)) {
    *sec = kZeroTimeUnix;
    *nsec = 0;
    return;
  }
  const int64_t ns = t.time_since_epoch().count();
  *sec = FloorDiv(ns, 1'000'000'000);
  *nsec = ns - *sec * 1'000'000'000;
}

void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string FormatTime(TimePoint t, int offset, bool nanos) {
  int64_t sec, nsec;
  SplitTime(t, &sec, &nsec);
  const int64_t local = sec + offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t sod = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);

  std::string out;
  out.reserve(35);
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string year = std::to_string(y);
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out += year;
  out.push_back('-');
  Append2(out, m);
  out.push_back('-');
  Append2(out, d);
  out.push_back('T');
  Append2(out, static_cast<unsigned>(sod / 3600));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(sod / 60 % 60));
  out.push_back(':');
  Append2(out, static_cast<unsigned>(sod % 60));
  if (nanos && nsec != 0) {
    char frac[10];
    int64_t v = nsec;
    for (int i = 8; i >= 0; --i) {
      frac[i + 1] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    frac[0] = '.';
    size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    int zone = offset / 60;
    if (zone < 0) {
      out.push_back('-');
      zone = -zone;
    } else {
      out.push_back('+');
    }
    Append2(out, static_cast<unsigned>(zone / 60));
    out.push_back(':');
    Append2(out, static_cast<unsigned>(zone % 60));
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Shortest round-trip decimal digits of a finite, positive v, and the decimal exponent of the
// first digit (v = 0.d1d2... * 10^(exp+1)).
void ShortestDigits(double v, std::string* digits, int* exp) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  digits->clear();
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digits->push_back(text[i]);
  }
  int x = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), x);
  *exp = x;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    size_t width = 1;
    if (c >= 0x80) {
      r = DecodeRune(s, i, &width);
      if (width == 1) {
        out.append("\\x");
        AppendHex(out, c, 2);
        ++i;
        continue;
      }
    }
    i += width;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out.append("\\x");
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          AppendHex(out, r, 4);
        } else {
          out.append("\\U");
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> Unquote(std::string_view quoted) {
  const auto syntax = [&] { return Errorf("gofmt: invalid quoted string {}", Quote(quoted)); };
  if (quoted.size() < 2 || quoted.front() != quoted.back()) return syntax();
  const char q = quoted.front();
  std::string_view in = quoted.substr(1, quoted.size() - 2);
  if (q == '`') {
    if (in.find('`') != std::string_view::npos) return syntax();
    // Carriage returns inside raw text are dropped.
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (q != '"') return syntax();

  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"' || c == '\n') return syntax();
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t width;
      AppendRune(out, DecodeRune(in, i, &width));
      i += width;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return syntax();
    const char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        if (i + 2 > in.size()) return syntax();
        int v = e - '0';
        for (int j = 0; j < 2; ++j) {
          const char d = in[i + static_cast<size_t>(j)];
          if (d < '0' || d > '7') return syntax();
          v = (v << 3) | (d - '0');
        }
        if (v > 255) return syntax();
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > in.size()) return syntax();
        uint32_t v = 0;
        for (size_t j = 0; j < n; ++j) {
          const int h = HexValue(in[i + j]);
          if (h < 0) return syntax();
          v = (v << 4) | uint32_t(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
          break;
        }
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return syntax();
        AppendRune(out, v);
        break;
      }
      default: return syntax();
    }
  }
  return out;
}

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks so the value keeps its digits: "1.5µs", "150ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = PutFrac(buf, w, u, prec, &u);
    w = PutUint(buf, w, u);
  } else {
    buf[--w] = 's';
    w = PutFrac(buf, w, u, 9, &u);
    w = PutUint(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = PutUint(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = PutUint(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    const size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return InvalidDuration(orig);
    const bool pre = s.size() != before;
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, &f, &scale);
      post = s.size() != at;
    }
    if (!pre && !post) return InvalidDuration(orig);

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Errorf("gofmt: missing unit in duration {}", Quote(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Errorf("gofmt: unknown unit {} in duration {}", Quote(unit_text), Quote(orig));
    }
    if (v > kMaxDurationMagnitude / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy for fractions of the largest unit (an hour).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDurationMagnitude) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMaxDurationMagnitude) return InvalidDuration(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kMaxDurationMagnitude - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatRFC3339(TimePoint t, int utc_offset_seconds) {
  return FormatTime(t, utc_offset_seconds, false);
}

std::string FormatRFC3339Nano(TimePoint t, int utc_offset_seconds) {
  return FormatTime(t, utc_offset_seconds, true);
}

int LocalOffsetSeconds(TimePoint t) {
  int64_t sec, nsec;
  SplitTime(t, &sec, &nsec);
  const time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  const auto fail = [&](std::string_view why) {
    return Errorf("gofmt: parsing time {}: {}", Quote(s), why);
  };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return fail("not in RFC 3339 form");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month))) {
    return fail("day out of range");
  }
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and dropped.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("not in RFC 3339 form");
  }
  int offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, &oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, &om)) {
      return fail("not in RFC 3339 form");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }

  const int64_t sec =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  if (sec == kZeroTimeUnix && nanos == 0) return ZeroTime();
  // Instants are nanoseconds in an int64 (years 1678 to 2261); the minimum is the zero sentinel.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (sec > kMax / 1'000'000'000 - 1 || sec < kMin / 1'000'000'000 + 1) {
    return fail("year out of range");
  }
  return TimePoint(Duration(sec * 1'000'000'000 + nanos));
}

TimePoint ZeroTime() { return TimePoint::min(); }

bool IsZeroTime(TimePoint t) { return t == TimePoint::min(); }

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string out;
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits;
  int exp;
  ShortestDigits(v, &digits, &exp);
  const int nd = static_cast<int>(digits.size());
  // Shortest form switches to an exponent like %e when the exponent is < -4 or >= 6.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace oru::base
