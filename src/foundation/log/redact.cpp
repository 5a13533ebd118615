#include "foundation/log/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/ascii.h"

namespace oru::foundation::log {

namespace {

constexpr std::array<std::string_view, 17> kSensitiveKeys = {
    "api_key",
    "apikey",
    "authorization",
    "auth",
    "token",
    "access_token",
    "refresh_token",
    "secret",
    "client_secret",
    "password",
    "passwd",
    "credential",
    "credentials",
    "cookie",
    "set_cookie",
    "private_key",
    "proxy_authorization",
};

// Keys that count a model's tokens, never credentials.
constexpr std::array<std::string_view, 14> kTokenCountKeys = {
    "tokens",        "input_tokens",   "output_tokens", "cache_read_tokens", "cache_write_tokens",
    "token_count",   "freed_tokens",   "before_tokens", "after_tokens",      "projected_tokens",
    "window_tokens", "dropped_tokens", "tokens_before", "tokens_after",
};

using base::ascii::Lower;

// Names grouped by length, so a lookup compares only names that can match.
template <size_t N>
class NameSet {
 public:
  constexpr explicit NameSet(const std::array<std::string_view, N>& names) : names_(names) {
    for (auto n : names) {
      if (n.size() > max_) max_ = n.size();
    }
  }
  bool Contains(std::string_view s) const {
    if (s.size() > max_) return false;
    for (auto n : names_) {
      if (n.size() == s.size() && n[0] == s[0] && n == s) return true;
    }
    return false;
  }

 private:
  std::array<std::string_view, N> names_;
  size_t max_ = 0;
};

constexpr NameSet kSensitive(kSensitiveKeys);
constexpr NameSet kTokenCounts(kTokenCountKeys);

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

const std::vector<Pattern>& Patterns() {
  static const std::vector<Pattern> patterns = [] {
    const std::pair<const char*, const char*> defs[] = {
        {R"((?i)(Bearer\s+)[A-Za-z0-9_\-\.~+/]+=*)", R"(\1[REDACTED])"},
        {R"((?i)(Basic\s+)[A-Za-z0-9+/=]+)", R"(\1[REDACTED])"},
        {R"((?i)(authorization\s*:\s*)[^\r\n]+)", R"(\1[REDACTED])"},
        {R"((?i)(["']?(?:api[_-]?key|access[_-]?token|refresh[_-]?token|token|secret|password|credential)["']?\s*[:=]\s*["']?)([^"'\s,;&]+)(["']?))",
         R"(\1[REDACTED]\3)"},
        {R"(([?&](?:api[_-]?key|token|access[_-]?token|refresh[_-]?token|secret|password)=)[^&]+)",
         R"(\1[REDACTED])"},
    };
    std::vector<Pattern> out;
    for (const auto& [re, rewrite] : defs) {
      out.push_back(Pattern{std::make_unique<RE2>(re), rewrite});
    }
    return out;
  }();
  return patterns;
}

// Every pattern needs one of these words (in any letter case); text without them skips the
// regular expressions, which is nearly every log line.
bool KeywordAt(std::string_view s, size_t i) {
  using base::ascii::HasPrefixFold;
  const std::string_view at = s.substr(i);
  switch (Lower(s[i])) {
    case 'a': return HasPrefixFold(at, "api") || HasPrefixFold(at, "authorization");
    case 'b': return HasPrefixFold(at, "bearer") || HasPrefixFold(at, "basic");
    case 't': return HasPrefixFold(at, "token");
    case 's': return HasPrefixFold(at, "secret");
    case 'p': return HasPrefixFold(at, "password");
    case 'c': return HasPrefixFold(at, "credential");
    default: return false;
  }
}

bool MayHoldCredential(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (KeywordAt(s, i)) return true;
  }
  return false;
}

void ReplaceAll(std::string& text, std::string_view needle) {
  size_t pos = text.find(needle);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (pos != std::string::npos) {
    out.append(text, start, pos - start);
    out += kRedacted;
    start = pos + needle.size();
    pos = text.find(needle, start);
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

using base::ascii::TrimSpace;

// Every sensitive name contains one of these words; most keys contain none and stop here.
bool MayNameCredential(std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    std::string_view rest = lower.substr(i);
    switch (lower[i]) {
      case 'k':
        if (rest.starts_with("key")) return true;
        break;
      case 'a':
        if (rest.starts_with("auth")) return true;
        break;
      case 't':
        if (rest.starts_with("token")) return true;
        break;
      case 's':
        if (rest.starts_with("secret")) return true;
        break;
      case 'p':
        if (rest.starts_with("pass")) return true;
        break;
      case 'c':
        if (rest.starts_with("cred") || rest.starts_with("cookie")) return true;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  key = TrimSpace(key);
  char small[64];
  std::string big;
  char* lower = small;
  if (key.size() > sizeof small) {
    big.resize(key.size());
    lower = big.data();
  }
  for (size_t i = 0; i < key.size(); ++i) lower[i] = Lower(key[i]);
  std::string_view k(lower, key.size());
  if (!MayNameCredential(k)) return false;
  if (kTokenCounts.Contains(k)) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (lower[i] == '-') lower[i] = '_';
  }
  if (kSensitive.Contains(k)) return true;
  if (k.ends_with("_secret") || k.ends_with("_password") || k.ends_with("_token")) return true;
  if (k.ends_with("_key") &&
      (k.find("api") != std::string_view::npos || k.find("secret") != std::string_view::npos ||
       k.find("private") != std::string_view::npos)) {
    return true;
  }
  return false;
}

namespace {

constexpr uint8_t kSecretStart = 1;
constexpr uint8_t kKeywordStart = 2;

std::shared_ptr<MemoryRedactor::SecretList> NewSecretList(std::vector<std::string> values) {
  auto list = std::make_shared<MemoryRedactor::SecretList>();
  list->values = std::move(values);
  for (char c : std::string_view("abtspcABTSPC")) {
    list->first[static_cast<unsigned char>(c)] |= kKeywordStart;
  }
  for (const auto& v : list->values) list->first[static_cast<unsigned char>(v[0])] |= kSecretStart;
  return list;
}

}  // namespace

MemoryRedactor::MemoryRedactor() : secrets_(NewSecretList({})) {
  Patterns();  // compiled once, before the first record
}

void MemoryRedactor::RegisterSecret(std::string_view value) {
  value = TrimSpace(value);
  if (value.size() < 4) return;
  std::unique_lock lk(mu_);
  const auto& current = secrets_->values;
  if (std::find(current.begin(), current.end(), value) != current.end()) return;
  std::vector<std::string> next = current;
  next.emplace_back(value);
  std::stable_sort(next.begin(), next.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets_ = NewSecretList(std::move(next));
}

MemoryRedactor::Secrets MemoryRedactor::Snapshot() const {
  std::shared_lock lk(mu_);
  return secrets_;
}

void MemoryRedactor::RedactInPlace(const SecretList& secrets, std::string& text) {
  if (text.empty()) return;
  // One pass decides whether anything can match; nearly every text leaves here untouched.
  bool secret = false;
  bool keyword = false;
  std::string_view view(text);
  for (size_t i = 0; i < view.size() && !(secret && keyword); ++i) {
    uint8_t f = secrets.first[static_cast<unsigned char>(view[i])];
    if (f == 0) continue;
    if ((f & kSecretStart) && !secret) {
      for (const auto& s : secrets.values) {
        if (s[0] == view[i] && view.substr(i).starts_with(s)) {
          secret = true;
          break;
        }
      }
    }
    if ((f & kKeywordStart) && !keyword) keyword = KeywordAt(view, i);
  }
  if (secret) {
    for (const auto& s : secrets.values) ReplaceAll(text, s);
    keyword = MayHoldCredential(text);
  }
  if (keyword) {
    for (const auto& p : Patterns()) RE2::GlobalReplace(&text, *p.re, p.rewrite);
  }
}

std::string MemoryRedactor::RedactString(std::string_view text) const {
  std::string out(text);
  RedactInPlace(*Snapshot(), out);
  return out;
}

std::shared_ptr<const Redactor> PatternRedactor() {
  static const std::shared_ptr<const Redactor> r = std::make_shared<const MemoryRedactor>();
  return r;
}

namespace {

// One record's view of the redactor: a MemoryRedactor works in place on one snapshot of its
// secrets; any other redactor goes through RedactString.
struct Scrubber {
  const Redactor* redactor = nullptr;
  const MemoryRedactor* memory = nullptr;
  MemoryRedactor::Secrets secrets;

  Scrubber(const Redactor* r, const MemoryRedactor* m) : redactor(r), memory(m) {
    if (memory) secrets = memory->Snapshot();
  }
  bool Active() const { return redactor != nullptr; }
  void Apply(std::string& s) const {
    if (memory) {
      MemoryRedactor::RedactInPlace(*secrets, s);
    } else if (redactor) {
      s = redactor->RedactString(s);
    }
  }
  std::string Text(std::string s) const {
    Apply(s);
    return s;
  }
};

void RedactAttrWith(const Scrubber& sc, Attr& attr);

// Rewrites v in place.
void RedactValueWith(const Scrubber& sc, Value& v) {
  if (v.kind() == Kind::kLogValuer) v = v.Resolve();
  switch (v.kind()) {
    case Kind::kString:
      if (sc.Active()) sc.Apply(*v.mutable_str());
      return;
    case Kind::kGroup: {
      std::vector<Attr> members = v.group();
      for (auto& a : members) RedactAttrWith(sc, a);
      v = Value::Group(std::move(members));
      return;
    }
    case Kind::kBool:
    case Kind::kInt64:
    case Kind::kUint64:
    case Kind::kFloat64:
    case Kind::kDuration:
    case Kind::kTime: return;
    case Kind::kLogValuer:
    case Kind::kAny: break;
  }
  if (const auto* e = v.error()) {
    v = Value::String(sc.Text(e->Message()));
    return;
  }
  if (const auto* s = v.stringer()) {
    v = Value::String(sc.Text(s->String()));
    return;
  }
  if (const auto* m = v.any_map()) {
    AnyMap out;
    for (const auto& [k, val] : *m) {
      if (IsSensitiveKey(k)) {
        out.emplace(k, Value::String(std::string(kRedacted)));
      } else if (sc.Active() && val.kind() == Kind::kString) {
        out.emplace(k, Value::String(sc.Text(val.str())));
      } else {
        out.emplace(k, val);
      }
    }
    v = Value::Map(std::move(out));
    return;
  }
  if (const auto* m = v.string_map()) {
    StringMap out;
    for (const auto& [k, val] : *m) {
      out.emplace(k, IsSensitiveKey(k) ? std::string(kRedacted) : sc.Text(val));
    }
    v = Value::Map(std::move(out));
    return;
  }
  if (const auto* m = v.list_map()) {
    StringListMap out;
    for (const auto& [k, list] : *m) {
      if (IsSensitiveKey(k)) {
        out.emplace(k, std::vector<std::string>{std::string(kRedacted)});
        continue;
      }
      std::vector<std::string> copy;
      copy.reserve(list.size());
      for (const auto& s : list) copy.push_back(sc.Text(s));
      out.emplace(k, std::move(copy));
    }
    v = Value::ListMap(std::move(out));
    return;
  }
  if (!sc.Active()) return;
  if (const auto* list = v.strings()) {
    StringList out;
    out.reserve(list->size());
    for (const auto& s : *list) out.push_back(sc.Text(s));
    v = Value::Strings(std::move(out));
    return;
  }
  std::string text = ValueText(v);
  std::string redacted = sc.Text(text);
  if (redacted != text) v = Value::String(std::move(redacted));
}

void RedactAttrWith(const Scrubber& sc, Attr& attr) {
  if (IsSensitiveKey(attr.key)) {
    attr.value = Value::String(std::string(kRedacted));
  } else {
    RedactValueWith(sc, attr.value);
  }
}

}  // namespace

Attr RedactAttr(const Redactor* redactor, Attr attr) {
  Scrubber sc(redactor, dynamic_cast<const MemoryRedactor*>(redactor));
  RedactAttrWith(sc, attr);
  return attr;
}

RedactingHandler::RedactingHandler(std::shared_ptr<Handler> next,
                                   std::shared_ptr<const Redactor> redactor)
    : next_(std::move(next)),
      redactor_(std::move(redactor)),
      memory_(dynamic_cast<const MemoryRedactor*>(redactor_.get())) {}

base::Result<void> RedactingHandler::Handle(const base::Context& ctx, Record record) {
  Scrubber sc(redactor_.get(), memory_);
  if (sc.Active()) sc.Apply(record.message);
  for (auto& a : record.attrs) RedactAttrWith(sc, a);
  return next_->Handle(ctx, std::move(record));
}

std::shared_ptr<Handler> RedactingHandler::WithAttrs(std::vector<Attr> attrs) {
  Scrubber sc(redactor_.get(), memory_);
  for (auto& a : attrs) RedactAttrWith(sc, a);
  return std::make_shared<RedactingHandler>(next_->WithAttrs(std::move(attrs)), redactor_);
}

std::shared_ptr<Handler> RedactingHandler::WithGroup(std::string_view name) {
  return std::make_shared<RedactingHandler>(next_->WithGroup(name), redactor_);
}

}  // namespace oru::foundation::log
