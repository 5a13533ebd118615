/*
 * Drives the auth commands through the command line against real SQLite files, with a fake account
 * service that reads the same tables. The AuthCommands fixture binds that fake through Bound, and
 * RunSteps compares output, error text and exit code for each step, in order. State carries over
 * between the steps of one test: the database, the token file and the counters in Calls. A
 * separate test reads a password through a pseudo-terminal, with a second thread doing the read.
 */
#include "cmd/manage/auth.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "cmd/manage/internal/command_test_base.h"
#include "cmd/manage/manage.h"
#include "store/database/auth_repository.h"
#include "store/database/datadir_lock.h"
#include "store/database/migrate.h"

namespace oru::cmd::manage {
namespace {

namespace fs = std::filesystem;
namespace db = store::database;

// What the fake account service was asked, across the services it made.
struct Calls {
  // One entry for each service made, so it also shows whether a command got as far as the factory.
  std::vector<std::string> data_dirs;
  // Counts refused requests as well, and its value becomes the number in the token.
  int ensure_token = 0;
  // Holds accepted passwords only; one that is too short is turned away before it is recorded.
  std::vector<std::string> passwords;
  int reset_all = 0;
};

// An account service over the real database it is given: the owner is read from the account
// tables, so a command that opened another database would not see it.
class FakeAccounts : public AccountService {
 public:
  FakeAccounts(db::Database& database, std::string data_dir, Calls& calls)
      : repo_(database.DB()), data_dir_(std::move(data_dir)), calls_(calls) {}

  base::Result<bool> SetupRequired(const base::Context& ctx) override {
    auto owner = repo_.Owner(ctx);
    if (owner) return false;
    // Only a missing record means setup is open. Other database errors are passed on, so they
    // can't look like a fresh install.
    if (owner.error().Is(db::ErrRecordNotFound())) return true;
    return owner.error();
  }
  base::Result<AccountUser> Me(const base::Context& ctx) override {
    auto owner = ORU_TRY(repo_.Owner(ctx));
    return AccountUser{.ID = owner.ID,
                       .Username = owner.Username,
                       .DisplayName = owner.DisplayName,
                       .CreatedAt = owner.CreatedAt,
                       .UpdatedAt = owner.UpdatedAt,
                       .LastLoginAt = owner.LastLoginAt};
  }
  base::Result<std::string> EnsureSetupToken(const base::Context& ctx) override {
    ++calls_.ensure_token;
    // The wrapped error makes the command recognise it with Is and not by comparing its text.
    if (!ORU_TRY(SetupRequired(ctx))) return ErrSetupCompleted().Wrap("auth");
    // The blanks and line end around the token make the command's trimming visible: the file holds
    // "  tok-1" and a newline, yet "tok-1" is printed. The temporary stream closes at the end of
    // this statement, so the file is complete before the token is returned.
    std::ofstream(fs::path(data_dir_) / "setup-token") << "  tok-" << calls_.ensure_token << "\n";
    return "tok-" + std::to_string(calls_.ensure_token);
  }
  base::Result<void> ResetPasswordByHost(const base::Context&, std::string_view pw) override {
    if (pw.size() < 12) return base::Error::New("password must be at least 12 characters");
    calls_.passwords.emplace_back(pw);
    return base::Ok();
  }
  base::Result<void> ResetAll(const base::Context& ctx) override {
    ++calls_.reset_all;
    // Removed along with the owner, since setup-token would otherwise go on printing the old file.
    fs::remove(fs::path(data_dir_) / "setup-token");
    return repo_.DeleteAll(ctx);
  }

 private:
  db::AuthRepository repo_;
  std::string data_dir_;
  Calls& calls_;
};

class AuthCommands : public CommandTest {
 protected:
  Services Bound() override {
    // Empty Services leave the factory unset, which sends RegisterAuth down its refusing branch.
    if (!with_service_) return {};
    return Services{.Accounts = [this](db::Database& database, const std::string& data_dir,
                                       const foundation::log::BaseLogger&)
                        -> base::Result<std::unique_ptr<AccountService>> {
      // Recorded in the fixture, which outlives the service; each command makes and drops its own.
      calls_.data_dirs.push_back(data_dir);
      return std::make_unique<FakeAccounts>(database, data_dir, calls_);
    }};
  }

  // Writes an owner straight into the database at path.
  void SeedOwner(const fs::path& path) {
    // Opens and migrates by itself, so it works before a command has run, and takes no data-folder
    // lock. The ASSERT macros end only this helper, not the calling test.
    auto database = db::Database::Open("sqlite", path.string());
    ASSERT_TRUE(database) << database.error().Message();
    ASSERT_TRUE(db::Migrate((*database)->DB()));
    db::AuthRepository repo((*database)->DB());
    db::AuthUserRow row{.ID = "owner", .Username = "ann", .DisplayName = "Ann Example"};
    row.CreatedAt = *base::ParseRFC3339("2026-01-02T03:04:05Z");
    row.UpdatedAt = row.CreatedAt;
    row.LastLoginAt = *base::ParseRFC3339("2026-02-03T14:05:06Z");
    auto created = repo.CreateOwner(base::Context::Background(), row);
    ASSERT_TRUE(created) << created.error().Message();
    // Closed before the commands run, so they see the owner through a connection of their own.
    ASSERT_TRUE((*database)->Close());
  }

  Calls calls_;
  bool with_service_ = true;
};

// Follows one account from an empty home folder through setup, failed and accepted password
// changes and refused resets to a real reset. The order matters, as each group of steps builds on
// the files and rows left by the one before.
TEST_F(AuthCommands, AccountLifeCycle) {
  const fs::path home = env_->OruHome();
  // A step lists the arguments, the input, the expected output and error text, and the exit code.
  // Plain "auth" acts as "auth status".
  RunSteps({{{"auth"}, "", "not initialized: run oru serve and complete /setup\n", "", 0}});
  // Opening the service brought the database in the home folder up to date.
  EXPECT_EQ(calls_.data_dirs, std::vector<std::string>{home.string()});
  ASSERT_TRUE(fs::exists(home / "oru.db"));
  // Masking with all leaves the nine permission bits, which must be exactly read and write for the
  // owner.
  EXPECT_EQ(fs::status(home / "oru.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  RunSteps({
      {{"auth", "setup-token"}, "", "tok-1\n", "", 0},
      // The file answers: the service is not asked again.
      {{"auth", "setup-token"}, "", "tok-1\n", "", 0},
  });
  // Two commands but one request: the first wrote the file that answered the second.
  EXPECT_EQ(calls_.ensure_token, 1);

  SeedOwner(home / "oru.db");
  // Without the file the next setup-token has to ask the service, which now finds an owner.
  fs::remove(home / "setup-token");
  const std::string prompt =
      "This deletes the account, sessions and recovery codes. Workspaces and conversations are "
      "kept.\nType \"reset\" to continue: ";
  // These steps go through the refusals. "short" has 5 characters and fails the service's minimum
  // of 12, while the two different passwords have 15 each, so only the comparison stops them.
  // Empty input fails at the first prompt, and the accepted pair ends without a line end to show
  // that the last line still counts. The expected times end in UTC, so the local zone has to be
  // UTC.
  RunSteps({
      {{"auth", "setup-token"}, "", "already initialized; setup token is no longer valid\n", "", 0},
      {{"auth", "status"},
       "",
       "username: ann\ndisplay name: Ann Example\ncreated: 2026-01-02 03:04:05 UTC\n"
       "last login: 2026-02-03 14:05:06 UTC\n",
       "",
       0},
      {{"auth", "reset-password", "--password", "short"},
       "",
       "",
       "error: password must be at least 12 characters\n",
       1},
      {{"auth", "reset-password"},
       "correct horse 1\r\ncorrect horse 2\n",
       "",
       "New password: Repeat password: error: passwords do not match\n",
       1},
      {{"auth", "reset-password"}, "", "", "New password: error: EOF\n", 1},
      {{"auth", "reset-password"},
       "correct horse battery\ncorrect horse battery",
       "password updated; all web sessions were revoked\n",
       "New password: Repeat password: ",
       0},
      {{"auth", "reset"}, "RESET\n", "cancelled\n", prompt, 0},
      {{"auth", "reset"}, "reset!\n", "cancelled\n", prompt, 0},
      {{"auth", "reset"}, "", "cancelled\n", prompt, 0},
  });
  // A single entry shows that the mismatch and the empty input never reached the service.
  EXPECT_EQ(calls_.passwords, std::vector<std::string>{"correct horse battery"});
  EXPECT_EQ(calls_.reset_all, 0);

  // Blanks around the word are allowed. The status step afterwards shows that the owner's row is
  // gone from the real database.
  RunSteps({
      {{"auth", "reset"},
       "  reset \n",
       "authentication data deleted; restart oru serve and complete /setup again\n",
       prompt,
       0},
      {{"auth"}, "", "not initialized: run oru serve and complete /setup\n", "", 0},
  });
  EXPECT_EQ(calls_.reset_all, 1);
}

// With the lock taken, the changing commands must fail and the reading one must still work.
TEST_F(AuthCommands, HeldLockRefusesChangesBeforeAnyPrompt) {
  const fs::path home = env_->OruHome();
  // The comma operator makes the folder before the path goes to SeedOwner, as no command has run
  // yet to create it.
  SeedOwner((fs::create_directories(home), home / "oru.db"));
  // Held by the test's own process, so the lock has to refuse a second taker within one process
  // too.
  auto held = db::AcquireDataDirLock(home.string());
  ASSERT_TRUE(held) << held.error().Message();
  const std::string owned =
      "error: another oru process owns " + home.string() + "; stop oru serve or the TUI first\n";
  // The error text must match in full, so a "New password: " before it would fail the step. Reset
  // is given --yes because its question comes before the lock.
  RunSteps({
      {{"auth", "reset", "--yes"}, "", "", owned, 1},
      {{"auth", "reset-password"}, "correct horse battery\n", "", owned, 1},
      // Reading needs no lock.
      {{"auth", "status"},
       "",
       "username: ann\ndisplay name: Ann Example\n"
       "created: 2026-01-02 03:04:05 UTC\nlast login: 2026-02-03 14:05:06 UTC\n",
       "",
       0},
  });
  EXPECT_EQ(calls_.reset_all, 0);
  EXPECT_TRUE(calls_.passwords.empty());
  ASSERT_TRUE((*held)());

  // A database that cannot be opened leaves nothing locked.
  Config("database: {dsn: " + work_.string() + "}\n");
  // The database setting names the folder work_ itself, which can't be opened as a database file.
  // The command has locked the parent folder by then, so its failure path must release that lock.
  // It is run directly because only the start of the message is compared.
  std::istringstream in;
  std::ostringstream out, err;
  cli::Handlers h;
  Register(h, Bound());
  EXPECT_EQ(cli::RunCLIWithIO(base::Context::Background(), {"auth", "reset", "--yes"}, &in, &out,
                              &err, h),
            1);
  EXPECT_THAT(err.str(), ::testing::StartsWith("error: database: open "));
  // Taking the same lock again succeeds only if the failed command let go of it.
  auto again = db::AcquireDataDirLock(fs::path(work_).parent_path().string());
  EXPECT_TRUE(again) << again.error().Message();
  if (again) (void)(*again)();
}

// The account commands use the database the application's storage stage opens: a data folder
// under ~ is the user's home folder, not a folder named "~" in the current one.
TEST_F(AuthCommands, StoreFollowsTheStorageStage) {
  struct Case {
    std::string yaml;
    fs::path data_dir, database;
  };
  const fs::path home = env_->Home();
  // Covers the default, a folder relative to the current one, a folder under ~, and a database
  // kept apart from its data folder. In the last case the service must still be given ~/acct
  // although the database lies in elsewhere.
  const Case cases[] = {
      {"", env_->OruHome(), env_->OruHome() / "oru.db"},
      {"storage: {data_dir: data}\n", work_ / "data", work_ / "data/oru.db"},
      {"storage: {data_dir: ~/acct}\n", home / "acct", home / "acct/oru.db"},
      {"storage: {data_dir: ~/acct}\ndatabase: {dsn: " + (home / "elsewhere/x.db").string() + "}\n",
       home / "acct", home / "elsewhere/x.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config(c.yaml);
    auto where = authStorePaths();
    ASSERT_TRUE(where) << where.error().Message();
    EXPECT_EQ(where->DataDir, c.data_dir.string());
    EXPECT_EQ(where->Database, c.database.string());
    // Emptied each round, because the fixture's list would still hold the folders of earlier
    // cases.
    calls_.data_dirs.clear();
    RunSteps(
        {{{"auth", "status"}, "", "not initialized: run oru serve and complete /setup\n", "", 0}});
    EXPECT_EQ(calls_.data_dirs, std::vector<std::string>{c.data_dir.string()});
    // Checks that the command opened this path, beyond authStorePaths having computed it.
    EXPECT_TRUE(fs::exists(c.database));
  }
  EXPECT_FALSE(fs::exists(work_ / "~"));
}

TEST_F(AuthCommands, WithoutTheAccountServiceEachCommandSaysSo) {
  with_service_ = false;
  // "auth reset" gets its confirming word but shows no question, so the refusal comes before any
  // of the command's own work.
  RunSteps({
      {{"auth"},
       "",
       "",
       "error: auth status: the web UI account service is not available in this build\n",
       1},
      {{"auth", "reset"},
       "reset\n",
       "",
       "error: auth reset: the web UI account service is not available in this build\n",
       1},
      {{"auth", "setup-token"},
       "",
       "",
       "error: auth setup-token: the web UI account service is not available in this build\n",
       1},
      {{"auth", "reset-password", "--password", "x"},
       "",
       "",
       "error: auth reset-password: the web UI account service is not available in this "
       "build\n",
       1},
  });
  // No database appeared, so nothing was opened on the way to the error.
  EXPECT_FALSE(fs::exists(env_->OruHome() / "oru.db"));
}

// A pseudo-terminal: the password is read with echo off and the modes come back afterwards,
// also when the read is cancelled.
TEST(ReadPassword, ConsoleReadsWithoutEcho) {
  // The test plays the user on the master side while readPassword uses the slave side. O_NOCTTY
  // keeps the pair from becoming the process's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // Asks the terminal for its current flags, which is how the test sees from outside what the
  // reader has done.
  auto echoing = [&] {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echoing());
  // Waits for echo to go off, giving up after 2000 sleeps of 1 ms so that a broken reader can't
  // hang the test here.
  auto wait_quiet = [&] {
    for (int i = 0; i < 2000 && echoing(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  // Empty on purpose: falling back to the stream would give "EOF" and not the typed text.
  std::istringstream unused;
  std::ostringstream err;
  // Starts as an error, so the later check can't pass unless the reader stored a result.
  base::Result<std::string> got = base::Error::New("not run");
  std::thread reader([&] {
    got = readPassword(base::Context::Background(), unused, slave, err, "New password: ");
  });
  // Typing before echo is off would let the terminal send the characters back and spoil the check
  // on the master side.
  wait_quiet();
  ASSERT_FALSE(echoing());
  // Twelve characters and the line end that completes the read.
  ASSERT_EQ(::write(master, "s3cret words\n", 13), 13);
  // Joined before got and err are looked at, since the other thread writes both.
  reader.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "s3cret words");
  EXPECT_EQ(err.str(), "New password: \n");
  EXPECT_TRUE(echoing());
  // Nothing came back on the terminal's screen side.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[64];
  // With echo off there is nothing to read, so the non-blocking read gives -1; echoed text would
  // give a positive count.
  EXPECT_LT(::read(master, buf, sizeof buf), 1);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread cancelled([&, c = ctx] { got = readPassword(c, unused, slave, err, "p: "); });
  // Cancelling only after echo went off means there are changed modes to restore. Nothing is typed
  // this time, so the cancellation alone has to end the wait.
  wait_quiet();
  cancel();
  cancelled.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(echoing());
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace oru::cmd::manage
