/*
 * Rebuilds a session's edits by joining three kinds of event: a committed result brings the hunks,
 * a start receipt the turn, session and arguments, and a node the tool call or the user's words.
 * Observe files each event away without joining anything, so a result may be seen before its
 * receipt. The join waits for Changes, which must run after the last event; it filters, sorts,
 * numbers and trims, and each of those steps relies on the one before. History runs both over a
 * stored session, and Describe turns one change into text.
 */
#include "agent/codehistory/codehistory.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/time.h"
#include "base/utf8.h"
#include "foundation/orupath/path.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/session.h"
#include "foundation/standard/tool.h"

namespace oru::agent::codehistory {

namespace {

// Payloads come from older builds too: anything that does not decode is passed over.
template <typename T>
std::optional<T> decode(const base::RawJson& payload) {
  // The false argument makes a syntax error give a discarded value instead of an exception.
  // Well-formed JSON of the wrong shape still throws in get, hence the try below.
  auto j = nlohmann::json::parse(payload.Bytes(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  try {
    return j.get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// All or nothing: one malformed item rejects the whole list, while a missing or null field keeps
// its default of 0 or "". An empty array is a valid list, so "[]" still counts as an edit, one
// with no hunks.
std::optional<std::vector<Hunk>> decodeHunks(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<Hunk> out;
  for (const auto& item : j) {
    if (!item.is_object()) return std::nullopt;
    Hunk h;
    for (auto [key, field] : {std::pair{"start_line", &h.start_line}, {"end_line", &h.end_line}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_number_integer()) return std::nullopt;
      *field = it->get<int>();
    }
    for (auto [key, field] : {std::pair{"removed", &h.removed}, {"added", &h.added}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Recorded paths may carry backslashes from another platform; both forms clean the same.
std::string cleanPath(std::string_view path) {
  std::string p(base::utf8::TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  return foundation::orupath::Clean(p);
}

bool timeSet(sd::Time t) { return !base::IsZeroTime(t); }

// Prefixes every line of text. Trailing newlines are dropped first so that "a\nb\n" gives two
// lines and not an empty third, while blank lines in the middle stay: "x\n\ny" gives three. Text
// made of newlines alone writes nothing.
void writeLines(std::string& out, std::string_view prefix, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out += prefix;
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string toolPath(std::string_view arguments) {
  auto j = nlohmann::json::parse(arguments, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  // The order of the keys is their priority. A value that is blank or not a string does not end
  // the search, so {"path": " ", "file": "a.go"} gives a.go.
  for (const char* key : {"path", "file_path", "filename", "file", "filepath", "target_path"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    if (base::utf8::TrimSpace(value).empty()) continue;
    return cleanPath(value);
  }
  return "";
}

// Either path may be the longer one, and the shorter must match whole trailing components:
// index.md matches docs/guide/index.md, but ndex.md does not, because of the added slash. Case
// counts. An empty wanted does not match everything, so Changes skips this call when no path is
// asked for.
bool pathMatches(std::string_view file, std::string_view wanted) {
  std::string f(file), w(wanted);
  std::replace(f.begin(), f.end(), '\\', '/');
  std::replace(w.begin(), w.end(), '\\', '/');
  return f == w || f.ends_with("/" + w) || w.ends_with("/" + f);
}

base::Result<void> Collector::Observe(const sd::EventEnvelope& event) {
  const std::string& type = event.type.String();
  if (type == "tool_result_committed") {
    auto result = decode<sd::ToolResult>(event.payload);
    if (!result) return base::Ok();
    auto it = result->metadata.find("diff");
    if (it == result->metadata.end()) return base::Ok();
    // A view into result's metadata, valid while result lives; decodeHunks copies what it needs.
    std::string_view diff = base::utf8::TrimSpace(it->second);
    if (diff.empty()) return base::Ok();
    auto hunks = decodeHunks(diff);
    if (!hunks) return base::Ok();
    // Stored whatever the tool's name, because the name may be empty here and is then known only
    // from the receipt. Changes does the check for edit.
    results_.push_back({result->execution_id.String(), result->call_id, result->name,
                        std::move(*hunks), event.timestamp});
  } else if (type == "tool_execution_started") {
    auto receipt = decode<sd::ToolExecutionReceipt>(event.payload);
    if (!receipt) return base::Ok();
    startReceipt r{receipt->call_id, receipt->tool_name,  receipt->args,
                   receipt->started_at, event.session_id, receipt->turn_id};
    starts_[receipt->execution_id.String()] = r;
    // A second index for results whose execution id has no receipt. If a call is started again,
    // the later receipt replaces the earlier one here.
    if (!receipt->call_id.empty()) by_call_[receipt->call_id] = r;
  } else if (type == "node_created") {
    auto node = decode<sd::Node>(event.payload);
    if (!node || !node->message) return base::Ok();
    const sd::Message& m = *node->message;
    if (m.role == sd::kRoleUser) {
      std::string text;
      for (const auto& part : m.content) {
        if (part.type == sd::kContentText && part.text) text += part.text->text;
      }
      std::string_view trimmed = base::utf8::TrimSpace(text);
      if (!trimmed.empty()) users_.push_back({node->turn_id, std::string(trimmed), node->created_at});
    }
    // Not tied to a role, unlike the user text above. A later call with the same id overwrites the
    // earlier one.
    for (const auto& part : m.content) {
      if (part.type != sd::kContentToolCall || !part.tool_call) continue;
      calls_[part.tool_call->id] = {part.tool_call->name, part.tool_call->arguments.Bytes()};
    }
  }
  return base::Ok();
}

// Picks the newest user message that is not later than the edit. With messages of the same turn at
// 10:00:01, 10:00:03 and 10:00:07 and a result at 10:00:06, it returns the one from 10:00:03.
std::string Collector::intent(const sd::TurnID& turn, sd::Time result_at,
                              sd::Time started_at) const {
  sd::Time ref = timeSet(result_at) ? result_at : started_at;
  const userMessage* best = nullptr;
  for (const auto& u : users_) {
    // An empty turn id on either side rules nothing out, so such a message is judged by time
    // alone.
    if (!turn.Empty() && !u.turn_id.Empty() && u.turn_id != turn) continue;
    if (timeSet(ref) && timeSet(u.at) && u.at > ref) continue;
    // The strict comparison keeps the first message seen when two have the same time.
    if (!best || u.at > best->at) best = &u;
  }
  return best ? best->text : "";
}

std::vector<Change> Collector::Changes(const Query& query) const {
  std::string wanted = cleanPath(query.path);
  // A query for "." means no path filter, not a file of that name.
  if (wanted == ".") wanted.clear();
  std::string symbol = base::utf8::Lower(base::utf8::TrimSpace(query.symbol));
  std::vector<Change> out;
  for (const auto& res : results_) {
    const startReceipt* receipt = nullptr;
    if (auto it = starts_.find(res.execution_id); it != starts_.end()) {
      receipt = &it->second;
    } else if (!res.call_id.empty()) {
      if (auto c = by_call_.find(res.call_id); c != by_call_.end()) receipt = &c->second;
    }
    // Without a receipt there is no turn or session to report, so the result is dropped.
    if (!receipt) continue;
    const std::string& name = res.name.empty() ? receipt->tool_name : res.name;
    if (name != "edit") continue;
    std::string path;
    // The arguments in the recorded call come first; the receipt's copy serves when the call was
    // not seen or names no path.
    if (auto c = calls_.find(receipt->call_id); c != calls_.end()) path = toolPath(c->second.arguments);
    if (path.empty()) path = toolPath(receipt->args);
    if (path.empty()) continue;
    if (!wanted.empty() && !pathMatches(path, wanted)) continue;
    if (!symbol.empty()) {
      // One hunk that mentions the symbol, in its removed or added text, keeps the whole change
      // with all its hunks.
      bool found = std::any_of(res.hunks.begin(), res.hunks.end(), [&](const Hunk& h) {
        return base::utf8::Lower(h.removed).find(symbol) != std::string::npos ||
               base::utf8::Lower(h.added).find(symbol) != std::string::npos;
      });
      if (!found) continue;
    }
    Change c;
    c.path = std::move(path);
    c.user_intent = intent(receipt->turn_id, res.at, receipt->started_at);
    c.hunks = res.hunks;
    c.created_at = res.at;
    c.session_id = receipt->session_id;
    c.turn_id = receipt->turn_id;
    c.call_id = receipt->call_id;
    out.push_back(std::move(c));
  }
  // Rounds are counted from this order, so it must come first. Being stable, the sort leaves edits
  // with equal times in event order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Change& a, const Change& b) { return a.created_at < b.created_at; });
  std::map<std::string, int> rounds;
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < out.size(); ++i) {
    // Counting starts after the filters, so with a symbol given a round counts matching edits
    // only, and the same edit can have a higher number in a wider query. Paths are compared as
    // exact strings here: a relative and an absolute form of one file are numbered apart.
    out[i].round = ++rounds[out[i].path];
    last[out[i].path] = i;
  }
  for (const auto& [path, i] : last) out[i].final = true;
  // Trimming comes last so that the kept changes hold their numbers: of a.go #1, b.go #1, a.go #2
  // and a.go #3, a limit of 2 leaves a.go #2 and #3. Zero or a negative limit keeps all, and
  // testing the sign first keeps a negative value out of the cast.
  if (query.limit > 0 && static_cast<size_t>(query.limit) < out.size()) {
    out.erase(out.begin(), out.end() - query.limit);
  }
  return out;
}

base::Result<std::vector<Change>> CodeHistory::History(const base::Context& ctx,
                                                       const sd::SessionID& session,
                                                       const Query& query) const {
  if (!mgr_) return std::vector<Change>{};
  Collector collector;
  // These types must match the branches in Observe; a new branch there sees nothing until its type
  // is listed here.
  ORU_TRY(mgr_->VisitEventsAfterByType(
      ctx, session, 0,
      {sd::EventType("node_created"), sd::EventType("tool_execution_started"),
       sd::EventType("tool_result_committed")},
      [&](const sd::EventEnvelope& e) { return collector.Observe(e); }));
  return collector.Changes(query);
}

std::string Describe(const Change& change) {
  std::string out = fmt::format("#{} {}", change.round, change.path);
  if (change.final) out += " (latest)";
  out += '\n';
  if (timeSet(change.created_at)) out += fmt::format("at: {}\n", base::FormatRFC3339(change.created_at));
  if (!change.user_intent.empty()) out += fmt::format("said: {}\n", change.user_intent);
  for (const auto& h : change.hunks) {
    out += fmt::format("@@ {}-{} @@\n", h.start_line, h.end_line);
    writeLines(out, "- ", h.removed);
    writeLines(out, "+ ", h.added);
  }
  // Takes off the newline that the last line added, so callers get text without a trailing break.
  return std::string(base::utf8::TrimSpace(out));
}

}  // namespace oru::agent::codehistory
