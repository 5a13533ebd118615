#include "foundation/observability/log_bridge.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace oru::foundation::observability {

namespace {

struct Band {
  const char* name;
  int base;
  int number;
};

Band BandOf(log::Level level) {
  int l = static_cast<int>(level);
  if (l < 0) return {"DEBUG", -4, 5};
  if (l < 4) return {"INFO", 0, 9};
  if (l < 8) return {"WARN", 4, 13};
  return {"ERROR", 8, 17};
}

AttrValue Str(std::string s) { return AttrValue(std::in_place_type<std::string>, std::move(s)); }

AttrValue anyLogValue(const log::Value& v) {
  if (v.IsNull()) return Str("");
  if (const auto* list = v.strings()) {
    return AttrValue(std::in_place_type<std::vector<std::string>>, *list);
  }
  if (const auto* e = v.error()) return Str(e->Message());
  if (const auto* s = v.stringer()) return Str(s->String());
  if (const auto* l = v.level()) return Str(log::LevelString(*l));
  return Str(log::ValueText(v));
}

void addLogAttr(std::vector<KeyValue>& out, const std::string& prefix, const log::Attr& attr) {
  log::Value v = attr.value.Resolve();
  std::string key = prefix.empty() ? attr.key : prefix + "." + attr.key;
  if (v.kind() == log::Kind::kGroup) {
    const std::string& inner = attr.key.empty() ? prefix : key;
    for (const auto& member : v.group()) addLogAttr(out, inner, member);
    return;
  }
  out.push_back(KeyValue{std::move(key), logValue(v)});
}

}  // namespace

int SeverityNumber(log::Level level) { return BandOf(level).number; }

std::string SeverityText(log::Level level) {
  Band b = BandOf(level);
  int delta = static_cast<int>(level) - b.base;
  if (delta == 0) return b.name;
  return fmt::format("{}{:+d}", b.name, delta);
}

AttrValue logValue(const log::Value& in) {
  log::Value v = in.Resolve();
  switch (v.kind()) {
    case log::Kind::kBool: return AttrValue(std::in_place_type<bool>, v.boolean());
    case log::Kind::kInt64: return AttrValue(std::in_place_type<int64_t>, v.int64());
    case log::Kind::kUint64:
      return AttrValue(std::in_place_type<int64_t>, static_cast<int64_t>(v.uint64()));
    case log::Kind::kFloat64: return AttrValue(std::in_place_type<double>, v.float64());
    case log::Kind::kString: return Str(v.str());
    case log::Kind::kDuration: return Str(base::FormatDuration(v.duration()));
    case log::Kind::kTime:
      return Str(base::FormatRFC3339Nano(v.time(), base::LocalOffsetSeconds(v.time())));
    case log::Kind::kGroup:
    case log::Kind::kLogValuer: return Str(log::ValueText(v));
    case log::Kind::kAny: break;
  }
  return anyLogValue(v);
}

base::Result<void> otelLogHandler::Handle(const base::Context& ctx, log::Record record) {
  LogRecordData out;
  out.timestamp = record.time;
  out.observed = base::Now();
  out.severity_number = SeverityNumber(record.level);
  out.severity_text = SeverityText(record.level);
  out.body = std::move(record.message);
  std::string prefix;
  for (const auto& g : groups_) {
    if (!prefix.empty()) prefix += '.';
    prefix += g;
  }
  out.attrs.reserve(attrs_.size() + record.attrs.size());
  for (const auto& a : attrs_) addLogAttr(out.attrs, prefix, a);
  for (const auto& a : record.attrs) addLogAttr(out.attrs, prefix, a);
  logger_.Emit(ctx, std::move(out));
  return base::Ok();
}

std::shared_ptr<log::Handler> otelLogHandler::WithAttrs(std::vector<log::Attr> attrs) {
  if (attrs.empty()) return shared_from_this();
  std::vector<log::Attr> all = attrs_;
  all.insert(all.end(), std::make_move_iterator(attrs.begin()),
             std::make_move_iterator(attrs.end()));
  return std::make_shared<otelLogHandler>(logger_, std::move(all), groups_);
}

std::shared_ptr<log::Handler> otelLogHandler::WithGroup(std::string_view name) {
  if (name.empty()) return shared_from_this();
  std::vector<std::string> groups = groups_;
  groups.emplace_back(name);
  return std::make_shared<otelLogHandler>(logger_, attrs_, std::move(groups));
}

}  // namespace oru::foundation::observability
