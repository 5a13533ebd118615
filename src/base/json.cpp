#include "base/json.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/gofmt.h"
#include "base/utf8.h"

namespace oru::base {

namespace {

// Deep enough for any real document; shallow enough that this parser and the recursive walks
// over the value (ours and nlohmann's dump, copy, compare) fit in a few hundred KiB of stack.
constexpr int kMaxDepth = 1000;

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// First byte at or after p that is '"' or '\\' and, when plain text is asked for, a control
// character or non-ASCII too.
template <bool kPlain>
inline const char* ScanString(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Signed compare: bytes >= 0x80 are negative, so one test catches control and non-ASCII.
    if constexpr (kPlain) hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || (kPlain && (c < 0x20 || c >= 0x80))) return p;
    ++p;
  }
  return p;
}

inline const char* ScanPlain(const char* p, const char* end) { return ScanString<true>(p, end); }

// Width of a valid UTF-8 sequence at p (0 when invalid).
inline size_t ValidRuneWidth(const char* p, const char* end) {
  size_t width;
  DecodeRune(std::string_view(p, static_cast<size_t>(end - p)), 0, &width);
  return width > 1 ? width : 0;
}

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  return loc;
}

// Parses JSON number text as the nearest double; false when it is beyond the double range.
bool ParseDouble(std::string_view text, double* out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (r.ec == std::errc()) return true;
  // from_chars reports underflow to zero as out of range too; strtod tells the two apart.
  const std::string copy(text);
  const double d = strtod_l(copy.c_str(), nullptr, CLocale());
  if (std::isinf(d)) return false;
  *out = d;
  return true;
}

// Number text as the parser keeps it, handed to take: an integer literal as int64 when written
// with a sign and as uint64 otherwise, where it fits; any other as the nearest double. False
// beyond the double range.
template <typename Take>
bool KeepNumber(std::string_view text, bool integer, Take&& take) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (integer && text[0] == '-') {
    int64_t v;
    if (std::from_chars(first, last, v).ec == std::errc()) {
      take(v);
      return true;
    }
  } else if (integer) {
    uint64_t v;
    if (std::from_chars(first, last, v).ec == std::errc()) {
      take(v);
      return true;
    }
  }
  double d;
  if (!ParseDouble(text, &d)) return false;
  take(d);
  return true;
}

// The one rule on number magnitudes, for validation, parsing and canonical text alike: a number
// must have a value as a double (it may round, or underflow to zero).
bool JsonNumberInRange(std::string_view text) {
  double d;
  return ParseDouble(text, &d);
}

class Parser {
 public:
  Parser(std::string_view text, bool tolerant)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        tolerant_(tolerant) {}

  template <class B>
  bool Document(B& b, typename B::Slot slot) {
    if (!Value(b, slot, 0)) return false;
    SkipWs();
    if (p_ != end_) return FailChar("after top-level value");
    return true;
  }

  Error TakeError() { return std::move(*error_); }

  // Error paths stay out of line so the recursive frames stay small.
  [[gnu::noinline, gnu::cold]] bool FailAt(const char* at, std::string_view what) {
    if (!error_) error_ = Errorf("json: {} at offset {}", what, at - begin_);
    return false;
  }
  [[gnu::noinline, gnu::cold]] bool Fail(std::string_view what) { return FailAt(p_, what); }
  [[gnu::noinline]] bool CheckRange(std::string_view number) {
    return JsonNumberInRange(number) || FailRange(number);
  }
  [[gnu::noinline, gnu::cold]] bool FailRange(std::string_view number) {
    return FailAt(number.data(), "number " + std::string(number) + " out of range");
  }

  // After the opening quote: reads through the closing quote, appending the decoded text to
  // out when it is not null.
  bool ReadString(std::string* out) {
    const char* run = p_;
    while (true) {
      p_ = ScanPlain(p_, end_);
      if (p_ == end_) return Eof();
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (out) out->append(run, p_);
        if (!Escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return FailControl(c);
      const size_t w = ValidRuneWidth(p_, end_);
      if (w == 0) {
        if (!tolerant_) return Fail("invalid UTF-8 in string");
        if (out) out->append(run, p_).append("\xEF\xBF\xBD");
        ++p_;
        run = p_;
        continue;
      }
      p_ += w;
    }
  }

  const char* Position() const { return p_; }
  void Rewind(const char* p) { p_ = p; }

 private:
  [[gnu::noinline, gnu::cold]] bool FailControl(unsigned char c) {
    return Fail(fmt::format("invalid control character 0x{:02x} in string", c));
  }

  [[gnu::noinline, gnu::cold]] bool Eof() {
    if (!error_) error_ = Error::New("json: unexpected end of JSON input");
    return false;
  }

  [[gnu::noinline, gnu::cold]] bool FailChar(std::string_view context) {
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c >= 0x20 && c < 0x7F) {
      return Fail(fmt::format("invalid character '{}' {}", static_cast<char>(c), context));
    }
    return Fail(fmt::format("invalid byte 0x{:02x} {}", c, context));
  }

  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Hex4(const char* at, uint32_t* out) {
    if (end_ - at < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = at[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = uint32_t(c - 'A' + 10);
      } else {
        return false;
      }
      v = (v << 4) | d;
    }
    *out = v;
    return true;
  }

  // At a backslash inside a string.
  bool Escape(std::string* out) {
    const char* at = p_;
    ++p_;
    if (p_ == end_) return Eof();
    const char e = *p_++;
    char plain;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(p_, &cp)) {
          if (end_ - p_ < 4) return Eof();
          return FailAt(at, "invalid \\u escape in string");
        }
        p_ += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && Hex4(p_ + 2, &low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (tolerant_) {
            cp = 0xFFFD;
          } else {
            return FailAt(at, "lone surrogate in \\u escape");
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (!tolerant_) return FailAt(at, "lone surrogate in \\u escape");
          cp = 0xFFFD;
        }
        if (out) AppendRune(*out, cp);
        return true;
      }
      default: p_ = at; return FailEscape(e);
    }
    if (out) out->push_back(plain);
    return true;
  }

  [[gnu::noinline, gnu::cold]] bool FailEscape(char e) {
    const unsigned char u = static_cast<unsigned char>(e);
    if (u >= 0x20 && u < 0x7F) return Fail(fmt::format("invalid escape '\\{}' in string", e));
    return Fail(fmt::format("invalid escape '\\x{:02x}' in string", u));
  }

  [[gnu::noinline, gnu::cold]] bool FailLiteral(std::string_view word) {
    return FailChar("in literal " + std::string(word));
  }

  bool Literal(std::string_view word) {
    const size_t avail = static_cast<size_t>(end_ - p_);
    const size_t n = std::min(avail, word.size());
    for (size_t i = 0; i < n; ++i) {
      if (p_[i] != word[i]) {
        p_ += i;
        return FailLiteral(word);
      }
    }
    if (n < word.size()) return Eof();
    p_ += word.size();
    return true;
  }

  // *finite is true when the number surely has a double value (without parsing it); when false,
  // JsonNumberInRange decides.
  bool ScanNumber(std::string_view* text, bool* integer, bool* finite) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return Eof();
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (IsDigit(*p_)) {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return FailChar("in numeric literal");
    }
    const long int_digits = p_ - int_start;
    *integer = true;
    if (p_ < end_ && *p_ == '.') {
      *integer = false;
      ++p_;
      if (p_ == end_) return Eof();
      if (!IsDigit(*p_)) return FailChar("after decimal point in numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    // The value stays below 10^(integer digits + exponent), finite up to 10^308.
    long exp = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      *integer = false;
      ++p_;
      bool negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_) return Eof();
      if (!IsDigit(*p_)) return FailChar("in exponent of numeric literal");
      for (; p_ < end_ && IsDigit(*p_); ++p_) {
        if (exp < 100000) exp = exp * 10 + (*p_ - '0');
      }
      if (negative) exp = -exp;
    }
    *finite = int_digits + exp <= 308;
    *text = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  template <class B>
  bool Value(B& b, typename B::Slot slot, int depth) {
    SkipWs();
    if (p_ == end_) return Eof();
    switch (*p_) {
      case '{': return Object(b, slot, depth + 1);
      case '[': return Array(b, slot, depth + 1);
      case '"': ++p_; return b.String(*this, slot);
      case 't':
        if (!Literal("true")) return false;
        b.Bool(slot, true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        b.Bool(slot, false);
        return true;
      case 'n':
        if (!Literal("null")) return false;
        b.Null(slot);
        return true;
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          std::string_view text;
          bool integer;
          bool finite;
          if (!ScanNumber(&text, &integer, &finite)) return false;
          if (!finite && !CheckRange(text)) return false;
          return b.Number(*this, slot, text, integer);
        }
        return FailChar("looking for beginning of value");
    }
  }

  template <class B>
  bool Object(B& b, typename B::Slot slot, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    ++p_;
    auto obj = b.BeginObject(slot);
    SkipWs();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return b.EndObject(*this, obj);
    }
    while (true) {
      SkipWs();
      if (p_ == end_) return Eof();
      if (*p_ != '"') return FailChar("looking for beginning of object key string");
      const char* key_at = p_;
      ++p_;
      typename B::Slot child{};
      if (!b.Key(*this, obj, key_at, &child)) return false;
      SkipWs();
      if (p_ == end_) return Eof();
      if (*p_ != ':') return FailChar("after object key");
      ++p_;
      if (!Value(b, child, depth)) return false;
      SkipWs();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return b.EndObject(*this, obj);
      }
      return FailChar("after object key:value pair");
    }
  }

  template <class B>
  bool Array(B& b, typename B::Slot slot, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    ++p_;
    auto arr = b.BeginArray(slot);
    SkipWs();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!Value(b, b.Element(arr), depth)) return false;
      SkipWs();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return FailChar("after array element");
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool tolerant_;
  std::optional<Error> error_;
};

[[gnu::noinline, gnu::cold]] std::string DuplicateMessage(std::string_view key) {
  return "duplicate member name " + Quote(key);
}

// Builds an nlohmann value; numbers follow nlohmann's own parser (unsigned for non-negative
// integers, signed for negative ones, double when they do not fit).
struct DomBuilder {
  using Slot = Json*;
  using Obj = Json::object_t*;
  using Arr = Json::array_t*;

  bool allow_duplicates = false;
  std::string key;

  bool String(Parser& p, Slot s) {
    *s = Json::value_t::string;
    return p.ReadString(s->get_ptr<Json::string_t*>());
  }
  void Bool(Slot s, bool v) { *s = v; }
  void Null(Slot s) { *s = nullptr; }
  bool Number(Parser& p, Slot s, std::string_view text, bool integer) {
    // int64_t, uint64_t and double are the value's integer, unsigned and float kinds.
    return KeepNumber(text, integer, [&](auto v) { *s = v; }) || p.FailRange(text);
  }
  Obj BeginObject(Slot s) {
    *s = Json::value_t::object;
    return s->get_ptr<Json::object_t*>();
  }
  bool Key(Parser& p, Obj obj, const char* key_at, Slot* child) {
    key.clear();
    if (!p.ReadString(&key)) return false;
    auto [it, inserted] = obj->try_emplace(std::move(key));
    if (!inserted) {
      if (!allow_duplicates) return p.FailAt(key_at, DuplicateMessage(key));
      it->second = nullptr;  // the last one wins
    }
    *child = &it->second;
    return true;
  }
  bool EndObject(Parser&, Obj) { return true; }
  Arr BeginArray(Slot s) {
    *s = Json::value_t::array;
    return s->get_ptr<Json::array_t*>();
  }
  Slot Element(Arr arr) {
    arr->emplace_back();
    return &arr->back();
  }
};

// Builds like DomBuilder (tolerant), but of a top-level object only the named members; the
// rest is read and checked without being built (a null slot).
struct MembersBuilder {
  using Slot = Json*;
  using Obj = Json::object_t*;
  using Arr = Json::array_t*;

  DomBuilder dom{.allow_duplicates = true, .key = {}};
  Json* root = nullptr;
  Obj root_obj = nullptr;
  const std::vector<std::string_view>* keys = nullptr;

  bool String(Parser& p, Slot s) { return s ? dom.String(p, s) : p.ReadString(nullptr); }
  void Bool(Slot s, bool v) {
    if (s) *s = v;
  }
  void Null(Slot s) {
    if (s) *s = nullptr;
  }
  bool Number(Parser& p, Slot s, std::string_view text, bool integer) {
    Json scratch;  // a skipped number is still refused when it is out of range
    return dom.Number(p, s ? s : &scratch, text, integer);
  }
  Obj BeginObject(Slot s) {
    if (!s) return nullptr;
    Obj obj = dom.BeginObject(s);
    if (s == root) root_obj = obj;
    return obj;
  }
  bool Key(Parser& p, Obj obj, const char* key_at, Slot* child) {
    if (!obj) {
      *child = nullptr;
      return p.ReadString(nullptr);
    }
    if (obj != root_obj) return dom.Key(p, obj, key_at, child);
    std::string name;
    if (!p.ReadString(&name)) return false;
    if (std::find(keys->begin(), keys->end(), name) == keys->end()) {
      *child = nullptr;
      return true;
    }
    auto [it, inserted] = obj->try_emplace(std::move(name));
    if (!inserted) it->second = nullptr;  // the last one wins
    *child = &it->second;
    return true;
  }
  bool EndObject(Parser&, Obj) { return true; }
  Arr BeginArray(Slot s) { return s ? dom.BeginArray(s) : nullptr; }
  Slot Element(Arr arr) { return arr ? dom.Element(arr) : nullptr; }
};

// Checks without building: only member names are kept, to find duplicates.
struct ValidateBuilder {
  struct Slot {};
  using Obj = size_t;
  using Arr = int;

  // Small objects are searched linearly; a set takes over past this many members.
  static constexpr size_t kLinearLimit = 16;
  struct Level {
    std::vector<std::string_view> keys;
    std::unordered_set<std::string_view> set;
  };
  std::vector<Level> levels;
  size_t depth = 0;
  // Member names that had escapes, decoded; held by pointer so the views stay valid.
  std::vector<std::unique_ptr<std::string>> decoded;

  bool String(Parser& p, Slot) { return p.ReadString(nullptr); }
  void Bool(Slot, bool) {}
  void Null(Slot) {}
  bool Number(Parser&, Slot, std::string_view, bool) { return true; }
  Obj BeginObject(Slot) {
    if (levels.size() <= depth) levels.emplace_back();
    Level& l = levels[depth];
    l.keys.clear();
    if (!l.set.empty()) l.set.clear();  // clearing costs the bucket count even when empty
    return depth++;
  }
  bool Key(Parser& p, Obj obj, const char* key_at, Slot*) {
    const char* start = p.Position();
    if (!p.ReadString(nullptr)) return false;
    std::string_view name(start, static_cast<size_t>(p.Position() - 1 - start));
    if (name.find('\\') != std::string_view::npos) {
      const char* after = p.Position();
      auto text = std::make_unique<std::string>();
      p.Rewind(start);
      p.ReadString(text.get());
      p.Rewind(after);
      name = *text;
      decoded.push_back(std::move(text));
    }
    Level& l = levels[obj];
    bool duplicate;
    if (l.keys.size() < kLinearLimit) {
      duplicate = std::find(l.keys.begin(), l.keys.end(), name) != l.keys.end();
      l.keys.push_back(name);
    } else {
      if (l.set.empty()) l.set.insert(l.keys.begin(), l.keys.end());
      duplicate = !l.set.insert(name).second;
    }
    if (duplicate) return p.FailAt(key_at, DuplicateMessage(name));
    return true;
  }
  bool EndObject(Parser&, Obj) {
    --depth;
    if (depth == 0) decoded.clear();
    return true;
  }
  Arr BeginArray(Slot) { return 0; }
  Slot Element(Arr) { return {}; }
};

// UTF-16 code unit order: like code point order, except that U+E000..U+FFFF sort after the
// supplementary planes, whose surrogates (D800..DFFF) come first.
inline uint32_t Utf16Rank(char32_t cp) { return cp >= 0xE000 && cp <= 0xFFFF ? cp + 0x200000 : cp; }

// Both texts must be valid UTF-8.
bool Utf16Less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  const unsigned char ca = static_cast<unsigned char>(a[i]);
  const unsigned char cb = static_cast<unsigned char>(b[i]);
  if (ca < 0x80 && cb < 0x80) return ca < cb;
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  size_t wa, wb;
  const char32_t ra = DecodeRune(a, i, &wa);
  const char32_t rb = DecodeRune(b, i, &wb);
  return Utf16Rank(ra) < Utf16Rank(rb);
}

// The digits of the shortest round-trip form of a finite v > 0 and its decimal exponent in
// scientific notation.
void ShortestDigits(double v, char* digits, int* count, int* exp) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = std::find(buf, r.ptr, 'e');
  int n = 0;
  for (const char* q = buf; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  *count = n;
  const char* x = e + 1;
  if (*x == '+') ++x;
  std::from_chars(x, r.ptr, *exp);
}

// ECMAScript Number.prototype.toString of a finite double.
void AppendEcmaNumber(std::string& out, double v) {
  if (v == 0) {
    out.push_back('0');  // also for -0
    return;
  }
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char digits[24];
  int k = 0, e = 0;
  ShortestDigits(v, digits, &k, &e);
  const int n = e + 1;
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<size_t>(k));
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits, static_cast<size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, r.ptr);
  }
}

constexpr uint64_t kMaxSafeInteger = uint64_t{1} << 53;

void AppendCanonicalUnsigned(std::string& out, uint64_t magnitude, bool negative) {
  if (magnitude <= kMaxSafeInteger) {
    if (negative && magnitude != 0) out.push_back('-');
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, magnitude);
    out.append(buf, r.ptr);
    return;
  }
  // Beyond 2^53 the value is what a JavaScript number would hold.
  const double d = static_cast<double>(magnitude);
  AppendEcmaNumber(out, negative ? -d : d);
}

// A JSON string with only the escapes RFC 8785 requires; false on invalid UTF-8.
bool AppendCanonicalString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (true) {
    p = ScanPlain(p, end);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const size_t w = ValidRuneWidth(p, end);
      if (w == 0) return false;
      p += w;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kLowerHex[c >> 4]);
        out.push_back(kLowerHex[c & 0xF]);
    }
    ++p;
    run = p;
  }
  out.append(run, end);
  out.push_back('"');
  return true;
}

class Canonicalizer {
 public:
  std::string out;
  std::optional<Error> error;

  bool Write(const Json& v, int depth) {
    if (depth > kMaxDepth) return Fail("json: value nested too deep");
    switch (v.type()) {
      case Json::value_t::null: out.append("null"); return true;
      case Json::value_t::boolean:
        out.append(v.get_ref<const Json::boolean_t&>() ? "true" : "false");
        return true;
      case Json::value_t::number_integer: {
        const int64_t i = v.get_ref<const Json::number_integer_t&>();
        const uint64_t magnitude =
            i < 0 ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
        AppendCanonicalUnsigned(out, magnitude, i < 0);
        return true;
      }
      case Json::value_t::number_unsigned:
        AppendCanonicalUnsigned(out, v.get_ref<const Json::number_unsigned_t&>(), false);
        return true;
      case Json::value_t::number_float: {
        const double d = v.get_ref<const Json::number_float_t&>();
        if (!std::isfinite(d)) return Fail("json: NaN and infinity have no JSON form");
        AppendEcmaNumber(out, d);
        return true;
      }
      case Json::value_t::string:
        if (!AppendCanonicalString(out, v.get_ref<const Json::string_t&>())) {
          return Fail("json: invalid UTF-8 in string");
        }
        return true;
      case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const Json& e : v.get_ref<const Json::array_t&>()) {
          if (!first) out.push_back(',');
          first = false;
          if (!Write(e, depth + 1)) return false;
        }
        out.push_back(']');
        return true;
      }
      case Json::value_t::object: return WriteObject(v.get_ref<const Json::object_t&>(), depth);
      case Json::value_t::binary:
      case Json::value_t::discarded: break;
    }
    return Fail("json: value has no JSON form");
  }

 private:
  bool Fail(std::string message) {
    if (!error) error = Error::New(std::move(message));
    return false;
  }

  bool WriteObject(const Json::object_t& obj, int depth) {
    using Member = const Json::object_t::value_type*;
    std::vector<Member> members;
    members.reserve(obj.size());
    for (const auto& m : obj) {
      if (!ValidUtf8(m.first)) return Fail("json: invalid UTF-8 in member name");
      members.push_back(&m);
    }
    // The map is in byte order, which differs from UTF-16 order only above U+E000.
    const auto less = [](Member a, Member b) { return Utf16Less(a->first, b->first); };
    if (!std::is_sorted(members.begin(), members.end(), less)) {
      std::sort(members.begin(), members.end(), less);
    }
    out.push_back('{');
    bool first = true;
    for (Member m : members) {
      if (!first) out.push_back(',');
      first = false;
      AppendCanonicalString(out, m->first);
      out.push_back(':');
      if (!Write(m->second, depth + 1)) return false;
    }
    out.push_back('}');
    return true;
  }
};

// A parsed tree for canonicalising text: numbers keep their text.
struct CanonNode {
  enum class Kind : uint8_t { kNull, kTrue, kFalse, kNumber, kString, kObject, kArray };
  Kind kind = Kind::kNull;
  bool integer = false;
  std::string text;               // string value or number text
  std::vector<std::string> keys;  // object member names, parallel to items
  std::vector<CanonNode> items;   // object member values or array elements
  std::vector<size_t> key_offsets;
};

struct CanonBuilder {
  using Slot = CanonNode*;
  using Obj = CanonNode*;
  using Arr = CanonNode*;

  bool String(Parser& p, Slot s) {
    s->kind = CanonNode::Kind::kString;
    return p.ReadString(&s->text);
  }
  void Bool(Slot s, bool v) { s->kind = v ? CanonNode::Kind::kTrue : CanonNode::Kind::kFalse; }
  void Null(Slot s) { s->kind = CanonNode::Kind::kNull; }
  bool Number(Parser&, Slot s, std::string_view text, bool integer) {
    s->kind = CanonNode::Kind::kNumber;
    s->integer = integer;
    s->text.assign(text);
    return true;
  }
  Obj BeginObject(Slot s) {
    s->kind = CanonNode::Kind::kObject;
    return s;
  }
  bool Key(Parser& p, Obj obj, const char* key_at, Slot* child) {
    std::string key;
    if (!p.ReadString(&key)) return false;
    obj->keys.push_back(std::move(key));
    obj->key_offsets.push_back(static_cast<size_t>(key_at - base));
    obj->items.emplace_back();
    *child = &obj->items.back();
    return true;
  }
  // Sorts the members; equal neighbours are duplicates.
  bool EndObject(Parser& p, Obj obj) {
    std::vector<size_t> order(obj->keys.size());
    std::iota(order.begin(), order.end(), 0);
    const auto& keys = obj->keys;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return Utf16Less(keys[a], keys[b]); });
    for (size_t i = 1; i < order.size(); ++i) {
      if (keys[order[i - 1]] == keys[order[i]]) {
        return p.FailAt(base + obj->key_offsets[std::max(order[i - 1], order[i])],
                        DuplicateMessage(keys[order[i]]));
      }
    }
    std::vector<std::string> sorted_keys;
    std::vector<CanonNode> sorted_items;
    sorted_keys.reserve(order.size());
    sorted_items.reserve(order.size());
    for (size_t i : order) {
      sorted_keys.push_back(std::move(obj->keys[i]));
      sorted_items.push_back(std::move(obj->items[i]));
    }
    obj->keys = std::move(sorted_keys);
    obj->items = std::move(sorted_items);
    obj->key_offsets.clear();
    return true;
  }
  Arr BeginArray(Slot s) {
    s->kind = CanonNode::Kind::kArray;
    return s;
  }
  Slot Element(Arr arr) {
    arr->items.emplace_back();
    return &arr->items.back();
  }

  const char* base = nullptr;
};

Result<void> WriteCanon(const CanonNode& n, JsonIntegers integers, std::string& out) {
  switch (n.kind) {
    case CanonNode::Kind::kNull: out.append("null"); break;
    case CanonNode::Kind::kTrue: out.append("true"); break;
    case CanonNode::Kind::kFalse: out.append("false"); break;
    case CanonNode::Kind::kNumber: {
      if (n.integer && integers == JsonIntegers::kAsWritten) {
        out.append(n.text);
        break;
      }
      double d;
      if (!ParseDouble(n.text, &d)) return Errorf("json: number {} out of range", n.text);
      AppendEcmaNumber(out, d);
      break;
    }
    case CanonNode::Kind::kString: AppendCanonicalString(out, n.text); break;
    case CanonNode::Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        ORU_TRY(WriteCanon(n.items[i], integers, out));
      }
      out.push_back(']');
      break;
    case CanonNode::Kind::kObject:
      out.push_back('{');
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendCanonicalString(out, n.keys[i]);
        out.push_back(':');
        ORU_TRY(WriteCanon(n.items[i], integers, out));
      }
      out.push_back('}');
      break;
  }
  return Ok();
}

Result<Json> ParseDom(std::string_view text, bool tolerant) {
  Parser parser(text, tolerant);
  DomBuilder builder;
  builder.allow_duplicates = tolerant;
  Json value;
  if (!parser.Document(builder, &value)) return parser.TakeError();
  return value;
}

}  // namespace

Result<Json> ParseJsonStrict(std::string_view text) { return ParseDom(text, false); }

Result<void> ValidateJsonStrict(std::string_view text) {
  Parser parser(text, false);
  ValidateBuilder builder;
  if (!parser.Document(builder, {})) return parser.TakeError();
  return Ok();
}

Result<Json> ParseJson(std::string_view text) { return ParseDom(text, true); }

Result<Json> ParseJsonMembers(std::string_view text, const std::vector<std::string_view>& keys) {
  Parser parser(text, true);
  MembersBuilder builder;
  Json value;
  builder.root = &value;
  builder.keys = &keys;
  if (!parser.Document(builder, &value)) return parser.TakeError();
  return value;
}

namespace {

constexpr size_t kNoEnd = std::string_view::npos;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string that opens at t[i]; kNoEnd when it does not close. escaped tells whether it
// holds an escape.
size_t SkipJsonString(std::string_view t, size_t i, bool* escaped) {
  const char* const end = t.data() + t.size();
  const char* p = t.data() + i + 1;
  while (p < end) {
    p = ScanString<false>(p, end);
    if (p == end) break;
    if (*p == '"') return static_cast<size_t>(p - t.data()) + 1;
    *escaped = true;
    p += 2;
  }
  return kNoEnd;
}

// Past the value that starts at t[i], for text known to be strict JSON.
size_t SkipJsonValue(std::string_view t, size_t i) {
  bool escaped = false;
  if (i >= t.size()) return kNoEnd;
  if (t[i] == '"') return SkipJsonString(t, i, &escaped);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = SkipJsonString(t, i, &escaped);
        if (i == kNoEnd) return kNoEnd;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kNoEnd;
  }
  const size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !IsJsonSpace(t[i])) ++i;
  return i > start ? i : kNoEnd;
}

}  // namespace

namespace json_detail {

void ItemWalk::Space() {
  while (i < t.size() && IsJsonSpace(t[i])) ++i;
}

bool ItemWalk::Advance(char open, char close) {
  at_end = false;
  Space();
  if (!started) {
    started = true;
    if (i >= t.size() || t[i] != open) return false;
    ++i;
    Space();
    if (i < t.size() && t[i] == close) {
      ++i;
      at_end = true;
      return false;
    }
    return true;
  }
  if (i >= t.size()) return false;
  if (t[i] == close) {
    ++i;
    at_end = true;
    return false;
  }
  if (t[i] != ',') return false;
  ++i;
  Space();
  return true;
}

bool ItemWalk::Value(std::string_view* value) {
  const size_t value_end = SkipJsonValue(t, i);
  if (value_end == kNoEnd) return false;
  *value = t.substr(i, value_end - i);
  i = value_end;
  return true;
}

}  // namespace json_detail

bool JsonMemberScanner::Next(std::string_view* name, std::string_view* value) {
  if (!w_.Advance('{', '}')) return false;
  const std::string_view t = w_.t;
  size_t& i = w_.i;
  if (i >= t.size() || t[i] != '"') return false;
  bool escaped = false;
  const size_t name_end = SkipJsonString(t, i, &escaped);
  // What an escaped name spells is for a parser to say.
  if (name_end == kNoEnd || escaped) return false;
  *name = t.substr(i + 1, name_end - i - 2);
  i = name_end;
  w_.Space();
  if (i >= t.size() || t[i] != ':') return false;
  ++i;
  w_.Space();
  return w_.Value(value);
}

JsonMember FindTopLevelMember(std::string_view t, std::string_view key) {
  JsonMemberScanner scan(t);
  std::optional<std::string_view> found;
  std::string_view name, value;
  while (scan.Next(&name, &value)) {
    if (name == key) found = value;  // the last one wins, as in ParseJson
  }
  if (!scan.AtEnd()) return {};
  if (!found) return {.found = JsonMember::Found::kNo, .value = {}};
  return {.found = JsonMember::Found::kYes, .value = *found};
}

namespace {

// A number literal of strict JSON, and whether it is written as an integer.
bool NumberLiteral(std::string_view s, bool* integer) {
  if (s.empty() || !(s[0] == '-' || IsDigit(s[0]))) return false;
  *integer = s.find_first_of(".eE") == std::string_view::npos;
  return true;
}

// An integer literal read whole as T; false for another form or a value past T.
template <typename T>
bool WholeInteger(std::string_view s, T* out) {
  bool integer = false;
  if (!NumberLiteral(s, &integer) || !integer) return false;
  T v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

bool JsonLiteralInt64(std::string_view s, int64_t* out) { return WholeInteger(s, out); }

// from_chars takes no sign for an unsigned type, so a negative literal is refused.
bool JsonLiteralUint64(std::string_view s, uint64_t* out) { return WholeInteger(s, out); }

bool JsonLiteralDouble(std::string_view s, double* out) {
  bool integer = false;
  return NumberLiteral(s, &integer) &&
         KeepNumber(s, integer, [&](auto v) { *out = static_cast<double>(v); });
}

bool JsonLiteralString(std::string_view s, std::string* out) {
  if (s.size() < 2 || s.front() != '"') return false;
  // Read as ParseJson reads a string, escapes included.
  Parser p(s.substr(1), true);
  std::string text;
  if (!p.ReadString(&text) || p.Position() != s.data() + s.size()) return false;
  *out = std::move(text);
  return true;
}

Result<std::string> CanonicalJson(const Json& value) {
  Canonicalizer c;
  if (!c.Write(value, 0)) return *c.error;
  return std::move(c.out);
}

Result<std::string> CanonicalJsonText(std::string_view text, JsonIntegers integers) {
  Parser parser(text, false);
  CanonBuilder builder;
  builder.base = text.data();
  CanonNode root;
  if (!parser.Document(builder, &root)) return parser.TakeError();
  std::string out;
  out.reserve(text.size());
  ORU_TRY(WriteCanon(root, integers, out));
  return out;
}

namespace {

// Containers of raw text, counted as the parser counts them.
int TextDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

const std::string* MarkedBytes(const Json& v, std::string& scratch);

// Whether WriteJson makes strict JSON of the value: it does unless the value nests deeper than
// limit containers or holds a discarded value.
bool WritesStrict(const Json& v, int limit) {
  if (v.is_discarded()) return false;
  if (v.is_binary()) {
    std::string scratch;
    const std::string* raw = MarkedBytes(v, scratch);
    return raw == nullptr ? limit >= 2 : TextDepth(*raw) <= limit;  // {"bytes":[...]}
  }
  if (!v.is_object() && !v.is_array()) return true;
  if (limit < 1) return false;
  for (const auto& item : v) {
    if (!WritesStrict(item, limit - 1)) return false;
  }
  return true;
}

}  // namespace

Result<RawJson> RawJson::FromText(std::string_view text) {
  ORU_TRY(ValidateJsonStrict(text));
  return RawJson(std::string(text), true);
}

RawJson RawJson::Unchecked(std::string text) { return RawJson(std::move(text), false); }

Result<void> RawJson::Check() {
  if (known_valid_) return Ok();
  ORU_TRY(ValidateJsonStrict(bytes_));
  known_valid_ = true;
  return Ok();
}

RawJson RawJson::FromJson(const Json& value) {
  // Members are unique, strings are made valid UTF-8 and raw members were checked when kept.
  return RawJson(WriteJson(value), WritesStrict(value, kMaxDepth));
}

bool RawJson::IsNull() const {
  std::string_view s = bytes_;
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s == "null";
}

Result<Json> RawJson::Parse() const { return ParseJsonStrict(bytes_); }

Json RawToJson(const RawJson& raw) {
  if (raw.Empty()) return nullptr;
  auto parsed = ParseJson(raw.Bytes());
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

namespace {

// The binary subtype that marks raw member bytes inside a json value.
constexpr std::uint64_t kRawMemberSubtype = 0x6a72;  // "jr"

const std::string* MarkedBytes(const Json& v, std::string& scratch) {
  if (!v.is_binary()) return nullptr;
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kRawMemberSubtype) return nullptr;
  scratch.assign(bin.begin(), bin.end());
  return &scratch;
}

bool HasMark(const Json& v) {
  if (v.is_binary()) return true;
  if (v.is_object() || v.is_array()) {
    for (const auto& item : v) {
      if (HasMark(item)) return true;
    }
  }
  return false;
}

std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void WriteMarked(const Json& v, std::string& out) {
  std::string scratch;
  if (const std::string* raw = MarkedBytes(v, scratch)) {
    out += *raw;
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      out += Dump(Json(it.key()));
      out.push_back(':');
      WriteMarked(it.value(), out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      WriteMarked(v[i], out);
    }
    out.push_back(']');
  } else {
    out += Dump(v);
  }
}

}  // namespace

Json RawMemberToJson(const RawJson& raw) {
  if (raw.Empty()) return nullptr;
  if (!ValidateJsonStrict(raw.Bytes())) return Json(raw.Bytes());
  std::string compact = CompactJsonText(raw.Bytes());
  auto parsed = ParseJsonStrict(compact);
  if (parsed && Dump(*parsed) == compact) return std::move(*parsed);
  return Json::binary(std::vector<std::uint8_t>(compact.begin(), compact.end()), kRawMemberSubtype);
}

RawJson RawMemberFromJson(const Json& value) {
  std::string scratch;
  if (const std::string* raw = MarkedBytes(value, scratch)) return RawJson::Unchecked(*raw);
  return RawJson::Unchecked(WriteJson(value));
}

std::string WriteJson(const Json& value) {
  if (!HasMark(value)) return Dump(value);
  std::string out;
  WriteMarked(value, out);
  return out;
}

std::string CompactJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace oru::base
