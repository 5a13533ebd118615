#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/env_guard.h"
#include "tools/bash/internal/analysis.h"
#include "tools/bash/internal/parse.h"

namespace oru::tools::bash {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

std::vector<shellSegment> Segs(std::string_view c, bool amp) {
  return shellCommandSegmentsFor(c, amp);
}

TEST(Parse, Segments) {
  EXPECT_THAT(Segs("cd src && rg -n foo | head -20; echo done", false),
              ElementsAre(shellSegment{"cd src", false}, shellSegment{"rg -n foo", false},
                          shellSegment{"head -20", true}, shellSegment{"echo done", false}));
  EXPECT_THAT(Segs("dir 2>&1 | more", false),
              ElementsAre(shellSegment{"dir 2>&1", false}, shellSegment{"more", true}));
  EXPECT_THAT(Segs("dir 2>&1 | more", true),
              ElementsAre(shellSegment{"dir 2>", false}, shellSegment{"1", false},
                          shellSegment{"more", true}));
  EXPECT_THAT(Segs("echo 'a;b' \\; c", false),
              ElementsAre(shellSegment{"echo 'a;b' \\; c", false}));
  EXPECT_THAT(Segs("a | | b", false),
              ElementsAre(shellSegment{"a", false}, shellSegment{"b", true}));
  EXPECT_THAT(Segs("a ||", false), ElementsAre(shellSegment{"a", false}));
  EXPECT_THAT(Segs("echo 'x; rm y", false), ElementsAre(shellSegment{"echo 'x; rm y", false}));
}

TEST(Parse, CommandWordsAndWrappers) {
  auto c = firstShellCommand("LANG=C FOO=1 grep x f");
  EXPECT_EQ(c.word, "grep");
  EXPECT_EQ(c.rest, "x f");
  EXPECT_FALSE(firstShellCommand("A=1 B=2").found);
  EXPECT_EQ(firstShellCommand("\"C:\\Program Files\\git.exe\" status").word, "Program");
  EXPECT_EQ(firstShellCommand("/usr/bin/grep x").word, "grep");

  struct Case {
    std::string_view line, word, rest;
    bool found;
  } cases[] = {
      {"sudo -u root rm -rf /tmp/x", "rm", "-rf /tmp/x", true},
      {"env -i PATH=/x nohup rm y", "rm", "y", true},
      {"sudo -i", "", "", false},
      {"Sudo rm x", "Sudo", "rm x", true},
      {"time time time time time time time time time ls", "time", "ls", true},
  };
  for (const auto& k : cases) {
    auto first = firstShellCommand(k.line);
    auto u = unwrapCommandWord(first.word, first.rest);
    EXPECT_EQ(u.found, k.found) << k.line;
    EXPECT_EQ(u.word, k.word) << k.line;
    EXPECT_EQ(u.rest, k.rest) << k.line;
  }
}

TEST(Parse, WordsOperandsValues) {
  EXPECT_THAT(shellWords("a \"b c\" 'd\\e' f\\ g \"\""), ElementsAre("a", "b c", "d\\e", "f g"));
  EXPECT_THAT(shellOperands("-n 5", {"-n"}), ElementsAre());
  EXPECT_THAT(shellOperands("-n 5 file", {"-n"}), ElementsAre("file"));
  EXPECT_THAT(shellOperands("-- -x -", {}), ElementsAre("-x", "-"));
  EXPECT_THAT(shellOperands("-", {}), ElementsAre("-"));
  EXPECT_THAT(flagValues("-onlyin ~ -onlyin=/tmp -onlyin", "-onlyin"), ElementsAre("~", "/tmp"));
  EXPECT_THAT(pathOperands("-s \"\" a -- -b"), ElementsAre("", "a", "-b"));
  EXPECT_EQ(slashClean("/Users/x/.."), "/Users");
  EXPECT_EQ(slashClean("~/"), "~");
  EXPECT_EQ(slashClean("//usr//./"), "/usr");
  EXPECT_EQ(slashClean("../a/../.."), "../..");
}

TEST(Destructive, Refusals) {
  testkit::EnvGuard env;
  env.Set("HOME", "/home/someone");
  struct Case {
    std::string_view command;
    std::string_view starts;  // empty: allowed
  } cases[] = {
      {"rm -rf /", "that recursively deletes /, which is a whole host system tree"},
      {"rm -Rf /usr", "that recursively deletes /usr,"},
      {"rm -fr ~", "that recursively deletes ~,"},
      {"rm --recursive --force \"$HOME\"", "that recursively deletes $HOME,"},
      {"rm -r --no-preserve-root /", "that recursively deletes /,"},
      {"rm -rf /*", "that recursively deletes /*,"},
      {"rm -rf /lib64", "that recursively deletes /lib64,"},
      {"rm -rf /home/someone/", "that recursively deletes /home/someone/,"},
      {"rm -rf /usr/local/..", "that recursively deletes /usr/local/..,"},
      {"sudo rm -rf /etc", "that recursively deletes /etc,"},
      {"env FOO=1 rm -rf /var", "that recursively deletes /var,"},
      {"echo hi; rm -rf /boot", "that recursively deletes /boot,"},
      {"make && rm -rf /opt", "that recursively deletes /opt,"},
      {"sleep 1 & rm -rf /dev", "that recursively deletes /dev,"},
      {"yes | rm -rf /proc", "that recursively deletes /proc,"},
      {"rm -rf build", ""},
      {"rm -rf ./node_modules /tmp/x", ""},
      {"rm -f /etc", ""},
      {"rm -rf /usr/local/share/x", ""},
      {"echo rm -rf /", ""},
      {"mkfs.ext4 /dev/sdb1", "that runs mkfs.ext4, which creates a filesystem"},
      {"sudo wipefs -a /dev/sdb", "that runs wipefs,"},
      {"mkfs --help", ""},
      {"fdisk /dev/sda", "that runs fdisk, which partitions or wipes host disks."},
      {"sudo fdisk -l", ""},
      {"fdisk -lu /dev/sda", ""},
      {"sfdisk --dump /dev/sda", ""},
      {"sfdisk /dev/sda < table", "that runs sfdisk,"},
      {"sgdisk -Z /dev/sda", "that runs sgdisk,"},
      {"sgdisk -p /dev/sda", ""},
      {"parted /dev/sda mklabel gpt", "that runs parted,"},
      {"parted -l", ""},
      {"parted -s /dev/sda print", ""},
      {"dd if=disk.img of=/dev/sda bs=4M", "that writes raw data onto the disk device /dev/sda,"},
      {"dd if=/dev/zero of=/dev/nvme0n1", "that writes raw data onto the disk device /dev/nvme0n1"},
      {"dd if=/dev/urandom of=/dev/null count=1", ""},
      {"dd if=/dev/zero of=./file bs=1M count=1", ""},
      {"efibootmgr -B -b 0001", "that modifies the boot configuration (efibootmgr -B),"},
      {"efibootmgr -v", ""},
      {"efibootmgr", ""},
      {"grub-install /dev/sda", "that modifies the boot configuration (grub-install),"},
      {"btrfs subvolume delete /mnt/snap", "that deletes btrfs subvolumes"},
      {"btrfs su del /mnt/snap", "that deletes btrfs subvolumes"},
      {"btrfs subvolume list /", ""},
      {"zfs destroy tank/home", "that destroys ZFS datasets"},
      {"zfs list", ""},
      {"lvremove vg0/lv", "that removes LVM logical volumes"},
      {"shutdown -h now", "that controls host power (shutdown). Only the user"},
      {"/sbin/reboot", "that controls host power (reboot)."},
      {"poweroff", "that controls host power (poweroff)."},
      {"sudo halt", "that controls host power (halt)."},
      {"systemctl poweroff", "that controls host power (systemctl poweroff)."},
      {"sudo systemctl -i reboot", "that controls host power (systemctl reboot)."},
      {"systemctl restart nginx", ""},
      {"init 0", "that controls host power (init 0)."},
      {"init 6", "that controls host power (init 6)."},
      {"init --help", ""},
      {"shutdown -c", ""},
      {"shutdown --help", ""},
      {"reboot --help", ""},
  };
  for (const auto& k : cases) {
    auto h = destructiveCommandError(k.command);
    if (k.starts.empty()) {
      EXPECT_FALSE(h.hit) << k.command << ": " << h.message;
    } else {
      EXPECT_TRUE(h.hit) << k.command;
      EXPECT_THAT(h.message, StartsWith(std::string(k.starts))) << k.command;
    }
  }
  EXPECT_EQ(destructiveCommandError("rm -rf /").message,
            "that recursively deletes /, which is a whole host system tree rather than the files "
            "the user asked to remove. Name the directory that actually holds them, or delete the "
            "specific paths one at a time.");
}

TEST(Hints, Cases) {
  const std::string p = "Use the dedicated tool instead of bash: ";
  struct Case {
    std::string_view command;
    std::string want;  // empty: none
  } cases[] = {
      {"ls", p + "Read({file_path: \".\"}) lists the working directory without the shell."},
      {"ls src", p + "Read({file_path: \"src\"}) lists that directory without the shell."},
      {"ls -la", ""},
      {"ls > out.txt", ""},
      {"ls --help", ""},
      {"ls /dev", ""},
      {"ls | wc -l", p + "Read({file_path: \".\"}) lists the working directory without the shell."},
      {"cat a.txt", p + "Read({file_path: \"a.txt\"}) reads the file without the shell."},
      {"cat a.txt b.txt", p + "Read({file_path: \"<path>\"}) reads a file without the shell."},
      {"cat *.md", p + "Read({file_path: \"<path>\"}) reads a file without the shell."},
      {"cat a.txt | wc -l", ""},
      {"cat < a.txt", ""},
      {"cat -", ""},
      {"head -n 30 report.txt", p + "Read({file_path: \"report.txt\", limit: 30}) reads that line "
                                    "window without the shell."},
      {"head -30 report.txt", p + "Read({file_path: \"report.txt\", limit: 30}) reads that line "
                                  "window without the shell."},
      {"tail -n 30 report.txt",
       p + "Read({file_path: \"report.txt\"}) reads the file without the shell."},
      {"tail -f app.log", ""},
      {"head -n 5", p + "Read({file_path: \"<path>\"}) reads a file without the shell; use offset "
                        "and limit for a window."},
      {"grep -rn timeout src",
       p + "Grep({pattern: \"timeout\", path: \"src\", case_sensitive: true}) searches files "
           "without the shell."},
      {"grep -ri timeout .",
       p + "Grep({pattern: \"timeout\", path: \".\"}) searches files without the shell."},
      {"rg timeout", p + "Grep({pattern: \"timeout\"}) searches files without the shell."},
      {"rg Timeout",
       p + "Grep({pattern: \"Timeout\", case_sensitive: true}) searches files without the shell."},
      {"grep -F \"a.b\" x.txt",
       p + "Grep({pattern: \"a\\\\.b\", path: \"x.txt\", case_sensitive: true}) searches files "
           "without the shell."},
      {"grep -c foo f",
       p + "Grep({pattern: \"foo\", path: \"f\", case_sensitive: true, output_mode: \"count\"}) "
           "searches files without the shell."},
      {"grep -lc foo f",
       p + "Grep({pattern: \"foo\", path: \"f\", case_sensitive: true, output_mode: \"count\"}) "
           "searches files without the shell."},
      {"grep -l foo f",
       p + "Grep({pattern: \"foo\", path: \"f\", case_sensitive: true, output_mode: "
           "\"files_with_matches\"}) searches files without the shell."},
      {"rg foo --glob '*.py' src",
       p + "Grep({pattern: \"foo\", path: \"src\", glob: \"*.py\"}) searches files without the "
           "shell."},
      {"rg foo -g '*.py' -g '*.go' src",
       p + "Grep({pattern: \"foo\", path: \"src\"}) searches files without the shell."},
      {"grep -v foo f", ""},
      {"grep --exclude=*.log foo .", ""},
      {"grep -f pats f", ""},
      {"grep foo a b", p + "Grep({pattern: \"<regex>\", path: \"<dir>\", glob: \"<pattern>\"}) "
                           "searches files without the shell."},
      {"grep foo src | wc -l", ""},
      {"grep foo src | head",
       p + "Grep({pattern: \"foo\", path: \"src\", case_sensitive: true}) searches files without "
           "the shell."},
      {"find . -name \"*.md\"",
       p + "Glob({pattern: \"*.md\", path: \".\"}) finds files without the shell."},
      {"find src -type f",
       p + "Glob({pattern: \"*\", path: \"src\"}) finds files without the shell."},
      {"find . -name x -delete", ""},
      {"find . -name x > out", ""},
      {"find . -maxdepth 1 -name x",
       p + "Glob({pattern: \"<pattern>\", path: \"<dir>\"}) finds files without the shell."},
      {"sed -n 5p f",
       p + "Read({file_path: \"f\", offset: 5, limit: 1}) reads that line window without the "
           "shell."},
      {"sed -n -e '10,$p' f",
       p + "Read({file_path: \"f\", offset: 10}) reads that line window without the shell."},
      {"sed -n '5,10p' f",
       p + "Read({file_path: \"f\", offset: 5, limit: 6}) reads that line window without the "
           "shell."},
      {"sed -n 1,20p f",
       p + "Read({file_path: \"f\", limit: 20}) reads that line window without the shell."},
      {"sed 5p f", ""},
      {"sed -i s/a/b/ f", ""},
      {"sed -n 10,5p f", ""},
      {"git status", p + "Changes({}) lists workspace changes without the shell."},
      {"git -C repo diff --stat", p + "Changes({}) lists workspace changes without the shell."},
      {"git -c core.pager=cat diff", p + "Changes({}) lists workspace changes without the shell."},
      {"git log", ""},
      {"git", ""},
      {"curl https://example.com/x",
       p + "WebFetch({url: \"https://example.com/x\"}) fetches a plain URL without the shell."},
      {"curl -s https://example.com/x", ""},
      {"search \"jpeg decoder benchmarks\"",
       p + "WebSearch({query: \"jpeg decoder benchmarks\"}) performs a web search without the "
           "shell."},
      {"websearch -q foo",
       p + "WebSearch({query: \"foo\"}) performs a web search without the shell."},
      {"web_search --verbose",
       p + "WebSearch({query: \"<query>\"}) performs a web search without the shell."},
      {"FOO=1 cat a.txt", p + "Read({file_path: \"a.txt\"}) reads the file without the shell."},
      {"sudo cat a.txt", ""},
      {"Cat a.txt", ""},
      {"echo hi; cat a.txt", p + "Read({file_path: \"a.txt\"}) reads the file without the shell."},
      {"cat a.txt | wc -l; ls",
       p + "Read({file_path: \".\"}) lists the working directory without the shell."},
      {"cat a b; ls", p + "Read({file_path: \"<path>\"}) reads a file without the shell."},
  };
  for (const auto& k : cases) {
    auto h = shellEquivalentHint(k.command);
    EXPECT_EQ(h.message, k.want) << k.command;
    EXPECT_EQ(h.hit, !k.want.empty()) << k.command;
  }
}

TEST(Unbounded, Cases) {
  testkit::EnvGuard env;
  env.Set("HOME", "/home/me");
  struct Case {
    std::string_view command;
    std::string_view label;  // empty: no warning
  } cases[] = {
      {"find / -name hosts", "the filesystem root"},
      {"find . -name hosts", ""},
      {"find /usr/local -name x", ""},
      {"find", ""},
      {"grep -r needle /usr", "/usr"},
      {"grep needle /usr/x", ""},
      {"grep -R needle ~", "the home directory"},
      {"rg needle ~", "the home directory"},
      {"rg needle $HOME", "the home directory"},
      {"fd needle /home", "/home"},
      {"rg --files /", "the filesystem root"},
      {"rg -e foo /", "the filesystem root"},
      {"rg needle", ""},
      {"ls -R /", "the filesystem root"},
      {"ls /", ""},
      {"ls -r /", ""},
      {"du -sh ~", "the home directory"},
      {"tree ${HOME}", "the home directory"},
      {"du -sh .", ""},
      {"mdfind -onlyin ~ report", "the home directory"},
      {"mdfind -onlyin=/Volumes x", "/Volumes"},
      {"find ~/ -name x", "the home directory"},
      {"find /Users/someone/.. -name x", "/Users"},
      {"find /home/me -name x", "the home directory"},
      {"find /HOME/me -name x", ""},
      {"cat list | rg needle /", ""},
      {"rg needle / | head", "the filesystem root"},
  };
  for (const auto& k : cases) {
    auto w = unboundedSearchWarning(k.command);
    if (k.label.empty()) {
      EXPECT_FALSE(w.hit) << k.command;
      continue;
    }
    ASSERT_TRUE(w.hit) << k.command;
    EXPECT_THAT(w.message, StartsWith("Reminder: that search started at " + std::string(k.label) +
                                      " and walked every directory below it"))
        << k.command;
  }
  EXPECT_THAT(unboundedSearchWarning("find / -name x").message,
              HasSubstr("call Read({file_path: \"<dir>\"}) (its own entries"));
}

}  // namespace
}  // namespace oru::tools::bash
