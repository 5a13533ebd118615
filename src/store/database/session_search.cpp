// Full-text search over the conversation text of durable events, and the record of which
// workspace each session works in.
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "store/database/busy.h"
#include "store/database/database.h"
#include "store/database/internal/session_rows.h"
#include "store/database/session_repository.h"
#include "store/database/workspace_repository.h"

namespace oru::store::database {

using standard::EventEnvelope;

namespace {

// Counted in bytes, not characters. Text past this point is not stored in the search row, so a
// word that appears only there cannot be found.
constexpr size_t kMaxSearchText = 8192;
// Bytes of collapsed snippet text before the ellipsis. The ellipsis takes three more bytes in
// UTF-8, so a cut snippet can reach 323.
constexpr size_t kMaxSnippet = 320;
// Bound to the last argument of FTS5's snippet(), which counts tokens and accepts at most 64.
constexpr int kSnippetTokens = 24;
constexpr int64_t kDefaultSearchLimit = 10;
constexpr int64_t kMaxSearchLimit = 50;
// Events indexed per transaction when catching up with those waiting for their search rows.
constexpr size_t kIndexSlice = 1000;
// These three go to WithBusyRetry for one slice at a time, so a long catch-up gets a fresh set of
// attempts with each slice.
constexpr int64_t kIndexAttempts = 4;
constexpr base::Duration kIndexBaseDelay = std::chrono::milliseconds(50);
constexpr base::Duration kIndexMaxDelay = std::chrono::seconds(2);

// Both the backlog mark and the row writer ask this. A kind added here also needs its text under a
// member that searchableText reads, or its events yield empty text and get no row. Events already
// past a session's mark are picked up only by a rebuild.
bool IsIndexedType(const std::string& type) {
  using standard::EventKind;
  auto kind = standard::ParseEventType(type);
  return kind == EventKind::kUserMessageCommitted ||
         kind == EventKind::kAssistantMessageCommitted || kind == EventKind::kToolResultCommitted ||
         kind == EventKind::kNodeCreated || kind == EventKind::kCompactionCreated;
}

using base::utf8::TrimSpace;

// The longest prefix of at most max bytes that does not end inside a character.
std::string_view CutAtBoundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // The size check above guarantees that s[max], the first byte dropped, exists. While that byte
  // is a UTF-8 continuation byte the cut moves left. For "aé" (61 C3 A9) with max 2, s[2] is A9,
  // so cut becomes 1; s[1] is C3, which starts a character, and the result is "a".
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

bool IsString(const nlohmann::json& j) { return j.is_string(); }

// Appends the text blocks of a content list (and of tool results inside it).
void appendMessageText(const nlohmann::json& content, std::string& out) {
  // Parts of an unexpected shape are skipped rather than reported, so one odd block does not cost
  // the text of the others.
  if (!content.is_array()) return;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    std::string t = type != block.end() && type->is_string() ? type->get<std::string>() : "";
    // The text sits one object deeper than the type: {"type":"text","text":{"text":"hi"}} appends
    // "hi" and a newline. The newline keeps the last word of one block from running into the first
    // word of the next.
    if (t == "text") {
      auto text = block.find("text");
      if (text != block.end() && text->is_object()) {
        auto inner = text->find("text");
        if (inner != text->end() && IsString(*inner)) out += inner->get<std::string>() + "\n";
      }
    } else if (t == "tool_result") {
      auto tr = block.find("tool_result");
      if (tr != block.end() && tr->is_object()) {
        auto inner = tr->find("content");
        // Only text items directly inside the tool result are read; a tool result nested in
        // another one is not followed.
        if (inner != tr->end() && inner->is_array()) {
          for (const auto& item : *inner) {
            if (!item.is_object()) continue;
            auto it = item.find("type");
            if (it == item.end() || !it->is_string() || it->get<std::string>() != "text") continue;
            auto text = item.find("text");
            if (text != item.end() && text->is_object()) {
              auto s = text->find("text");
              if (s != text->end() && IsString(*s)) out += s->get<std::string>() + "\n";
            }
          }
        }
      }
    }
  }
}

// The members searchableText reads, checked the way a typed decode would check them.
bool WellTyped(const nlohmann::json& j) {
  // A missing or null member passes; the predicate judges only a value that is present.
  auto is_opt = [&](const char* key, auto pred) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() || pred(*it);
  };
  // One mistyped member rejects the whole payload: {"text":"hi","summary":5} gives no search text
  // at all, although its text member alone would do.
  return is_opt("message", [](const nlohmann::json& v) { return v.is_object(); }) &&
         is_opt("summary", [](const nlohmann::json& v) { return v.is_string(); }) &&
         is_opt("content", [](const nlohmann::json& v) { return v.is_array(); }) &&
         is_opt("text", [](const nlohmann::json& v) { return v.is_string(); });
}

// The session's recorded workspace; empty when it has none.
base::Result<std::string> sessionWorkspace(Handle& h, const base::Context& ctx,
                                           const standard::SessionID& id) {
  auto row = h.QueryRow(ctx, "SELECT workspace FROM session_workspace WHERE session_id = ?", {id});
  // Two levels of absence: the outer result fails when the query fails, while an empty inner value
  // means there is no row. The second is not an error and becomes an empty string, the same as a
  // stored empty workspace.
  if (!row) return row.error();
  return *row ? (**row).Text(0) : std::string();
}

// The workspace path to record for a canonical folder: the session's workspace when the folder
// lies inside it, else the folder itself.
std::string indexedWorkspace(Handle& h, const base::Context& ctx, const standard::SessionID& id,
                             const std::string& folder) {
  // A failed read, a missing row and workspace id 0 all end the same way, with the folder itself
  // returned.
  auto ws_id = h.QueryRow(ctx, "SELECT workspace_id FROM sessions WHERE id = ?", {id});
  if (!ws_id || !*ws_id || (**ws_id).Int(0) == 0) return folder;
  auto path_row = h.QueryRow(ctx, "SELECT path FROM workspaces WHERE id = ?", {(**ws_id).Int(0)});
  if (!path_row || !*path_row) return folder;
  std::string ws = CanonicalWorkspacePath((**path_row).Text(0));
  if (ws.empty()) return folder;
  if (folder == ws) return folder;
  // The slash makes the match end at a whole path component: with workspace /work/app, the folder
  // /work/app/src maps to /work/app, but /work/app2 stays itself. The root already ends in a
  // slash, and adding a second would make it match no ordinary folder.
  std::string prefix = ws == "/" ? ws : ws + "/";
  if (folder.starts_with(prefix)) return ws;
  return folder;
}

// The rows a turn's folder is recorded in, as a turn left them for the next one.
base::Result<internal::TurnFolders::Seen> turnFolderRows(Handle& h, const base::Context& ctx,
                                                         const standard::SessionID& id,
                                                         std::string working_directory) {
  // One read collects the state that the next turn's result depends on. The left joins keep the
  // session's row when it has no workspace or no recorded folder, with empty strings in their
  // place.
  auto row = h.QueryRow(
      ctx,
      "SELECT s.workspace_id, COALESCE(w.path, ''), COALESCE(sw.workspace, ''), EXISTS (SELECT 1 "
      "FROM workspaces x WHERE x.path = sw.workspace) FROM sessions s LEFT JOIN workspaces w ON "
      "w.id = s.workspace_id LEFT JOIN session_workspace sw ON sw.session_id = s.id WHERE s.id = ?",
      {id});
  if (!row) return base::Errorf("database: read folder of session {}: {}", id, row.error());
  internal::TurnFolders::Seen seen;
  // Taken from the caller, not from a row, so that comparing two Seen values also compares the
  // folders the turns named.
  seen.working_directory = std::move(working_directory);
  if (*row) {
    seen.workspace_id = (**row).Int(0);
    seen.workspace_path = (**row).Text(1);
    seen.workspace = (**row).Text(2);
    // True when the workspaces table still holds the session's recorded path. If that row
    // disappears, the state no longer equals the remembered one and the next turn goes through the
    // full update.
    seen.recorded = (**row).Int(3) != 0;
  }
  return seen;
}

// Handles turn starts and returns Ok for other events. The order of steps matters: waiting events
// are indexed under the old workspace, the new one is stored, rows without a workspace are scoped,
// and only then is the resulting state remembered. A null folders turns off the shortcut for
// repeated folders but changes nothing else.
base::Result<void> rememberSessionWorkspace(Handle& tx, const base::Context& ctx,
                                            const EventEnvelope& e, int64_t event_rowid,
                                            internal::TurnFolders* folders) {
  if (!standard::IsEventKind(e, standard::EventKind::kTurnStarted) || e.payload.Empty()) {
    return base::Ok();
  }
  // Checked bytes of the usual form are read without building a value: every turn starts one.
  std::optional<standard::TurnSnapshot> plain;
  // The strict reader is tried only on bytes known to be valid. When it returns nothing, the
  // general parser below decides.
  if (e.payload.KnownValid()) plain = standard::TurnSnapshotFromStrictObject(e.payload.Bytes());
  standard::TurnSnapshot snap;
  if (plain) {
    snap = std::move(*plain);
  } else {
    // get_to throws when a member has the wrong type. Such a payload, like one that does not
    // parse, leaves the recorded workspace as it was and does not fail the caller's transaction.
    try {
      auto j = base::ParseJson(e.payload.Bytes());
      if (!j) return base::Ok();
      j->get_to(snap);
    } catch (const std::exception&) {
      return base::Ok();
    }
  }
  std::string wd(TrimSpace(snap.working_directory));
  if (wd.empty()) return base::Ok();
  // The same folder as the last turn, and nothing changed since: the rows are as they would
  // be made again.
  const std::string session = e.session_id.String();
  // A matching folder alone is not enough, because the session's workspace or its rows may have
  // changed since the last turn. The rows are therefore read again, and the writes are skipped
  // only when the whole state is equal.
  if (auto last = folders ? folders->Get(session) : std::nullopt; last) {
    if (last->working_directory == wd) {
      auto now = ORU_TRY(turnFolderRows(tx, ctx, e.session_id, wd));
      if (now == *last) return base::Ok();
    }
  }
  std::string folder = CanonicalWorkspacePath(wd);
  std::string workspace = indexedWorkspace(tx, ctx, e.session_id, folder);
  // Must be read before the upsert below overwrites it: both the indexing of waiting events and
  // the scoping of older rows depend on the former value.
  auto previous = sessionWorkspace(tx, ctx, e.session_id);
  if (!previous) return previous.error();
  // Events still waiting for their search rows were written under the folder recorded so far.
  if (previous->find_first_not_of(' ') != std::string::npos && *previous != workspace) {
    // Limit 0 takes this session's whole backlog. It has to run before the upsert, since
    // indexPendingSearch looks up the recorded workspace and would otherwise file the older events
    // under the new one.
    if (auto r = internal::indexPendingSearch(tx, ctx, e.session_id.String(), 0); !r) {
      return r.error();
    }
  }
  // Keeps one row per session, so the latest recorded folder replaces the one before it.
  auto up = tx.Exec(ctx,
                    "INSERT INTO session_workspace (session_id, workspace, updated_at) VALUES (?, "
                    "?, ?) ON CONFLICT(session_id) DO UPDATE SET workspace = excluded.workspace, "
                    "updated_at = excluded.updated_at",
                    {e.session_id, workspace, nowUTC()});
  if (!up) return up.error();
  // Rows without a workspace are those indexed before the session had one: once it has one,
  // every new row carries it, so only the first turn with a folder has rows to scope.
  if (previous->find_first_not_of(' ') == std::string::npos) {
    // Search rows are keyed by their events' rowids, so the session's rows are found through
    // its events instead of a scan of the whole full-text table.
    auto scope =
        tx.Exec(ctx,
                "UPDATE session_search SET workspace = ? WHERE rowid IN (SELECT rowid FROM "
                "events WHERE session_id = ? AND rowid <> ?) AND TRIM(workspace) = ''",
                {workspace, e.session_id, event_rowid});
    if (!scope) {
      return base::Errorf("database: scope search rows of session {}: {}", e.session_id,
                          scope.error());
    }
  }
  ORU_TRY(internal::rememberWorkspaceForSession(tx, ctx, session, workspace));
  // Read back after the writes, inside the same transaction, so the remembered state includes
  // them. Should the transaction roll back, the comparison at the next turn sees any difference in
  // the rows and redoes the work.
  if (folders) folders->Put(session, ORU_TRY(turnFolderRows(tx, ctx, e.session_id, wd)));
  return base::Ok();
}

}  // namespace

// The title is left out when empty; the other members are written even when they are empty or
// zero.
void to_json(nlohmann::json& j, const SessionSearchHit& v) {
  j = nlohmann::json::object();
  j["session_id"] = v.SessionID;
  if (!v.Title.empty()) j["title"] = v.Title;
  j["seq"] = v.Seq;
  j["kind"] = v.Kind;
  j["timestamp"] = base::FormatRFC3339Nano(v.Timestamp);
  j["snippet"] = v.Snippet;
}

namespace internal {

// Trimming comes first so that leading space does not use up the byte limit. The cut may still
// leave a space at the end.
std::string boundSearchText(std::string_view text) {
  return std::string(CutAtBoundary(TrimSpace(text), kMaxSearchText));
}

// Text is joined in a fixed order: message, summary, content, then text. The size limit applies to
// the joined string, so a long message can push the later members out of the index. An empty
// result tells indexEventText that there is nothing to store.
std::string searchableText(EventPayload& payload) {
  const nlohmann::json* j = payload.Json();
  if (j == nullptr || !j->is_object() || !WellTyped(*j)) return "";
  std::string out;
  auto msg = j->find("message");
  if (msg != j->end() && msg->is_object()) {
    auto content = msg->find("content");
    if (content != msg->end()) appendMessageText(*content, out);
  }
  auto summary = j->find("summary");
  if (summary != j->end() && summary->is_string() && !summary->get<std::string>().empty()) {
    out += summary->get<std::string>() + "\n";
  }
  auto content = j->find("content");
  if (content != j->end() && content->is_array()) {
    // Here an item's text is a plain string, unlike the message blocks above, where it is an
    // object. {"content":[{"text":"a"},{"text":"b"}]} collects "a\nb\n", which the final trim
    // turns into "a\nb".
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto text = item.find("text");
      if (text != item.end() && text->is_string() && !text->get<std::string>().empty()) {
        out += text->get<std::string>() + "\n";
      }
    }
  }
  auto text = j->find("text");
  if (text != j->end() && text->is_string()) out += text->get<std::string>();
  return boundSearchText(out);
}

namespace {

// Writes the search row of one event, keyed by its event row, under the given workspace.
base::Result<void> indexEventText(Handle& tx, const base::Context& ctx, const EventEnvelope& e,
                                  EventPayload& payload, int64_t event_rowid,
                                  const std::string& workspace) {
  if (e.durability != standard::kEventDurabilityDurable) return base::Ok();
  if (!IsIndexedType(e.type.String())) return base::Ok();
  std::string text = searchableText(payload);
  if (TrimSpace(text).empty()) return base::Ok();
  // Keyed by the event row, so re-indexing an event replaces its row with one lookup.
  auto del = tx.Exec(ctx, "DELETE FROM session_search WHERE rowid = ?", {event_rowid});
  if (!del) {
    return base::Errorf("database: clear search row {}/{}: {}", e.session_id, e.seq, del.error());
  }
  // The time is stored in milliseconds, and searchEvents converts it back with FromUnixMillis;
  // both ends must keep the same unit.
  auto ins =
      tx.Exec(ctx,
              "INSERT INTO session_search (rowid, text, session_id, seq, kind, ts, "
              "workspace) VALUES (?, ?, ?, ?, ?, ?, ?)",
              {event_rowid, text, e.session_id, e.seq, e.type, UnixMillis(e.timestamp), workspace});
  if (!ins)
    return base::Errorf("database: index event {}/{}: {}", e.session_id, e.seq, ins.error());
  return base::Ok();
}

}  // namespace

// Indexes the event within this call, where noteSessionSearch only leaves a mark. The workspace is
// recorded before it is read back for the search row, and no folder memory is passed, so each turn
// start goes through the full update.
base::Result<void> indexSessionSearch(Handle& tx, const base::Context& ctx, const EventEnvelope& e,
                                      EventPayload& payload, int64_t event_rowid) {
  if (e.durability != standard::kEventDurabilityDurable) return base::Ok();
  if (auto r = rememberSessionWorkspace(tx, ctx, e, event_rowid, nullptr); !r) return r.error();
  if (!IsIndexedType(e.type.String())) return base::Ok();
  auto ws = sessionWorkspace(tx, ctx, e.session_id);
  if (!ws) return base::Errorf("database: workspace of session {}: {}", e.session_id, ws.error());
  return indexEventText(tx, ctx, e, payload, event_rowid, *ws);
}

std::optional<TurnFolders::Seen> TurnFolders::Get(const std::string& session) {
  std::lock_guard lk(mu_);
  auto it = seen_.find(session);
  if (it == seen_.end()) return std::nullopt;
  // Returns a copy, so the caller can run its queries and compare without holding the lock.
  return it->second;
}

void TurnFolders::Put(const std::string& session, Seen seen) {
  std::lock_guard lk(mu_);
  seen_.insert_or_assign(session, std::move(seen));
}

// The deferred way in: a turn's folder is recorded at once, but text is only marked as waiting and
// gets its row from indexPendingSearch later. This keeps payload parsing and full-text writes out
// of the caller's transaction, except when a changed workspace forces the session's backlog to be
// indexed.
base::Result<void> noteSessionSearch(Handle& tx, const base::Context& ctx, const EventEnvelope& e,
                                     int64_t event_rowid, TurnFolders* folders) {
  if (e.durability != standard::kEventDurabilityDurable) return base::Ok();
  if (auto r = rememberSessionWorkspace(tx, ctx, e, event_rowid, folders); !r) return r.error();
  if (!IsIndexedType(e.type.String())) return base::Ok();
  // Nothing is written when the session has events waiting already.
  auto r = tx.Exec(ctx,
                   "INSERT OR IGNORE INTO session_search_backlog (session_id, from_seq) VALUES "
                   "(?, ?)",
                   {e.session_id, e.seq});
  // The mark holds the first waiting seq, and indexing reads from there upwards. With a mark at 5,
  // an event with seq 9 needs no mark of its own.
  if (!r) {
    return base::Errorf("database: mark event {}/{} for search: {}", e.session_id, e.seq,
                        r.error());
  }
  return base::Ok();
}

// Turns backlog marks into search rows and returns how many events it read, not how many rows it
// wrote. An empty session means all sessions, and limit 0 means no limit. Call it inside a
// transaction, so that the rows and the moved marks are committed together.
base::Result<size_t> indexPendingSearch(Handle& tx, const base::Context& ctx,
                                        const std::string& session, size_t limit) {
  std::string sql = "SELECT session_id, from_seq FROM session_search_backlog";
  Args args;
  if (!session.empty()) {
    sql += " WHERE session_id = ?";
    args.emplace_back(session);
  }
  // Collected before the loop, because the loop updates and deletes rows of this same table.
  std::vector<std::pair<std::string, uint64_t>> backlog;
  auto q = tx.Query(ctx, sql, args, [&](const Row& row) -> base::Result<void> {
    backlog.emplace_back(row.Text(0), row.Uint(1));
    return base::Ok();
  });
  if (!q) return base::Errorf("database: read events waiting for search: {}", q.error());
  size_t done = 0;
  for (const auto& [id, from] : backlog) {
    if (limit > 0 && done >= limit) break;
    // All events read for the session go under the workspace recorded now. That holds because
    // rememberSessionWorkspace empties the backlog before it changes a recorded workspace.
    auto workspace = sessionWorkspace(tx, ctx, standard::SessionID(id));
    if (!workspace) {
      return base::Errorf("database: workspace of session {}: {}", id, workspace.error());
    }
    // Read in full before writing: the search rows go in while no statement is stepping.
    std::vector<std::pair<int64_t, EventEnvelope>> events;
    // The limit is shared by the sessions: with 1000 and 300 events read so far, the next session
    // may use 700. The break above ensures that 0 here means unlimited, not used up.
    const size_t want = limit > 0 ? limit - done : 0;
    Args read = {id, from};
    std::string select = std::string("SELECT rowid, ") + kEventColumns +
                         " FROM events WHERE session_id = ? AND seq >= ? ORDER BY seq";
    if (want > 0) {
      select += " LIMIT ?";
      read.emplace_back(static_cast<int64_t>(want));
    }
    auto r = tx.Query(ctx, select, read, [&](const Row& row) -> base::Result<void> {
      // The rowid occupies column 0, so the event's own columns start at 1.
      events.emplace_back(row.Int(0), EventFromRow(row, 1));
      return base::Ok();
    });
    if (!r) return base::Errorf("database: read events for search: {}", r.error());
    for (auto& [rowid, e] : events) {
      EventPayload payload(e);
      if (auto w = indexEventText(tx, ctx, e, payload, rowid, *workspace); !w) return w.error();
    }
    // Events without a search row count too; otherwise a full slice with little text would look
    // short and stop indexPendingSlices early. If 700 were wanted and 700 came, the last with seq
    // 1204, the mark moves to 1205. If nothing follows it, the next pass reads no events and
    // deletes the mark.
    done += events.size();
    // A slice that filled up may have left events of the session for the next one.
    auto cleared =
        want > 0 && events.size() == want
            ? tx.Exec(ctx, "UPDATE session_search_backlog SET from_seq = ? WHERE session_id = ?",
                      {events.back().second.seq + 1, id})
            : tx.Exec(ctx, "DELETE FROM session_search_backlog WHERE session_id = ?", {id});
    if (!cleared) return base::Errorf("database: clear search mark: {}", cleared.error());
  }
  return done;
}

// Makes one word acceptable to FTS5, which takes only letters, digits, underscores and non-ASCII
// characters unquoted. A trailing star is set aside and put back outside the quotes so that it
// still means a prefix: foo-bar* becomes "foo-bar"*. AND, OR and NOT count as plain words and so
// keep their meaning as operators.
std::string fts5Word(std::string_view word) {
  std::string_view rest = word;
  bool star = false;
  if (!rest.empty() && rest.back() == '*') {
    rest.remove_suffix(1);
    star = true;
  }
  std::string suffix = star ? "*" : "";
  if (rest.empty()) return suffix;
  bool plain = true;
  for (unsigned char c : rest) {
    bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(rest) + suffix;
  // Words holding parentheses or a caret pass unquoted, which leaves these characters their
  // meaning in the query syntax. Quote marks need no escaping here, because fts5Query ends a word
  // before one.
  if (rest.find_first_of("()^") == std::string_view::npos) {
    return "\"" + std::string(rest) + "\"" + suffix;
  }
  return std::string(rest) + suffix;
}

// Copies white space and quoted phrases unchanged and sends the words between them through
// fts5Word. The query say "a-b" x-y becomes say "a-b" "x-y".
std::string fts5Query(std::string_view query) {
  std::string out;
  size_t i = 0;
  while (i < query.size()) {
    size_t w = 1;
    char32_t r = base::DecodeRune(query, i, &w);
    if (base::utf8::IsSpace(r)) {
      out.append(query.substr(i, w));
      i += w;
      continue;
    }
    if (r == '"') {
      size_t close = query.find('"', i + 1);
      size_t end = close == std::string_view::npos ? query.size() : close + 1;
      out.append(query.substr(i, end - i));
      i = end;
      continue;
    }
    size_t start = i;
    while (i < query.size()) {
      size_t w2 = 1;
      char32_t r2 = base::DecodeRune(query, i, &w2);
      // A quote ends a word even without a space before it, so foo"bar baz" is read as the word
      // foo followed by a phrase.
      if (base::utf8::IsSpace(r2) || r2 == '"') break;
      i += w2;
    }
    out += fts5Word(query.substr(start, i - start));
  }
  return out;
}

std::string boundSnippet(std::string_view snippet) {
  std::string collapsed;
  bool in_space = false;
  size_t i = 0;
  while (i < snippet.size()) {
    size_t w = 1;
    char32_t r = base::DecodeRune(snippet, i, &w);
    if (base::utf8::IsSpace(r)) {
      in_space = true;
    } else {
      // A space is written only once a later visible character arrives, so runs shrink to one
      // space and those at either end vanish: "  a \n b " becomes "a b".
      if (in_space && !collapsed.empty()) collapsed += ' ';
      in_space = false;
      collapsed.append(snippet.substr(i, w));
    }
    i += w;
  }
  if (collapsed.size() <= kMaxSnippet) return collapsed;
  return std::string(CutAtBoundary(collapsed, kMaxSnippet)) + "…";
}

}  // namespace internal

// The expression must already be in FTS5 syntax; both public searches pass theirs through
// fts5Query first. An empty workspace, exclude or only_session drops that filter.
base::Result<std::vector<SessionSearchHit>> SessionRepository::searchEvents(
    const base::Context& ctx, const std::string& expression, const std::string& workspace,
    const std::string& exclude, int64_t limit, const std::string& only_session) {
  if (TrimSpace(expression).empty()) {
    return base::Error::New("database: search query is required");
  }
  // Limits below 1 become 10 and those above 50 become 50, so 0 gives 10 and 200 gives 50.
  if (limit < 1) limit = kDefaultSearchLimit;
  if (limit > kMaxSearchLimit) limit = kMaxSearchLimit;
  // The left join keeps hits whose session row is missing and gives them an empty title.
  std::string sql =
      "SELECT session_search.session_id, seq, kind, ts, snippet(session_search, 0, '[', ']', '…', "
      "?) AS snippet, COALESCE(sessions.title, '') AS title FROM session_search LEFT JOIN sessions "
      "ON sessions.id = session_search.session_id WHERE session_search MATCH ?";
  // Arguments bind by position. The snippet's token count comes first because its placeholder
  // stands in the select list, ahead of MATCH; each optional filter must append its clause and its
  // argument together, with the limit last.
  Args args{kSnippetTokens, expression};
  if (!workspace.empty()) {
    sql += " AND session_search.workspace = ?";
    args.emplace_back(workspace);
  }
  if (!exclude.empty()) {
    sql += " AND session_search.session_id != ?";
    args.emplace_back(exclude);
  }
  if (!only_session.empty()) {
    sql += " AND session_search.session_id = ?";
    args.emplace_back(only_session);
  }
  // rank is bm25(session_search); ordering by it lets FTS5 sort the matches itself, so the
  // snippet is built only for the rows returned instead of for every match.
  sql += " ORDER BY rank LIMIT ?";
  args.emplace_back(limit);
  std::vector<SessionSearchHit> hits;
  auto r = db_->Query(ctx, sql, args, [&](const Row& row) -> base::Result<void> {
    SessionSearchHit h;
    h.SessionID = row.Text(0);
    h.Seq = row.Uint(1);
    h.Kind = row.Text(2);
    h.Timestamp = internal::FromUnixMillis(row.Int(3));
    h.Snippet = internal::boundSnippet(row.Text(4));
    h.Title = row.Text(5);
    hits.push_back(std::move(h));
    return base::Ok();
  });
  if (!r) return base::Errorf("database: session search: {}", r.error());
  return hits;
}

base::Result<std::vector<SessionSearchHit>> SessionRepository::SearchSessions(
    const base::Context& ctx, std::string_view query, std::string_view workspace,
    std::string_view exclude_session, int64_t limit) {
  // Waiting events are indexed first, so messages noted just before the search can be found. If
  // that fails, the search fails too.
  ORU_TRY(IndexPendingSearch(ctx));
  std::string ws;
  // Rows are compared with the stored workspace for equality, so the caller's path needs the same
  // canonical form. A blank one searches across workspaces.
  if (!TrimSpace(workspace).empty()) ws = CanonicalWorkspacePath(workspace);
  return searchEvents(ctx, internal::fts5Query(query), ws, std::string(exclude_session), limit, "");
}

base::Result<std::vector<SessionSearchHit>> SessionRepository::SearchSession(
    const base::Context& ctx, std::string_view query, const standard::SessionID& id,
    int64_t limit) {
  ORU_TRY(IndexPendingSearch(ctx));
  // Read after the waiting events are indexed. When the session has no workspace, the empty string
  // drops that filter and the session id alone narrows the search.
  auto ws = sessionWorkspace(*db_, ctx, id);
  if (!ws) return base::Errorf("database: workspace of session {}: {}", id, ws.error());
  return searchEvents(ctx, internal::fts5Query(query), *ws, "", limit, id.String());
}

base::Result<std::map<uint64_t, standard::NodeID>> SessionRepository::NodeIDsForEvents(
    const base::Context& ctx, const standard::SessionID& id, const std::vector<uint64_t>& seqs) {
  std::map<uint64_t, standard::NodeID> out;
  // With no session or no seqs there is nothing to look up, and no query is run.
  if (id.Empty() || seqs.empty()) return out;
  Args args{id};
  // The seqs follow the session id, in step with the placeholders. Events without a node are
  // absent from the result, so callers must expect missing keys.
  for (uint64_t s : seqs) args.emplace_back(s);
  auto r = db_->Query(ctx,
                      "SELECT seq AS seq, node_id AS node_id FROM events WHERE session_id = ? AND "
                      "node_id <> '' AND seq IN " +
                          Placeholders(seqs.size()),
                      args, [&](const Row& row) -> base::Result<void> {
                        out[row.Uint(0)] = standard::NodeID(row.Text(1));
                        return base::Ok();
                      });
  if (!r) return base::Errorf("database: session search node ids: {}", r.error());
  return out;
}

base::Result<void> SessionRepository::RebuildSessionSearch(const base::Context& ctx) {
  // The marks go as well, because the pass below reads every durable event and would cover what
  // they point to.
  for (const char* sql : {"DELETE FROM session_search", "DELETE FROM session_search_backlog"}) {
    if (auto r = db_->Exec(ctx, sql); !r) {
      return base::Errorf("database: clear session search: {}", r.error());
    }
  }
  // Each event is indexed on another pooled connection while this one reads the log.
  std::optional<base::Error> index_error;
  auto q = db_->Query(ctx,
                      std::string("SELECT rowid, ") + internal::kEventColumns +
                          " FROM events WHERE durability = ? ORDER BY session_id ASC, seq ASC",
                      {"durable"}, [&](const Row& row) -> base::Result<void> {
                        // Seq order matters here: a turn start records its folder before the
                        // messages that follow it are indexed.
                        EventEnvelope e = internal::EventFromRow(row, 1);
                        internal::EventPayload payload(e);
                        auto r = internal::indexSessionSearch(*db_, ctx, e, payload, row.Int(0));
                        if (!r) {
                          index_error = r.error();
                          return r.error();
                        }
                        return base::Ok();
                      });
  // Checked before the query's own result, so a failure to index is returned as it is and not
  // reported as a failure to read the log.
  if (index_error) return *index_error;
  if (!q) return base::Errorf("database: read events for rebuild: {}", q.error());
  return base::Ok();
}

base::Result<void> SessionRepository::IndexPendingSearch(const base::Context& ctx) {
  return indexPending(ctx, "");
}

base::Result<void> SessionRepository::indexPending(const base::Context& ctx,
                                                   const std::string& session) {
  return internal::indexPendingSlices(*db_, ctx, session);
}

base::Result<void> internal::indexPendingSlices(Handle& db, const base::Context& ctx,
                                                const std::string& session) {
  // A cheap look before any transaction. Searches come through here each time, and with nothing
  // waiting they need not take the write lock.
  auto any = session.empty()
                 ? db.QueryRow(ctx, "SELECT 1 FROM session_search_backlog LIMIT 1")
                 : db.QueryRow(ctx, "SELECT 1 FROM session_search_backlog WHERE session_id = ?",
                               {session});
  if (!any) return base::Errorf("database: index pending search rows: {}", any.error());
  if (!*any) return base::Ok();
  // In slices, so that a long backlog holds the write lock only briefly at a time.
  for (;;) {
    size_t done = 0;
    auto r = WithBusyRetry(
        base::Context::Background(), kIndexAttempts, kIndexBaseDelay, kIndexMaxDelay,
        [&]() -> base::Result<void> {
          return db.Transaction(ctx, [&](Handle& tx) -> base::Result<void> {
            // Assigned anew on each attempt, so a retried transaction does not add to the count of
            // the one that failed.
            done = ORU_TRY(internal::indexPendingSearch(tx, ctx, session, kIndexSlice));
            return base::Ok();
          });
        });
    if (!r) return base::Errorf("database: index pending search rows: {}", r.error());
    // A short slice means the backlog ran out: 2300 waiting events take slices of 1000, 1000 and
    // 300, while exactly 2000 need a third, empty pass. Slices commit separately, so after a
    // failure the finished ones stay and the marks show where to resume.
    if (done < kIndexSlice) return base::Ok();
  }
}

}  // namespace oru::store::database
