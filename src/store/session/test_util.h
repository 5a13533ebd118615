// Helpers for this package's tests: a private temporary folder with HOME and ORU_HOME isolated,
// a real migrated database, and small event builders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/session.h"
#include "store/database/database.h"
#include "store/database/migrate.h"
#include "store/database/session_repository.h"
#include "store/session/manager.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"

namespace oru::store::session::testing {

namespace standard = foundation::standard;

// A private temporary folder per test, with HOME and ORU_HOME isolated.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    dir_.emplace("oru-session-test-");
    root_ = dir_->Path().string();
  }
  void TearDown() override {
    dir_.reset();
    env_.reset();
  }

  std::optional<testkit::EnvGuard> env_;
  std::optional<testkit::TempDir> dir_;
  std::string root_;
};

// A data folder with oru.db migrated, its session repository and a manager over it.
struct Store {
  std::unique_ptr<database::Database> db;
  std::unique_ptr<database::SessionRepository> repo;
  std::shared_ptr<EventStore> events;
  std::shared_ptr<Manager> manager;
};

inline Store OpenStore(const std::string& data_dir) {
  Store s;
  std::filesystem::create_directories(data_dir);
  auto db = database::Database::Open("sqlite", data_dir + "/oru.db");
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  if (!db) return s;
  s.db = std::move(*db);
  auto migrated = database::Migrate(s.db->DB());
  EXPECT_TRUE(migrated.has_value()) << (migrated ? "" : migrated.error().Message());
  s.repo = database::NewSessionRepository(s.db->DB());
  s.events = NewRepositoryStore(*s.repo);
  auto manager = Manager::New(s.events, data_dir, {});
  EXPECT_TRUE(manager.has_value());
  if (manager) s.manager = *manager;
  return s;
}

// Passes every call to the inner store; tests override what they want to break.
class ForwardingStore : public EventStore {
 public:
  explicit ForwardingStore(std::shared_ptr<EventStore> inner) : inner_(std::move(inner)) {}

  base::Result<void> AppendEvent(const base::Context& ctx,
                                 const standard::EventEnvelope& e) override {
    return inner_->AppendEvent(ctx, e);
  }
  base::Result<void> AppendEvents(const base::Context& ctx,
                                  const std::vector<standard::EventEnvelope>& events) override {
    return inner_->AppendEvents(ctx, events);
  }
  base::Result<bool> HeadInAncestry(const base::Context& ctx, const standard::SessionID& id,
                                    const standard::NodeID& node,
                                    const standard::NodeID& head) override {
    return inner_->HeadInAncestry(ctx, id, node, head);
  }
  base::Result<bool> ImportLegacySession(const base::Context& ctx, const standard::Session& session,
                                         const std::vector<standard::EventEnvelope>& events,
                                         const std::optional<standard::TurnCheckpoint>& checkpoint,
                                         std::string_view source,
                                         const foundation::log::BaseLogger& logger) override {
    return inner_->ImportLegacySession(ctx, session, events, checkpoint, source, logger);
  }
  base::Result<uint64_t> LastSeq(const base::Context& ctx, const standard::SessionID& id) override {
    return inner_->LastSeq(ctx, id);
  }
  base::Result<std::vector<standard::Session>> ListChildren(
      const base::Context& ctx, const standard::SessionID& parent) override {
    return inner_->ListChildren(ctx, parent);
  }
  base::Result<std::vector<standard::Session>> ListSessions(const base::Context& ctx) override {
    return inner_->ListSessions(ctx);
  }
  base::Result<std::vector<standard::Session>> ListSessionsLimit(const base::Context& ctx,
                                                                 int64_t limit) override {
    return inner_->ListSessionsLimit(ctx, limit);
  }
  base::Result<CheckpointLoad> LoadCheckpoint(const base::Context& ctx,
                                              const standard::SessionID& id) override {
    return inner_->LoadCheckpoint(ctx, id);
  }
  base::Result<std::vector<standard::EventEnvelope>> LoadEvents(
      const base::Context& ctx, const standard::SessionID& id) override {
    return inner_->LoadEvents(ctx, id);
  }
  base::Result<SessionHead> LoadSessionHead(const base::Context& ctx,
                                            const standard::SessionID& id) override {
    return inner_->LoadSessionHead(ctx, id);
  }
  base::Result<std::vector<standard::Node>> LoadVisiblePath(const base::Context& ctx,
                                                            const standard::SessionID& id,
                                                            const standard::NodeID& node) override {
    return inner_->LoadVisiblePath(ctx, id, node);
  }
  base::Result<void> RebuildProjection(const base::Context& ctx, const standard::SessionID& id,
                                       const foundation::log::BaseLogger& logger) override {
    return inner_->RebuildProjection(ctx, id, logger);
  }
  base::Result<void> SaveCheckpoint(const base::Context& ctx, const standard::SessionID& id,
                                    const standard::TurnCheckpoint& cp) override {
    return inner_->SaveCheckpoint(ctx, id, cp);
  }
  base::Result<bool> SessionExists(const base::Context& ctx,
                                   const standard::SessionID& id) override {
    return inner_->SessionExists(ctx, id);
  }
  base::Result<void> VisitEventsAfter(const base::Context& ctx, const standard::SessionID& id,
                                      uint64_t after, const EventVisitor& visit) override {
    return inner_->VisitEventsAfter(ctx, id, after, visit);
  }
  base::Result<void> VisitEventsAfterByType(const base::Context& ctx, const standard::SessionID& id,
                                            uint64_t after,
                                            const std::vector<standard::EventType>& types,
                                            const EventVisitor& visit) override {
    return inner_->VisitEventsAfterByType(ctx, id, after, types, visit);
  }

 protected:
  std::shared_ptr<EventStore> inner_;
};

inline base::RawJson Json(const nlohmann::json& j) { return base::RawJson::FromJson(j); }

inline standard::EventEnvelope Event(std::string_view type, base::RawJson payload = {},
                                     std::string_view durability = "durable", uint64_t seq = 0) {
  standard::EventEnvelope e;
  e.version = 1;
  e.id = standard::EventID(generateID("evt_"));
  e.session_id = standard::SessionID("ses_test");
  e.type = standard::EventType(type);
  e.durability = standard::EventDurability(durability);
  e.seq = seq;
  e.timestamp = base::Now();
  e.payload = std::move(payload);
  return e;
}

inline standard::Node TextNode(std::string_view id, std::string_view parent, std::string_view type,
                               std::string_view role, std::string_view text,
                               std::string_view turn = "turn-1") {
  standard::Node n;
  n.id = standard::NodeID(id);
  n.parent = standard::NodeID(parent);
  n.turn_id = standard::TurnID(turn);
  n.type = standard::NodeType(type);
  standard::Message m;
  m.id = standard::MessageID(std::string("msg-") + std::string(id));
  m.role = standard::Role(role);
  if (!text.empty()) m.content.push_back(standard::NewTextContent(std::string(text)));
  n.message = std::move(m);
  n.created_at = base::Now();
  return n;
}

inline standard::EventEnvelope NodeEvent(const standard::Node& node) {
  nlohmann::json j = node;
  auto e = Event("node_created", Json(j));
  e.turn_id = node.turn_id;
  return e;
}

}  // namespace oru::store::session::testing
