#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/session/manager.h"
#include "store/session/test_util.h"

namespace oru::store::session {
namespace {

namespace standard = foundation::standard;
using testing::NodeEvent;
using testing::TextNode;

class NamingTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = testing::OpenStore(root_ + "/data");
    ASSERT_TRUE(store_.manager);
  }

  HandlePtr Session(std::string_view title, const std::vector<standard::Node>& nodes) {
    auto h = *store_.manager->CreateSession(ctx_, title);
    for (const auto& node : nodes) {
      auto e = NodeEvent(node);
      e.session_id = h->ID();
      EXPECT_TRUE(h->AppendEvent(ctx_, e));
    }
    return h;
  }

  base::Context ctx_ = base::Context::Background();
  testing::Store store_;
};

TEST_F(NamingTest, PlaceholderTitlesTakeTheFirstUserText) {
  std::string long_text(150, 'x');
  auto image_only = TextNode("u1", "", "user_message", "user", "");
  image_only.message->content.push_back(
      standard::NewImageContent("image/png", "png", std::nullopt));
  auto assistant = TextNode("a1", "u1", "assistant_message", "assistant", "I am not the user");
  auto by_role = TextNode("u2", "a1", "note", "user", "  \t ");
  by_role.message->content.push_back(standard::NewTextContent("  Fix the login bug  "));

  struct Case {
    std::string title;
    std::vector<standard::Node> nodes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"NEW SESSION",
       {TextNode("u1", "", "user_message", "user", "  Fix the login bug ")},
       "Fix the login bug"},
      {"", {TextNode("u1", "", "user_message", "user", long_text)}, std::string(100, 'x') + "..."},
      {"oru tui",
       {TextNode("u1", "", "user_message", "user", std::string(100, 'y'))},
       std::string(100, 'y')},
      {"Oru Session", {image_only, assistant, by_role}, "Fix the login bug"},
      {"Release notes", {TextNode("u1", "", "user_message", "user", "anything")}, "Release notes"},
  };
  for (const auto& c : cases) {
    auto h = Session(c.title, c.nodes);
    uint64_t before = h->SeqCounter();
    auto named = h->AutoName(ctx_);
    EXPECT_FALSE(named.error) << c.title;
    EXPECT_EQ(named.title, c.want) << c.title;
    EXPECT_EQ(h->Session().title, c.want) << c.title;
    EXPECT_EQ(h->SeqCounter(), before + (c.want == c.title ? 0 : 1)) << c.title;
  }
}

TEST_F(NamingTest, OwnIdCountsAsUnnamedAndNoTextKeepsThePlaceholder) {
  auto h = Session("", {TextNode("u1", "", "user_message", "user", "hello")});
  ASSERT_TRUE(h->Rename(ctx_, "  " + h->ID().String() + " "));
  EXPECT_EQ(h->AutoName(ctx_).title, "hello");

  auto silent =
      Session("new session", {TextNode("a1", "", "assistant_message", "assistant", "hi")});
  uint64_t before = silent->SeqCounter();
  auto named = silent->AutoName(ctx_);
  EXPECT_EQ(named.title, "new session");
  EXPECT_EQ(silent->SeqCounter(), before);
}

TEST_F(NamingTest, FailedRenameKeepsTheTitle) {
  auto h = Session("new session", {TextNode("u1", "", "user_message", "user", "hello")});
  ASSERT_TRUE(h->Close());
  auto named = h->AutoName(ctx_);
  ASSERT_TRUE(named.error);
  EXPECT_EQ(named.error->Message(), "session writer is closed");
  EXPECT_EQ(named.title, "new session");
}

// A store whose reads fail once armed.
class FailingReadStore : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  bool fail = false;
  base::Result<void> VisitEventsAfter(const base::Context& ctx, const standard::SessionID& id,
                                      uint64_t after, const EventVisitor& visit) override {
    if (fail) return base::Error::New("disk gone");
    return inner_->VisitEventsAfter(ctx, id, after, visit);
  }
};

TEST_F(NamingTest, UnreadableEventsAreReportedAndKeepTheTitle) {
  auto h = Session("new session", {TextNode("u1", "", "user_message", "user", "hello")});
  auto store = std::make_shared<FailingReadStore>(store_.events);
  auto other = *Manager::New(store, root_ + "/data", {});
  ASSERT_TRUE(h->Close());
  auto opened = other->OpenSession(h->ID());
  ASSERT_TRUE(opened) << opened.error().Message();
  store->fail = true;
  auto named = (*opened)->AutoName(ctx_);
  ASSERT_TRUE(named.error);
  EXPECT_EQ(named.error->Message(), "disk gone");
  EXPECT_EQ(named.title, "new session");
}

// A store where another writer names the session while the events are read.
class RenamedWhileReadStore : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::function<void()> during_read;
  base::Result<void> VisitEventsAfter(const base::Context& ctx, const standard::SessionID& id,
                                      uint64_t after, const EventVisitor& visit) override {
    if (auto f = std::exchange(during_read, nullptr)) f();
    return inner_->VisitEventsAfter(ctx, id, after, visit);
  }
};

TEST_F(NamingTest, ANameGivenWhileTheEventsAreReadWins) {
  auto h = Session("new session", {TextNode("u1", "", "user_message", "user", "hello")});
  auto store = std::make_shared<RenamedWhileReadStore>(store_.events);
  auto other = *Manager::New(store, root_ + "/data", {});
  ASSERT_TRUE(h->Close());
  auto opened = other->OpenSession(h->ID());
  ASSERT_TRUE(opened) << opened.error().Message();
  store->during_read = [&] {
    auto head = store_.events->LoadSessionHead(ctx_, h->ID());
    ASSERT_TRUE(head);
    auto renamed = newDurableEvent(h->ID(), standard::EventKind::kSessionRenamed, base::Now(),
                                   base::RawJson::FromJson({{"title", "Chosen"}}));
    renamed.seq = head->last_seq + 1;
    auto appended = store_.events->AppendEvent(ctx_, renamed);
    ASSERT_TRUE(appended) << appended.error().Message();
  };
  auto named = (*opened)->AutoName(ctx_);
  EXPECT_FALSE(named.error);
  EXPECT_EQ(named.title, "Chosen");
  auto head = store_.events->LoadSessionHead(ctx_, h->ID());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->session.title, "Chosen");
}

// A store where this process's `/name` is given just after the stored name was checked.
class NamedWhileCheckedStore : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::function<void()> during_check;
  base::Result<SessionHead> LoadSessionHead(const base::Context& ctx,
                                            const standard::SessionID& id) override {
    auto head = inner_->LoadSessionHead(ctx, id);
    if (auto f = std::exchange(during_check, nullptr)) f();
    return head;
  }
};

TEST_F(NamingTest, ANameGivenAsTheDerivedOneIsCheckedWins) {
  auto h = Session("new session", {TextNode("u1", "", "user_message", "user", "hello")});
  auto store = std::make_shared<NamedWhileCheckedStore>(store_.events);
  auto other = *Manager::New(store, root_ + "/data", {});
  ASSERT_TRUE(h->Close());
  auto opened = other->OpenSession(h->ID());
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<SessionHandle> handle = *opened;
  std::thread naming;
  std::promise<void> named;
  store->during_check = [&] {
    naming = std::thread([&] {
      EXPECT_TRUE(handle->Rename(ctx_, "Chosen"));
      named.set_value();
    });
    // The rename waits for the derived name's check and append, when they hold the writer.
    (void)named.get_future().wait_for(std::chrono::milliseconds(300));
  };
  (void)handle->AutoName(ctx_);
  naming.join();
  EXPECT_EQ(handle->Session().title, "Chosen");
  auto head = store_.events->LoadSessionHead(ctx_, h->ID());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->session.title, "Chosen");
}

}  // namespace
}  // namespace oru::store::session
