// One-time import of the older per-folder sessions (events.jsonl and checkpoint.json) into the
// database, keeping their ids and sequence numbers.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/ascii.h"
#include "foundation/log/value.h"
#include "store/session/catalogue.h"
#include "store/session/manager.h"

namespace oru::store::session {

namespace standard = foundation::standard;
namespace lg = foundation::log;
namespace stdfs = std::filesystem;

namespace {

constexpr size_t kMaxLegacyLine = 64 * 1024 * 1024;

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::Errorf("read {}: I/O error", path);
  return out.str();
}

}  // namespace

const base::Error& ErrCorruptLegacyLog() {
  static const base::Error err = base::Error::Sentinel("corrupt legacy event log");
  return err;
}

base::Result<std::vector<standard::EventEnvelope>> DecodeLegacyEventsLog(
    std::string_view bytes, std::vector<standard::EventEnvelope>* decoded) {
  std::vector<standard::EventEnvelope> events;
  // A last line without its line feed is an unfinished write.
  auto last_newline = bytes.rfind('\n');
  bytes = last_newline == std::string_view::npos ? std::string_view()
                                                 : bytes.substr(0, last_newline + 1);
  int line_no = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() >= kMaxLegacyLine) {
      if (decoded) *decoded = std::move(events);
      return base::Errorf("{}: scan legacy log: {}", ErrCorruptLegacyLog(),
                          base::Error::New("token too long"));
    }
    line = base::ascii::TrimSpace(line);
    if (line.empty()) continue;
    ++line_no;
    auto event = standard::UnmarshalEventEnvelope(line);
    if (!event) {
      if (decoded) *decoded = std::move(events);
      return base::Errorf("{}: corrupt event at line {}: {}", ErrCorruptLegacyLog(), line_no,
                          event.error());
    }
    events.push_back(std::move(*event));
  }
  if (decoded) *decoded = events;
  return events;
}

base::Result<std::optional<standard::TurnCheckpoint>> loadLegacyCheckpoint(
    const std::string& path) {
  std::string text = ORU_TRY(ReadFile(path));
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Errorf("parse legacy checkpoint: {}", parsed.error());
  try {
    return std::optional<standard::TurnCheckpoint>(parsed->get<standard::TurnCheckpoint>());
  } catch (const std::exception& e) {
    return base::Errorf("parse legacy checkpoint: {}", base::Error::New(e.what()));
  }
}

std::pair<std::string, std::string> classifyLegacyError(const base::Error& err) {
  const std::string& text = err.Message();
  if (text.find("UNIQUE constraint failed: events.id") != std::string::npos) {
    return {"duplicate_event_id", "duplicate_event_id"};
  }
  if (err.Is(ErrCorruptLegacyLog())) {
    if (text.find("corrupt event at line") != std::string::npos) {
      return {"invalid", "invalid_middle_record"};
    }
    return {"invalid", "invalid_json"};
  }
  if (text.find("replay validation") != std::string::npos) {
    return {"invalid", "invalid_sequence"};
  }
  return {"failed", "store_error"};
}

base::Result<bool> Manager::legacyImported(const base::Context& ctx, const std::string& dir) {
  standard::SessionID named(stdfs::path(dir).filename().string());
  if (ORU_TRY(store_->SessionExists(ctx, named))) return true;
  // The record outlives a session deleted since its import, which must not come back.
  database::Handle* db = DB();
  if (db == nullptr) return false;
  auto row = db->QueryRow(
      ctx, "SELECT 1 FROM legacy_imports WHERE session_id = ? OR source_path = ? LIMIT 1",
      {named.String(), dir});
  if (!row) return base::Errorf("read legacy imports: {}", row.error());
  return row->has_value();
}

base::Result<bool> Manager::importLegacySessionDir(const base::Context& ctx, const std::string& dir,
                                                   const std::string& log_path) {
  // Skipped before reading: a folder imported earlier costs one look-up per start.
  if (ORU_TRY(legacyImported(ctx, dir))) return false;
  auto bytes = ReadFile(log_path);
  if (!bytes) return base::Errorf("read events.jsonl: {}", bytes.error());
  std::vector<standard::EventEnvelope> events = ORU_TRY(DecodeLegacyEventsLog(*bytes));
  if (auto valid = ValidateReplaySequence(events); !valid) {
    return base::Errorf("replay validation: {}", valid.error());
  }
  // Fold through a scratch handle so that a log the tree would refuse is not imported: it could
  // never be opened again.
  auto scratch =
      std::make_shared<SessionHandle>(standard::SessionID(), store_, NewConversationTree(),
                                      NewEventBus(), ArtifactStore(), true, Now());
  ORU_TRY(scratch->WithWriteLock([&](const SessionHandle::WriteLock& held) -> base::Result<void> {
    for (const auto& event : events) {
      if (auto applied = scratch->applyInternal(held, event); !applied) {
        return base::Errorf("reduce legacy event {}: {}", event.id, applied.error());
      }
    }
    return base::Ok();
  }));
  standard::Session header = scratch->state_.session;
  std::string name = stdfs::path(dir).filename().string();
  if (header.id.Empty()) header.id = standard::SessionID(name);
  std::optional<standard::TurnCheckpoint> checkpoint;
  if (auto loaded = loadLegacyCheckpoint(dir + "/checkpoint.json"); loaded) {
    checkpoint = std::move(*loaded);
  }
  return store_->ImportLegacySession(ctx, header, events, checkpoint, dir, logger_);
}

LegacyImportReport Manager::ImportLegacySessions(const base::Context& ctx) {
  LegacyImportReport report;
  std::string root = LegacySessionsRoot();
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return report;
  auto start = std::chrono::steady_clock::now();
  logger_.Info("legacy_session_migration_start", lg::String("root", root));

  auto visit_dir = [&](const std::string& dir) {
    std::string name = stdfs::path(dir).filename().string();
    std::string log_path = dir + "/events.jsonl";
    std::error_code exists_ec;
    if (!name.starts_with("ses_") || !stdfs::exists(stdfs::symlink_status(log_path, exists_ec))) {
      return;
    }
    auto imported = importLegacySessionDir(ctx, dir, log_path);
    if (imported) {
      ++(*imported ? report.imported : report.skipped);
      return;
    }
    auto [status, reason] = classifyLegacyError(imported.error());
    report.issues.push_back(
        LegacyMigrationIssue{name, dir, status, reason, imported.error().Message()});
    logger_.Error("legacy_session_migration_failure", lg::String("session_id", name),
                  lg::String("path", dir), lg::String("status", status),
                  lg::String("reason", reason), lg::String("error", imported.error().Message()));
  };

  // Lexical order, every folder entered (session folders too); errors skip what they hide.
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    visit_dir(dir);
    std::vector<std::string> children;
    std::error_code list_ec;
    for (stdfs::directory_iterator it(dir, list_ec), end; !list_ec && it != end;
         it.increment(list_ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        children.push_back(it->path().string());
      }
    }
    std::sort(children.begin(), children.end(), std::greater<>());
    for (auto& child : children) pending.push_back(std::move(child));
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  logger_.Info("legacy_session_migration_success", lg::Int64("imported", report.imported),
               lg::Int64("skipped", report.skipped),
               lg::Int64("issues", static_cast<int64_t>(report.issues.size())),
               lg::Int64("elapsed_ms", elapsed.count()));
  return report;
}

}  // namespace oru::store::session
