#include "store/database/auth_repository.h"

#include <chrono>

#include <gtest/gtest.h>

#include "store/database/test_util.h"

namespace oru::store::database {
namespace {

using namespace std::chrono_literals;
using testing::Bg;

class AuthRepositoryTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = &OpenDB();
    repo_ = std::make_unique<AuthRepository>(*db_);
  }
  AuthUserRow Owner(const std::string& id = "owner", const std::string& name = "ann") {
    AuthUserRow u;
    u.ID = id;
    u.Username = name;
    u.DisplayName = "Ann";
    u.PasswordHash = "$argon2id$x";
    return u;
  }
  AuthSessionRow Session(const std::string& id, base::TimePoint expires) {
    AuthSessionRow s;
    s.ID = id;
    s.UserID = "owner";
    s.TokenHash = "tok-" + id;
    s.CSRFHash = "csrf-" + id;
    s.CreatedAt = now_;
    s.LastSeenAt = now_;
    s.ExpiresAt = expires;
    return s;
  }

  Database* db_ = nullptr;
  std::unique_ptr<AuthRepository> repo_;
  base::TimePoint now_ = nowUTC();
};

TEST_F(AuthRepositoryTest, OneOwnerOnly) {
  auto none = repo_->Owner(Bg());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrRecordNotFound());
  std::map<std::string, Arg> no_owner{{"display_name", Arg("x")}};
  EXPECT_TRUE(repo_->UpdateOwner(Bg(), now_, no_owner));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM auth_users"), 0);
  AuthUserRow owner = Owner();
  ASSERT_TRUE(repo_->CreateOwner(Bg(), owner));
  EXPECT_FALSE(base::IsZeroTime(owner.CreatedAt));
  auto second = Owner();
  auto dup = repo_->CreateOwner(Bg(), second);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("UNIQUE constraint"), std::string::npos);
  auto other = Owner("admin", "bob");
  auto bad = repo_->CreateOwner(Bg(), other);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("CHECK constraint"), std::string::npos);

  std::map<std::string, Arg> change{{"display_name", Arg("Annie")}};
  ASSERT_TRUE(repo_->UpdateOwner(Bg(), now_ + 1s, change));
  EXPECT_TRUE(change.contains("updated_at"));
  auto got = repo_->Owner(Bg());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DisplayName, "Annie");
  EXPECT_EQ(got->Username, "ann");
  EXPECT_EQ(got->UpdatedAt, now_ + 1s);
  EXPECT_FALSE(got->LastLoginAt);
  // Column names come from the caller; anything but the table's own columns is refused.
  std::map<std::string, Arg> injected{{"display_name = 'x', password_hash", Arg("y")}};
  auto refused = repo_->UpdateOwner(Bg(), now_, injected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(repo_->Owner(Bg())->PasswordHash, "$argon2id$x");
}

TEST_F(AuthRepositoryTest, SessionsRevokeOnceAndListOnlyLiveOnes) {
  AuthUserRow owner = Owner();
  ASSERT_TRUE(repo_->CreateOwner(Bg(), owner));
  for (auto [id, expires] : std::vector<std::pair<std::string, base::TimePoint>>{
           {"a", now_ + 1h}, {"b", now_ + 1h}, {"c", now_}, {"d", now_ + 2h}}) {
    auto s = Session(id, expires);
    ASSERT_TRUE(repo_->CreateSession(Bg(), s));
  }
  auto dup = Session("e", now_ + 1h);
  dup.TokenHash = "tok-a";
  EXPECT_FALSE(repo_->CreateSession(Bg(), dup));
  auto orphan = Session("f", now_ + 1h);
  orphan.UserID = "nobody";
  EXPECT_FALSE(repo_->CreateSession(Bg(), orphan));

  EXPECT_EQ(repo_->ListSessions(Bg(), now_)->size(), 3u);  // "c" expires exactly now
  ASSERT_TRUE(repo_->RevokeSession(Bg(), "a", now_ + 1s));
  ASSERT_TRUE(repo_->RevokeSession(Bg(), "a", now_ + 5s));
  auto a = repo_->SessionByTokenHash(Bg(), "tok-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->RevokedAt, now_ + 1s);
  ASSERT_TRUE(repo_->TouchSession(Bg(), "a", now_ + 10s));
  EXPECT_EQ(repo_->SessionByTokenHash(Bg(), "tok-a")->LastSeenAt, now_);
  ASSERT_TRUE(repo_->RevokeOtherSessions(Bg(), "d", now_ + 2s));
  auto live = repo_->ListSessions(Bg(), now_);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].ID, "d");
  ASSERT_TRUE(repo_->RevokeAllSessions(Bg(), now_ + 3s));
  EXPECT_TRUE(repo_->ListSessions(Bg(), now_)->empty());
  EXPECT_EQ(repo_->SessionByTokenHash(Bg(), "nope").error(), ErrRecordNotFound());

  // Pruning keeps what expired or was revoked at or after the cut-off.
  ASSERT_TRUE(repo_->PruneSessions(Bg(), now_ + 2s));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM auth_sessions"), 2);  // b, d revoked at +2s/+3s
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM auth_sessions WHERE id IN ('b', 'd')"), 2);
}

TEST_F(AuthRepositoryTest, RecoveryCodesAreSpentOnce) {
  AuthUserRow owner = Owner();
  ASSERT_TRUE(repo_->CreateOwner(Bg(), owner));
  std::vector<AuthRecoveryCodeRow> codes;
  for (int i = 0; i < 3; ++i)
    codes.push_back(
        {"id" + std::to_string(i), "owner", "hash" + std::to_string(i), std::nullopt, now_});
  ASSERT_TRUE(repo_->ReplaceRecoveryCodes(Bg(), codes));
  EXPECT_EQ(*repo_->CountUnusedRecoveryCodes(Bg()), 3);
  EXPECT_TRUE(*repo_->ConsumeRecoveryCode(Bg(), "hash1", now_));
  EXPECT_FALSE(*repo_->ConsumeRecoveryCode(Bg(), "hash1", now_));
  EXPECT_FALSE(*repo_->ConsumeRecoveryCode(Bg(), "unknown", now_));
  EXPECT_EQ(*repo_->CountUnusedRecoveryCodes(Bg()), 2);
  std::vector<AuthRecoveryCodeRow> twice = {{"x1", "owner", "same", std::nullopt, now_},
                                            {"x2", "owner", "same", std::nullopt, now_}};
  EXPECT_FALSE(repo_->ReplaceRecoveryCodes(Bg(), twice));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM auth_recovery_codes"), 3);
  std::vector<AuthRecoveryCodeRow> empty;
  ASSERT_TRUE(repo_->ReplaceRecoveryCodes(Bg(), empty));
  EXPECT_EQ(*repo_->CountUnusedRecoveryCodes(Bg()), 0);
}

TEST_F(AuthRepositoryTest, MetaAndReset) {
  EXPECT_FALSE(repo_->Meta(Bg(), "setup_completed")->found);
  ASSERT_TRUE(repo_->SetMeta(Bg(), "setup_completed", "false"));
  ASSERT_TRUE(repo_->SetMeta(Bg(), "setup_completed", "true"));
  auto m = repo_->Meta(Bg(), "setup_completed");
  EXPECT_TRUE(m->found);
  EXPECT_EQ(m->value, "true");
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM auth_meta"), 1);
  ASSERT_TRUE(repo_->DeleteMeta(Bg(), "setup_completed"));
  EXPECT_FALSE(repo_->Meta(Bg(), "setup_completed")->found);
  ASSERT_TRUE(repo_->DeleteAll(Bg()));
  AuthUserRow owner = Owner();
  ASSERT_TRUE(repo_->CreateOwner(Bg(), owner));
  auto s = Session("a", now_ + 1h);
  ASSERT_TRUE(repo_->CreateSession(Bg(), s));
  ASSERT_TRUE(repo_->SetMeta(Bg(), "k", "v"));
  ASSERT_TRUE(repo_->DeleteAll(Bg()));
  EXPECT_EQ(repo_->Owner(Bg()).error(), ErrRecordNotFound());
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM auth_sessions"), 0);
}

}  // namespace
}  // namespace oru::store::database
