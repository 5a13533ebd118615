/*
 * Runs the adapter over a real repository and compares its hits with a direct query. The fixture's
 * helpers write session events, which the search then finds by their message text.
 */
#include "ports/session_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/database/test_util.h"

namespace oru::ports {
namespace {

namespace db = store::database;
namespace st = foundation::standard;

class SessionSearchAdapterTest : public db::testing::TempDirTest {
 protected:
  void Append(const std::string& id, uint64_t seq, const std::string& type,
              const nlohmann::json& payload) {
    // Uses repo_, so a test must set it before the first Append.
    auto r =
        repo_->AppendEvent(db::testing::Bg(), db::testing::Event(id, seq, type, payload.dump()));
    ASSERT_TRUE(r) << r.error().Message();
  }
  static nlohmann::json Message(const std::string& text) {
    // Nested braces of key-value pairs become objects; the extra pair around content makes it an
    // array with one text part.
    return {{"message",
             {{"role", "user"}, {"content", {{{"type", "text"}, {"text", {{"text", text}}}}}}}}};
  }
  std::shared_ptr<db::SessionRepository> repo_;
};

TEST_F(SessionSearchAdapterTest, HitsCarryEveryFieldOfTheRepository) {
  repo_ = std::shared_ptr<db::SessionRepository>(db::NewSessionRepository(OpenDB()));
  Append("ses_a", 1, "session_created", {{"id", "ses_a"}, {"title", "Alpha"}});
  Append("ses_a", 2, "user_message_committed", Message("where is the otter"));
  Append("ses_b", 1, "session_created", {{"id", "ses_b"}, {"title", "Beta"}});
  Append("ses_b", 2, "user_message_committed", Message("an otter swims"));

  SessionSearchAdapter adapter(repo_);
  const auto bg = db::testing::Bg();
  // Sequence, time and snippet are compared with the repository's own answer, so the test needs no
  // fixed values for them.
  auto want = repo_->SearchSessions(bg, "otter", "", "ses_b", 10).value();
  auto got = adapter.SearchSessions(bg, "otter", "", st::SessionID("ses_b"), 10);
  ASSERT_TRUE(got) << got.error().Message();
  // Both sessions mention the otter, so a single hit also shows that ses_b was excluded.
  ASSERT_EQ(got->size(), 1u);
  ASSERT_EQ(want.size(), 1u);
  const auto& h = got->front();
  EXPECT_EQ(h.SessionID, "ses_a");
  EXPECT_EQ(h.Title, "Alpha");
  EXPECT_EQ(h.Seq, want[0].Seq);
  EXPECT_EQ(h.Kind, "user_message_committed");
  EXPECT_EQ(h.Timestamp, want[0].Timestamp);
  EXPECT_EQ(h.Snippet, want[0].Snippet);
  // The matched word comes back in square brackets.
  EXPECT_NE(h.Snippet.find("[otter]"), std::string::npos);

  auto one = adapter.SearchSession(bg, "otter", st::SessionID("ses_b"), 10);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().Title, "Beta");
}

}  // namespace
}  // namespace oru::ports
