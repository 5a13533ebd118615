/*
 * Checks both adapters against a FakeMemory that is loaded with canned answers and records what it
 * was asked. The tests set fields such as summaries, recall or fail, call an adapter, then compare
 * the result and the recorded calls, which show the project each session was resolved to.
 * Partition supplies the sessions: one with a project, one known but with an empty project, and
 * the rest unknown. The recorded lists grow through a test unless cleared, so expected values
 * depend on the order of the calls.
 */
#include "ports/memory_adapter.h"

#include <gtest/gtest.h>

#include "ports/memory_test_util.h"

namespace oru::ports {
namespace {

using testing::FakeMemory;

// Knows session "known" as project "42" and "blank" with an empty project.
std::pair<std::string, bool> Partition(const st::SessionID& s) {
  // The id differs from the fake's "default", so a recorded call shows which of the two was
  // chosen.
  if (s.String() == "known") return {"42", true};
  // Found but empty, which must be treated like a session that is not known.
  if (s.String() == "blank") return {"", true};
  return {"", false};
}

// GoogleTest builds a new fixture for each test, so canned answers and recorded calls do not leak
// from one test to the next.
class MemoryAdapterTest : public ::testing::Test {
 protected:
  base::Context bg_ = base::Context::Background();
  std::shared_ptr<FakeMemory> svc_ = std::make_shared<FakeMemory>();
};

// People is used as the probe because it passes the resolved project straight to the service.
TEST_F(MemoryAdapterTest, SessionsTheyCannotPlaceWorkOnTheDefaultProject) {
  auto with = MemoryAdapter::New(svc_, Partition).value();
  // nullptr makes an empty std::function, the case in which no lookup may be attempted.
  auto without = MemoryAdapter::New(svc_, nullptr).value();
  struct Case {
    MemoryAdapter* adapter;
    std::string session, want;
  };
  // Only the first row reaches "42". The others cover an empty session, an unknown one, a known
  // one with an empty project, and an adapter without a partition, where even "known" gets the
  // default.
  for (const auto& c : std::vector<Case>{{with.get(), "known", "42"},
                                         {with.get(), "", "default"},
                                         {with.get(), "stranger", "default"},
                                         {with.get(), "blank", "default"},
                                         {without.get(), "known", "default"}}) {
    // Without clearing, the calls of earlier rows would still be in the list and the comparison
    // below would fail from the second row on.
    svc_->calls.clear();
    ASSERT_TRUE(c.adapter->People(bg_, st::SessionID(c.session), 7));
    EXPECT_EQ(svc_->calls, std::vector<std::string>{"PeopleFor " + c.want + " 7"}) << c.session;
  }
  EXPECT_FALSE(MemoryAdapter::New(nullptr, Partition));
  EXPECT_FALSE(MemoryWriteAdapter::New(nullptr, Partition));
}

// Covers both digest routes without a profile first, then adds a profile and shrinks the digest
// step by step.
TEST_F(MemoryAdapterTest, SummaryJudgesOnlyTheDefaultProjectAndPutsTheProfileFirst) {
  auto a = MemoryAdapter::New(svc_, Partition).value();
  svc_->summaries = {{"default", "v1\nthe default digest"}, {"42", "v1\n\nproject digest\n"}};

  // No profile: the digest as it came, header included.
  EXPECT_EQ(a->MemorySummary(bg_, st::SessionID("stranger"), "q?"),
            (std::pair<std::string, bool>{"v1\nthe default digest", true}));
  EXPECT_EQ(a->MemorySummary(bg_, st::SessionID("known"), "q?"),
            (std::pair<std::string, bool>{"v1\n\nproject digest\n", true}));
  // The query shows up only in the default project's call; the one for "42" carries just the
  // project.
  EXPECT_EQ(svc_->calls, (std::vector<std::string>{"SummaryFor q?", "SummaryForPartition 42"}));

  // Only "42" gets a profile. From here the "v1" line must vanish, since the digest is no longer
  // at the start of the text.
  svc_->profiles = {{"42", "Owner: Ada"}};
  EXPECT_EQ(a->MemorySummary(bg_, st::SessionID("known"), "q"),
            (std::pair<std::string, bool>{"Owner: Ada\n\nproject digest", true}));
  // A digest of only its header, or none at all: the profile alone, found.
  svc_->summaries["42"] = "  v1  \n";
  EXPECT_EQ(a->MemorySummary(bg_, st::SessionID("known"), "q"),
            (std::pair<std::string, bool>{"Owner: Ada", true}));
  // Now the service has no digest for the project at all, and the profile must still turn the
  // answer into a found one.
  svc_->summaries.erase("42");
  EXPECT_EQ(a->MemorySummary(bg_, st::SessionID("known"), "q"),
            (std::pair<std::string, bool>{"Owner: Ada", true}));
}

TEST(StripSummaryHeaderTest, DropsOnlyAVersionFirstLine) {
  // Besides plain headers, the cases pin that another version line stays, that "v1" further down
  // is ordinary text, and that input without a header is still trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v1\nbody", "body"},     {" v1 \n  body  \n", "body"}, {"v1", ""},
      {"v2\nbody", "v2\nbody"}, {"  body\nv1", "body\nv1"},   {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripSummaryHeader(in), want) << in;
}

TEST_F(MemoryAdapterTest, RecallSkipsBlankResultsAndNotesWhatWasUsed) {
  auto a = MemoryAdapter::New(svc_, Partition).value();
  // One hit for each path: a summary to trim, a blank summary that falls back to the raw memory, a
  // hit with no text at all, and a plain summary.
  svc_->recall = {{.source_id = "s1", .summary = "  summary one \n"},
                  {.source_id = "s2", .summary = " ", .raw_memory = "\traw two "},
                  {.source_id = "s3", .summary = "\n", .raw_memory = "  "},
                  {.source_id = "s4", .summary = "four"}};
  auto got = a->RankedRecall(bg_, st::SessionID("known"), "tea", 3);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<agent::runtime::MemoryRecall>{
                      {"s1", "summary one"}, {"s2", "raw two"}, {"s4", "four"}}));
  ASSERT_EQ(svc_->used.size(), 1u);
  EXPECT_EQ(svc_->used[0].first, "42");
  // Four, not three: s3 is left out of the answer but still counts among the noted results.
  EXPECT_EQ(svc_->used[0].second.size(), 4u);

  svc_->fail = base::Error::New("index broken");
  auto failed = a->RankedRecall(bg_, st::SessionID("known"), "tea", 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "index broken");
  // Search has to stop at the error before it notes anything, just as RankedRecall does; the size
  // check below covers both.
  EXPECT_FALSE(a->Search(bg_, st::SessionID("known"), "tea", 3));
  EXPECT_EQ(svc_->used.size(), 1u);  // nothing noted for a failed call

  // A single read must be noted as well, as a list with one id under the session's project.
  svc_->read = MemorySearchResult{.source_id = "claim:c1"};
  auto read = a->Read(bg_, st::SessionID("known"), "claim:c1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(svc_->used.back(),
            (std::pair<std::string, std::vector<std::string>>{"42", {"claim:c1"}}));

  // No partition is needed here because a finished turn is passed on by session alone.
  auto observer = MemoryAdapter::New(svc_, nullptr).value();
  observer->OnTurnCompleted(st::SessionID("known"));
  EXPECT_EQ(svc_->completed, std::vector<std::string>{"known"});
}

// Runs the write calls in one sequence and leaves the check of their arguments to the list at the
// end.
TEST_F(MemoryAdapterTest, WritesMapOntoTheServiceInTheSessionsProject) {
  auto w = MemoryWriteAdapter::New(svc_, Partition).value();
  const st::SessionID known("known");

  auto note = w->Remember(bg_, known,
                          {.slug = "tea", .text = "likes tea", .cwd = "/w", .git_branch = "main"});
  ASSERT_TRUE(note);
  // The fake builds the id from project and slug, so "42" in it shows that the session's project
  // reached the service.
  EXPECT_EQ(note->source_id, "agent:42:tea");
  EXPECT_TRUE(note->updated);
  EXPECT_FALSE(note->readable);

  auto forgot = w->Forget(bg_, known, "agent:42:tea");
  ASSERT_TRUE(forgot);
  EXPECT_EQ(forgot->text, "agent:42:tea");
  EXPECT_TRUE(forgot->removed);

  auto confirmed = w->ConfirmClaim(bg_, known, "c1").value();
  EXPECT_EQ(confirmed.claim_id, "c1");
  EXPECT_EQ(confirmed.status, "confirmed");
  EXPECT_EQ(confirmed.statement, "likes tea");
  EXPECT_EQ(confirmed.change, "confirmed");
  EXPECT_EQ(w->CorrectClaim(bg_, known, "c1", "likes coffee").value().statement, "likes coffee");
  // An empty session goes to the default project, and a claim that is not found comes back as a
  // success with an empty id.
  EXPECT_EQ(w->ForgetClaim(bg_, st::SessionID(), "c2").value().claim_id, "");

  // No person is set yet, so this takes the not-found path. The quotation marks in the name check
  // that the message escapes them.
  auto missing = w->SetPersonKind(bg_, known, "Rex \"the dog\"", "pet");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "person \"Rex \\\"the dog\\\"\" not found");

  // With a person in place the same call succeeds, and the merge after it differs in the merged
  // flag.
  svc_->person = MemoryPerson{.id = "p1", .name = "Rex", .kind = "pet", .tier = "known"};
  auto kind = w->SetPersonKind(bg_, known, "Rex", "pet").value();
  EXPECT_EQ(kind.id, "p1");
  EXPECT_FALSE(kind.merged);
  auto merged = w->MergePeople(bg_, known, "Rex", "Rexy").value();
  EXPECT_EQ(merged.name, "Rex");
  EXPECT_EQ(merged.tier, "known");
  EXPECT_TRUE(merged.merged);

  // The whole record in call order. It includes the failed lookup of the dog, the one call on the
  // default project, and the "project" scope that MergePeople adds by itself.
  EXPECT_EQ(svc_->calls, (std::vector<std::string>{
                             "Remember 42 tea likes tea /w main",
                             "ForgetFor 42 agent:42:tea",
                             "ConfirmClaim 42 c1",
                             "CorrectClaim 42 c1 likes coffee",
                             "ForgetClaim default c2",
                             "SetPersonKindFor 42 Rex \"the dog\" pet",
                             "SetPersonKindFor 42 Rex pet",
                             "MergePeopleByName 42 project Rex Rexy",
                         }));
}

}  // namespace
}  // namespace oru::ports
