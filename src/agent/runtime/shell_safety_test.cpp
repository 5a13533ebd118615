#include "agent/runtime/shell_safety.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/env_guard.h"

namespace oru::agent::runtime {
namespace {

TEST(ReadOnlyShell, Cases) {
  struct Case {
    std::string command;
    std::string reason;  // empty: read-only
    std::vector<std::string> targets = {};
    bool trusted = true;
  };
  std::vector<Case> cases = {
      {"ls -la", ""},
      {"cat README.md > out.txt", "", {"out.txt"}},
      {"echo a >a.txt >> b.txt", "", {"a.txt", "b.txt"}},
      {"ls 2>&1", ""},
      {"ls >&-", ""},
      {"ls 2>/dev/null", "", {"/dev/null"}},
      {"ls >&file", "redirection to a file after '>&'"},
      {"ls >", "redirection without a target"},
      {"ls | wc -l", "pipeline '|'"},
      {"ls; pwd", "command separator ';'"},
      {"ls && pwd", "command separator '&'"},
      {"ls\npwd", "command separator line break"},
      {"echo $HOME", "parameter or command substitution"},
      {"echo \"$HOME\"", "command substitution"},
      {"echo `id`", "command substitution"},
      {"echo 'a;b|c'", ""},
      {"(ls)", "subshell"},
      {"cat < x", "redirection"},
      {"echo hi!", "history expansion"},
      {"echo 'open", "unterminated quote"},
      {"   ", "empty command"},
      {"FOO=1 ls", "environment assignment prefix"},
      {"rm -rf build", "rm is not a known read-only program"},
      {"/bin/ls", "/bin/ls is not a known read-only program"},
      {"grep -w foo file.txt", "-w can write"},
      {"find . -delete", "-delete can write"},
      {"find . -execdir rm {} +", "-execdir can write"},
      {"rg --pre=cat foo", "--pre runs another command"},
      {"git status", ""},
      {"git --no-pager diff", ""},
      // A pager is a program the repository's configuration can choose.
      {"git -p log", "git -p is not a known read-only subcommand"},
      {"git --paginate log", "git --paginate is not a known read-only subcommand"},
      {"git status", "git reads the configuration of an untrusted project", {}, false},
      {"git -C repo status", "git -C is not a known read-only subcommand"},
      {"git branch", ""},
      {"git branch -D old", "git branch -D may write"},
      {"git tag release", "git tag release may write"},
      {"git remote add o url", "git remote add may write"},
      {"git config user.name", "git config without an explicit read query can write"},
      {"git config --get user.name", ""},
      {"git diff --output=x.patch", "--output can write"},
      {"go build ./...", ""},
      {"go build -o bin/app", "-o writes a build output"},
      {"go run .", "go run is not a known read-only subcommand"},
      {"go", "go without a subcommand"},
      {"env", ""},
      {"env -i", ""},
      {"env FOO=1", ""},
      {"env FOO=1 ls", "env runs its arguments as a command"},
      {"env -u X", "env -u can run a command with a changed environment"},
      {"date +%s", ""},
      {"date -s 10:00", "date can set the clock"},
      {"date 0101", "date can set the clock"},
      {"hostname", ""},
      {"hostname -f", ""},
      {"hostname evil", "hostname with an operand sets the host name"},
      {"cat x > ~other/f", "redirection names another user's home"},
  };
  for (const auto& c : cases) {
    auto got = readOnlyShell(c.command, c.trusted);
    EXPECT_EQ(got.reason, c.reason) << c.command;
    EXPECT_EQ(got.readOnly, c.reason.empty()) << c.command;
    if (c.reason.empty()) {
      EXPECT_EQ(got.redirections, c.targets) << c.command;
    }
  }
}

TEST(ReadOnlyShell, TildeTargetLandsInTheHomeFolder) {
  testkit::EnvGuard env;
  auto got = readOnlyShell("ls > ~/list.txt", true);
  ASSERT_TRUE(got.readOnly) << got.reason;
  EXPECT_EQ(got.redirections, std::vector<std::string>{(env.Home() / "list.txt").string()});
}

}  // namespace
}  // namespace oru::agent::runtime
