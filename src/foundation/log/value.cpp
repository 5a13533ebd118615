#include "foundation/log/value.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace oru::foundation::log {

std::string LevelString(Level level) {
  auto str = [](std::string_view base, int delta) {
    if (delta == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, delta);
  };
  int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::kInfo)) return str("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return str("INFO", l - static_cast<int>(Level::kInfo));
  if (l < static_cast<int>(Level::kError)) return str("WARN", l - static_cast<int>(Level::kWarn));
  return str("ERROR", l - static_cast<int>(Level::kError));
}

Value Value::Group(std::vector<Attr> attrs) {
  return Value(Rep(std::in_place_index<kGroupIdx>,
                   std::make_shared<const std::vector<Attr>>(std::move(attrs))));
}
Value Value::Text(std::shared_ptr<const Stringer> v) {
  if (!v) return Value();
  return Value(Rep(std::in_place_index<kStringer>, std::move(v)));
}
Value Value::Lazy(std::shared_ptr<const LogValuer> v) {
  if (!v) return Value();
  return Value(Rep(std::in_place_index<kValuer>, std::move(v)));
}
Value Value::Strings(StringList v) {
  return Value(Rep(std::in_place_index<kList>, std::make_shared<const StringList>(std::move(v))));
}
Value Value::Map(StringMap v) {
  return Value(Rep(std::in_place_index<kSMap>, std::make_shared<const StringMap>(std::move(v))));
}
Value Value::ListMap(StringListMap v) {
  return Value(
      Rep(std::in_place_index<kLMap>, std::make_shared<const StringListMap>(std::move(v))));
}
Value Value::Map(AnyMap v) {
  return Value(Rep(std::in_place_index<kAMap>, std::make_shared<const AnyMap>(std::move(v))));
}

const std::vector<Attr>& Value::group() const { return *std::get<kGroupIdx>(rep_); }

const Stringer* Value::stringer() const {
  auto* p = std::get_if<kStringer>(&rep_);
  return p ? p->get() : nullptr;
}
const StringList* Value::strings() const {
  auto* p = std::get_if<kList>(&rep_);
  return p ? p->get() : nullptr;
}
const StringMap* Value::string_map() const {
  auto* p = std::get_if<kSMap>(&rep_);
  return p ? p->get() : nullptr;
}
const StringListMap* Value::list_map() const {
  auto* p = std::get_if<kLMap>(&rep_);
  return p ? p->get() : nullptr;
}
const AnyMap* Value::any_map() const {
  auto* p = std::get_if<kAMap>(&rep_);
  return p ? p->get() : nullptr;
}

Value Value::Resolve() const {
  // A valuer that returns valuers forever would loop; stop after a few steps.
  constexpr int kMaxSteps = 100;
  Value v = *this;
  for (int i = 0; i < kMaxSteps; ++i) {
    auto* p = std::get_if<kValuer>(&v.rep_);
    if (p == nullptr) return v;
    v = (*p)->LogValue();
  }
  return Value::String("!ERROR:LogValue called too many times");
}

bool Value::operator==(const Value& other) const {
  if (rep_.index() != other.rep_.index()) return false;
  switch (rep_.index()) {
    case kGroupIdx: return group() == other.group();
    case kErr: return error()->Message() == other.error()->Message();
    case kList: return *strings() == *other.strings();
    case kSMap: return *string_map() == *other.string_map();
    case kLMap: return *list_map() == *other.list_map();
    case kAMap: return *any_map() == *other.any_map();
    default: return rep_ == other.rep_;
  }
}

namespace {

void AppendText(std::string& out, const Value& in) {
  Value v = in.Resolve();
  switch (v.kind()) {
    case Kind::kString: out += v.str(); return;
    case Kind::kInt64: fmt::format_to(std::back_inserter(out), "{}", v.int64()); return;
    case Kind::kUint64: fmt::format_to(std::back_inserter(out), "{}", v.uint64()); return;
    case Kind::kFloat64: out += base::FormatFloat(v.float64()); return;
    case Kind::kBool: out += v.boolean() ? "true" : "false"; return;
    case Kind::kDuration: out += base::FormatDuration(v.duration()); return;
    case Kind::kTime:
      out += base::FormatRFC3339Nano(v.time(), base::LocalOffsetSeconds(v.time()));
      return;
    case Kind::kGroup: {
      out += '[';
      bool first = true;
      for (const auto& a : v.group()) {
        if (!first) out += ' ';
        first = false;
        out += a.key;
        out += '=';
        AppendText(out, a.value);
      }
      out += ']';
      return;
    }
    case Kind::kLogValuer:
    case Kind::kAny: break;
  }
  if (v.IsNull()) {
    out += "<nil>";
  } else if (const auto* e = v.error()) {
    out += e->Message();
  } else if (const auto* l = v.level()) {
    out += LevelString(*l);
  } else if (const auto* s = v.stringer()) {
    out += s->String();
  } else if (const auto* list = v.strings()) {
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += ' ';
      out += (*list)[i];
    }
    out += ']';
  } else if (const auto* m = v.string_map()) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += val;
    }
    out += ']';
  } else if (const auto* lm = v.list_map()) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : *lm) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ":[";
      for (size_t i = 0; i < val.size(); ++i) {
        if (i) out += ' ';
        out += val[i];
      }
      out += ']';
    }
    out += ']';
  } else if (const auto* am = v.any_map()) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : *am) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      AppendText(out, val);
    }
    out += ']';
  }
}

}  // namespace

std::string ValueText(const Value& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

}  // namespace oru::foundation::log
