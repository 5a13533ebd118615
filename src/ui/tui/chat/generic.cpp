/*
 * Draws the cards of tools without a family of their own and picks the renderer for a tool name.
 * New lets an attached presentation win and otherwise goes through RendererFor and FamilyFor,
 * which compare the normalised name with a table and then with the MCP prefixes. The generic and
 * MCP renderers build a View, fill header, argument preamble and body, and leave the drawing to
 * View::render. The body comes from resultLines, which guesses the shape of the text and falls
 * back to plain lines when the JSON or Markdown path yields nothing. The renderers hold no state,
 * so shared instances serve all calls.
 */
#include "ui/tui/chat/internal/generic.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/termui/ansi.h"
#include "ui/tui/chat/internal/families.h"
#include "ui/tui/markdown/renderer.h"

namespace oru::ui::tui::chat::internal {
namespace {

// Copies the pieces into strings, so the result does not depend on s staying alive.
std::vector<std::string> Lines(std::string_view s) {
  auto pieces = base::ascii::Split(s, '\n');
  return {pieces.begin(), pieces.end()};
}

std::vector<Line> Plain(std::vector<std::string> lines) {
  std::vector<Line> out;
  out.reserve(lines.size());
  for (auto& l : lines) out.push_back({std::move(l)});
  return out;
}

std::vector<Line> Prestyled(std::vector<std::string> lines) {
  std::vector<Line> out;
  out.reserve(lines.size());
  for (auto& l : lines) out.push_back({std::move(l), nullptr, true});
  return out;
}

bool LooksLikeJSON(std::string_view t) {
  // The first character keeps bare scalars out: 12 or "text" is valid JSON but reads better as
  // plain text. The caller must have trimmed t, as a leading blank fails the test.
  return !t.empty() && (t[0] == '{' || t[0] == '[') && base::ValidateJsonStrict(t).has_value();
}

// Calls f on each line until it returns true; a long result then costs no list of lines.
template <typename F>
bool AnyLine(std::string_view t, F&& f) {
  while (true) {
    size_t nl = t.find('\n');
    // Without a line break nl is npos, and substr then takes the whole rest. An empty text still
    // gives f one empty line.
    if (f(t.substr(0, nl))) return true;
    if (nl == std::string_view::npos) return false;
    t.remove_prefix(nl + 1);
  }
}

// Wants both a hunk header and a file header, in either order. The flags live outside the lambda,
// so they add up over the lines, and a lone "--- " line is not enough.
bool LooksLikeDiff(std::string_view t) {
  bool hunk = false, file = false;
  return AnyLine(t, [&](std::string_view l) {
    if (l.starts_with("@@ ")) hunk = true;
    if (l.starts_with("+++ ") || l.starts_with("--- ")) file = true;
    return hunk && file;
  });
}

bool LooksLikeMarkdown(std::string_view t) {
  return AnyLine(t, [](std::string_view raw) {
    std::string_view l = base::utf8::TrimSpace(raw);
    if (l.empty()) return false;
    // A quick filter before the prefix loop. Each prefix below starts with one of these
    // characters, so a new prefix needs its first character added here too.
    if (std::string_view("#`-*1").find(l[0]) != std::string_view::npos) {
      for (std::string_view p : {"# ", "## ", "### ", "```", "- ", "* ", "1. "}) {
        if (l.starts_with(p)) return true;
      }
    }
    // Catches bold headings: "**Note**" counts, "**Note** more text" does not.
    return l.find("**") != std::string_view::npos && l.ends_with("**");
  });
}

// RendererFor hands out references to these two, so they must live as long as the program.
const GenericRenderer kGeneric;
const McpRenderer kMcp;

void FillBody(View& v) {
  // The body is laid out two cells narrower than the card; the maximum keeps the width positive on
  // a tiny terminal.
  v.body = resultLines(*v.st, v.opts->Result, std::max(1, v.width - 2));
  if (!v.opts->Artifact.empty()) {
    v.footer.push_back({"artifact: " + platform::termui::StripEscapes(v.opts->Artifact), &v.st->Muted});
  }
}

}  // namespace

// The order of the tests matters. A diff often has lines such as "- item", which the Markdown test
// would accept, so the diff test has to run before it.
Shape detectShape(std::string_view text) {
  std::string_view t = base::utf8::TrimSpace(text);
  if (t.empty()) return Shape::kPlain;
  if (LooksLikeJSON(t)) return Shape::kJson;
  if (LooksLikeDiff(t)) return Shape::kDiff;
  if (LooksLikeMarkdown(t)) return Shape::kMarkdown;
  return Shape::kPlain;
}

// Walks the text once and copies tokens instead of dumping a parsed value, so member order, number
// spelling and escapes survive. {"a":[1]} becomes five lines: the opening brace, "a": [ after two
// blanks, 1 after four, ] after two, and the closing brace.
std::optional<std::string> prettyJSON(std::string_view text) {
  std::string_view t = base::utf8::TrimSpace(text);
  // "{}" and "[]" give nullopt, so empty arguments add no preamble to a card.
  if (t.size() <= 2 || (t[0] != '{' && t[0] != '[')) return std::nullopt;
  // The loop below relies on this check: strings are closed and brackets balanced, so depth cannot
  // drop below zero before it is cast to size_t.
  if (!base::ValidateJsonStrict(t)) return std::nullopt;
  std::string out;
  out.reserve(t.size() * 2);
  int depth = 0;
  // Reads depth when called, so depth must be changed before the call and not after it.
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  auto next_significant = [&](size_t i) {
    while (i < t.size() && base::ascii::IsSpace(t[i])) ++i;
    return i < t.size() ? t[i] : '\0';
  };
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      // Finds the closing quote. A backslash skips the character after it, so in "a\"b" the scan
      // passes the inner quote and stops at the last one.
      size_t j = i + 1;
      while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
      // The string goes out whole with its quotes, so braces, commas and blanks inside it are
      // never taken for structure.
      out.append(t.substr(i, j - i + 1));
      i = j;
    } else if (c == '{' || c == '[') {
      out += c;
      char close = c == '{' ? '}' : ']';
      // An empty container stays on one line, "{ }" becoming "{}". The loop moves i onto the
      // closing bracket, because the closing branch would otherwise lower a depth that was never
      // raised.
      if (next_significant(i + 1) == close) {
        out += close;
        while (t[i] != close) ++i;
      } else {
        ++depth;
        newline();
      }
    } else if (c == '}' || c == ']') {
      // Lowered before the line break, so the bracket lines up with the line that opened it.
      --depth;
      newline();
      out += c;
    } else if (c == ',') {
      out += ',';
      newline();
    } else if (c == ':') {
      out += ": ";
    } else if (!base::ascii::IsSpace(c)) {
      out += c;
    }
  }
  return out;
}

std::vector<Line> diffLines(const styles::Styles& st, const std::vector<std::string>& lines) {
  std::vector<Line> out;
  for (const auto& l : lines) {
    const styles::TermStyle* s = &st.Diff.Context;
    if (l.starts_with("@@")) {
      s = &st.Diff.Hunk;
    } else if (l.starts_with("+++ ") || l.starts_with("--- ")) {
      // Tested before the single "+" and "-", which would otherwise claim the file headers as
      // added or removed lines.
      s = &st.Diff.Filename;
    } else if (l.starts_with("+")) {
      s = &st.Diff.Added;
    } else if (l.starts_with("-")) {
      s = &st.Diff.Removed;
    }
    out.push_back({platform::termui::Styled(s->CellStyle(), l), nullptr, true});
  }
  return out;
}

// Gives nullopt when no renderer can be made or its output is blank; resultLines then shows the
// source text as it is.
std::optional<std::vector<Line>> renderMarkdown(const styles::Styles& st, std::string_view text, int width) {
  auto r = markdown::NewRenderer(width, st.palette.Name != "light", st.Markdown, "oru");
  if (!r) return std::nullopt;
  std::string out = r->Render(text);
  if (base::utf8::TrimSpace(out).empty()) return std::nullopt;
  return Prestyled(Lines(out));
}

std::vector<Line> resultLines(const styles::Styles& st, std::string_view result, int width) {
  switch (detectShape(result)) {
    case Shape::kJson:
      // "{}" is detected as JSON but refused by prettyJSON, so it leaves the switch and is drawn
      // as a plain line.
      if (auto p = prettyJSON(result)) return Prestyled(Lines(*p));
      break;
    case Shape::kDiff: return diffLines(st, splitBody(result));
    case Shape::kMarkdown:
      if (auto m = renderMarkdown(st, result, width)) return *m;
      break;
    case Shape::kPlain: break;
  }
  return Plain(splitBody(result));
}

std::string primaryArg(const base::Json& args) {
  if (!args.is_object()) return "";
  // The order of the keys is the priority: {"name":"x","path":"a/b"} gives "a/b". Blank values and
  // values that are no strings are passed over.
  for (const char* key : {"path", "uri", "file_path", "url", "query", "pattern", "command", "name", "title", "id"}) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string() && !base::utf8::TrimSpace(it->get_ref<const std::string&>()).empty()) {
      return clip(it->get_ref<const std::string&>(), 60);
    }
  }
  // nlohmann's object keeps its keys in byte order.
  for (const auto& [k, val] : args.items()) {
    if (val.is_string()) return clip(val.get_ref<const std::string&>(), 60);
  }
  return "";
}

// Makes "web_fetch" into "Web Fetch"; a name of separators only, such as "__", becomes "tool".
std::string humanizeToolName(std::string_view name) {
  std::string s(base::utf8::TrimSpace(name));
  for (auto& c : s) {
    if (c == '_' || c == '-' || c == '.') c = ' ';
  }
  std::string out;
  for (auto w : base::utf8::Fields(s)) {
    if (!out.empty()) out += ' ';
    std::string word(w);
    // toupper is undefined for negative values, which a plain char can hold for UTF-8 bytes, hence
    // the cast.
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    out += word;
  }
  return out.empty() ? "tool" : out;
}

std::string mcpLabel(std::string_view tool_name) {
  auto p = parseMCPName(normalizeToolName(tool_name));
  return p.ok && !p.server.empty() ? "mcp " + p.server : "mcp";
}

std::string mcpTarget(std::string_view tool_name) {
  // Kept in a variable because a name that does not parse as MCP is shown whole in its normalised
  // form.
  std::string n = normalizeToolName(tool_name);
  auto p = parseMCPName(n);
  return p.ok ? p.tool : n;
}

std::string GenericRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  View v = newView(st, width, opts);
  auto args = decodeArgs(v.opts->Args);
  v.header = headerLine(v, humanizeToolName(v.opts->ToolName), args ? primaryArg(*args) : "");
  // A waiting or failed call gets only its header here; View::render decides what else to draw.
  if (!Waiting(*v.opts) && !v.opts->IsError) {
    if (auto p = prettyJSON(v.opts->Args)) {
      v.preamble = Prestyled(Lines(*p));
    } else if (!args && !base::utf8::TrimSpace(v.opts->Args).empty()) {
      // Arguments that are no JSON object, such as a bare command line, are shown as written. "{}"
      // does decode and so adds nothing.
      v.preamble = Plain(splitBody(v.opts->Args));
    }
    FillBody(v);
  }
  return v.render();
}

std::string McpRenderer::Render(const styles::Styles* st, int width, const Opts* opts) const {
  View v = newView(st, width, opts);
  v.header = headerLine(v, mcpLabel(v.opts->ToolName), mcpTarget(v.opts->ToolName));
  if (!Waiting(*v.opts) && !v.opts->IsError) {
    // Unlike the generic card, this one leaves out arguments that prettyJSON refuses.
    if (auto p = prettyJSON(v.opts->Args)) v.preamble = Prestyled(Lines(*p));
    FillBody(v);
  }
  return v.render();
}

}  // namespace oru::ui::tui::chat::internal

namespace oru::ui::tui::chat {

// The comparison is exact, so spellings with and without an underscore are separate entries, and
// entries must be written in normalised form.
Family FamilyFor(std::string_view tool_name) {
  static const std::vector<std::pair<Family, std::vector<std::string_view>>> kTable = {
      {Family::kRead, {"read", "skill", "readfile", "read_file", "view_file", "readgoal", "read_goal",
                       "memoryread", "memory_read", "readartifact", "read_artifact", "readremoteskill",
                       "read_remote_skill"}},
      {Family::kFs, {"ls", "list_dir", "glob", "grep", "grep_search", "find", "find_files", "find_by_name",
                     "github", "outline", "changes", "sessions", "webfetch", "web_fetch", "websearch",
                     "web_search", "codegraph", "code_graph", "toolsearch", "tool_search", "skillsearch",
                     "skill_search", "memorysearch", "memory_search", "searchsymbols", "search_symbols",
                     "sessionsearch", "session_search"}},
      {Family::kEdit, {"edit", "editfile", "edit_file", "replace_file_content"}},
      {Family::kWrite, {"write", "writefile", "write_file", "write_to_file", "updategoal", "update_goal",
                        "memorysave", "memory_save", "installskill", "install_skill", "writeartifact",
                        "write_artifact",
                        // Our syntax-fix tool writes a file and replies in text.
                        "fix"}},
      {Family::kShell, {"sh", "bash", "zsh", "fish", "cmd", "pwsh", "powershell", "shell", "command",
                        "run_command"}},
      {Family::kProcess, {"process", "job_kill", "job_output", "killbash", "kill_bash", "bashoutput",
                          "bash_output"}},
      {Family::kBrowser, {"browser", "browserread", "browser_read"}},
      {Family::kComputer, {"computer"}},
  };
  std::string n = internal::normalizeToolName(tool_name);
  for (const auto& [family, names] : kTable) {
    for (auto name : names) {
      if (n == name) return family;
    }
  }
  // Runs after the table, so a listed name keeps its family whatever its prefix.
  if (n.starts_with("mcp_") || n.starts_with("docker_mcp_")) return Family::kMcp;
  return Family::kGeneric;
}

const Renderer& RendererFor(std::string_view tool_name) {
  static const internal::ReadRenderer read;
  static const internal::FsRenderer fs;
  static const internal::EditRenderer edit;
  static const internal::WriteRenderer write;
  static const internal::ShellRenderer shell;
  static const internal::ProcessRenderer process;
  static const internal::BrowserRenderer browser;
  static const internal::ComputerRenderer computer;
  switch (FamilyFor(tool_name)) {
    case Family::kRead: return read;
    case Family::kFs: return fs;
    case Family::kEdit: return edit;
    case Family::kWrite: return write;
    case Family::kShell: return shell;
    case Family::kProcess: return process;
    case Family::kBrowser: return browser;
    case Family::kComputer: return computer;
    case Family::kMcp: return internal::kMcp;
    case Family::kGeneric: break;
  }
  return internal::kGeneric;
}

// A null opts is replaced by an empty Opts before it is read. A presentation wins even for a tool
// that has its own family.
std::string New(const styles::Styles* st, int width, const Opts* opts) {
  static const Opts empty;
  static const internal::PresentationRenderer presentation;
  const Opts& o = opts ? *opts : empty;
  if (o.Presentation) return presentation.Render(st, width, &o);
  return RendererFor(o.ToolName).Render(st, width, &o);
}

}  // namespace oru::ui::tui::chat
