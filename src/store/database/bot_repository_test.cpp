#include "store/database/bot_repository.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "store/database/test_util.h"

namespace oru::store::database {
namespace {

using namespace std::chrono_literals;
using testing::Bg;

class BotRepositoryTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = &OpenDB();
    repo_ = std::make_unique<BotRepository>(*db_);
  }
  database::Binding NewBinding(const std::string& conversation, const std::string& thread = "") {
    database::Binding b;
    b.Platform = "feishu";
    b.AccountID = "acct";
    b.ConversationID = conversation;
    b.ThreadKey = thread;
    b.SessionID = "ses_1";
    return b;
  }

  Database* db_ = nullptr;
  std::unique_ptr<BotRepository> repo_;
};

TEST_F(BotRepositoryTest, BindingsSaveLookUpAndOrder) {
  auto saved = repo_->PutBinding(Bg(), NewBinding("c1"));
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->ThreadKey, "main");
  EXPECT_NE(saved->ID, 0u);
  auto dup = repo_->PutBinding(Bg(), NewBinding("c1", "main"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message().rfind("database: save bot binding: ", 0), 0u);
  auto found = repo_->Binding(Bg(), "feishu", "acct", "c1", "main");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, saved->ID);

  // Overwriting an existing binding replaces a zero creation time with now.
  database::Binding update = *saved;
  update.CreatedAt = base::ZeroTime();
  update.Title = "renamed";
  auto updated = repo_->PutBinding(Bg(), update);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Title, "renamed");
  EXPECT_FALSE(base::IsZeroTime(updated->CreatedAt));

  database::Binding b2 = NewBinding("c2");
  b2.LastMessageAt = nowUTC();
  auto second = repo_->PutBinding(Bg(), b2);
  database::Binding b3 = NewBinding("c3");
  b3.LastMessageAt = b2.LastMessageAt;
  auto third = repo_->PutBinding(Bg(), b3);
  auto list = repo_->ListBindings(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, third->ID);
  EXPECT_EQ((*list)[1].ID, second->ID);
  ASSERT_TRUE(repo_->DeleteBinding(Bg(), third->ID));
  EXPECT_FALSE(*repo_->BindingByID(Bg(), third->ID));
  EXPECT_TRUE(repo_->DeleteBinding(Bg(), 12345));
}

TEST_F(BotRepositoryTest, IdentitiesUpsertInPlace) {
  database::Identity owner;
  owner.Platform = "feishu";
  owner.AccountID = "acct";
  owner.UserID = "u1";
  owner.Role = "owner";
  auto first = repo_->UpsertIdentity(Bg(), owner);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Role, "owner");
  owner.Role = "";
  owner.DisplayName = "Ann";
  auto second = repo_->UpsertIdentity(Bg(), owner);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Role, "member");
  EXPECT_EQ(second->DisplayName, "Ann");
  ASSERT_TRUE(repo_->DeleteIdentity(Bg(), "feishu", "acct", "u1"));
  EXPECT_FALSE(*repo_->Identity(Bg(), "feishu", "acct", "u1"));
}

TEST_F(BotRepositoryTest, SeenMarksDeduplicateUntilForgotten) {
  EXPECT_TRUE(*repo_->MarkSeen(Bg(), "feishu", "a", "m1"));
  EXPECT_FALSE(*repo_->MarkSeen(Bg(), "feishu", "a", "m1"));
  EXPECT_TRUE(*repo_->MarkSeen(Bg(), "clawbot", "a", "m1"));
  EXPECT_TRUE(*repo_->MarkSeen(Bg(), "feishu", "b", "m1"));
  ASSERT_TRUE(db_->Exec(Bg(), "UPDATE bot_seen_messages SET seen_at = ?, expires_at = ?",
                        {nowUTC() - 30 * 24h, nowUTC() - 23 * 24h}));
  EXPECT_FALSE(*repo_->MarkSeen(Bg(), "feishu", "a", "m1"));
  ASSERT_TRUE(repo_->ForgetSeen(Bg(), "feishu", "a", "m1"));
  EXPECT_TRUE(*repo_->MarkSeen(Bg(), "feishu", "a", "m1"));
}

TEST_F(BotRepositoryTest, OutboxLeasesAndRetries) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    Delivery d;
    d.BindingID = 1;
    d.Kind = "final";
    d.PayloadJSON = "{}";
    d.Status = "sent";  // ignored: every new delivery waits
    auto q = repo_->EnqueueDelivery(Bg(), d);
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(q->Status, "pending");
    ids.push_back(q->ID);
  }
  base::TimePoint now = nowUTC() + 1s;
  auto first = repo_->ClaimDeliveries(Bg(), now, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].ID, ids[0]);
  EXPECT_EQ((*first)[0].Status, "sending");
  EXPECT_EQ((*first)[0].Attempts, 1);
  EXPECT_EQ((*first)[0].LockedUntil, now + 60s);
  auto second = repo_->ClaimDeliveries(Bg(), now, 0);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].ID, ids[2]);
  EXPECT_TRUE(repo_->ClaimDeliveries(Bg(), now + 60s, 20)->empty());  // lease ends exactly now
  auto reclaimed = repo_->ClaimDeliveries(Bg(), now + 60s + 1ns, 20);
  ASSERT_EQ(reclaimed->size(), 3u);
  EXPECT_EQ((*reclaimed)[0].Attempts, 2);

  ASSERT_TRUE(repo_->FinishDelivery(Bg(), ids[0], "failed", "send error"));
  auto row = db_->QueryRow(
      Bg(), "SELECT status, next_attempt_at, locked_until FROM bot_deliveries WHERE id = ?",
      {ids[0]});
  EXPECT_EQ((**row).Text(0), "pending");
  EXPECT_TRUE(base::IsZeroTime((**row).Time(2)));
  EXPECT_NEAR(std::chrono::duration<double>((**row).Time(1) - nowUTC()).count(), 4.0, 1.0);
  ASSERT_TRUE(db_->Exec(Bg(), "UPDATE bot_deliveries SET attempts = 6 WHERE id = ?", {ids[1]}));
  ASSERT_TRUE(repo_->FinishDelivery(Bg(), ids[1], "failed", "again"));
  ASSERT_TRUE(repo_->FinishDelivery(Bg(), ids[2], "sent", ""));
  auto statuses = db_->QueryAll(Bg(), "SELECT status FROM bot_deliveries ORDER BY id");
  EXPECT_EQ((*statuses)[1].Text(0), "failed");
  EXPECT_EQ((*statuses)[2].Text(0), "sent");
  EXPECT_TRUE(repo_->ClaimDeliveries(Bg(), now + 1h, 20)->size() == 1u);  // only the retried one
  auto missing = repo_->FinishDelivery(Bg(), 999, "failed", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRecordNotFound()));
  EXPECT_EQ(missing.error().Message(), "database: read bot delivery 999: record not found");
  EXPECT_TRUE(repo_->FinishDelivery(Bg(), 999, "sent", ""));
}

TEST_F(BotRepositoryTest, ConcurrentClaimsNeverShareALease) {
  for (int i = 0; i < 40; ++i) {
    Delivery d;
    d.BindingID = 1;
    d.Kind = "final";
    d.PayloadJSON = "{}";
    ASSERT_TRUE(repo_->EnqueueDelivery(Bg(), d));
  }
  base::TimePoint now = nowUTC() + 1s;
  std::vector<std::vector<Delivery>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        auto c = repo_->ClaimDeliveries(Bg(), now, 3);
        if (c) got[t].insert(got[t].end(), c->begin(), c->end());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> seen;
  for (const auto& list : got) {
    for (const auto& d : list) EXPECT_TRUE(seen.insert(d.ID).second) << d.ID;
  }
  EXPECT_EQ(seen.size(), 40u);
}

TEST_F(BotRepositoryTest, AuditListsNewestFirstWithClampedLimits) {
  for (int i = 0; i < 210; ++i) {
    AuditEntry a;
    a.Platform = "feishu";
    a.Action = "pair";
    a.Detail = "role=member";
    ASSERT_TRUE(repo_->AppendAudit(Bg(), a));
  }
  for (auto [limit, want] :
       std::vector<std::pair<int64_t, size_t>>{{0, 50}, {-1, 50}, {201, 50}, {200, 200}}) {
    EXPECT_EQ(repo_->ListAudit(Bg(), limit)->size(), want) << limit;
  }
  auto list = repo_->ListAudit(Bg(), 2);
  EXPECT_GT((*list)[0].ID, (*list)[1].ID);
  EXPECT_FALSE(base::IsZeroTime((*list)[0].CreatedAt));
}

TEST_F(BotRepositoryTest, PairingCodesAreRedeemedOnce) {
  PairingCode code;
  code.CodeHash = std::string(64, 'a');
  code.Platform = "feishu";
  code.Role = "approver";
  code.ExpiresAt = nowUTC() + 1h;
  code.UsedAt = nowUTC();  // ignored: a new code is unused
  auto saved = repo_->SavePairingCode(Bg(), code);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(base::IsZeroTime(saved->UsedAt));
  EXPECT_FALSE(repo_->SavePairingCode(Bg(), code));
  // An empty account serves every account of the platform, never another platform.
  EXPECT_TRUE(*repo_->PairingCodeByHash(Bg(), "feishu", "any-account", code.CodeHash));
  EXPECT_FALSE(*repo_->PairingCodeByHash(Bg(), "clawbot", "", code.CodeHash));

  // Many redemptions at once: exactly one wins.
  std::atomic<int> wins{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = repo_->UsePairingCode(Bg(), saved->ID, nowUTC());
      if (r) {
        ++wins;
      } else if (r.error().Is(ErrPairingCodeUsed())) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  auto used = repo_->PairingCodeByHash(Bg(), "feishu", "acct", code.CodeHash);
  ASSERT_TRUE(used && *used);
  EXPECT_FALSE(base::IsZeroTime((*used)->UsedAt));
  EXPECT_TRUE(repo_->UsePairingCode(Bg(), 4242, nowUTC()).error().Is(ErrPairingCodeUsed()));
}

TEST_F(BotRepositoryTest, ClawBotStateSavesByKey) {
  EXPECT_EQ(*repo_->ClawBotContextToken(Bg(), "a", "u"), "");
  EXPECT_EQ(*repo_->ClawBotCursor(Bg(), "a"), "");
  ASSERT_TRUE(repo_->SaveClawBotContextToken(Bg(), "a", "u", "t1"));
  ASSERT_TRUE(repo_->SaveClawBotContextToken(Bg(), "a", "u", "t2"));
  EXPECT_EQ(*repo_->ClawBotContextToken(Bg(), "a", "u"), "t2");
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM bot_clawbot_contexts"), 1);
  ASSERT_TRUE(repo_->SaveClawBotCursor(Bg(), "a", "c1"));
  ASSERT_TRUE(repo_->SaveClawBotCursor(Bg(), "a", ""));
  EXPECT_EQ(*repo_->ClawBotCursor(Bg(), "a"), "");
  database::ClawBotAccount acct{"a", "bot", "user", "https://x", nowUTC()};
  ASSERT_TRUE(repo_->SaveClawBotAccount(Bg(), acct));
  acct.BaseURL = "https://y";
  ASSERT_TRUE(repo_->SaveClawBotAccount(Bg(), acct));
  EXPECT_EQ((*repo_->ClawBotAccount(Bg(), "a"))->BaseURL, "https://y");
  ASSERT_TRUE(repo_->DeleteClawBotAccount(Bg(), "a"));
  EXPECT_FALSE(*repo_->ClawBotAccount(Bg(), "a"));
  EXPECT_EQ(*repo_->ClawBotContextToken(Bg(), "a", "u"), "t2");
}

}  // namespace
}  // namespace oru::store::database
