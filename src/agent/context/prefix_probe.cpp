#include "agent/context/prefix_probe.h"

#include <fmt/format.h>

#include "agent/context/estimator.h"
#include "agent/context/pressure.h"
#include "base/utf8.h"
#include "foundation/log/logger.h"

namespace oru::agent::context {

namespace lg = foundation::log;

namespace {

constexpr size_t kMaxSessions = 64;
constexpr size_t kMaxPending = 256;
constexpr auto kMaxAge = std::chrono::hours(2);

// 64-bit FNV-1a over the encoding of request parts.
class PrefixHasher {
 public:
  void Bytes(std::string_view data) {
    for (unsigned char c : data) {
      h_ ^= c;
      h_ *= 0x100000001b3ULL;
    }
    Zero();
  }
  void Field(std::string_view text) { Bytes(text); }
  void Count(uint64_t n) {
    for (int i = 0; i < 8; ++i) {
      h_ ^= (n >> (8 * i)) & 0xFF;
      h_ *= 0x100000001b3ULL;
    }
  }
  void Media(std::string_view type, std::string_view address, std::string_view data) {
    Field(type);
    Field(address);
    Count(data.size());
    Bytes(data);
  }
  void Content(const sd::Content& c) {
    Field(c.type.String());
    if (c.text) {
      Field(c.text->text);
    } else if (c.reasoning) {
      Field(c.reasoning->summary);
      Bytes(c.reasoning->opaque_state.Bytes());
    } else if (c.tool_call) {
      Field(c.tool_call->id);
      Field(c.tool_call->name);
      Bytes(c.tool_call->arguments.Bytes());
    } else if (c.tool_result) {
      Field(c.tool_result->tool_call_id);
      Field(c.tool_result->name);
      Field(c.tool_result->is_error ? "true" : "false");
      for (const auto& inner : c.tool_result->content) Content(inner);
    } else if (c.image) {
      Media(c.image->media_type, c.image->url, c.image->data);
    } else if (c.video) {
      Media(c.video->media_type, c.video->url, c.video->data);
    } else if (c.audio) {
      Media(c.audio->media_type, c.audio->url, c.audio->data);
    } else if (c.file) {
      Field(c.file->name);
      Media(c.file->mime_type, c.file->url, c.file->data);
    }
  }
  uint64_t Sum() const { return h_; }

 private:
  void Zero() { h_ *= 0x100000001b3ULL; }  // a zero byte: XOR with 0 changes nothing
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

std::string SystemComponentKey(size_t i, const sd::Content& block) {
  std::string key = fmt::format("system[{}]", i);
  if (!block.text) return key;
  std::string_view t = base::utf8::TrimSpace(block.text->text);
  std::string_view line = base::utf8::TrimSpace(t.substr(0, t.find('\n')));
  if (line.empty()) return key;
  key += ":";
  if (CharCount(line) > 32) {
    key.append(FirstChars(line, 32)).append("\u2026");
  } else {
    key.append(line);
  }
  return key;
}

int FirstPrefixBreak(const std::vector<PrefixComponent>& previous,
                     const std::vector<PrefixComponent>& current) {
  for (size_t i = 0;; ++i) {
    if (i == previous.size() || previous[i].transient) return -1;
    if (i >= current.size() || current[i].hash != previous[i].hash) return static_cast<int>(i);
  }
}

struct Totals {
  int64_t shared_components = 0;
  int64_t shared_tokens = 0;
  int64_t prompt_tokens = 0;
};

template <typename M>
Totals PrefixTotals(const M& m) {
  Totals t;
  t.shared_components =
      m.break_index >= 0 ? m.break_index : static_cast<int64_t>(m.components.size());
  for (size_t i = 0; i < m.components.size(); ++i) {
    if (static_cast<int64_t>(i) < t.shared_components) t.shared_tokens += m.components[i].tokens;
    t.prompt_tokens += m.components[i].tokens;
  }
  return t;
}

}  // namespace

std::vector<PrefixComponent> BuildPrefixComponents(const sd::ModelRequest& request) {
  std::vector<PrefixComponent> out;
  if (!request.tools.empty()) {
    PrefixHasher h;
    for (const auto& t : request.tools) {
      h.Field(t.name);
      h.Field(t.description);
      h.Bytes(t.parameters.Bytes());
    }
    out.push_back({fmt::format("tools[{}]", request.tools.size()), h.Sum(),
                   EstimateToolDefinitionTokens(request.tools), false});
  }
  for (size_t i = 0; i < request.system.size(); ++i) {
    PrefixHasher h;
    h.Content(request.system[i]);
    out.push_back({SystemComponentKey(i, request.system[i]), h.Sum(),
                   EstimateInlineContents({request.system[i]}), false});
  }
  for (size_t i = 0; i < request.messages.size(); ++i) {
    const sd::Message& m = request.messages[i];
    PrefixHasher h;
    h.Field(m.role.String());
    for (const auto& c : m.content) h.Content(c);
    out.push_back({fmt::format("msg[{}]:{}", i, m.id.String()), h.Sum(),
                   EstimateInlineContents(m.content) + 4, m.transient});
  }
  return out;
}

lg::BaseLogger PrefixProbe::Logger() const { return logger_.Empty() ? lg::Default() : logger_; }

void PrefixProbe::PruneLocked(base::TimePoint now) {
  std::erase_if(sessions_, [&](const auto& e) { return now - e.second.at > kMaxAge; });
  std::erase_if(pending_, [&](const auto& e) { return now - e.second.at > kMaxAge; });
  auto drop_oldest = [](auto& map, size_t limit) {
    while (map.size() > limit) {
      auto oldest = map.begin();
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->second.at < oldest->second.at) oldest = it;
      }
      map.erase(oldest);
    }
  };
  drop_oldest(sessions_, kMaxSessions);
  drop_oldest(pending_, kMaxPending);
}

void PrefixProbe::Observe(const base::Context& ctx, const sd::ModelRequest& request) {
  if (request.session_id.Empty() || request.request_id.Empty()) return;
  Manifest m;
  m.components = BuildPrefixComponents(request);
  if (m.components.empty()) return;
  m.request_id = request.request_id;
  m.cycle_id = request.cycle_id;
  m.session_id = request.session_id;
  m.model = request.model.ref;
  m.at = clock_.Now();
  {
    std::lock_guard lk(mu_);
    auto prev = sessions_.find(m.session_id);
    if (prev != sessions_.end()) {
      m.comparable = true;
      m.break_index = FirstPrefixBreak(prev->second.components, m.components);
    }
    sessions_[m.session_id] = m;
    pending_[m.request_id] = m;
    PruneLocked(m.at);
  }
  Totals t = PrefixTotals(m);
  std::vector<lg::Attr> attrs = {lg::Component("context"),
                                 lg::String("session_id", m.session_id.String()),
                                 lg::String("cycle_id", m.cycle_id.String()),
                                 lg::String("request_id", m.request_id.String()),
                                 lg::Int("components", static_cast<int64_t>(m.components.size())),
                                 lg::Int("shared_components", t.shared_components),
                                 lg::Int("shared_tokens", t.shared_tokens),
                                 lg::Int("prompt_tokens", t.prompt_tokens)};
  auto logger = Logger();
  if (!m.comparable) {
    logger.LogAttrs(ctx, lg::Level::kDebug, "prefix baseline", std::move(attrs));
    return;
  }
  if (m.break_index < 0) {
    logger.LogAttrs(ctx, lg::Level::kDebug, "prefix intact", std::move(attrs));
    return;
  }
  std::string key = static_cast<size_t>(m.break_index) < m.components.size()
                        ? m.components[m.break_index].key
                        : std::string();
  std::string kind = key.starts_with("tools")    ? "tool block"
                     : key.starts_with("system") ? "system block"
                                                 : "history";
  attrs.push_back(lg::Int("break_index", m.break_index));
  attrs.push_back(lg::String("break_component", key));
  attrs.push_back(lg::String("break_kind", kind));
  logger.LogAttrs(ctx, lg::Level::kInfo, "prefix changed", std::move(attrs));
}

void PrefixProbe::ObserveUsage(const base::Context& ctx, const sd::RequestID& request_id,
                               int64_t cache_read, int64_t prompt_tokens) {
  if (request_id.Empty() || prompt_tokens <= 0) return;
  Manifest m;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;
    m = std::move(it->second);
    pending_.erase(it);
  }
  if (!m.comparable) return;
  int64_t hit = cache_read * 100 / prompt_tokens;
  Totals t = PrefixTotals(m);
  bool changed = m.break_index >= 0;
  double seconds = std::chrono::duration<double>(clock_.Now() - m.at).count();
  std::vector<lg::Attr> attrs = {lg::Component("context"),
                                 lg::String("request_id", m.request_id.String()),
                                 lg::String("cycle_id", m.cycle_id.String()),
                                 lg::String("session_id", m.session_id.String()),
                                 lg::String("model", m.model.String()),
                                 lg::Float64("seconds_since_previous", seconds),
                                 lg::Int("cache_read", cache_read),
                                 lg::Int("prompt_tokens", prompt_tokens),
                                 lg::Int("hit_percent", hit),
                                 lg::Int("shared_components", t.shared_components),
                                 lg::Int("shared_tokens", t.shared_tokens),
                                 lg::Bool("prefix_changed", changed)};
  auto logger = Logger();
  if (changed) {
    logger.LogAttrs(ctx, lg::Level::kInfo, "cache miss follows a prefix change", std::move(attrs));
  } else if (hit >= 50) {
    logger.LogAttrs(ctx, lg::Level::kDebug, "prefix reuse billed", std::move(attrs));
  } else {
    logger.LogAttrs(ctx, lg::Level::kWarn, "cache miss on an unchanged prefix", std::move(attrs));
  }
}

PrefixProbe& DefaultPrefixProbe() {
  static PrefixProbe* probe = new PrefixProbe();
  return *probe;
}

void ObservePrefix(const base::Context& ctx, const sd::ModelRequest& request) {
  DefaultPrefixProbe().Observe(ctx, request);
}

void ObservePrefixUsage(const base::Context& ctx, const sd::RequestID& request_id,
                        int64_t cache_read, int64_t prompt_tokens) {
  DefaultPrefixProbe().ObserveUsage(ctx, request_id, cache_read, prompt_tokens);
}

}  // namespace oru::agent::context
