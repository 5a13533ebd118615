#include "tools/search/toolsearch/toolsearch.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/utf8.h"
#include "tools/arguments.h"
#include "tools/envelope.h"
#include "tools/registry.h"

namespace oru::tools::toolsearch {

namespace {

struct Args {
  std::string query;
  int64_t max_results = 0;
  template <typename V>
  static void Fields(V& v, Args& a) {
    v("query", a.query,
      {.description = "Use select:Name1,Name2 for exact tools, or keywords. A +term must match"});
    v("max_results", a.max_results,
      {.description = "Maximum number of matches (default 5, maximum 20)", .optional = true});
  }
};

constexpr std::string_view kDescription =
    "Fetches full schema definitions for deferred tools so that you can call them. Deferred "
    "tools, including MCP tools, appear by name only until you load them. This tool matches a "
    "query against the deferred list and returns the complete JSONSchema definitions in a "
    "<functions> block. After a schema appears there, you can call the tool on the next step. "
    "Core tools are already available and never need loading.\n"
    "Query forms:\n"
    "- `select:Name1,Name2` fetches these exact deferred tools by name.\n"
    "- `notebook jupyter` searches by keyword and returns up to `max_results` best matches.\n"
    "- `+slack send` requires `slack` in the name and ranks the results by the remaining terms.";

class StoreAdapter : public Source, public availabilitySource, public pendingSource {
 public:
  explicit StoreAdapter(std::shared_ptr<deferred::Store> store) : store_(std::move(store)) {}
  void Activate(const sd::SessionID& s, const std::vector<std::string>& names) override {
    store_->Activate(s, names);
  }
  std::vector<sd::ToolDefinition> DeferredDefinitions() override {
    return store_->DeferredDefinitions();
  }
  std::optional<std::string> AvailableName(std::string_view name) override {
    return store_->AvailableName(name);
  }
  std::vector<std::string> PendingServers() override { return store_->PendingServers(); }

 private:
  std::shared_ptr<deferred::Store> store_;
};

std::vector<std::string> SplitTrimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(base::ascii::TrimSpace(s.substr(start, at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  if (r < 0x80) return base::ascii::IsSpace(static_cast<char>(r));
  if (r == 0x85 || r == 0xA0) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    if (IsUnicodeSpace(r)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, width));
    }
    i += width;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string_view> NameWords(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == ' ' || name[i] == '-' || name[i] == '.' || name[i] == '_' ||
        name[i] == '/') {
      if (i > start) out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool WordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool ContainsWord(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  for (size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    bool before = at == 0 || !WordByte(text[at - 1]);
    size_t end = at + term.size();
    bool after = end == text.size() || !WordByte(text[end]);
    if (before && after) return true;
  }
  return false;
}

struct Scored {
  const sd::ToolDefinition* def;
  int score;
};

std::string NameList(const std::vector<sd::ToolDefinition>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  std::string out;
  size_t shown = std::min<size_t>(names.size(), 100);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > shown) out += fmt::format(", and {} more", names.size() - shown);
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::shared_ptr<Source> StoreSource(std::shared_ptr<deferred::Store> store) {
  return std::make_shared<StoreAdapter>(std::move(store));
}

std::vector<sd::ToolDefinition> Search(const std::vector<sd::ToolDefinition>& defs,
                                       std::string_view query, int limit) {
  std::string_view q = base::ascii::TrimSpace(query);
  std::vector<sd::ToolDefinition> out;
  if (q.size() > 6 && q.starts_with("select:")) {
    std::set<std::string> wanted;
    for (auto& piece : SplitTrimmed(q.substr(7), ',')) {
      if (!piece.empty()) wanted.insert(LowerText(piece));
    }
    for (const auto& d : defs) {
      if (wanted.contains(LowerText(d.name))) out.push_back(d);
    }
    return out;
  }
  std::vector<std::string> plain, required;
  for (auto& word : Fields(LowerText(q))) {
    if (word.starts_with("+")) {
      if (word.size() > 1) required.push_back(word.substr(1));
    } else {
      plain.push_back(word);
    }
  }
  std::vector<std::string> terms = plain;
  terms.insert(terms.end(), required.begin(), required.end());

  std::vector<Scored> kept;
  for (const auto& d : defs) {
    std::string name = LowerText(d.name);
    std::string desc = LowerText(d.description);
    std::string hint = LowerText(d.search_hint);
    std::string haystack = name + " " + desc + " " + hint;
    bool all = true;
    for (const auto& t : required) all = all && haystack.find(t) != std::string::npos;
    if (!all) continue;
    bool mcp = name.starts_with("mcp__");
    auto words = NameWords(mcp ? std::string_view(name).substr(5) : std::string_view(name));
    int score = 0;
    for (const auto& t : terms) {
      bool name_match = false;
      for (auto w : words) {
        if (w == t) {
          score += mcp ? 12 : 10;
          name_match = true;
        } else if (w.find(t) != std::string_view::npos) {
          score += mcp ? 6 : 5;
          name_match = true;
        }
      }
      if (!name_match && name.find(t) != std::string::npos) score += 3;
      if (!hint.empty() && ContainsWord(hint, t)) score += 4;
      if (ContainsWord(desc, t)) score += 2;
    }
    if (score >= 1) kept.push_back({&d, score});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.def->name < b.def->name;
  });
  for (size_t i = 0; i < kept.size() && static_cast<int>(i) < limit; ++i) {
    out.push_back(*kept[i].def);
  }
  return out;
}

sd::ToolDefinition Tool::Definition() const {
  sd::ToolDefinition d;
  d.id = sd::ToolID("ToolSearch");
  d.name = "ToolSearch";
  d.description = std::string(kDescription);
  d.parameters = base::RawJson::Unchecked(GenerateSchemaJSON<Args>());
  d.source = sd::kToolSourceNative;
  d.always_load = true;
  d.effect = sd::kToolEffectReadOnly;
  d.effects = sd::ToolEffectRead;
  d.idempotency = sd::kToolIdempotencyPure;
  d.risk = sd::kRiskLow;
  d.concurrency = sd::kConcurrencyParallel;
  return d;
}

base::Result<sd::ToolResult> Tool::Execute(const base::Context&, const sd::ToolRequest& request) {
  auto start = Clock::now();
  sd::ToolResult result = ResultFor(request, start);
  auto finish = [&](std::string text, bool is_error) {
    result.is_error = is_error;
    result.content = {sd::NewTextContent(base::ToValidUtf8(text))};
    result.duration_ms = MillisSince(start);
    return result;
  };

  auto args = request.arguments.Empty()
                  ? base::Result<Args>(base::Error::New("unexpected end of JSON input"))
                  : DecodeArguments<Args>(request.arguments.Bytes());
  if (args) {
    auto parsed = base::ParseJson(request.arguments.Bytes());
    if (!parsed->is_object()) args = base::Error::New("json: arguments are not an object");
  }
  if (!args) return finish("Invalid arguments JSON: " + args.error().Message(), true);
  if (!source_) return finish("Tool error: the deferred tool catalog is unavailable", true);

  auto defs = source_->DeferredDefinitions();
  std::string q(base::ascii::TrimSpace(args->query));

  std::string pending;
  if (auto* p = dynamic_cast<pendingSource*>(source_.get())) {
    auto servers = p->PendingServers();
    if (!servers.empty()) {
      pending = "\nMCP servers still connecting: " + Join(servers, ", ") +
                ". Their tools may appear after they finish; search again.";
    }
  }
  std::string available;
  if (auto* a = dynamic_cast<availabilitySource*>(source_.get()); a && q.starts_with("select:")) {
    std::vector<std::string> names;
    for (auto& piece : SplitTrimmed(std::string_view(q).substr(7), ',')) {
      if (piece.empty()) continue;
      auto found = a->AvailableName(piece);
      if (found && std::find(names.begin(), names.end(), *found) == names.end()) {
        names.push_back(*found);
      }
    }
    if (!names.empty()) {
      available = "\nAlready available without loading: " + Join(names, ", ") +
                  ". Call them directly; ToolSearch only loads deferred tools.";
    }
  }

  if (defs.empty()) {
    std::string text = pending.empty() ? "No deferred tools are configured in this build."
                                       : "No deferred tools are loaded yet." + pending;
    return finish(text + available, false);
  }
  if (q.empty()) {
    return finish("Deferred tools available by name: " + NameList(defs) +
                      "\nSearch with a keyword, or select:Name1,Name2 to load exact schemas." +
                      pending,
                  false);
  }
  int limit =
      static_cast<int>(std::clamp<int64_t>(args->max_results < 1 ? 5 : args->max_results, 1, 20));
  auto found = Search(defs, q, limit);
  if (found.empty()) {
    return finish(fmt::format("No deferred tool matched {}. Available deferred tools: {}",
                              base::Quote(q), NameList(defs)) +
                      available + pending,
                  false);
  }
  std::vector<std::string> loaded, blocks;
  for (const auto& d : found) {
    loaded.push_back(d.name);
    auto params = d.parameters.Parse();
    if (!params) continue;
    base::Json obj = {{"description", d.description}, {"name", d.name}, {"parameters", *params}};
    auto text = base::DumpJson(obj);
    if (text) blocks.push_back("<function>" + *text + "</function>");
  }
  source_->Activate(request.session_id, loaded);
  std::string text =
      "<functions>\n" + Join(blocks, "\n") + "\n</functions>" + "\n\nLoaded " +
      std::to_string(loaded.size()) + " deferred tool(s) for this session: " + Join(loaded, ", ") +
      ". They are available with their full schemas on the next step." + available + pending;
  result.metadata = {{"next_reason", "the schemas were loaded for the next step"},
                     {"hint", "call one of the loaded tools"},
                     {"next_tool", Join(loaded, ",")}};
  return finish(std::move(text), false);
}

}  // namespace oru::tools::toolsearch
