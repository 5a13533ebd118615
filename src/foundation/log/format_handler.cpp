// The JSON and text handlers. Attributes bound with WithAttrs are formatted once, when bound,
// and kept as text; a record only formats its own attributes.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/log/handler.h"
#include "foundation/log/internal/time_format.h"

namespace oru::foundation::log {

base::Result<size_t> FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// The line being formatted: on the stack up to 1 KiB. Most appends are a few bytes, which a
// plain loop copies faster than a call to memcpy.
class Buf {
 public:
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  void append(const char* s, size_t n) {
    Reserve(n);
    if (n <= 16) {
      for (size_t i = 0; i < n; ++i) p_[n_ + i] = s[i];
    } else {
      std::memcpy(p_ + n_, s, n);
    }
    n_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(size_t n, char c) {
    Reserve(n);
    for (size_t i = 0; i < n; ++i) p_[n_++] = c;
  }
  Buf& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  Buf& operator+=(char c) {
    Reserve(1);
    p_[n_++] = c;
    return *this;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  char back() const { return p_[n_ - 1]; }
  void resize(size_t n) { n_ = n; }  // only ever shrinks
  std::string_view view() const { return {p_, n_}; }

 private:
  void Reserve(size_t extra) {
    if (n_ + extra > cap_) Grow(n_ + extra);
  }
  [[gnu::noinline]] void Grow(size_t need) {
    size_t cap = std::max(need, cap_ * 2);
    auto next = std::make_unique<char[]>(cap);
    std::memcpy(next.get(), p_, n_);
    heap_ = std::move(next);
    p_ = heap_.get();
    cap_ = cap;
  }

  char inline_[1024];
  char* p_ = inline_;
  size_t n_ = 0;
  size_t cap_ = sizeof inline_;
  std::unique_ptr<char[]> heap_;
};

// Bytes that JSON strings carry unescaped; the rest take the slow path.
constexpr std::array<bool, 256> kJSONSafe = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

void AppendJSONString(Buf& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && kJSONSafe[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    size_t width = 0;
    char32_t r = base::DecodeRune(s, i, &width);
    if (r == 0xFFFD && width == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += width;
      start = i;
      continue;
    }
    // Line and paragraph separators break JavaScript readers of the log.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += width;
      start = i;
      continue;
    }
    i += width;
  }
  out.append(s.substr(start));
  out += '"';
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t width = 0;
    char32_t r = base::DecodeRune(s, i, &width);
    if ((r == 0xFFFD && width == 1) || base::utf8::IsSpace(r)) return true;
    i += width;
  }
  return false;
}

void AppendTextString(Buf& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

// A float the way JSON encoders of the Go family write it: plain decimal between 1e-6 and
// 1e21, exponent form outside, shortest round-trip digits either way.
void AppendJSONFloat(Buf& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    AppendJSONString(out, "!ERROR:json: unsupported value: " + base::FormatFloat(v));
    return;
  }
  char buf[64];
  double abs = std::fabs(v);
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // "1e-07" is written "1e-7".
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendStamp(Buf& out, base::TimePoint t) {
  char stamp[kStampSize];
  out.append(stamp, FormatRFC3339Millis(t, stamp));
}

template <typename T>
void AppendInt(Buf& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

struct Shared {
  std::shared_ptr<Writer> writer;
  HandlerOptions options;
  std::mutex mu;  // one line at a time on the writer
};

class FormatHandler;

// The work of formatting one record (or one WithAttrs call).
class State {
 public:
  State(const FormatHandler& h, Buf& buf, std::string_view sep);

  void AppendKey(std::string_view key);
  // False when nothing was written (an empty attribute or group).
  bool AppendAttr(Attr a, bool replace = true);
  bool AppendAttrs(const std::vector<Attr>& attrs);
  void AppendValue(const Value& v);
  void OpenGroup(const std::string& name);
  void CloseGroup(const std::string& name);
  void OpenHandlerGroups();

  Buf& buf;
  std::string_view sep;
  std::string prefix;               // text: dotted group prefix
  std::vector<std::string> groups;  // for ReplaceAttr
  const FormatHandler& h;
};

class FormatHandler : public Handler {
 public:
  FormatHandler(std::shared_ptr<Shared> shared, bool json)
      : shared_(std::move(shared)), json_(json) {}

  bool Enabled(const base::Context&, Level level) const override {
    Level min = shared_->options.level ? shared_->options.level->Get() : Level::kInfo;
    return static_cast<int>(level) >= static_cast<int>(min);
  }

  base::Result<void> Handle(const base::Context&, Record r) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) override;

  std::string_view AttrSep() const { return json_ ? "," : " "; }
  bool Replaces(std::string_view key) const {
    const auto& opts = shared_->options;
    if (!opts.replace_attr) return false;
    if (opts.replace_keys.empty()) return true;
    for (const auto& k : opts.replace_keys) {
      if (k == key) return true;
    }
    return false;
  }

  std::shared_ptr<Shared> shared_;
  bool json_;
  std::string preformatted_;  // attributes bound with WithAttrs, already formatted
  std::string group_prefix_;  // text: prefix of the groups opened in preformatted_
  std::vector<std::string> groups_;
  size_t open_groups_ = 0;  // groups_ already opened inside preformatted_
};

State::State(const FormatHandler& handler, Buf& b, std::string_view s)
    : buf(b), sep(s), h(handler) {}

void State::AppendKey(std::string_view key) {
  buf += sep;
  if (h.json_) {
    AppendJSONString(buf, key);
    buf += ':';
    sep = ",";
  } else {
    if (!prefix.empty()) {
      AppendTextString(buf, prefix + std::string(key));
    } else {
      AppendTextString(buf, key);
    }
    buf += '=';
    sep = " ";
  }
}

void State::OpenGroup(const std::string& name) {
  if (h.json_) {
    AppendKey(name);
    buf += '{';
    sep = "";
  } else {
    prefix += name;
    prefix += '.';
  }
  if (h.shared_->options.replace_attr) groups.push_back(name);
}

void State::CloseGroup(const std::string& name) {
  if (h.json_) {
    buf += '}';
  } else {
    prefix.resize(prefix.size() - name.size() - 1);
  }
  sep = h.AttrSep();
  if (!groups.empty()) groups.pop_back();
}

void State::OpenHandlerGroups() {
  for (size_t i = h.open_groups_; i < h.groups_.size(); ++i) OpenGroup(h.groups_[i]);
}

bool State::AppendAttrs(const std::vector<Attr>& attrs) {
  bool any = false;
  for (const auto& a : attrs) {
    if (AppendAttr(a)) any = true;
  }
  return any;
}

bool State::AppendAttr(Attr a, bool replace) {
  if (a.value.kind() == Kind::kLogValuer) a.value = a.value.Resolve();
  const auto& rep = h.shared_->options.replace_attr;
  if (replace && a.value.kind() != Kind::kGroup && h.Replaces(a.key)) {
    if (auto replaced = rep(groups, a)) {
      a = std::move(*replaced);
      a.value = a.value.Resolve();
    }
  }
  if (a.key.empty() && a.value.IsNull()) return false;
  if (a.value.kind() == Kind::kGroup) {
    const auto& members = a.value.group();
    if (members.empty()) return false;
    size_t pos = buf.size();
    std::string_view saved_sep = sep;
    if (!a.key.empty()) OpenGroup(a.key);
    if (!AppendAttrs(members)) {
      buf.resize(pos);
      sep = saved_sep;
      if (!a.key.empty()) {
        if (!h.json_) prefix.resize(prefix.size() - a.key.size() - 1);
        if (!groups.empty()) groups.pop_back();
      }
      return false;
    }
    if (!a.key.empty()) CloseGroup(a.key);
    return true;
  }
  AppendKey(a.key);
  AppendValue(a.value);
  return true;
}

void AppendJSONAny(Buf& buf, const Value& v);

void AppendJSONValue(Buf& buf, const Value& in) {
  const Value& v = in;
  switch (v.kind()) {
    case Kind::kString: AppendJSONString(buf, v.str()); return;
    case Kind::kInt64: AppendInt(buf, v.int64()); return;
    case Kind::kUint64: AppendInt(buf, v.uint64()); return;
    case Kind::kFloat64: AppendJSONFloat(buf, v.float64()); return;
    case Kind::kBool: buf += v.boolean() ? "true" : "false"; return;
    case Kind::kDuration: AppendInt(buf, v.duration().count()); return;
    case Kind::kTime: {
      buf += '"';
      buf += base::FormatRFC3339Nano(v.time(), LocalOffset(v.time()));
      buf += '"';
      return;
    }
    case Kind::kGroup: {
      buf += '{';
      bool first = true;
      for (const auto& a : v.group()) {
        if (!first) buf += ',';
        first = false;
        AppendJSONString(buf, a.key);
        buf += ':';
        AppendJSONValue(buf, a.value);
      }
      buf += '}';
      return;
    }
    case Kind::kLogValuer: AppendJSONValue(buf, v.Resolve()); return;
    case Kind::kAny: AppendJSONAny(buf, v); return;
  }
}

void AppendJSONStrings(Buf& buf, const std::vector<std::string>& list) {
  buf += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) buf += ',';
    AppendJSONString(buf, list[i]);
  }
  buf += ']';
}

void AppendJSONAny(Buf& buf, const Value& v) {
  if (v.IsNull()) {
    buf += "null";
  } else if (const auto* e = v.error()) {
    AppendJSONString(buf, e->Message());
  } else if (const auto* l = v.level()) {
    AppendJSONString(buf, LevelString(*l));
  } else if (const auto* s = v.stringer()) {
    AppendJSONString(buf, s->String());
  } else if (const auto* list = v.strings()) {
    AppendJSONStrings(buf, *list);
  } else if (const auto* m = v.string_map()) {
    buf += '{';
    bool first = true;
    for (const auto& [k, val] : *m) {
      if (!first) buf += ',';
      first = false;
      AppendJSONString(buf, k);
      buf += ':';
      AppendJSONString(buf, val);
    }
    buf += '}';
  } else if (const auto* lm = v.list_map()) {
    buf += '{';
    bool first = true;
    for (const auto& [k, val] : *lm) {
      if (!first) buf += ',';
      first = false;
      AppendJSONString(buf, k);
      buf += ':';
      AppendJSONStrings(buf, val);
    }
    buf += '}';
  } else if (const auto* am = v.any_map()) {
    buf += '{';
    bool first = true;
    for (const auto& [k, val] : *am) {
      if (!first) buf += ',';
      first = false;
      AppendJSONString(buf, k);
      buf += ':';
      AppendJSONValue(buf, val);
    }
    buf += '}';
  } else {
    AppendJSONString(buf, ValueText(v));
  }
}

void State::AppendValue(const Value& v) {
  if (h.json_) {
    AppendJSONValue(buf, v);
    return;
  }
  switch (v.kind()) {
    case Kind::kString: AppendTextString(buf, v.str()); return;
    case Kind::kInt64: AppendInt(buf, v.int64()); return;
    case Kind::kUint64: AppendInt(buf, v.uint64()); return;
    case Kind::kBool: buf += v.boolean() ? "true" : "false"; return;
    case Kind::kTime: AppendStamp(buf, v.time()); return;
    default: AppendTextString(buf, ValueText(v)); return;
  }
}

base::Result<void> FormatHandler::Handle(const base::Context&, Record r) {
  Buf buf;
  State s(*this, buf, "");
  if (json_) buf += '{';
  const auto& rep = shared_->options.replace_attr;

  if (r.time != base::TimePoint{}) {
    std::optional<Attr> replaced;
    if (Replaces("time")) replaced = rep(s.groups, Attr{"time", Value::Time(r.time)});
    if (!replaced) {
      s.AppendKey("time");
      if (json_) buf += '"';
      AppendStamp(buf, r.time);
      if (json_) buf += '"';
    } else {
      s.AppendAttr(std::move(*replaced), false);
    }
  }
  {
    std::optional<Attr> replaced;
    if (Replaces("level")) replaced = rep(s.groups, Attr{"level", Value::LevelValue(r.level)});
    if (!replaced) {
      s.AppendKey("level");
      if (json_) {
        AppendJSONString(buf, LevelString(r.level));
      } else {
        AppendTextString(buf, LevelString(r.level));
      }
    } else {
      s.AppendAttr(std::move(*replaced), false);
    }
  }
  {
    std::optional<Attr> replaced;
    Attr msg{"msg", Value::String(std::move(r.message))};
    if (Replaces("msg")) replaced = rep(s.groups, msg);
    if (!replaced) {
      s.AppendKey("msg");
      if (json_) {
        AppendJSONString(buf, msg.value.str());
      } else {
        AppendTextString(buf, msg.value.str());
      }
    } else {
      s.AppendAttr(std::move(*replaced), false);
    }
  }

  if (!preformatted_.empty()) {
    buf += s.sep;
    buf += preformatted_;
    s.sep = AttrSep();
    if (json_ && preformatted_.back() == '{') s.sep = "";
  }
  size_t open = open_groups_;
  if (!r.attrs.empty()) {
    s.prefix = group_prefix_;
    if (rep) s.groups.assign(groups_.begin(), groups_.begin() + static_cast<long>(open_groups_));
    size_t pos = buf.size();
    s.OpenHandlerGroups();
    open = groups_.size();
    bool any = false;
    for (auto& a : r.attrs) {
      if (s.AppendAttr(std::move(a))) any = true;
    }
    if (!any) {
      buf.resize(pos);
      open = open_groups_;
    }
  }
  if (json_) {
    buf.append(open, '}');
    buf += '}';
  }
  buf += '\n';

  std::lock_guard lk(shared_->mu);
  auto written = shared_->writer->Write(buf.view());
  if (!written) return written.error();
  return base::Ok();
}

std::shared_ptr<Handler> FormatHandler::WithAttrs(std::vector<Attr> attrs) {
  bool all_empty = true;
  for (const auto& a : attrs) {
    bool empty_group = a.value.kind() == Kind::kGroup && a.value.group().empty();
    if (!empty_group) {
      all_empty = false;
      break;
    }
  }
  if (all_empty) return shared_from_this();
  auto h2 = std::make_shared<FormatHandler>(*this);
  Buf buf;
  buf += preformatted_;
  State s(*h2, buf, "");
  s.prefix = group_prefix_;
  if (!buf.empty()) {
    s.sep = AttrSep();
    if (json_ && buf.back() == '{') s.sep = "";
  }
  if (shared_->options.replace_attr) s.groups = groups_;
  // Groups opened by WithGroup since the last WithAttrs are opened now, inside the text.
  for (size_t i = open_groups_; i < groups_.size(); ++i) {
    if (json_) {
      s.AppendKey(groups_[i]);
      buf += '{';
      s.sep = "";
    } else {
      s.prefix += groups_[i];
      s.prefix += '.';
    }
  }
  for (auto& a : attrs) s.AppendAttr(std::move(a));
  h2->preformatted_ = std::string(buf.view());
  h2->group_prefix_ = std::move(s.prefix);
  h2->open_groups_ = groups_.size();
  return h2;
}

std::shared_ptr<Handler> FormatHandler::WithGroup(std::string_view name) {
  if (name.empty()) return shared_from_this();
  auto h2 = std::make_shared<FormatHandler>(*this);
  h2->groups_.emplace_back(name);
  return h2;
}

}  // namespace

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> writer, HandlerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->writer = std::move(writer);
  shared->options = std::move(options);
  return std::make_shared<FormatHandler>(std::move(shared), true);
}

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> writer, HandlerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->writer = std::move(writer);
  shared->options = std::move(options);
  return std::make_shared<FormatHandler>(std::move(shared), false);
}

}  // namespace oru::foundation::log
