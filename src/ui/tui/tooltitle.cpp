/*
 * Turns the name and JSON arguments of a tool call into a one-line title. ToolTitle parses the
 * arguments once into an Args, lower-cases the name and tests it against groups of aliases; the
 * first group that matches builds the title. The getters of Args answer a missing or mistyped
 * value with an empty result, which lets the branches fall back to a plain title instead of
 * failing. File paths go through DisplayPath and appear relative to the working directory when
 * they lie inside it.
 */
#include "ui/tui/tooltitle.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "base/gofmt.h"
#include "foundation/orupath/orupath.h"

namespace oru::ui::tui {

namespace {

// Keys match in their exact case. j may hold any JSON value, null included, so lookups test for an
// object first.
struct Args {
  nlohmann::json j;

  std::string Str(const char* key) const {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  }
  // A float counts only when it is whole: 10.0 gives 10, while 10.5 is treated as absent rather
  // than rounded.
  std::optional<int64_t> Int(const char* key) const {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) {
      double d = it->get<double>();
      if (d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    return it->get<int64_t>();
  }
  size_t Count(const char* key) const {
    if (!j.is_object()) return 0;
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? it->size() : 0;
  }
  // The order of the keys is their priority, and an empty string counts as missing, so the search
  // goes on to the next key.
  std::string First(std::initializer_list<const char*> keys) const {
    for (const char* k : keys) {
      std::string v = Str(k);
      if (!v.empty()) return v;
    }
    return "";
  }
};

// Works on the text of the paths alone: nothing has to exist on disk and links are not followed.
// With wd "/w", "/w/src/a.go" becomes "src/a.go" and "/w" itself becomes ".". ShortenPath takes
// over when the path leaves wd, when just one of the two is absolute, or when wd is empty.
std::string DisplayPath(const std::string& path, std::string_view wd) {
  if (path.empty()) return "";
  namespace fs = std::filesystem;
  if (!wd.empty()) {
    fs::path p(path), base{std::string(wd)};
    if (p.is_absolute() == base.is_absolute()) {
      fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
      std::string r = rel.string();
      // Looks for ".." as a whole component, so a name such as "..cache" inside wd stays relative.
      if (!rel.empty() && r != ".." && !r.starts_with("../")) return r;
    }
  }
  return foundation::orupath::ShortenPath(path);
}

// Compares exactly, and ToolTitle passes a lower-cased name, so aliases must be written in lower
// case.
bool In(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Empty parts vanish together with their separator, so callers can list optional values unchecked.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string ReadTitle(const Args& a, std::string_view wd) {
  std::string target =
      a.First({"uri", "url", "file_path", "path", "AbsolutePath", "TargetFile", "artifact_id"});
  // Path normalising would fold the "//" of a URL into one slash, so anything with "://" is left
  // alone.
  if (!target.empty() && target.find("://") == std::string::npos) target = DisplayPath(target, wd);
  auto start = a.Int("StartLine");
  if (!start) start = a.Int("start_line");
  auto end = a.Int("EndLine");
  if (!end) end = a.Int("end_line");
  std::string range;
  if (start) {
    range = end ? fmt::format(":{}-{}", *start, *end) : fmt::format(":{}", *start);
  } else if (auto off = a.Int("offset")) {
    auto limit = a.Int("limit");
    if (limit && *limit > 0) {
      // limit is a count, so the last line is one less than the sum: offset 10 and limit 20 give
      // 10 + 20 - 1 = 29.
      range = fmt::format(":{}-{}", *off, *off + *limit - 1);
    } else if (*off > 0) {
      range = fmt::format(":{}", *off);
    }
  }
  std::string query = a.Str("query");
  // The range is glued to the target before joining, so no space comes between them.
  return Join({"read", target + range, query.empty() ? "" : base::Quote(query)});
}

// A single edit shows its line range, two or more show their count. No edits, or one without
// usable anchors, leave just the path.
std::string EditTitle(const Args& a, std::string_view wd) {
  std::string path = DisplayPath(a.First({"file_path", "path", "TargetFile"}), wd);
  size_t n = 0;
  std::string range;
  if (a.j.is_object()) {
    auto it = a.j.find("edits");
    if (it != a.j.end() && it->is_array()) {
      n = it->size();
      if (n == 1 && (*it)[0].is_object()) {
        // An Args of its own gives the edit's anchors the same type checks as top-level arguments.
        Args e{(*it)[0]};
        range = AnchoredEditRange(e.Str("start"), e.Str("end"));
      }
    }
  }
  if (n == 1 && !range.empty()) return path.empty() ? "edit " + range : path.insert(0, "edit ") + ":" + range;
  if (n < 2) return path.empty() ? "edit" : "edit " + path;
  return path.empty() ? fmt::format("edit ({} edits)", n) : fmt::format("edit {} ({} edits)", path, n);
}

std::string BrowserTitle(const Args& a, std::string_view wd) {
  std::string action = a.Str("action");
  if (action.empty()) return "browser";
  std::vector<std::string> parts{"browser", action, a.Str("tab")};
  // kind is shown for these two actions only; with others it is left out even when given.
  if (action == "act" || action == "action") parts.push_back(a.Str("kind"));
  parts.push_back(a.Str("ref"));
  parts.push_back(a.Str("url"));
  parts.push_back(a.Str("key"));
  std::string value = a.Str("value");
  if (!value.empty()) {
    // 31 ASCII characters shrink to 27 plus three dots, 30 in all. Cutting before quoting keeps
    // the closing quote.
    if (value.size() > 30) value = value.substr(0, 27) + "...";
    parts.push_back(base::Quote(value));
  }
  parts.push_back(DisplayPath(a.Str("path"), wd));
  return Join(parts);
}

// prefix must bring its own trailing space, whereas QuotedOr adds the space after word itself.
std::string Or(std::string value, std::string_view prefix, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : std::string(prefix) + value;
}

std::string QuotedOr(std::string_view word, const std::string& q, std::string_view fallback) {
  return q.empty() ? std::string(fallback) : fmt::format("{} {}", word, base::Quote(q));
}

}  // namespace

// Without a '#', find returns npos and the whole anchor is kept. The result is a view into the
// argument and must not outlive its text.
std::string_view AnchorLine(std::string_view anchor) {
  return anchor.substr(0, anchor.find('#'));
}

// Compares the line parts as text: "12#ab" and "12#cd" both give "12", so the result is "12" and
// not "12-12". If one side is empty, the other stands alone.
std::string AnchoredEditRange(std::string_view start, std::string_view end) {
  std::string_view s = AnchorLine(start), e = AnchorLine(end);
  if (s.empty()) return std::string(e);
  if (!e.empty() && e != s) return fmt::format("{}-{}", s, e);
  return std::string(s);
}

// The first matching group wins, so an alias should appear in one group only.
std::string ToolTitle(std::string_view name, std::string_view args, std::string_view wd) {
  Args a;
  if (!args.empty()) {
    // Our strict parser is the fast one; what it refuses may still be read the lenient way.
    if (auto strict = base::ParseJsonStrict(args)) {
      a.j = std::move(*strict);
    } else {
      a.j = nlohmann::json::parse(args, nullptr, false);
    }
  }
  // With exceptions off, unreadable text yields a discarded value. Turning it into null gives it
  // the same state as empty arguments, which the getters answer with empty results.
  if (a.j.is_discarded()) a.j = nullptr;
  std::string n = base::ascii::Lower(name);
  if (In(n, {"bash", "cmd", "pwsh", "command", "powershell", "run_command"})) {
    return Or(a.First({"command", "cmd", "CommandLine", "command_line"}), "$ ", "$ bash");
  }
  if (In(n, {"read", "readfile", "read_file", "view_file", "readartifact", "read_artifact"})) {
    return ReadTitle(a, wd);
  }
  if (In(n, {"edit", "editfile", "edit_file", "replace_file_content"})) return EditTitle(a, wd);
  if (In(n, {"write", "writefile", "write_file", "write_to_file"})) {
    return Or(DisplayPath(a.First({"file_path", "path", "TargetFile"}), wd), "write ", "write");
  }
  if (In(n, {"ls", "list_dir"})) {
    std::string p = DisplayPath(a.First({"DirectoryPath", "path"}), wd);
    // A missing path and wd itself both appear as ".".
    return "ls " + (p.empty() ? std::string(".") : p);
  }
  bool grep = In(n, {"grep", "grep_search"});
  if (grep || In(n, {"glob", "find", "find_files", "find_by_name"})) {
    // "pattern" has priority for both kinds; the second key depends on whether contents or file
    // names are searched.
    std::string pattern = grep ? a.First({"pattern", "query"}) : a.First({"pattern", "glob"});
    std::string dir = DisplayPath(a.First({"SearchDirectory", "path"}), wd);
    if (dir.empty()) dir = ".";
    if (grep) {
      return pattern.empty() ? "grep in " + dir : fmt::format("grep /{}/ in {}", pattern, dir);
    }
    return pattern.empty() ? "find in " + dir : fmt::format("find {} in {}", pattern, dir);
  }
  if (In(n, {"doc", "docs"})) return Or(a.Str("doc"), "docs ", "docs");
  if (n == "github") return QuotedOr("github", a.Str("query"), "github");
  if (n == "browser") return BrowserTitle(a, wd);
  if (In(n, {"browserread", "browser_read"})) return Or(a.Str("url"), "browser read ", "browser read");
  if (n == "changes") return "changes";
  if (In(n, {"todoread", "todo_read"})) return "read todos";
  if (In(n, {"todowrite", "todo_write"})) {
    size_t c = a.Count("todos");
    return c ? fmt::format("todos ({})", c) : "todos";
  }
  if (In(n, {"readgoal", "read_goal"})) return "read goal";
  if (In(n, {"updategoal", "update_goal"})) return Or(a.Str("action"), "goal ", "goal update");
  if (In(n, {"webfetch", "web_fetch"})) return Or(a.Str("url"), "fetch ", "fetch");
  if (In(n, {"websearch", "web_search"})) return QuotedOr("search", a.Str("query"), "search");
  if (In(n, {"killbash", "kill_bash"})) return Or(a.Str("job_id"), "kill ", "kill");
  if (In(n, {"bashoutput", "bash_output"})) return Or(a.Str("job_id"), "output ", "output");
  if (In(n, {"toolsearch", "tool_search"})) {
    return QuotedOr("tool search", a.Str("query"), "tool search");
  }
  if (In(n, {"memoryread", "memory_read"})) {
    std::string id = a.First({"id", "slug"});
    return "read memory " + (id.empty() ? std::string("handbook") : id);
  }
  if (In(n, {"memorysave", "memory_save"})) return Or(a.First({"slug", "id"}), "remember ", "remember");
  if (In(n, {"memorysearch", "memory_search"})) {
    return QuotedOr("memory search", a.Str("query"), "memory search");
  }
  if (In(n, {"skillsearch", "skill_search"})) {
    return QuotedOr("skill search", a.Str("query"), "skill search");
  }
  if (In(n, {"sessionsearch", "session_search"})) {
    return QuotedOr("session search", a.Str("query"), "session search");
  }
  if (In(n, {"skill", "readremoteskill", "read_remote_skill"})) {
    std::string skill = a.First({"skill", "skill_id", "id"});
    if (skill.empty()) return "read skill";
    // Slashes are trimmed at both ends and one is put back below, so "/ref/a.md/" of skill pdf
    // reads "pdf/ref/a.md".
    std::string res(base::ascii::TrimChars(a.Str("resource"), "/"));
    return "read skill " + skill + (res.empty() ? "" : "/" + res);
  }
  if (In(n, {"installskill", "install_skill"})) {
    std::string which = a.First({"name", "slug", "skill"});
    if (which.empty()) return "install skill";
    std::string scope = a.Str("scope");
    return "install skill " + (scope.empty() ? "" : scope + "/") + which;
  }
  if (In(n, {"presentfiles", "present_files"})) {
    size_t c = a.Count("files");
    return c ? fmt::format("present {} file(s)", c) : "present files";
  }
  if (In(n, {"writeartifact", "write_artifact"})) {
    return Or(a.First({"name", "artifact_id"}), "write artifact ", "write artifact");
  }
  if (In(n, {"askuserquestion", "ask_user_question"})) {
    size_t c = a.Count("questions");
    return c ? fmt::format("ask ({} question(s))", c) : "ask";
  }
  // An unknown tool keeps the spelling it came with, not the lower-cased copy used for matching.
  return std::string(name);
}

}  // namespace oru::ui::tui
