#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation/log/handler.h"
#include "store/session/manager.h"
#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;
namespace lg = foundation::log;
using nlohmann::json;
using testing::Event;
using testing::Json;

class Lines : public lg::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

standard::EventEnvelope Legacy(std::string_view session, uint64_t seq, std::string_view type,
                               const json& payload = nullptr) {
  auto e = Event(type, payload.is_null() ? base::RawJson() : Json(payload), "durable", seq);
  e.session_id = standard::SessionID(session);
  e.id = standard::EventID(fmt::format("evt_{}_{}", session, seq));
  return e;
}

std::string Line(const standard::EventEnvelope& e) {
  return standard::MarshalEventEnvelope(e) + "\n";
}

std::string OpeningLines(std::string_view id, std::string_view title = "Old") {
  return Line(Legacy(id, 1, "session_created", {{"id", id}, {"title", title}})) +
         Line(Legacy(id, 2, "branch_created", {{"id", "main"}, {"name", "main"}}));
}

class LegacyImportTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = root_ + "/data";
    store_ = testing::OpenStore(data_);
    ASSERT_TRUE(store_.manager);
    lines_ = std::make_shared<Lines>();
    lg::BaseLogger logger(lg::NewJSONHandler(lines_, {}));
    m_ = *Manager::New(store_.events, data_, logger);
  }

  void Folder(const std::string& rel, const std::string& log,
              std::optional<std::string> checkpoint = std::nullopt) {
    std::string dir = data_ + "/sessions/" + rel;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/events.jsonl", std::ios::binary) << log;
    if (checkpoint) std::ofstream(dir + "/checkpoint.json") << *checkpoint;
  }

  base::Context ctx_ = base::Context::Background();
  std::string data_;
  testing::Store store_;
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<Manager> m_;
};

TEST_F(LegacyImportTest, NothingToImport) {
  auto report = m_->ImportLegacySessions(ctx_);
  EXPECT_EQ(report.imported + report.skipped, 0);
  std::ofstream(data_ + "/sessions") << "a file";
  report = m_->ImportLegacySessions(ctx_);
  EXPECT_EQ(report.imported + report.skipped, 0);
  EXPECT_TRUE(report.issues.empty());
  EXPECT_EQ(lines_->Text(), "");
}

TEST_F(LegacyImportTest, ImportsOnceKeepingIdsAndNumbers) {
  json cp = {{"turn_id", "turn-1"}, {"last_event_seq", 3}, {"status", "paused"}};
  Folder("ses_a",
         OpeningLines("ses_a") +
             Line(Legacy("ses_a", 3, "node_created", {{"id", "n1"}, {"type", "user_message"}})) +
             "\n   \n" + "{\"partial\":",
         cp.dump());
  Folder("ses_empty", "{\"unfinished\": true}");
  Folder("ses_nolog_marker/keep", "");  // not a session folder name
  std::filesystem::remove(data_ + "/sessions/ses_nolog_marker/keep/events.jsonl");
  Folder("group/ses_nested", OpeningLines("ses_nested"));
  Folder("other", OpeningLines("ses_ignored"));
  Folder("ses_headless", Line(Legacy("", 1, "branch_created", {{"id", "main"}, {"name", "main"}})));
  Folder("ses_badcp", OpeningLines("ses_badcp"), "{not json");

  auto report = m_->ImportLegacySessions(ctx_);
  EXPECT_TRUE(report.issues.empty()) << report.issues[0].Message;
  EXPECT_EQ(report.imported, 5);
  EXPECT_EQ(report.skipped, 0);

  auto a = m_->OpenSessionRead(standard::SessionID("ses_a"));
  ASSERT_TRUE(a) << a.error().Message();
  auto events = *(*a)->EventsAfter(0);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].id.String(), "evt_ses_a_3");
  EXPECT_EQ((*a)->Session().title, "Old");
  auto checkpoint = (*a)->LoadTurnCheckpoint(ctx_);
  ASSERT_TRUE(checkpoint && checkpoint->exists);
  EXPECT_EQ(checkpoint->checkpoint.turn_id.String(), "turn-1");

  EXPECT_TRUE(*m_->SessionExists(ctx_, standard::SessionID("ses_empty")))
      << "named after its folder";
  EXPECT_TRUE(*m_->SessionExists(ctx_, standard::SessionID("ses_nested")));
  EXPECT_TRUE(*m_->SessionExists(ctx_, standard::SessionID("ses_headless")));
  EXPECT_FALSE(*m_->SessionExists(ctx_, standard::SessionID("ses_ignored")));
  EXPECT_FALSE(
      (*m_->OpenSessionRead(standard::SessionID("ses_badcp")))->LoadTurnCheckpoint(ctx_)->exists);

  // Imported folders are skipped unread: spoiling their logs changes nothing, nor does deleting
  // an imported session, which stays deleted.
  Folder("ses_a", "{not json\n");
  ASSERT_TRUE(store_.repo->DeleteSession(ctx_, standard::SessionID("ses_nested")));
  Folder("group/ses_nested", "{not json\n");
  auto again = m_->ImportLegacySessions(ctx_);
  EXPECT_TRUE(again.issues.empty()) << again.issues[0].Message;
  EXPECT_EQ(again.imported, 0);
  EXPECT_EQ(again.skipped, 5);
  EXPECT_FALSE(*m_->SessionExists(ctx_, standard::SessionID("ses_nested")));
  EXPECT_NE(lines_->Text().find("legacy_session_migration_success"), std::string::npos);
}

TEST_F(LegacyImportTest, ImportedSessionsAreFoundBySearch) {
  json message = {{"role", "user"},
                  {"content", json::array({{{"type", "text"}, {"text", {{"text", "zebra"}}}}})}};
  Folder("ses_s", OpeningLines("ses_s") +
                      Line(Legacy("ses_s", 3, "node_created",
                                  {{"id", "n1"}, {"type", "user_message"}, {"message", message}})));
  ASSERT_EQ(m_->ImportLegacySessions(ctx_).imported, 1);
  auto hits = store_.repo->SearchSessions(ctx_, "zebra", "", "", 10);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].SessionID, "ses_s");
  EXPECT_EQ((*hits)[0].Seq, 3u);
}

TEST_F(LegacyImportTest, FailuresAreClassifiedAndTheRestImported) {
  auto created = *m_->CreateSession(ctx_, "holder");
  std::string taken_id = (*created->EventsAfter(0))[0].id.String();
  auto dup = Legacy("ses_dup", 1, "session_created", {{"id", "ses_dup"}});
  dup.id = standard::EventID(taken_id);

  Folder("ses_1corrupt", OpeningLines("ses_1corrupt") + "\n\n" + "{broken\n");
  Folder("ses_2gap", OpeningLines("ses_2gap") + Line(Legacy("ses_2gap", 4, "turn_started")));
  Folder("ses_3dup", Line(dup));
  Folder("ses_4orphan",
         OpeningLines("ses_4orphan") +
             Line(Legacy("ses_4orphan", 3, "node_created", {{"id", "n2"}, {"parent", "ghost"}})));
  Folder("ses_5fine", OpeningLines("ses_5fine"));

  auto report = m_->ImportLegacySessions(ctx_);
  EXPECT_EQ(report.imported, 1);
  ASSERT_EQ(report.issues.size(), 4u);
  struct Want {
    std::string id, status, reason, message_start;
  };
  const std::vector<Want> want = {
      {"ses_1corrupt", "invalid", "invalid_middle_record",
       "corrupt legacy event log: corrupt event at line 3: "},
      {"ses_2gap", "invalid", "invalid_sequence",
       "replay validation: replay validation: sequence gap 2 -> 4"},
      {"ses_3dup", "duplicate_event_id", "duplicate_event_id", ""},
      {"ses_4orphan", "failed", "store_error",
       "reduce legacy event evt_ses_4orphan_3: update conversation tree: "},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& issue = report.issues[i];
    EXPECT_EQ(issue.SessionID, want[i].id);
    EXPECT_EQ(issue.SourcePath, data_ + "/sessions/" + want[i].id);
    EXPECT_EQ(issue.Status, want[i].status) << issue.Message;
    EXPECT_EQ(issue.Reason, want[i].reason) << issue.Message;
    EXPECT_TRUE(issue.Message.starts_with(want[i].message_start)) << issue.Message;
  }
  EXPECT_FALSE(*m_->SessionExists(ctx_, standard::SessionID("ses_4orphan")))
      << "a log the tree refuses would never open again";
  EXPECT_NE(lines_->Text().find("legacy_session_migration_failure"), std::string::npos);
}

TEST_F(LegacyImportTest, OverlongLine) {
  std::string huge = "{\"v\":1,\"pad\":\"" + std::string(64 * 1024 * 1024, 'x') + "\"}\n";
  Folder("ses_huge", OpeningLines("ses_huge") + huge);
  auto report = m_->ImportLegacySessions(ctx_);
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues[0].Status, "invalid");
  EXPECT_EQ(report.issues[0].Reason, "invalid_json");
}

TEST(DecodeLegacyEventsLogTest, UnfinishedAndCorruptLines) {
  auto e1 = Legacy("s", 1, "turn_started");
  std::string text = Line(e1) + "\n" + Line(Legacy("s", 2, "turn_paused")) + "{\"tail\":";
  auto decoded = DecodeLegacyEventsLog(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 2u);
  EXPECT_TRUE(DecodeLegacyEventsLog("")->empty());
  EXPECT_TRUE(DecodeLegacyEventsLog(Line(e1).substr(0, 10))->empty());

  std::vector<standard::EventEnvelope> before;
  auto bad = DecodeLegacyEventsLog(Line(e1) + "  \n{nope}\n" + Line(e1), &before);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrCorruptLegacyLog()));
  EXPECT_TRUE(
      bad.error().Message().starts_with("corrupt legacy event log: corrupt event at line 2: "));
  EXPECT_EQ(before.size(), 1u);
}

}  // namespace
}  // namespace oru::store::session
