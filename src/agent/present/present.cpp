/*
 * Turns one tool call and its result into a bounded card. Attach lets the tool supply its own card
 * first; when it gives none, Build decodes the arguments, joins the result's texts, picks a family
 * from the name and passes all of it to that family's builder. Both paths then merge the hints
 * from the result's metadata and finish with Cap, which must come last because the earlier steps
 * add footers, next tools and blocks. Bad arguments turn into an empty map instead of an error, so
 * the lookups simply return empty text or zero. The only lasting data are constant lookup tables
 * built on first use.
 */
#include "agent/present/present.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/present/internal/cards.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"

namespace oru::agent::present {

namespace {

// Keys must be lower case, because family() lowers the name before the lookup. The views point at
// string literals, and the table is never destroyed, so it stays usable while other static objects
// are torn down at exit.
const std::unordered_map<std::string_view, std::string_view>& familyTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::string_view>;
    // A name listed under two families would silently belong to the one added last.
    auto add = [t](std::string_view fam, std::initializer_list<std::string_view> names) {
      for (auto n : names) (*t)[n] = fam;
    };
    // Both spellings are needed since the lookup changes case but keeps underscores: "ReadFile"
    // becomes "readfile", "Read_File" becomes "read_file".
    add("read", {"doc", "docs", "read", "skill", "readfile", "read_file", "view_file", "readgoal",
                 "read_goal", "memoryread", "memory_read", "readartifact", "read_artifact",
                 "readremoteskill", "read_remote_skill"});
    add("write", {"write", "writefile", "write_file", "write_to_file", "updategoal", "update_goal",
                  "memorysave", "memory_save", "installskill", "install_skill", "writeartifact",
                  "write_artifact"});
    add("edit", {"edit", "editfile", "edit_file", "replace_file_content"});
    add("shell", {"sh", "zsh", "cmd", "bash", "fish", "pwsh", "shell", "command", "powershell",
                  "run_command"});
    add("search", {"ls",
                   "glob",
                   "grep",
                   "find",
                   "github",
                   "search",
                   "outline",
                   "changes",
                   "list_dir",
                   "sessions",
                   "webfetch",
                   "web_fetch",
                   "websearch",
                   "web_search",
                   "codegraph",
                   "code_graph",
                   "find_files",
                   "toolsearch",
                   "tool_search",
                   "skillsearch",
                   "skill_search",
                   "grep_search",
                   "find_by_name",
                   "memorysearch",
                   "memory_search",
                   "searchsymbols",
                   "search_symbols",
                   "sessionsearch",
                   "session_search"});
    add("process", {"process", "job_kill", "killbash", "kill_bash", "bashoutput", "bash_output",
                    "job_output"});
    add("todo", {"todoread", "todo_read", "todowrite", "todo_write"});
    add("ask", {"ask", "askuserquestion", "ask_user_question"});
    add("task", {"task", "subagent"});
    add("files", {"presentfiles", "present_files"});
    add("browser", {"browser", "browserread", "browser_read"});
    add("computer", {"computer"});
    return t;
  }();
  return *table;
}

// The text of a scalar member, as str reads it; empty when it gives nothing.
std::string scalarText(const nlohmann::json& v) {
  if (v.is_string()) return std::string(base::utf8::TrimSpace(v.get_ref<const std::string&>()));
  // Going through double makes 3 and 3.0 read the same, as "3".
  if (v.is_number()) return plainNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Null, arrays and objects end here; callers treat the empty text as a missing member and move
  // on.
  return "";
}

// Walks depth first, so nested texts keep their place between their neighbours. The views point
// into contents, which must outlive out.
void collectText(const std::vector<st::Content>& contents, std::vector<std::string_view>& out) {
  for (const auto& c : contents) {
    if (c.tool_result.has_value()) {
      collectText(c.tool_result->content, out);
    } else if (c.text.has_value() && !c.text->text.empty()) {
      out.push_back(c.text->text);
    }
  }
}

// Borrows from the content item it was made from and must not outlive it.
struct media {
  std::string_view word;
  std::string_view type;
  const std::optional<st::ArtifactRef>* artifact = nullptr;
};

std::optional<media> mediaOf(const st::Content& c) {
  if (c.image.has_value()) return media{"image", c.image->media_type, &c.image->artifact};
  if (c.video.has_value()) return media{"video", c.video->media_type, &c.video->artifact};
  if (c.audio.has_value()) return media{"audio", c.audio->media_type, &c.audio->artifact};
  if (c.file.has_value()) return media{"file", c.file->mime_type, &c.file->artifact};
  return std::nullopt;
}

}  // namespace

// ---- Arguments ----

const nlohmann::json* argsMap::Get(std::string_view name) const {
  // The returned pointer refers into the map and is valid only as long as this argsMap is.
  if (!m_) return nullptr;
  auto it = m_->find(name);
  return it == m_->end() ? nullptr : &*it;
}

std::string argsMap::str(std::initializer_list<std::string_view> names) const {
  for (auto n : names) {
    const auto* v = Get(n);
    if (!v) continue;
    // A blank string or a non-scalar counts as absent: with "blank" holding spaces and "next"
    // holding " v ", asking for both gives "v".
    std::string s = scalarText(*v);
    if (!s.empty()) return s;
  }
  return "";
}

int64_t argsMap::num(std::initializer_list<std::string_view> names) const {
  for (auto n : names) {
    const auto* v = Get(n);
    if (!v) continue;
    if (v->is_number()) {
      // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
      double d = std::trunc(v->get<double>());
      if (!std::isfinite(d)) continue;
      // The literal is 2^63, one above the largest int64_t. Converting a double outside the range
      // is undefined behaviour, so both ends saturate before the cast.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    if (v->is_string()) {
      std::string_view s = base::utf8::TrimSpace(v->get_ref<const std::string&>());
      // std::from_chars does not accept a leading plus, so one is removed by hand.
      bool plus = !s.empty() && s[0] == '+';
      if (plus) s.remove_prefix(1);
      // Without the sign checks "+-4" would lose its plus and parse as -4.
      if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) continue;
      int64_t out = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // The whole string has to be consumed. "7.5" stops at the point and an overflowing number
      // reports an error; either way the next name is tried.
      if (ec == std::errc() && end == s.data() + s.size()) return out;
    }
  }
  return 0;
}

std::string argsMap::json() const {
  if (!m_ || m_->empty()) return "";
  auto text = base::DumpJson(*m_, 2);
  return text ? *text : "";
}

std::string argsMap::salient() const {
  // The order is the priority: a call with both "path" and "query" is summed up by its path.
  static constexpr std::string_view kPreferred[] = {"path",    "uri",     "file",  "file_path",
                                                    "command", "pattern", "query", "url",
                                                    "action",  "name",    "id"};
  for (auto n : kPreferred) {
    std::string s = str({n});
    if (!s.empty()) return firstLine(s);
  }
  if (!m_) return "";
  // A JSON object keeps its members sorted by name, byte by byte.
  for (const auto& [name, value] : m_->items()) {
    // Lists, objects and nulls give empty text here, so the first scalar member with text is used.
    std::string s = scalarText(value);
    if (!s.empty()) return firstLine(s);
  }
  return "";
}

argsMap decodeArgs(std::string_view arguments) {
  if (arguments.empty()) return {};
  // The strict parse also refuses an object that repeats a member name.
  auto parsed = base::ParseJsonStrict(arguments);
  if (!parsed || !parsed->is_object()) return {};
  return argsMap(std::move(*parsed));
}

std::vector<argsMap> objectList(const argsMap& args, std::string_view name) {
  std::vector<argsMap> out;
  const auto* v = args.Get(name);
  if (!v || !v->is_array()) return out;
  // Elements that are not objects are skipped, so positions in the output need not match the list.
  // Each element is copied, which makes the maps independent of args.
  for (const auto& e : *v)
    if (e.is_object()) out.emplace_back(e);
  return out;
}

std::string plainNumber(double v) {
  if (!std::isfinite(v)) return "";
  // The shortest digits that identify v, then written out without an exponent.
  char buf[64];
  // Without a precision, std::to_chars writes the fewest digits that read back as the same double;
  // 1.5 gives "1.5e+00".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  // Collects the mantissa digits without the point, so the point can be placed again from the
  // exponent.
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // 0.0001 is "1e-04", so point is -3 and three zeros go between "0." and "1". 1e21 has point 22
  // and one digit, so 21 zeros follow it. 1.5 has digits "15" and point 1, so it splits into "1"
  // and "5".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  // Negative zero is written as plain "0".
  if (out == "0") negative = false;
  return negative ? "-" + out : out;
}

// ---- Text ----

std::pair<std::string, bool> truncateText(std::string_view text, size_t limit) {
  size_t count = base::RuneCount(text);
  // Text within the limit is returned byte for byte, malformed bytes included.
  if (count <= limit) return {std::string(text), false};
  std::string out;
  size_t i = 0;
  for (size_t n = 0; n < limit && i < text.size(); n++) {
    size_t width = 1;
    // Decoding rune by rune keeps a multi-byte character from being split. A malformed byte counts
    // as one character and comes out as U+FFFD.
    char32_t r = base::DecodeRune(text, i, &width);
    base::AppendRune(out, r);
    i += width;
  }
  out += fmt::format("\n[...{} characters not shown in the card...]", count - limit);
  return {std::move(out), true};
}

std::string firstLine(std::string_view text) {
  // Trimming before the search skips leading blank lines, which would otherwise make the first
  // line empty. The second trim removes what is left before the newline, such as a carriage
  // return.
  std::string_view t = base::utf8::TrimSpace(text);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(base::utf8::TrimSpace(t));
}

std::string humanize(std::string_view name) {
  std::string_view n = base::utf8::TrimSpace(name);
  if (n.empty()) return "tool";
  std::string out;
  char32_t prev = 0;
  for (size_t i = 0; i < n.size();) {
    size_t width = 1;
    char32_t r = base::DecodeRune(n, i, &width);
    // A space is added only where a capital follows a lower-case ASCII letter or a digit, so
    // "ReadFile" splits but the capitals in "getURL2" stay together: "get url2".
    if (r >= 'A' && r <= 'Z' && i > 0 &&
        ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9')))
      out += ' ';
    if (r == '_' || r == '-')
      out += ' ';
    else
      out += base::utf8::Lower(n.substr(i, width));
    prev = r;
    i += width;
  }
  std::string joined;
  // Splitting and rejoining folds runs of separators, so "mcp__github" becomes "mcp github".
  for (auto f : base::utf8::Fields(out)) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  return joined;
}

std::string languageOf(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> kLanguages = {
      {".c", "c"},
      {".h", "c"},
      {".cc", "cpp"},
      {".cpp", "cpp"},
      {".hpp", "cpp"},
      {".cs", "csharp"},
      {".go", "go"},
      {".rs", "rust"},
      {".py", "python"},
      {".rb", "ruby"},
      {".java", "java"},
      {".kt", "kotlin"},
      {".swift", "swift"},
      {".js", "javascript"},
      {".mjs", "javascript"},
      {".cjs", "javascript"},
      {".jsx", "javascript"},
      {".ts", "typescript"},
      {".tsx", "typescript"},
      {".php", "php"},
      {".sh", "bash"},
      {".bash", "bash"},
      {".zsh", "bash"},
      {".sql", "sql"},
      {".htm", "html"},
      {".html", "html"},
      {".css", "css"},
      {".json", "json"},
      {".yml", "yaml"},
      {".yaml", "yaml"},
      {".toml", "toml"},
      {".md", "markdown"},
  };
  std::string_view p = base::utf8::TrimSpace(path);
  size_t slash = p.rfind('/');
  size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = p.rfind('.');
  // A last dot before the last slash belongs to a directory, as in "dir.v2/Makefile", and is no
  // extension.
  if (dot == std::string_view::npos || dot < from) return "";
  auto it = kLanguages.find(base::ascii::Lower(p.substr(dot)));
  return it == kLanguages.end() ? "" : std::string(it->second);
}

// The prefixes are matched as written, whereas family() ignores case: "MCP_github_x" is in the mcp
// family but gives ok false here.
mcpName splitMCPName(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("docker_mcp_"))
    rest = name.substr(11);
  else if (name.starts_with("mcp_"))
    rest = name.substr(4);
  else
    return {};
  // Taking "mcp_" off "mcp__github__create_issue" leaves a leading underscore, which would
  // otherwise be taken for part of the server name.
  rest = base::ascii::TrimLeftChars(rest, "_");
  // A double underscore is preferred so that single ones can stay inside the server name:
  // "mcp__my_srv__run" gives "my_srv" and "run".
  std::string_view sep = rest.find("__") != std::string_view::npos ? "__" : "_";
  size_t at = rest.find(sep);
  // With no separator the whole remainder is the tool, the server stays empty and the name still
  // counts as matched.
  if (at == std::string_view::npos) return {"", std::string(rest), true};
  return {std::string(rest.substr(0, at)),
          std::string(base::ascii::TrimLeftChars(rest.substr(at + sep.size()), "_")), true};
}

// ---- Families and finishing ----

std::string family(std::string_view name) {
  std::string n = base::utf8::Lower(base::utf8::TrimSpace(name));
  const auto& table = familyTable();
  if (auto it = table.find(n); it != table.end()) return std::string(it->second);
  // Runs after the exact table and before the prefix test, so a prefixed name containing
  // "str_replace" is an edit, not mcp.
  if (n.find("str_replace") != std::string::npos) return "edit";
  if (n.starts_with("mcp_") || n.starts_with("docker_mcp_")) return "mcp";
  return "generic";
}

std::string resultText(const st::ToolResult& result) {
  std::vector<std::string_view> pieces;
  collectText(result.content, pieces);
  std::string out;
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i) out += '\n';
    out += pieces[i];
  }
  // Only the ends of the joined text are trimmed; spacing inside and between pieces is kept.
  return std::string(base::utf8::TrimSpace(out));
}

// Shares its name with the base namespace. Lookup before "::" ignores functions, so base::utf8 and
// the like still resolve inside this namespace.
st::Presentation base(std::string_view name, const st::ToolResult& result) {
  st::Presentation p;
  p.title = humanize(name);
  p.kind = st::kPresentationKindOther;
  // Starts as error or OK only; appendChainHint may later raise OK to a warning.
  p.status = result.is_error ? st::kPresentationStatusError : st::kPresentationStatusOK;
  if (result.truncated) p.footer.push_back("output truncated");
  if (result.artifact && !result.artifact->id.Empty())
    p.footer.push_back("full result stored as artifact_id=" + result.artifact->id.String());
  return p;
}

void appendChainHint(st::Presentation* card, const st::ToolResult& result) {
  if (!card) return;
  // A missing key reads as empty text, so every metadata entry is optional. The views point into
  // result.metadata.
  auto meta = [&](const char* key) -> std::string_view {
    auto it = result.metadata.find(key);
    return it == result.metadata.end() ? std::string_view() : std::string_view(it->second);
  };
  std::string reason = std::string(base::utf8::TrimSpace(meta("next_reason")));
  for (auto piece : base::ascii::Split(meta("next_tool"), ',')) {
    std::string tool = std::string(base::utf8::TrimSpace(piece));
    // Skips the empty piece a trailing comma leaves and tools the card already names, which also
    // makes a repeated call harmless.
    if (tool.empty() || card->NextIncludes(tool)) continue;
    card->next.push_back({tool, reason});
  }
  std::string hint = std::string(base::utf8::TrimSpace(meta("hint")));
  if (!hint.empty() &&
      std::find(card->footer.begin(), card->footer.end(), hint) == card->footer.end())
    card->footer.push_back(hint);
  // Only the exact text "true" counts, and an error status is kept because it says more than a
  // warning.
  if (meta("needs_user") == "true" && card->status != st::kPresentationStatusError)
    card->status = st::kPresentationStatusWarning;
}

int appendImages(st::Presentation* card, const std::vector<st::Content>& contents, int depth) {
  if (depth > kMediaDepthLimit) return 0;
  int count = 0;
  for (const auto& c : contents) {
    if (count >= kMediaBlocksPerLevel) break;
    if (c.tool_result.has_value()) {
      // The nested call starts its own count at zero, and its total is then charged to this level.
      count += appendImages(card, c.tool_result->content, depth + 1);
      continue;
    }
    auto m = mediaOf(c);
    if (!m) continue;
    st::PresentationBlock b;
    // Video, audio and files use the image block kind too; the word in the label tells them apart.
    b.kind = st::kPresentationBlockImage;
    b.label = fmt::format("{} ({})", m->word, m->type);
    if (*m->artifact && !(*m->artifact)->id.Empty())
      b.ref = "artifact_id=" + (*m->artifact)->id.String();
    card->blocks.push_back(std::move(b));
    count++;
  }
  return count;
}

// ---- Entry points ----

st::Presentation* Cap(st::Presentation* card) {
  if (!card) return nullptr;
  for (auto& b : card->blocks) {
    // Texts and lists are shortened before the total size is measured, so whole blocks are dropped
    // only if that was not enough.
    auto [text, cut] = truncateText(b.text, kBlockTextLimit);
    if (cut) {
      b.text = std::move(text);
      card->truncated = true;
    }
    if (b.items.size() > kBlockItemLimit) {
      b.items.resize(kBlockItemLimit);
      card->truncated = true;
    }
  }
  // Ten blocks of 4000 bytes shrink to eight: nine would hold 36000 bytes of text, over 32768,
  // while eight hold 32000.
  if (card->Size() > kCardSizeLimit) {
    card->truncated = true;
    while (card->blocks.size() > 1 && card->Size() > kCardSizeLimit) card->blocks.pop_back();
    if (std::find(card->footer.begin(), card->footer.end(), kAbbreviatedFooter) ==
        card->footer.end())
      card->footer.emplace_back(kAbbreviatedFooter);
  }
  return card;
}

st::Presentation Build(std::string_view name, std::string_view arguments,
                       const st::ToolResult& result) {
  argsMap args = decodeArgs(arguments);
  std::string text = resultText(result);
  st::Presentation card = buildFor(family(name), name, args, text, result);
  // Hints go in before Cap so that they count toward the size. Media blocks are appended last,
  // which makes them the first to be dropped from an oversized card.
  appendChainHint(&card, result);
  appendImages(&card, result.content, 0);
  Cap(&card);
  return card;
}

st::ToolResult Attach(const st::Tool* tool, const st::ToolRequest& request, st::ToolResult result) {
  // A null tool makes the cast yield null, so it takes the family path like a tool that is no
  // Presenter.
  if (const auto* presenter = dynamic_cast<const st::Presenter*>(tool)) {
    if (auto own = presenter->Present(request, result)) {
      // The tool's own card gets hints and limits but no media blocks; what it shows is left to
      // the tool.
      appendChainHint(&*own, result);
      Cap(&*own);
      result.presentation = std::move(*own);
      return result;
    }
  }
  result.presentation = Build(result.name, request.arguments.Bytes(), result);
  return result;
}

}  // namespace oru::agent::present
