#include "agent/context/pruners.h"

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "agent/context/estimator.h"
#include "base/utf8.h"
#include "foundation/standard/tool.h"
#include "foundation/task/evidence.h"

namespace oru::agent::context {

namespace {

using Json = nlohmann::json;

struct CoordHash {
  size_t operator()(const UnitCoord& c) const {
    return (static_cast<size_t>(c.unit) * 1000003u) ^ (static_cast<size_t>(c.message) << 20) ^
           static_cast<size_t>(c.content);
  }
};

// Decodes an object; a member that is present and not a string (or null) fails the decode.
std::optional<std::map<std::string, std::string>> DecodeTextMembers(
    std::string_view arguments, std::initializer_list<const char*> keys) {
  if (base::utf8::TrimSpace(arguments).empty()) return std::nullopt;
  Json j = Json::parse(arguments, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    out[k] = it->get<std::string>();
  }
  return out;
}

// Visits each result of the tool-call batches, in unit, message and content order, through the
// pipeline's index or one made for this call.
template <typename F>
void ForEachResult(const std::vector<SemanticUnit>& units, const PruneContext& pc, F&& f) {
  if (pc.results != nullptr) {
    pc.results->ForEach(f);
    return;
  }
  ResultIndex(units).ForEach(f);
}

// Whether s holds word, ASCII letters compared without case.
bool ContainsFoldAscii(std::string_view s, std::string_view word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && lower(s[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

struct Replacement {
  std::string text;
  std::string reason;
  int64_t tokens_before = 0;
  std::string ref;
  std::optional<sd::ArtifactRef> artifact;  // set on the result when present
};

// Rewrites the results at the given coordinates into their replacement texts.
PruneOutput ApplyReplacements(std::string_view pruner, std::vector<SemanticUnit> units,
                              std::unordered_map<UnitCoord, Replacement, CoordHash>& plan) {
  PruneOutput out;
  if (plan.empty()) {
    out.units = std::move(units);
    return out;
  }
  std::set<int> planned;
  for (const auto& [at, _] : plan) planned.insert(at.unit);
  for (int i : planned) {
    if (!Same(units[i].type, kUnitToolCallBatch)) continue;
    SemanticUnit& unit = units[i];
    RewriteToolResultContents(
        unit, i, [&](const UnitCoord& at, const sd::Content& part) -> std::optional<sd::Content> {
          auto it = plan.find(at);
          if (it == plan.end()) return std::nullopt;
          const Replacement& r = it->second;
          out.changes.push_back(PruneChange{UnitNodeID(unit), i, std::string(pruner), r.reason,
                                            r.tokens_before, EstimateStringTokens(r.text), r.ref});
          sd::Content c = SetResultText(part, r.text);
          if (r.artifact) c.tool_result->artifact = r.artifact;
          return c;
        });
  }
  out.units = std::move(units);
  return out;
}

const RE2& GitStatusPattern() {
  static const RE2* re = new RE2(R"((?i)^git\s+(?:-[^\s]+\s+)*status(?:\s+.*)?$)");
  return *re;
}

const RE2& LineAnchorPattern() {
  static const RE2* re = new RE2(R"(^[0-9]+#[0-9A-Fa-f]{1,16} \| ?)");
  return *re;
}

}  // namespace

std::string ExtractReadPath(std::string_view arguments) {
  auto m = DecodeTextMembers(arguments, {"path", "file_path"});
  if (!m) return "";
  if (!(*m)["file_path"].empty()) return (*m)["file_path"];
  return (*m)["path"];
}

std::string ExtractCommandFromArgs(std::string_view arguments) {
  auto m = DecodeTextMembers(arguments, {"command", "cmd"});
  if (!m) return "";
  if (!(*m)["command"].empty()) return std::string(base::utf8::TrimSpace((*m)["command"]));
  if (!(*m)["cmd"].empty()) return std::string(base::utf8::TrimSpace((*m)["cmd"]));
  return "";
}

std::string ExtractSnapshotRevision(std::string_view text) {
  // Most texts hold no "=" at all: one memchr pass settles them.
  bool candidate = false;
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq >= 8) {
      std::string_view key = text.substr(eq - 8, 9);
      if (key == "snapshot=" || key == "revision=") {
        candidate = true;
        break;
      }
    }
  }
  if (!candidate) return "";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::utf8::TrimSpace(text.substr(start, end - start));
    if (line.size() > 8 && (line.starts_with("snapshot=") || line.starts_with("revision="))) {
      return std::string(line.substr(9));
    }
    start = end + 1;
  }
  return "";
}

bool IsUneventfulOutput(std::string_view text) {
  static const std::unordered_set<std::string> kPhrases = {"no new output",
                                                           "no output",
                                                           "[no output]",
                                                           "0 matches found",
                                                           "no matches found",
                                                           "no files found",
                                                           "empty queue",
                                                           "nothing to commit, working tree clean",
                                                           "process running with no output"};
  return kPhrases.contains(base::utf8::Lower(text));
}

base::Result<PruneOutput> ArtifactPayloadPruner::Prune(const base::Context&,
                                                       std::vector<SemanticUnit> units,
                                                       const PruneContext& pc) const {
  int64_t threshold = pc.config.min_result_tokens > 0 ? pc.config.min_result_tokens : 256;
  std::unordered_map<UnitCoord, Replacement, CoordHash> plan;
  ForEachResult(units, pc, [&](const ResultEntry& e) {
    const sd::ToolResultContent& r = *e.result;
    if (!r.artifact || r.artifact->id.Empty()) return;
    const UnitCoord& at = e.at;
    std::string_view text = e.text;
    int64_t tokens = e.tokens;
    if (tokens < threshold) return;
    int64_t size = r.artifact->size != 0 ? r.artifact->size : static_cast<int64_t>(text.size());
    plan[at] = Replacement{fmt::format("[Large output elided]\nartifact_id={}\noriginal_size={}",
                                       r.artifact->id.String(), size),
                           "artifact payload elided to reference", tokens,
                           "artifact_id=" + r.artifact->id.String()};
  });
  return ApplyReplacements(Name(), std::move(units), plan);
}

base::Result<PruneOutput> SupersededReadPruner::Prune(const base::Context&,
                                                      std::vector<SemanticUnit> units,
                                                      const PruneContext& pc) const {
  if (pc.task != nullptr) {
    std::string goal = base::utf8::Lower(pc.task->goal);
    for (const char* word :
         {"compare", "前后对比", "修改前后", "比较", "before and after", "regression"}) {
      if (goal.find(word) != std::string::npos) return PruneOutput{std::move(units), {}};
    }
  }
  struct ReadInfo {
    UnitCoord coord;
    std::string path;
    std::string snapshot;
    int64_t tokens = 0;
    std::string artifact_id;
  };
  std::vector<ReadInfo> reads;
  std::unordered_map<std::string, std::vector<size_t>> by_path;
  ForEachResult(units, pc, [&](const ResultEntry& e) {
    // Only a call in the result's own unit pairs with it.
    const sd::ToolCallContent* call = e.call;
    const sd::ToolResultContent& r = *e.result;
    if (call == nullptr) return;
    if (sd::CanonicalToolName(call->name) != "read" && sd::CanonicalToolName(r.name) != "read") {
      return;
    }
    if (e.tokens < 100) return;
    std::string path = ExtractReadPath(call->arguments.Bytes());
    if (path.empty()) return;
    by_path[path].push_back(reads.size());
    reads.push_back(ReadInfo{e.at, path, ExtractSnapshotRevision(e.text), e.tokens,
                             r.artifact ? r.artifact->id.String() : std::string()});
  });
  std::unordered_map<UnitCoord, Replacement, CoordHash> plan;
  for (const auto& [path, list] : by_path) {
    for (size_t k = 0; k + 1 < list.size(); ++k) {
      const ReadInfo& r = reads[list[k]];
      std::string text = "[Superseded read elided]\n" + r.path;
      if (!r.snapshot.empty()) text += "\nsnapshot=" + r.snapshot;
      if (!r.artifact_id.empty()) text += "\nartifact_id=" + r.artifact_id;
      plan[r.coord] = Replacement{std::move(text), "superseded read elided to reference", r.tokens,
                                  r.artifact_id.empty() ? r.path : "artifact_id=" + r.artifact_id};
    }
  }
  return ApplyReplacements(Name(), std::move(units), plan);
}

base::Result<PruneOutput> GitStatePruner::Prune(const base::Context&,
                                                std::vector<SemanticUnit> units,
                                                const PruneContext& pc) const {
  std::vector<std::pair<UnitCoord, int64_t>> found;
  ForEachResult(units, pc, [&](const ResultEntry& e) {
    const sd::ToolCallContent* call = e.call;
    std::string_view args = call == nullptr ? std::string_view() : call->arguments.Bytes();
    // Arguments that cannot spell "status" need no decoding.
    if (!ContainsFoldAscii(args, "status") && args.find("\\u") == std::string_view::npos) return;
    std::string command = ExtractCommandFromArgs(args);
    if (!RE2::PartialMatch(command, GitStatusPattern())) return;
    found.emplace_back(e.at, e.tokens);
  });
  std::unordered_map<UnitCoord, Replacement, CoordHash> plan;
  if (found.size() >= 2) {
    for (size_t k = 0; k + 1 < found.size(); ++k) {
      plan[found[k].first] =
          Replacement{"[Superseded git status elided]", "superseded git status output elided",
                      found[k].second, ""};
    }
  }
  return ApplyReplacements(Name(), std::move(units), plan);
}

base::Result<PruneOutput> UselessResultPruner::Prune(const base::Context&,
                                                     std::vector<SemanticUnit> units,
                                                     const PruneContext& pc) const {
  std::unordered_map<UnitCoord, Replacement, CoordHash> plan;
  ForEachResult(units, pc, [&](const ResultEntry& e) {
    if (e.result->is_error) return;
    const UnitCoord& at = e.at;
    std::string_view text = base::utf8::TrimSpace(e.text);
    if (text.size() > 64 || !IsUneventfulOutput(text)) return;
    int64_t tokens = EstimateStringTokens(text);
    if (tokens <= 0) return;
    plan[at] = Replacement{"[Uneventful result elided]", "uneventful result elided", tokens, ""};
  });
  return ApplyReplacements(Name(), std::move(units), plan);
}

base::Result<PruneOutput> RepeatedErrorPruner::Prune(const base::Context&,
                                                     std::vector<SemanticUnit> units,
                                                     const PruneContext& pc) const {
  struct Occur {
    UnitCoord coord;
    int64_t tokens = 0;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<Occur>> groups;
  // Equal tool names and texts have equal fingerprints; each is computed once.
  std::unordered_map<std::string, std::string> memo;
  ForEachResult(units, pc, [&](const ResultEntry& e) {
    const sd::ToolResultContent& r = *e.result;
    if (!r.is_error) return;
    std::string_view text = e.text;
    std::string memo_key = r.name;
    memo_key.push_back('\0');
    memo_key.append(text);
    auto [it, fresh] = memo.try_emplace(std::move(memo_key));
    if (fresh) it->second = foundation::task::Fingerprint(r.name, "tool", text, "", "").value;
    const std::string& key = it->second;
    auto& g = groups[key];
    if (g.empty()) order.push_back(key);
    g.push_back(Occur{e.at, e.tokens});
  });
  std::unordered_map<UnitCoord, Replacement, CoordHash> plan;
  for (const auto& key : order) {
    const auto& g = groups[key];
    if (g.size() < 3) continue;
    for (size_t k = 1; k + 1 < g.size(); ++k) {
      plan[g[k].coord] = Replacement{
          fmt::format("[Repeated error \u00d7{} elided]\nfingerprint={}", g.size(), key),
          fmt::format("repeated error occurrence folded (total {})", g.size()), g[k].tokens, ""};
    }
  }
  return ApplyReplacements(Name(), std::move(units), plan);
}

ReadScaffold SplitReadScaffold(std::string_view text) {
  ReadScaffold none{"", std::string(text)};
  std::vector<std::string_view> lines = SplitLines(text);
  if (lines.size() <= 2) return none;
  std::string_view first = base::utf8::TrimSpace(lines[0]);
  if (first.empty() || first.find(' ') != std::string_view::npos ||
      first.find('|') != std::string_view::npos) {
    return none;
  }
  std::string_view second = base::utf8::TrimSpace(lines[1]);
  if (second.size() <= 8 || !second.starts_with("snapshot:")) return none;
  std::string body;
  for (size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) body += '\n';
    if (lines[i].empty()) continue;
    re2::StringPiece rest(lines[i].data(), lines[i].size());
    if (!RE2::Consume(&rest, LineAnchorPattern())) return none;
    body.append(rest.data(), rest.size());
  }
  return ReadScaffold{std::string(first), std::move(body)};
}

std::optional<std::string> StructuralDigest(const base::Context& ctx, syntax::Engine* engine,
                                            std::string_view text) {
  if (engine == nullptr) return std::nullopt;
  ReadScaffold s = SplitReadScaffold(text);
  if (s.path.empty() || engine->LanguageOf(s.path).empty() || s.body.empty() ||
      s.body.size() > 1048576) {
    return std::nullopt;
  }
  auto outline = engine->OutlineOf(ctx, s.path, s.body, false);
  if (!outline) return std::nullopt;
  int64_t total = outline->Count();
  if (total < 4) return std::nullopt;
  std::string out =
      fmt::format("[large read reduced to its structure: {}, {} declaration(s)]\n", s.path, total);
  int64_t written = 0;
  std::function<void(const std::vector<syntax::Symbol>&, int)> walk =
      [&](const std::vector<syntax::Symbol>& list, int depth) {
        for (const auto& sym : list) {
          if (written >= 120) return;
          out += fmt::format("{}{:5d}  {:<9} {}\n", std::string(2 * depth, ' '), sym.start_line,
                             sym.kind, sym.name);
          ++written;
          walk(sym.children, depth + 1);
        }
      };
  walk(outline->symbols, 0);
  if (written < total) out += fmt::format("  \u2026 {} more declaration(s)\n", total - written);
  if (!outline->diagnostics.empty()) {
    out += fmt::format("  {} syntax problem(s) in this file\n", outline->diagnostics.size());
  }
  out +=
      "Read the file again with an offset to see the body of one of these, or Outline({file_path: "
      "\"" +
      s.path + "\"}) for the same list without re-reading the file.";
  return out;
}

base::Result<PruneOutput> LargeToolOutputPruner::Prune(const base::Context& ctx,
                                                       std::vector<SemanticUnit> units,
                                                       const PruneContext& pc) const {
  std::unordered_map<UnitCoord, Replacement, CoordHash> plan;
  ForEachResult(units, pc, [&](const ResultEntry& e) {
    const sd::ToolResultContent& r = *e.result;
    if (r.artifact && !r.artifact->id.Empty()) return;
    std::string_view text = e.text;
    int64_t tokens = e.tokens;
    if (tokens <= 1500) return;
    if (text.find("characters pruned") != std::string_view::npos) return;
    if (pc.artifact_store != nullptr) {
      auto put = pc.artifact_store->PutArtifact(
          ctx, fmt::format("large_output_{}.log", r.tool_call_id), "text/plain", text);
      if (put) {
        plan[e.at] = Replacement{
            fmt::format("[Large output elided]\nartifact_id={}\noriginal_size={}", put->id.String(),
                        put->size),
            "large output offloaded to artifact", tokens, "artifact_id=" + put->id.String(), *put};
        return;
      }
    }
    if (auto digest = StructuralDigest(ctx, pc.syntax, text)) {
      plan[e.at] = Replacement{
          std::move(*digest), "large source output reduced to its declaration outline", tokens, ""};
      return;
    }
    std::vector<std::string_view> lines = SplitLines(text);
    if (lines.size() <= 60) return;
    std::string head = fmt::format("{}", fmt::join(lines.begin(), lines.begin() + 25, "\n"));
    std::string tail = fmt::format("{}", fmt::join(lines.end() - 25, lines.end(), "\n"));
    plan[e.at] = Replacement{
        fmt::format("{}\n\n[...output truncated - {} tokens elided...]\n\n{}", head,
                    tokens - EstimateStringTokens(head) - EstimateStringTokens(tail), tail),
        "large output head/tail truncated", tokens, ""};
  });
  return ApplyReplacements(Name(), std::move(units), plan);
}

}  // namespace oru::agent::context
