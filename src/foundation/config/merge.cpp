#include <set>

#include "foundation/config/config.h"
#include "foundation/config/fields.h"

namespace oru::foundation::config {
namespace {

// Walks the overlay's field list beside the base's (paired by FieldAddresses) and lays each
// field over the base by its merge rule (fields.h).
template <class T>
inline constexpr bool kIsOptionalVector = false;
template <class T>
inline constexpr bool kIsOptionalVector<std::optional<std::vector<T>>> = true;

// How a section's fields are laid over by default where it differs from the rest.
struct SectionRules {
  bool non_zero_numbers = false;             // any number but 0 replaces, negative ones too
  bool optional_lists_need_entries = false;  // a present but empty list keeps the lower one
};

class Merger {
 public:
  Merger(std::vector<FieldAddresses::Entry> dst, SectionRules rules)
      : dst_(std::move(dst)), rules_(rules) {}

  template <class T>
  void operator()(const char*, T& src, const FieldOpts& opts = {}) {
    const FieldAddresses::Entry& d = dst_[next_++];
    T& dst = *static_cast<T*>(d.field);
    const bool marked = opts.marker != nullptr && *opts.marker;
    switch (opts.merge) {
      case MergeRule::kByHand: return;
      case MergeRule::kMarked:
      case MergeRule::kMarkedOrSet:
        if (marked || (opts.merge == MergeRule::kMarkedOrSet && Takes(src, opts))) dst = src;
        if (marked && d.marker != nullptr) *d.marker = true;
        return;
      default:
        FieldOpts with = opts;
        if (rules_.non_zero_numbers && with.merge == MergeRule::kDefault) {
          with.merge = MergeRule::kNonZero;
        }
        if constexpr (kIsOptionalVector<T>) {
          if (rules_.optional_lists_need_entries && !(src && !src->empty())) return;
        }
        Lay(dst, src, with);
    }
  }

  template <class Fn>
  void Sub(const char*, const FieldOpts&, Fn fn) {
    fn(*this);
  }

  template <class T>
  static void Record(T& dst, const T& src, SectionRules rules = {}) {
    FieldAddresses addresses;
    Fields(addresses, dst);
    Merger m(std::move(addresses.at), rules);
    Fields(m, const_cast<T&>(src));
  }

 private:
  // Whether the default rule takes the overlay's value; records and maps are merged by their
  // entries instead.
  template <class T>
  static bool Takes(const T&, const FieldOpts&) {
    return false;
  }
  static bool Takes(const std::string& v, const FieldOpts&) { return !v.empty(); }
  template <class Tag>
  static bool Takes(const standard::TypedString<Tag>& v, const FieldOpts&) {
    return !v.Empty();
  }
  static bool Takes(bool v, const FieldOpts&) { return v; }
  template <class T>
  requires std::is_arithmetic_v<T>
  static bool Takes(const T& v, const FieldOpts& opts) {
    return opts.merge == MergeRule::kNonZero ? v != 0 : v > 0;
  }
  static bool Takes(Duration v, const FieldOpts& opts) {
    return opts.merge == MergeRule::kNonZero ? v != Duration::zero() : v > Duration::zero();
  }
  template <class T>
  static bool Takes(const std::vector<T>& v, const FieldOpts&) {
    return !v.empty();
  }
  template <class T>
  static bool Takes(const std::optional<T>& v, const FieldOpts&) {
    return v.has_value();
  }
  static bool Takes(const SecretSetting& v, const FieldOpts&) { return !v.Empty(); }
  static bool Takes(const standard::ModelRef& v, const FieldOpts&) {
    return !v.provider_id.Empty() || !v.model_id.Empty();
  }

  template <class T>
  void Lay(T& dst, const T& src, const FieldOpts& opts) {
    if constexpr (FieldRecord<T>) {
      Record(dst, src, rules_);
    } else if (Takes(src, opts)) {
      dst = src;
    }
  }
  // Maps merge entry by entry: a record entry field by field unless the field says to replace
  // entries whole.
  template <class K, class T>
  void Lay(std::map<K, T>& dst, const std::map<K, T>& src, const FieldOpts& opts) {
    for (const auto& [k, v] : src) {
      auto it = dst.find(k);
      if constexpr (FieldRecord<T>) {
        if (it != dst.end() && opts.merge != MergeRule::kReplaceEntries) {
          Record(it->second, v, rules_);
          continue;
        }
      }
      dst[k] = v;
    }
  }

  std::vector<FieldAddresses::Entry> dst_;
  SectionRules rules_;
  size_t next_ = 0;
};

}  // namespace

std::vector<HookConfig> mergeHooks(const std::vector<HookConfig>& base,
                                   const std::vector<HookConfig>& overlay) {
  if (overlay.empty()) return base;
  if (base.empty()) return overlay;
  std::vector<HookConfig> out = base;
  std::set<std::string> commands;
  for (const auto& h : base) commands.insert(h.command);
  for (const auto& h : overlay) {
    if (commands.insert(h.command).second) out.push_back(h);
  }
  return out;
}

void mergeA2A(A2AConfig& dst, const A2AConfig& layer) {
  Merger::Record(dst, layer, {.non_zero_numbers = true, .optional_lists_need_entries = true});
  // Revoked keys add up over the layers.
  const OptionalList& revoked = layer.identity.revoked_keys;
  if (revoked && !revoked->empty()) {
    StringList keys = dst.identity.revoked_keys.value_or(StringList{});
    keys.insert(keys.end(), revoked->begin(), revoked->end());
    dst.identity.revoked_keys = std::move(keys);
  }
}

AppConfig Merge(const AppConfig& base, const AppConfig& o) {
  AppConfig r = base.Clone();
  Merger::Record(r, o);

  SecurityConfig& rs = r.security;
  rs.approval_set = rs.approval_set || o.security.approval_set;
  if (!o.security.execution_preset_set && o.tools.legacy_sandbox.has_value()) {
    rs.execution_preset = standard::kExecutionPresetAutoApprove;
    r.legacy_sandbox_detected = true;
  }
  r.tools.hooks = mergeHooks(r.tools.hooks, o.tools.hooks);
  if (o.tui.motion_set) r.tui.motion = NormalizeMotion(o.tui.motion);
  if (o.tui.send_key_set) r.tui.send_key = NormalizeSendKey(o.tui.send_key);

  if (!o.sandbox.IsZero()) r.sandbox = o.sandbox;
  mergeA2A(r.a2a, o.a2a);
  if (!o.bot.IsZero()) r.bot = o.bot.Clone();
  if (!o.media.IsZero()) r.media = o.media.withDefaults();
  return r;
}

}  // namespace oru::foundation::config
