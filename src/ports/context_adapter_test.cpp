/*
 * Exercises the context adapter at three depths. The prompt tests run without any session, on
 * temporary folders with instruction files, and look at the system text of the built request. The
 * pressure tests append nodes to a session in a temporary store and check the verdict, and whether
 * the check's read is used again by the next request. The compaction tests add a scripted provider
 * to that store and compare the resulting records, the requests the provider received and the
 * notices sent.
 */
#include "ports/context_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"
#include "store/session/test_util.h"
#include "testkit/temp_dir.h"

namespace oru::ports {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Two project folders with different instruction files, so the text of a request shows which
// folder it was built for. The adapter gets no sessions, hence no history reaches the request.
class ContextAdapterPromptTest : public ::testing::Test {
 protected:
  // The files have to exist before Adapter() is called, since the constructor reads the launch
  // folder once and does not look again.
  void SetUp() override {
    ws_ = (dir_.Path() / "ws").string();
    other_ = (dir_.Path() / "other").string();
    fs::create_directories(ws_);
    fs::create_directories(other_);
    Write(ws_ + "/AGENTS.md", "launch rules");
    Write(other_ + "/AGENTS.md", "other rules v1");
  }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the next read. Writing again replaces the old content.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // The first calculator argument is the one that limits the system prompt: tests lower it to 100
  // to make the prompt overflow. The home folder is only named here, not created.
  std::unique_ptr<ContextAdapter> Adapter(int64_t system_budget = 4000) {
    ContextAdapterSettings s;
    s.prompt_builder = std::make_shared<rt::SystemPromptBuilder>();
    s.oru_home = (dir_.Path() / "home").string();
    s.workspace_dir = ws_;
    return std::make_unique<ContextAdapter>(
        nullptr, agent::context::BudgetCalculator(system_budget, 6000, 6000, 2000), s);
  }
  static rt::ContextBuildParams Params(const std::string& working_directory) {
    rt::ContextBuildParams p;
    p.session_id = st::SessionID("ses_1");
    p.cycle_snapshot.model.context_window = 128000;
    p.cycle_snapshot.working_directory = working_directory;
    p.turn_snapshot.original_request = "go";
    return p;
  }
  // Joins the text parts with a newline after each one, which is why a lone "parent prompt" is
  // expected as "parent prompt\n".
  static std::string SystemText(const st::ModelRequest& r) {
    std::string out;
    for (const auto& c : r.system) {
      if (c.text) out += c.text->text + "\n";
    }
    return out;
  }

  testkit::TempDir dir_;
  std::string ws_, other_;
};

TEST_F(ContextAdapterPromptTest, ProjectInstructionsFollowTheCyclesFolder) {
  auto a = Adapter();
  auto bg = base::Context::Background();
  std::string launch = SystemText(a->BuildRequest(bg, Params(ws_)).value());
  EXPECT_THAT(launch, HasSubstr("You are Oru, a local-first coding agent."));
  EXPECT_THAT(launch, HasSubstr("launch rules"));
  EXPECT_THAT(launch, HasSubstr("Working directory: " + ws_));
  // The custom-model folder is known, so the configuration section is there.
  EXPECT_THAT(launch, HasSubstr("Oru configuration: Docs(doc=\"paths\")"));

  // The same adapter now serves a second folder, so its launch copy must not leak into this
  // request.
  std::string other = SystemText(a->BuildRequest(bg, Params(other_)).value());
  EXPECT_THAT(other, HasSubstr("other rules v1"));
  EXPECT_THAT(other, Not(HasSubstr("launch rules")));

  // Another folder's files are cached until forgotten.
  Write(other_ + "/AGENTS.md", "other rules v2");
  // The file already says v2; seeing v1 proves that the answer came from the cache.
  EXPECT_THAT(SystemText(a->BuildRequest(bg, Params(other_)).value()), HasSubstr("v1"));
  // The padding checks that forgetting trims the folder as the lookup does. Untrimmed, the key
  // would not match and v1 would still be served below.
  a->ForgetProjectContext("  " + other_ + " ");
  EXPECT_THAT(SystemText(a->BuildRequest(bg, Params(other_)).value()), HasSubstr("v2"));
}

TEST_F(ContextAdapterPromptTest, FrozenSystemIsKeptAndOverflowFailsTheRequest) {
  auto bg = base::Context::Background();
  auto p = Params(ws_);
  p.frozen_system.push_back(st::NewTextContent("parent prompt"));
  // A frozen prompt is reused as it is, even where building one would overflow.
  auto frozen = Adapter(100)->BuildRequest(bg, p);
  ASSERT_TRUE(frozen.has_value()) << frozen.error().Message();
  EXPECT_EQ(SystemText(*frozen), "parent prompt\n");

  auto r = Adapter(100)->BuildRequest(bg, Params(ws_));
  ASSERT_FALSE(r.has_value());
  // The builder's error passes through BuildRequest with its type intact, so a caller can go by
  // the code instead of the text.
  const auto* se = r.error().As<st::StructuredError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "context.overflow");
  EXPECT_THAT(se->message, HasSubstr("exceed budget of 100 tokens"));
}

TEST_F(ContextAdapterPromptTest, ConfigPathsUsePosixSeparators) {
  auto p = Adapter()->ConfigPaths({"/skills"}, {"/mcp.json"});
  EXPECT_EQ(p.custom_model_dir, (dir_.Path() / "home").string() + "/custom");
  EXPECT_EQ(p.skill_dirs, std::vector<std::string>{"/skills"});
  EXPECT_EQ(p.mcp_config_files, std::vector<std::string>{"/mcp.json"});
  // Without a home folder no custom-model folder is named.
  ContextAdapter bare(nullptr, agent::context::BudgetCalculator(4000, 6000, 6000, 2000));
  // Both lists are empty and no config file is set, so a custom-model folder would be the one
  // thing that could make the result non-empty.
  EXPECT_TRUE(bare.ConfigPaths({}, {}).Empty());
}

}  // namespace
}  // namespace oru::ports

namespace oru::ports {
namespace {

namespace sst = store::session::testing;

// Runs the check against a session in a temporary store. Nodes form one chain through last_, and
// Decide builds a fresh adapter for each call, so no switch setting carries over between calls.
class ShouldCompactTest : public sst::TempDirTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, as the store is opened under root_.
    sst::TempDirTest::SetUp();
    store_ = sst::OpenStore(root_ + "/data");
    sessions_ = std::make_shared<SessionAdapter>(store_.manager);
    session_ = store_.manager->CreateSession(base::Context::Background(), "t").value()->ID();
    branch_ = sessions_->Projection(base::Context::Background(), session_).value().branch_id;
  }
  // Each node follows the previous one; text of about `tokens` tokens.
  void Add(std::string_view role, int tokens) {
    std::string id = "n" + std::to_string(count_++);
    // Sizes text at 3.5 characters a token, multiplying first to stay in whole numbers: 3000
    // tokens become 10500 characters, and 10 become 35.
    auto n = sst::TextNode(id, last_, role == "user" ? "user_message" : "assistant_message", role,
                           std::string(static_cast<size_t>(tokens) * 7 / 2, 'w'), "");
    // The next node names this one as its parent; the assertion below leaves only Add when it
    // fails, so the calling test carries on.
    last_ = id;
    nlohmann::json j = n;
    ASSERT_TRUE(sessions_->AppendDurable(base::Context::Background(), session_, {}, {}, {},
                                         st::EventType("node_created"), j.dump()));
  }
  // live: the automatic switch as changed after start-up.
  rt::CompactionDecision Decide(agent::context::CompactionThresholds t,
                                std::optional<bool> live = std::nullopt) {
    ContextAdapterSettings s;
    s.compaction = t;
    ContextAdapter a(sessions_, agent::context::BudgetCalculator(0, 0, 0, 0), s);
    if (live) a.SetAutoCompact(*live);
    EXPECT_EQ(a.AutoCompact(), live.value_or(t.auto_compact));
    rt::CompactionCheck check;
    check.model.ref.model_id = st::ModelID("m");
    // A round window makes the limits easy to read off: shares of 0.7, 0.85 and 0.95 give 7000,
    // 8500 and 9500 tokens.
    check.model.context_window = 10000;
    check.budget = a.CalculateBudget(check.model);
    auto d = a.ShouldCompact(base::Context::Background(), session_, branch_, check);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    // A failed check has been reported by now; the empty decision lets the test go on without
    // touching a missing value.
    return d.value_or(rt::CompactionDecision{});
  }

  sst::Store store_;
  std::shared_ptr<SessionAdapter> sessions_;
  st::SessionID session_;
  st::BranchID branch_;
  std::string last_;
  int count_ = 0;
};

// Automatic compaction on, followed by the soft, hard and emergency shares of the window.
constexpr agent::context::CompactionThresholds kOn{true, 0.7, 0.85, 0.95};

TEST_F(ShouldCompactTest, HistoryOverTheWindowIsCompacted) {
  // Four nodes of about 3000 tokens make some 12000, over the emergency limit of 9500. Two full
  // exchanges also leave an earlier one to summarise before the current turn.
  for (auto role : {"user", "assistant", "user", "assistant"}) Add(role, 3000);
  auto d = Decide(kOn);
  EXPECT_TRUE(d.should_compact) << d.reason;
  EXPECT_EQ(d.pressure.level.String(), "emergency");
  EXPECT_GE(d.pressure.projected_input_tokens, 12000);
  EXPECT_EQ(d.pressure.window_tokens, 10000);
  EXPECT_EQ(d.pressure.soft_limit_tokens, 7000);
  EXPECT_EQ(d.reason, fmt::format("projected request uses {} of 10000 window tokens (soft 7000 "
                                  "hard 8500 emergency 9500)",
                                  d.pressure.projected_input_tokens));
  // Switched off: the same pressure, no compaction, the plain reason.
  auto off = Decide({false, 0.7, 0.85, 0.95});
  EXPECT_FALSE(off.should_compact);
  EXPECT_EQ(off.pressure.level.String(), "emergency");
  EXPECT_EQ(off.reason, d.reason);
  // The switch changed while running counts, either way.
  EXPECT_FALSE(Decide(kOn, false).should_compact);
  EXPECT_TRUE(Decide({false, 0.7, 0.85, 0.95}, true).should_compact);
}

TEST_F(ShouldCompactTest, SmallOrUncompressibleHistoryIsLeftAlone) {
  Add("user", 100);
  EXPECT_FALSE(Decide(kOn).should_compact);
  EXPECT_EQ(Decide(kOn).pressure.level.String(), "normal");
  // Two nodes are never compacted, whatever the pressure.
  Add("assistant", 12000);
  auto two = Decide(kOn);
  EXPECT_EQ(two.pressure.level.String(), "emergency");
  EXPECT_FALSE(two.should_compact);
  // Everything after the only user message is the current turn.
  Add("assistant", 100);
  auto blocked = Decide(kOn);
  EXPECT_FALSE(blocked.should_compact);
  // The leading semicolon shows that the plan's reason is added after the pressure text and does
  // not replace it.
  EXPECT_THAT(blocked.reason,
              HasSubstr("; nothing compressible right now (compaction: no compressible prefix: "
                        "the must-keep current turn covers the whole history)"));
}

// The check's read of the branch serves the request built after it only while the branch is
// as it was read: a stored event moves the session's seq, and a folded one that was not stored
// moves no seq but the branch's head.
TEST_F(ShouldCompactTest, TheChecksReadServesTheRequestOnlyWhileTheBranchIsUnchanged) {
  auto bg = base::Context::Background();
  Add("user", 10);
  Add("assistant", 10);
  ContextAdapter a(sessions_, agent::context::BudgetCalculator(4000, 6000, 6000, 2000), {});
  rt::CompactionCheck check;
  check.model.ref.model_id = st::ModelID("m");
  check.model.context_window = 100000;
  check.budget = a.CalculateBudget(check.model);
  // Runs a full check and keeps only its read, the way the runtime would hand it to the next
  // request.
  auto checked = [&] { return a.ShouldCompact(bg, session_, branch_, check).value().read; };
  rt::ContextBuildParams p;
  p.session_id = session_;
  p.branch_id = branch_;
  p.cycle_snapshot.model = check.model;
  // The message count tells which read was used: a stale one gives the old number, a fresh one the
  // new.
  auto messages = [&](std::shared_ptr<const rt::ContextRead> read) {
    p.read = std::move(read);
    auto r = a.BuildRequest(bg, p);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->messages.size() : 0;
  };
  auto read = checked();
  ASSERT_NE(read, nullptr);
  // Nothing has changed since the check, so the count is the same with the read and without it.
  EXPECT_EQ(messages(read), 2u);
  EXPECT_EQ(messages(nullptr), 2u);

  Add("user", 10);
  // Add stores its event, which raises the seq; the two-message read is dropped and the third
  // message appears.
  EXPECT_EQ(messages(read), 3u);

  // A compaction stored after the check moves no head.
  read = checked();
  st::Compaction c;
  c.id = st::CompactionID("cmp_0000000000000001");
  c.session_id = session_;
  c.branch_id = branch_;
  // The record covers n0 to n1 of the three nodes, so n2 stays outside it.
  c.from = st::NodeID("n0");
  c.through = st::NodeID("n1");
  c.summary = "what came before";
  c.created_at = base::Now();
  nlohmann::json cj = c;
  ASSERT_TRUE(sessions_->AppendDurable(bg, session_, {}, {}, {},
                                       st::EventType("compaction_created"), cj.dump()));
  // Measured with no shared read instead of being written as a number, so the test does not depend
  // on how a summary is laid out in messages.
  const size_t compacted = messages(nullptr);
  // If the compacted count were also 3, a stale read would pass the next expectation unnoticed.
  ASSERT_NE(compacted, 3u);
  EXPECT_EQ(messages(read), compacted);

  read = checked();
  auto node = sst::TextNode("unstored", last_, "assistant_message", "assistant", "folded only");
  auto event = sst::NodeEvent(node);
  event.session_id = session_;
  // A transient event is folded into the session without being stored, so the seq stands still and
  // only the comparison of heads can reveal the change.
  event.durability = st::kEventDurabilityTransient;
  auto handle = sessions_->getHandle(bg, session_).value();
  const uint64_t seq = handle->SeqCounter();
  ASSERT_TRUE(handle->AppendCommittedEvent(bg, event).has_value());
  // Guards the premise: had the seq moved, the last expectation would pass without the head ever
  // being compared.
  ASSERT_EQ(handle->SeqCounter(), seq);
  EXPECT_EQ(messages(read), compacted + 1);
}

TEST_F(ShouldCompactTest, UnknownSessionFails) {
  // The branch ID still belongs to the real session, so the failure comes from looking up the
  // session.
  session_ = st::SessionID("ses_missing");
  ContextAdapter a(sessions_, agent::context::BudgetCalculator(0, 0, 0, 0), {});
  EXPECT_FALSE(a.ShouldCompact(base::Context::Background(), session_, branch_, {}).has_value());
}

// A provider that answers every request with the same events, or fails to start.
class ScriptedProvider : public st::Provider, public rt::ProviderRegistry {
 public:
  // Copied into each stream when it is opened, so a test may change the script between calls.
  std::vector<st::ModelEvent> events;
  std::optional<base::Error> fail;
  // Recorded before the failure is considered, so calls that fail are counted too.
  std::vector<st::ModelRequest> requests;

  st::ProviderID ID() const override { return st::ProviderID("p"); }
  std::string Name() const override { return "p"; }
  std::shared_ptr<st::Provider> Get(const st::ProviderID& id) override {
    // A shared pointer with an empty owner: it points at this object but does not keep it alive or
    // delete it, so the provider must outlive whoever holds the pointer.
    return id == ID() ? std::shared_ptr<st::Provider>(std::shared_ptr<st::Provider>{}, this)
                      : nullptr;
  }
  base::Result<std::unique_ptr<st::ModelStream>> Stream(const base::Context&,
                                                        const st::ModelRequest& r) override {
    requests.push_back(r);
    if (fail) return *fail;
    struct S : st::ModelStream {
      std::vector<st::ModelEvent> events;
      void Events(const st::ModelEventYield& yield) override {
        // Stops as soon as the consumer returns false, even with events left.
        for (const auto& e : events)
          if (!yield(e, std::nullopt)) return;
      }
      base::Result<void> Close() override { return base::Ok(); }
    };
    auto s = std::make_unique<S>();
    s->events = events;
    return std::unique_ptr<st::ModelStream>(std::move(s));
  }
  static st::ModelEvent Text(std::string t) {
    st::ModelEvent e;
    e.type = st::kModelEventTextDelta;
    e.data.text = std::move(t);
    return e;
  }
};

class Scrubber : public foundation::log::Redactor {
 public:
  std::string RedactString(std::string_view text) const override {
    std::string s(text);
    // Searches again from the start after each replacement. The loop ends because the inserted
    // text does not contain the word being sought; 6 is that word's length.
    for (size_t p; (p = s.find("sekrit")) != std::string::npos;) s.replace(p, 6, "[REDACTED]");
    return s;
  }
};

// Adds a scripted model and a record of user notices to the stored session, so a test can compare
// what was asked of the model with what came of it.
class CompactTest : public ShouldCompactTest {
 protected:
  std::shared_ptr<ContextAdapter> Adapter(std::shared_ptr<const foundation::log::Redactor> r = nullptr) {
    ContextAdapterSettings s;
    s.compaction = kOn;
    // Non-owning, as the provider is a member of the fixture; adapters made here must not outlive
    // the test.
    s.providers = std::shared_ptr<rt::ProviderRegistry>(std::shared_ptr<rt::ProviderRegistry>{},
                                                        &provider_);
    s.redactor = std::move(r);
    s.notify = [this](const std::string& n) { notices_.push_back(n); };
    // Made as a shared object because the class derives from enable_shared_from_this, which works
    // only under an owning shared pointer.
    return std::make_shared<ContextAdapter>(sessions_, agent::context::BudgetCalculator(0, 0, 0, 0),
                                            s);
  }
  st::Model Model(int64_t window = 100000, int64_t max_output = 0) {
    st::Model m;
    // The provider ID matches ScriptedProvider::ID(); with any other ID the registry lookup
    // returns null.
    m.ref = {st::ProviderID("p"), st::ModelID("m")};
    m.context_window = window;
    m.max_output = max_output;
    return m;
  }
  st::ContextBudget Budget(int64_t reserved = 10000) {
    st::ContextBudget b;
    b.reserved_output = reserved;
    return b;
  }
  // Two exchanges: the first is summarised, the second is the current turn's.
  void History() {
    // Six nodes of about 9000 tokens, some 54000 together, which fits the default window of
    // 100000. In an empty session they are n0 to n5, with the user's at the even numbers.
    for (auto role : {"user", "assistant", "user", "assistant", "user", "assistant"}) Add(role, 9000);
  }

  ScriptedProvider provider_;
  std::vector<std::string> notices_;
};

TEST_F(CompactTest, ModelSummaryMakesTheRecord) {
  History();
  // The word to scrub sits in the second delta, so the test covers both the joining of deltas and
  // the scrubbing of the joined text.
  provider_.events = {ScriptedProvider::Text("Summary: built "), ScriptedProvider::Text("the sekrit parser.")};
  auto a = Adapter(std::make_shared<Scrubber>());
  auto c = a->CompactForModel(base::Context::Background(), session_, branch_, Budget(), Model(100000, 4000), "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->mode, "llm");
  EXPECT_EQ(c->model, "p/m");
  EXPECT_EQ(c->from.String(), "n0");
  EXPECT_EQ(c->state.narrative_summary, "Summary: built the [REDACTED] parser.");
  EXPECT_THAT(c->summary, HasSubstr("[REDACTED]"));
  EXPECT_THAT(c->summary, Not(HasSubstr("sekrit")));
  // Only the user messages of the range are kept.
  ASSERT_FALSE(c->keep.empty());
  // Takes the number out of the ID: "n2" gives 2, and an even number is a user node because
  // History started at n0.
  for (const auto& id : c->keep) EXPECT_EQ((std::stoi(id.String().substr(1)) % 2), 0) << id.String();
  EXPECT_GT(c->token_before, c->token_after);
  ASSERT_EQ(provider_.requests.size(), 1u);
  const auto& r = provider_.requests[0];
  // The request's ID is derived from the record's, which ties the model call to the compaction it
  // served.
  EXPECT_EQ(r.request_id.String(), "req_" + c->id.String());
  EXPECT_EQ(r.max_tokens, 4000);
  EXPECT_EQ(r.reasoning_effort.String(), "off");
  ASSERT_EQ(r.system.size(), 1u);
  EXPECT_TRUE(r.system[0].text->text.starts_with("You are a context summarization assistant."));
}

TEST_F(CompactTest, ModesWhenTheModelFailsOrSaysNothing) {
  History();
  auto a = Adapter();
  auto ctx = base::Context::Background();
  // Makes the call fail when the stream is opened, before any event is delivered.
  provider_.fail = base::Error::New("service down");
  // Lenient: the mechanical summary stands in.
  auto lenient = a->CompactForModel(ctx, session_, branch_, Budget(), Model(), "");
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ(lenient->mode, "deterministic_fallback");
  EXPECT_FALSE(lenient->summary.empty());
  // Strict (the runner's primary summariser): a retryable summarize failure.
  agent::context::CompactionInput in;
  // The summarisers take one input structure instead of separate arguments; it is filled with the
  // same session, model and budget as the lenient call, so only the mode differs.
  in.session_id = session_;
  in.branch_id = branch_;
  in.model = Model();
  in.budget = Budget();
  auto strict = a->CompactionSummarizer()->Summarize(ctx, in, nullptr);
  ASSERT_FALSE(strict);
  // The pair holds the stage that failed and whether another try makes sense.
  EXPECT_EQ(agent::context::ClassifyCompactionError(strict.error()),
            std::make_pair(std::string("summarize"), true));
  // The fallback summariser never calls the model.
  size_t asked = provider_.requests.size();
  auto fallback = a->CompactionFallback()->Summarize(ctx, in, nullptr);
  ASSERT_TRUE(fallback) << fallback.error().Message();
  EXPECT_EQ(fallback->compaction.mode, "deterministic_fallback");
  EXPECT_EQ(provider_.requests.size(), asked);
  // No text deltas but a final message: its text is the summary.
  provider_.fail.reset();
  // The script now has a single completion event, so the summary can come only from the message it
  // carries.
  st::ModelEvent done;
  done.type = st::kModelEventComplete;
  st::AssistantMessage m;
  m.content.push_back(st::NewTextContent("from the final message"));
  done.data.message = m;
  provider_.events = {done};
  auto final_only = a->CompactForModel(ctx, session_, branch_, Budget(), Model(), "");
  ASSERT_TRUE(final_only);
  EXPECT_EQ(final_only->state.narrative_summary, "from the final message");
  // A model without a registered provider: mechanical.
  st::Model other = Model();
  // The registry returns null for this ID. The script would still deliver text, so the mechanical
  // mode shows that no model summary was used.
  other.ref.provider_id = st::ProviderID("elsewhere");
  auto unknown = a->CompactForModel(ctx, session_, branch_, Budget(), other, "");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->mode, "deterministic_fallback");
}

TEST_F(CompactTest, SummaryBudgetAndEmergencyBound) {
  History();
  provider_.events = {ScriptedProvider::Text("short")};
  auto a = Adapter();
  auto ctx = base::Context::Background();
  struct Case {
    int64_t reserved, max_output, want;
  } cases[] = {{10000, 4000, 4000}, {10000, 0, 8000}, {1, 0, 4096}};
  for (const auto& c : cases) {
    ASSERT_TRUE(a->CompactForModel(ctx, session_, branch_, Budget(c.reserved), Model(100000, c.max_output), ""));
    EXPECT_EQ(provider_.requests.back().max_tokens, c.want) << c.reserved << " " << c.max_output;
  }
  // A window too small for the prefix: the record is marked emergency whatever the model said.
  auto small = a->CompactForModel(ctx, session_, branch_, Budget(), Model(12000), "");
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->mode, "emergency");
}

TEST_F(CompactTest, FocusInstructionsAndBlockedPlans) {
  auto a = Adapter();
  auto ctx = base::Context::Background();
  // A single node leaves nothing to summarise. History() then begins at n1, so in this test the
  // user nodes after the first have odd numbers.
  Add("user", 10);
  auto blocked = a->CompactForModel(ctx, session_, branch_, Budget(), Model(), "");
  ASSERT_FALSE(blocked);
  // Checked by identity as well as by text: callers recognise a blocked plan through the wrapped
  // error, whatever reason is added to it.
  EXPECT_TRUE(blocked.error().Is(rt::ErrNoCompressiblePrefix())) << blocked.error().Message();
  EXPECT_THAT(blocked.error().Message(), HasSubstr("not enough uncompacted history"));

  History();
  provider_.events = {ScriptedProvider::Text("ok")};
  // A user message of 1500 characters, appended directly so that last_ stays as it was. It becomes
  // the latest request, and the prompt is expected to quote its first 1000 characters followed by
  // an ellipsis.
  auto long_request = sst::TextNode("long", last_, "user_message", "user", std::string(1500, 'q'), "");
  nlohmann::json j = long_request;
  ASSERT_TRUE(sessions_->AppendDurable(ctx, session_, {}, {}, {}, st::EventType("node_created"), j.dump()));
  ASSERT_TRUE(a->CompactForModel(ctx, session_, branch_, Budget(), Model(), ""));
  std::string prompt = provider_.requests.back().messages[0].content[0].text->text;
  EXPECT_THAT(prompt, HasSubstr("The conversation continues with this request: \"" +
                                std::string(1000, 'q') + "…\". Keep the facts"));
  // Instructions from the user take the place of the sentence about the continuing request, so the
  // two must not appear together.
  ASSERT_TRUE(a->CompactForModel(ctx, session_, branch_, Budget(), Model(), "  keep the paths  "));
  prompt = provider_.requests.back().messages[0].content[0].text->text;
  EXPECT_THAT(prompt, HasSubstr("keep the paths"));
  EXPECT_THAT(prompt, Not(HasSubstr("The conversation continues")));
}

TEST_F(CompactTest, FailureNotices) {
  auto a = Adapter();
  // No reason is set, and the notice is expected to say "context pressure" in its place. degraded
  // marks a failure after which a mechanical summary was still made.
  rt::CompactionFailure f{.err = base::Error::New("boom"), .degraded = true};
  a->OnCompactionFailure(f);
  f.degraded = false;
  f.input.reason = "overflow";
  a->OnCompactionFailure(f);
  // Compares number and order too, so each failure has to produce exactly one notice.
  EXPECT_THAT(notices_, ::testing::ElementsAre(
                            "Context compaction fell back to a mechanical summary (context "
                            "pressure): boom",
                            "Context compaction failed (overflow): boom"));
}

}  // namespace
}  // namespace oru::ports
