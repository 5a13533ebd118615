// Searches that start at the filesystem root or the home folder walk far more than the model
// needs and outlive the foreground window; the command still runs, with a reminder.
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "tools/bash/internal/analysis.h"
#include "tools/bash/internal/parse.h"

namespace oru::tools::bash {

namespace {

// Compared as whole paths, not as prefixes: /usr matches, /usr/share does not.
const std::set<std::string_view> kBroadRoots = {
    "/",    "/Users", "/home",    "/Volumes", "/Network", "/Applications", "/Library", "/System",
    "/usr", "/opt",   "/private", "/var",     "/nix",     "/snap",         "/mnt",     "/media"};

std::vector<std::string_view> unquotedFields(std::string_view rest) {
  std::vector<std::string_view> out;
  for (auto f : fields(rest)) out.push_back(unquote(f));
  return out;
}

// Expects a path that has been through slashClean and cleans $HOME the same way, so both sides
// have one form. An unset or empty HOME matches nothing here, while the written forms ~ and $HOME
// still count.
bool homeForm(const std::string& cleaned) {
  if (cleaned == "~" || cleaned == "$HOME" || cleaned == "${HOME}") return true;
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' && cleaned == slashClean(home);
}

bool unboundedSearchRoot(std::string_view root) {
  const std::string c = slashClean(unquote(root));
  return kBroadRoots.contains(c) || homeForm(c);
}

// Tests for / first, so a home directory that is itself / is called the filesystem root.
std::string rootLabel(std::string_view root) {
  const std::string c = slashClean(unquote(root));
  if (c == "/") return "the filesystem root";
  if (homeForm(c)) return "the home directory";
  return c;
}

// Finds a letter anywhere in a group of short options: -laR contains R. Long options and a lone
// dash do not count.
bool singleDashHas(std::string_view f, std::string_view letters) {
  return f.size() >= 2 && f[0] == '-' && f[1] != '-' &&
         f.substr(1).find_first_of(letters) != std::string_view::npos;
}

bool recursiveLs(std::string_view rest) {
  for (auto f : unquotedFields(rest)) {
    // Only the capital R counts, because for ls a small r reverses the sort order.
    if (f == "--recursive" || singleDashHas(f, "R")) return true;
  }
  return false;
}

bool recursiveGrep(std::string_view rest) {
  for (auto f : unquotedFields(rest)) {
    if (f == "--recursive" || f == "--dereference-recursive" || singleDashHas(f, "rR")) {
      return true;
    }
  }
  return false;
}

// Skips the options that may stand before the paths, then collects operands until the expression
// begins. For "-L / /opt -name x" the result is / and /opt. With no path given the result is empty
// and no reminder follows.
std::vector<std::string> findSearchRoots(std::string_view rest) {
  auto f = unquotedFields(rest);
  size_t i = 0;
  while (i < f.size()) {
    if (f[i] == "-H" || f[i] == "-L" || f[i] == "-P" || f[i].starts_with("-O")) {
      ++i;
    } else if (f[i] == "-D") {
      // Skips the option and its value. If -D is the last field, i ends up past the end, which
      // both loop conditions allow for.
      i += 2;
    } else {
      break;
    }
  }
  std::vector<std::string> out;
  for (; i < f.size(); ++i) {
    if (f[i] == "(" || f[i] == "!" || f[i] == "," || f[i].starts_with('-')) break;
    out.emplace_back(f[i]);
  }
  return out;
}

// The first bare operand is the pattern and the later ones are roots: "-rn foo / src" gives / and
// src. A pattern given by option, or --files, makes the first bare operand a root already.
std::vector<std::string> grepSearchRoots(std::string_view rest) {
  auto f = unquotedFields(rest);
  std::vector<std::string> out;
  bool pattern_seen = false;
  bool files_mode = false;
  for (size_t i = 0; i < f.size(); ++i) {
    std::string_view x = f[i];
    if (x == "--") continue;
    if (x.starts_with("--")) {
      if (x == "--files") {
        files_mode = true;
      } else if (x == "--search-path") {
        if (i + 1 < f.size()) out.emplace_back(f[++i]);
      } else if (x.starts_with("--search-path=")) {
        // 14 is the length of "--search-path=".
        out.emplace_back(x.substr(14));
      } else if (x == "--regexp" || x == "--file") {
        ++i;
        pattern_seen = true;
      } else if (x.starts_with("--regexp=") || x.starts_with("--file=")) {
        pattern_seen = true;
      }
      continue;
    }
    if (x.size() >= 2 && x[0] == '-') {
      // In "-ne foo /" the e takes the next field, so foo is skipped and / is read as a root.
      if (x.find_first_of("ef", 1) != std::string_view::npos) {
        ++i;
        pattern_seen = true;
      }
      continue;
    }
    if (pattern_seen || files_mode) {
      out.emplace_back(x);
    } else {
      pattern_seen = true;
    }
  }
  return out;
}

}  // namespace

// Returns at the first broad root found, so a command with several of them gets one reminder. An
// empty hit means there is nothing to say.
ruleHit unboundedSearchWarning(std::string_view command) {
  for (const auto& seg : shellCommandSegmentsFor(command, false)) {
    if (seg.piped) continue;
    shellCommand c = firstShellCommand(seg.text);
    if (!c.found) continue;
    const std::string& w = c.word;
    std::vector<std::string> roots;
    if (w == "ls") {
      if (recursiveLs(c.rest)) roots = pathOperands(c.rest);
    } else if (w == "du" || w == "tree") {
      roots = pathOperands(c.rest);
    } else if (w == "find") {
      roots = findSearchRoots(c.rest);
    } else if (w == "grep" || w == "egrep" || w == "fgrep") {
      if (recursiveGrep(c.rest)) roots = grepSearchRoots(c.rest);
    } else if (w == "rg" || w == "ripgrep" || w == "fd" || w == "fdfind") {
      // These search recursively by default, so no flag is asked for as it is with grep.
      roots = grepSearchRoots(c.rest);
    } else if (w == "mdfind") {
      // Only folders named with -onlyin are checked; without that flag there is no reminder.
      roots = flagValues(c.rest, "-onlyin");
    }
    for (const auto& root : roots) {
      if (!unboundedSearchRoot(root)) continue;
      // The doubled braces are fmt's escape and print as single ones.
      return {fmt::format(
                  "Reminder: that search started at {} and walked every directory below it, "
                  "which usually outlives the tool window. Use a bounded directory next time: the "
                  "workspace, or the directory that actually holds the file. To locate an "
                  "executable, run command -v <name>. To list what one directory contains, call "
                  "Read({{file_path: \"<dir>\"}}) (its own entries, page with offset); a glob is "
                  "recursive and says so. If the file is outside the workspace and you do not know "
                  "its directory, ask the user which directory to search.",
                  rootLabel(root)),
              true};
    }
  }
  return {};
}

}  // namespace oru::tools::bash
