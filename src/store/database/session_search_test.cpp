/*
 * Checks full-text search over stored session events: how payloads become indexed text, how typed
 * queries turn into FTS5 syntax, and how hits are scoped by folder, limited and marked. The
 * fixture numbers the events of each session from 1 and appends them through a repository. An
 * appended event first leaves a mark in session_search_backlog, and its row in session_search
 * comes later, from a search, an explicit indexing call or the end of a turn. Several tests
 * therefore count both tables to tell waiting events from indexed ones.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/database/session_repository.h"
#include "store/database/test_util.h"
#include "store/database/workspace_repository.h"

namespace oru::store::database {
namespace {

using testing::Bg;
using testing::Event;
namespace standard = foundation::standard;

// The extra brace level around the content part makes nlohmann build an array with one object in
// it, the same shape as the hand-written payloads below.
std::string UserMessage(const std::string& text) {
  return nlohmann::json{
      {"message",
       {{"role", "user"}, {"content", {{{"type", "text"}, {"text", {{"text", text}}}}}}}}}
      .dump();
}

// The turn id is fixed because the tests vary just the folder, which decides where later rows of
// the session are filed.
std::string TurnStarted(const std::string& dir) {
  return nlohmann::json{{"turn_id", "turn-1"}, {"working_directory", dir}}.dump();
}

TEST(SearchTextTest, BuildsTextFromTheIndexedMembers) {
  struct Case {
    std::string payload;
    std::string want;
  };
  // Pieces are joined with a newline in a fixed order, message content before summary before text,
  // whatever kind of part they come from. Empty parts leave no blank line, so c1, an empty part
  // and t give "c1\nt". Blank summaries, members of the wrong type, payloads that are not objects
  // and an empty payload all give empty text instead of an error.
  const std::vector<Case> cases = {
      {R"({"message":{"content":[{"type":"text","text":{"text":"a"}},{"type":"text","text":{"text":"b"}}]}})",
       "a\nb"},
      {R"({"message":{"content":[{"type":"tool_result","tool_result":{"content":[{"type":"text","text":{"text":"out"}}]}}]},"summary":"sum","text":"tail"})",
       "out\nsum\ntail"},
      {R"({"content":[{"type":"text","text":"c1"},{"text":""}],"text":"t"})", "c1\nt"},
      {R"({"summary":"   "})", ""},
      {R"({"summary":7})", ""},
      {R"(["not an object"])", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto e = Event("s", 1, "user_message_committed", c.payload);
    internal::EventPayload payload(e);
    EXPECT_EQ(internal::searchableText(payload), c.want) << c.payload;
  }
  std::string ascii(9000, 'x');
  EXPECT_EQ(internal::boundSearchText(ascii).size(), 8192u);
  // The string is 8195 bytes long. A plain cut at 8192 would keep the first byte of é and leave
  // broken UTF-8, so the cut moves back to 8191.
  std::string straddle = std::string(8191, 'x') + "é" + "yy";  // é spans bytes 8191-8192
  EXPECT_EQ(internal::boundSearchText(straddle), std::string(8191, 'x'));
}

TEST(SearchQueryTest, QuotesWhatFTS5WouldMisread) {
  struct Case {
    std::string query, want;
  };
  // Words with punctuation are quoted one by one, while operators, parentheses, a leading caret
  // and phrases already in quotes pass through. In foo.b* the star stays outside the quotes,
  // because inside them FTS5 would no longer read it as a prefix search. Accented letters need no
  // quotes, since FTS5 takes non-ASCII characters as part of a bare word.
  const std::vector<Case> cases = {
      {"hello world", "hello world"},
      {"foo-bar", "\"foo-bar\""},
      {"v1.2 path/to:x", "\"v1.2\" \"path/to:x\""},
      {"pre*", "pre*"},
      {"foo.b*", "\"foo.b\"*"},
      {"cats AND dogs", "cats AND dogs"},
      {"(a OR b)", "(a OR b)"},
      {"^start", "^start"},
      {"\"exact phrase\" rest-x", "\"exact phrase\" \"rest-x\""},
      {"\"unclosed phrase", "\"unclosed phrase"},
      {"naïve  café", "naïve  café"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::fts5Query(c.query), c.want) << c.query;
}

TEST(SearchQueryTest, SnippetsAreCollapsedAndBounded) {
  EXPECT_EQ(internal::boundSnippet("  a \n\t b  "), "a b");
  std::string longer(400, 'z');
  EXPECT_EQ(internal::boundSnippet(longer), std::string(320, 'z') + "…");
  // Here é takes bytes 319 and 320, so a limit of 320 bytes falls inside it and the whole letter
  // is dropped. A limit counted in characters would have kept it.
  std::string multi = std::string(319, 'z') + "é";
  EXPECT_EQ(internal::boundSnippet(multi + "x"), std::string(319, 'z') + "…");
}

// Gives each test a database, a repository on it and two folders for turns to run in. The helpers
// hand out sequence numbers, so a test that appends through them can work out the number of any
// event by counting calls.
class SessionSearchTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = &OpenDB();
    repo_ = NewSessionRepository(*db_);
    std::filesystem::create_directories(Path("proj/sub"));
    std::filesystem::create_directories(Path("other"));
  }
  // The creation event takes number 1, so the first event appended to a session afterwards is
  // number 2.
  void NewSession(const std::string& id, const std::string& title) {
    ASSERT_TRUE(
        repo_->AppendEvent(Bg(), Event(id, ++seq_[id], "session_created",
                                       nlohmann::json{{"id", id}, {"title", title}}.dump())));
  }
  // A failed ASSERT returns from this helper alone; the calling test carries on and is still
  // reported as failed.
  void Append(const std::string& id, const std::string& type, const std::string& payload) {
    auto r = repo_->AppendEvent(Bg(), Event(id, ++seq_[id], type, payload));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Keeps the order and the repeats of the hits, so a comparison also checks how many rows each
  // session gave.
  std::vector<std::string> SessionsOf(const std::vector<SessionSearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.SessionID);
    return out;
  }

  Database* db_ = nullptr;
  std::unique_ptr<SessionRepository> repo_;
  // Last number used per session. A new id starts at 0 through operator[], and the increment
  // before use makes its first event 1.
  std::map<std::string, uint64_t> seq_;
};

TEST_F(SessionSearchTest, FindsTextAcrossSessionsWithMarkedSnippets) {
  NewSession("ses_1", "First");
  NewSession("ses_2", "Second");
  Append("ses_1", "user_message_committed", UserMessage("the quick brown fox"));
  Append("ses_2", "assistant_message_committed", UserMessage("a lazy dog and a fox"));
  // This kind of event is not indexed, so its text must not add a third hit.
  Append("ses_2", "turn_completed", R"({"text":"fox in a non-indexed event"})");
  // A limit of 0 asks for the default number of hits, not for none.
  auto hits = repo_->SearchSessions(Bg(), "fox", "", "", 0);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) EXPECT_NE(h.Snippet.find("[fox]"), std::string::npos) << h.Snippet;
  // The fourth argument names a session to leave out, which leaves the hit from ses_2.
  auto excluded = repo_->SearchSessions(Bg(), "fox", "", "ses_1", 10);
  ASSERT_TRUE(excluded);
  EXPECT_EQ(SessionsOf(*excluded), std::vector<std::string>{"ses_2"});
  EXPECT_EQ((*excluded)[0].Title, "Second");
  EXPECT_EQ((*excluded)[0].Kind, "assistant_message_committed");
  EXPECT_EQ((*excluded)[0].Seq, 2u);
  // Events 1 and 2 exist, but neither created a node, so the answer is an empty map and not an
  // error.
  auto nodes = repo_->NodeIDsForEvents(Bg(), standard::SessionID("ses_1"), {1, 2});
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());
  auto blank = repo_->SearchSessions(Bg(), "   ", "", "", 10);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "database: search query is required");
  // The hyphenated word gets quoted, but the lone parenthesis reaches FTS5 as syntax and is
  // refused there. The rfind call with position 0 tests for a prefix, as the rest of the message
  // is SQLite's own wording.
  auto odd = repo_->SearchSessions(Bg(), "fox-trot (", "", "", 10);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message().rfind("database: session search: ", 0), 0u);
}

TEST_F(SessionSearchTest, WorkspaceOfTurnsScopesTheRows) {
  NewSession("ses_w", "W");
  Append("ses_w", "user_message_committed", UserMessage("before any turn"));
  ASSERT_TRUE(repo_->IndexPendingSearch(Bg()));
  // No turn has named a folder yet, so the row is stored with an empty workspace.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search WHERE workspace = ''"), 1);
  Append("ses_w", "turn_started", TurnStarted(Path("proj/sub")));
  // The folder became a workspace and took the unbound session; earlier rows got its path.
  WorkspaceRepository workspaces(*db_);
  auto ws = workspaces.WorkspaceForSession(Bg(), "ses_w");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->path, Path("proj/sub"));
  ASSERT_TRUE(repo_->IndexPendingSearch(Bg()));
  EXPECT_EQ(
      Count(*db_, "SELECT count(*) FROM session_search WHERE workspace = ?", {Path("proj/sub")}),
      1);
  Append("ses_w", "user_message_committed", UserMessage("inside the workspace"));
  // The trailing slash checks that the folder is normalized before it is compared. The two hits
  // are the older row, which matches "turn", and the new one, which matches "workspace".
  auto in_ws = repo_->SearchSessions(Bg(), "workspace OR turn", Path("proj/sub") + "/", "", 10);
  ASSERT_TRUE(in_ws);
  EXPECT_EQ(in_ws->size(), 2u);
  EXPECT_TRUE(repo_->SearchSessions(Bg(), "workspace", Path("other"), "", 10)->empty());

  // A turn in a folder outside the session's workspace registers that folder but leaves the
  // session where it is. The session's recorded folder is now the other one, so searching the
  // session finds only the rows written there.
  Append("ses_w", "turn_started", TurnStarted(Path("other")));
  EXPECT_EQ(workspaces.WorkspaceForSession(Bg(), "ses_w")->path, Path("proj/sub"));
  EXPECT_TRUE(workspaces.WorkspaceByPath(Bg(), Path("other")));
  Append("ses_w", "user_message_committed", UserMessage("elsewhere now"));
  EXPECT_EQ(repo_->SearchSession(Bg(), "elsewhere", standard::SessionID("ses_w"), 10)->size(), 1u);
  EXPECT_EQ(repo_->SearchSession(Bg(), "before", standard::SessionID("ses_w"), 10)->size(), 0u);
  EXPECT_EQ(repo_->SearchSessions(Bg(), "elsewhere", Path("other"), "", 10)->size(), 1u);
}

TEST_F(SessionSearchTest, IndexingTwiceKeepsOneRowAndRebuildRestoresTheIndex) {
  NewSession("ses_x", "X");
  Append("ses_x", "user_message_committed", UserMessage("alpha"));
  Append(
      "ses_x", "node_created",
      R"({"id":"n1","type":"user_message","message":{"content":[{"type":"text","text":{"text":"beta"}}]}})");
  ASSERT_TRUE(repo_->IndexPendingSearch(Bg()));
  ASSERT_TRUE(repo_->IndexPendingSearch(Bg()));
  // The message and the node each give a row and the creation event gives none, so two is the full
  // count after any number of passes.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search"), 2);
  ASSERT_TRUE(repo_->RebuildSessionSearch(Bg()));
  ASSERT_TRUE(repo_->RebuildSessionSearch(Bg()));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search"), 2);
  auto hits = repo_->SearchSession(Bg(), "beta", standard::SessionID("ses_x"), 5);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // Number 99 does not exist and is left out of the result, which maps sequence numbers to node
  // ids.
  auto nodes = repo_->NodeIDsForEvents(Bg(), standard::SessionID("ses_x"), {(*hits)[0].Seq, 99});
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(nodes->begin()->second.String(), "n1");
}

// A turn in the same folder as the last one skips recording it only while the rows are as that
// turn left them: rows changed by anyone else meanwhile are made again.
TEST_F(SessionSearchTest, TurnsInTheSameFolderRecordItAgainWhenItsRowsChanged) {
  NewSession("ses_f", "F");
  const std::string folder = Path("proj/sub");
  // Reads the folder recorded for the session and the path of the workspace it is bound to. The
  // left joins and COALESCE turn a missing record into an empty string, so a lost row shows up as
  // a failed comparison and not as a missing result.
  auto recorded = [&] {
    auto row = db_->QueryRow(Bg(),
                             "SELECT COALESCE(sw.workspace, ''), COALESCE(w.path, '') FROM "
                             "sessions s LEFT JOIN session_workspace sw ON sw.session_id = s.id "
                             "LEFT JOIN workspaces w ON w.id = s.workspace_id WHERE s.id = 'ses_f'");
    EXPECT_TRUE(row && *row);
    return row && *row ? std::make_pair((**row).Text(0), (**row).Text(1))
                       : std::pair<std::string, std::string>();
  };
  Append("ses_f", "turn_started", TurnStarted(folder));
  ASSERT_EQ(recorded(), std::make_pair(folder, folder));
  struct Case {
    std::string name;
    std::vector<std::string> meanwhile;
  };
  // The cases run in turn on one session, and each relies on the one before having put both rows
  // back. The session is detached before its workspace is deleted, so it does not point at a row
  // that is gone.
  const std::vector<Case> cases = {
      {"nothing changed", {}},
      {"session's record gone", {"DELETE FROM session_workspace WHERE session_id = 'ses_f'"}},
      {"workspace gone",
       {"UPDATE sessions SET workspace_id = 0 WHERE id = 'ses_f'",
        "DELETE FROM workspaces WHERE path = '" + folder + "'"}},
      {"session detached", {"UPDATE sessions SET workspace_id = 0 WHERE id = 'ses_f'"}},
  };
  for (const auto& c : cases) {
    for (const auto& sql : c.meanwhile) ASSERT_TRUE(db_->Exec(Bg(), sql)) << c.name;
    Append("ses_f", "turn_started", TurnStarted(folder));
    EXPECT_EQ(recorded(), std::make_pair(folder, folder)) << c.name;
  }
}

// Appends leave search rows to later: the end of a turn has them written, a search writes what is
// still waiting before it reads, and rows that wait keep the folder of the turn they were in.
TEST_F(SessionSearchTest, RowsWrittenLaterAreFoundAndKeepTheirTurnsFolder) {
  NewSession("ses_p", "P");
  Append("ses_p", "user_message_committed", UserMessage("gamma first"));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search"), 0);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search_backlog"), 1);
  Append("ses_p", "turn_completed", "{}");
  // The indexing set off by turn_completed has to be finished before the counts are read.
  db_->FinishJobs();
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search"), 1);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search_backlog"), 0);

  Append("ses_p", "turn_started", TurnStarted(Path("proj/sub")));
  Append("ses_p", "user_message_committed", UserMessage("gamma in proj"));
  Append("ses_p", "turn_started", TurnStarted(Path("other")));
  Append("ses_p", "user_message_committed", UserMessage("gamma in other"));
  // Two messages are waiting but there is one mark, because the backlog holds a row per session
  // with the first waiting number.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search_backlog"), 1);
  auto in_proj = repo_->SearchSessions(Bg(), "gamma", Path("proj/sub"), "", 10);
  ASSERT_TRUE(in_proj) << in_proj.error().Message();
  // One hit is the message from before any turn, which took this folder when the first turn bound
  // the session; the other was written during that turn.
  EXPECT_EQ(in_proj->size(), 2u);
  auto in_other = repo_->SearchSessions(Bg(), "gamma", Path("other"), "", 10);
  ASSERT_TRUE(in_other);
  ASSERT_EQ(in_other->size(), 1u);
  // Creation is 1, the first message 2, turn_completed 3, then a turn and a message twice over: 4
  // and 5, 6 and 7.
  EXPECT_EQ((*in_other)[0].Seq, 7u);
  // A search for one folder indexes what waits for the others as well, so nothing is left over.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search_backlog"), 0);
}

// Indexing in slices takes a session's waiting events in order and leaves the rest marked.
TEST_F(SessionSearchTest, SlicesIndexWaitingEventsInOrder) {
  NewSession("ses_s", "S");
  for (int i = 0; i < 5; ++i)
    Append("ses_s", "user_message_committed", UserMessage("eta " + std::to_string(i)));
  // The messages are numbers 2 to 6. A slice of two takes 2 and 3 and moves the mark to 4, the
  // next takes 4 and 5 and moves it to 6, and the last finds one event and removes the mark. Count
  // gives -1 when there is no row to read.
  for (auto [took, from] : std::vector<std::pair<int64_t, int64_t>>{{2, 4}, {2, 6}, {1, -1}}) {
    int64_t done = -1;
    ASSERT_TRUE(db_->Transaction(Bg(), [&](Handle& tx) -> base::Result<void> {
      done = static_cast<int64_t>(ORU_TRY(internal::indexPendingSearch(tx, Bg(), "ses_s", 2)));
      return base::Ok();
    }));
    EXPECT_EQ(done, took);
    EXPECT_EQ(Count(*db_, "SELECT from_seq FROM session_search_backlog"), from);
  }
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM session_search"), 5);
}

// A process that stored its events and ended before any of them was indexed: the next process
// finds them, since the marks are stored with the events.
TEST_F(SessionSearchTest, EventsOfAProcessThatDiedBeforeIndexingAreFound) {
  NewSession("ses_c", "C");
  const std::string path = DBPath();
  // The child opens its own connection, since an SQLite connection must not be used across a fork.
  // It ends by SIGKILL, which runs no destructors or exit handlers, so nothing gets a chance to
  // index on the way out. The return values 3, 4 and 5 tell which step went wrong.
  pid_t child = testing::ForkChild([&] {
    auto db = Database::Open("", path, Logger());
    if (!db) return 3;
    auto repo = NewSessionRepository(**db);
    for (int i = 0; i < 3; ++i) {
      if (!repo->AppendEvent(Bg(), Event("ses_c", 2 + i, "user_message_committed",
                                         UserMessage("delta " + std::to_string(i))))) {
        return 4;
      }
    }
    ::kill(::getpid(), SIGKILL);
    return 5;
  });
  ASSERT_NE(child, -1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that returned a code instead of being killed fails here, and the printed status shows
  // the code.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  Database& reopened = OpenDB();
  auto repo = NewSessionRepository(reopened);
  // The mark holds the lowest waiting number: creation was 1, so the child's first message is 2.
  EXPECT_EQ(Count(reopened, "SELECT from_seq FROM session_search_backlog"), 2);
  auto hits = repo->SearchSession(Bg(), "delta", standard::SessionID("ses_c"), 10);
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_EQ(hits->size(), 3u);
  EXPECT_EQ(Count(reopened, "SELECT count(*) FROM session_search_backlog"), 0);
}

TEST_F(SessionSearchTest, LimitsAreClamped) {
  NewSession("ses_l", "L");
  // Sixty rows are more than the upper limit, so the 50 found below comes from the clamp and not
  // from a lack of matches.
  for (int i = 0; i < 60; ++i)
    Append("ses_l", "user_message_committed", UserMessage("needle " + std::to_string(i)));
  EXPECT_EQ(repo_->SearchSessions(Bg(), "needle", "", "", 0)->size(), 10u);
  EXPECT_EQ(repo_->SearchSessions(Bg(), "needle", "", "", 500)->size(), 50u);
  EXPECT_EQ(repo_->SearchSessions(Bg(), "needle", "", "", 3)->size(), 3u);
}

}  // namespace
}  // namespace oru::store::database
