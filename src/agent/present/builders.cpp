#include <functional>

#include <fmt/format.h>

#include "agent/present/internal/cards.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"

namespace oru::agent::present {

namespace {

std::string lowerTrimmed(std::string_view s) { return base::utf8::Lower(base::utf8::TrimSpace(s)); }

// The text, then " — " and the description when there is one.
std::string withDescription(std::string text, std::string_view description) {
  if (!description.empty()) text += " \u2014 " + std::string(description);
  return text;
}

st::PresentationBlock textBlock(std::string_view text, int64_t lines,
                                st::PresentationTone tone = {}) {
  st::PresentationBlock b;
  b.kind = st::kPresentationBlockText;
  b.text = std::string(text);
  b.collapsed_lines = lines;
  b.tone = std::move(tone);
  return b;
}

// The call's arguments as an indented JSON block, when there are any.
void appendArguments(st::Presentation& card, const argsMap& args) {
  std::string json = args.json();
  if (json.empty()) return;
  st::PresentationBlock b;
  b.kind = st::kPresentationBlockCode;
  b.label = "arguments";
  b.text = std::move(json);
  b.language = "json";
  b.collapsed_lines = 6;
  card.blocks.push_back(std::move(b));
}

struct hunk {
  int64_t start_line = 0;
  std::string removed;
  std::string added;
};

// Decodes the edit tool's hunk list; none when the value is not one.
std::optional<std::vector<hunk>> decodeHunks(std::string_view value) {
  auto parsed = base::ParseJson(value);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<hunk> out;
  for (const auto& e : *parsed) {
    hunk h;
    if (e.is_null()) {
      out.push_back(h);
      continue;
    }
    if (!e.is_object()) return std::nullopt;
    for (const char* key : {"start_line", "end_line"}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_number_integer()) return std::nullopt;
      if (std::string_view(key) == "start_line") h.start_line = it->get<int64_t>();
    }
    for (auto [key, field] : {std::pair{"removed", &h.removed}, std::pair{"added", &h.added}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

std::vector<std::string> diffTextLines(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};
  std::vector<std::string> out;
  for (auto l : base::ascii::Split(text, '\n')) out.emplace_back(l);
  return out;
}

std::string editDiffText(std::string_view diff) {
  std::string_view t = base::utf8::TrimSpace(diff);
  if (t.empty() || t[0] != '[') return std::string(diff);
  auto hunks = decodeHunks(t);
  if (!hunks) return std::string(diff);
  std::string out;
  for (const auto& h : *hunks) {
    auto removed = diffTextLines(h.removed);
    auto added = diffTextLines(h.added);
    out += fmt::format("@@ -{},{} +{},{} @@\n", h.start_line, removed.size(), h.start_line,
                       added.size());
    for (const auto& l : removed) out += "-" + l + "\n";
    for (const auto& l : added) out += "+" + l + "\n";
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string searchTitle(std::string_view name) {
  if (base::utf8::EqualFold(base::utf8::TrimSpace(name), "github")) return "github";
  return humanize(name);
}

std::string todoMarker(std::string_view status) {
  std::string s = lowerTrimmed(status);
  if (s == "done" || s == "completed") return "[x]";
  if (s == "active" || s == "in_progress") return "[~]";
  return "[ ]";
}

identity readIdentity(std::string_view name, const argsMap& args) {
  std::string n = lowerTrimmed(name);
  if (n == "doc" || n == "docs") return {"docs", args.str({"doc", "name"})};
  if (n == "skill") {
    std::string subject = args.str({"skill", "id"});
    std::string resource = args.str({"resource"});
    if (!resource.empty()) subject += "/" + resource;
    return {"skill", subject};
  }
  if (n == "readgoal" || n == "read_goal") return {"goal", "current goal"};
  if (n == "memoryread" || n == "memory_read") return {"memory", args.str({"id", "slug"})};
  if (n == "readartifact" || n == "read_artifact")
    return {"artifact", args.str({"artifact_id", "artifact"})};
  if (n == "readremoteskill" || n == "read_remote_skill")
    return {"remote skill", args.str({"skill_id", "id"})};
  return {"read", args.str({"uri", "path", "file", "file_path", "url"})};
}

identity writeIdentity(std::string_view name, const argsMap& args) {
  std::string n = lowerTrimmed(name);
  if (n == "memorysave" || n == "memory_save") return {"memory", args.str({"slug", "id"})};
  if (n == "updategoal" || n == "update_goal") return {"goal", args.str({"action"})};
  if (n == "installskill" || n == "install_skill")
    return {"skill",
            std::string(base::utf8::TrimSpace(args.str({"scope"}) + " " + args.str({"name"})))};
  if (n == "writeartifact" || n == "write_artifact")
    return {"artifact", args.str({"name", "artifact_id"})};
  return {"write", args.str({"path", "uri", "file", "file_path"})};
}

st::Presentation buildRead(std::string_view name, const argsMap& args, std::string_view text,
                           const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindRead;
  auto id = readIdentity(name, args);
  card.title = id.title;
  int64_t offset = args.num({"offset"});
  st::PresentationBlock b;
  b.kind = st::kPresentationBlockCode;
  b.text = std::string(text);
  b.path = id.subject;
  b.language = languageOf(id.subject);
  b.start_line = offset;
  b.collapsed_lines = 20;
  card.blocks.push_back(std::move(b));
  card.subtitle = offset > 0 ? fmt::format("{}:{}", id.subject, offset) : id.subject;
  return card;
}

st::Presentation buildWrite(std::string_view name, const argsMap& args, std::string_view text,
                            const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindWrite;
  auto id = writeIdentity(name, args);
  card.title = id.title;
  card.subtitle = id.subject;
  card.blocks.push_back(textBlock(text, 12));
  return card;
}

st::Presentation buildEdit(std::string_view name, const argsMap& args, std::string_view text,
                           const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindEdit;
  card.title = "edit";
  card.subtitle = args.str({"path", "uri", "file", "file_path"});
  if (auto it = result.metadata.find("diff");
      it != result.metadata.end() && !base::utf8::TrimSpace(it->second).empty()) {
    st::PresentationBlock b;
    b.kind = st::kPresentationBlockDiff;
    b.text = editDiffText(it->second);
    b.path = card.subtitle;
    b.collapsed_lines = 24;
    card.blocks.push_back(std::move(b));
  }
  card.blocks.push_back(textBlock(text, 12, st::kPresentationToneMuted));
  return card;
}

st::Presentation buildShell(std::string_view name, const argsMap& args, std::string_view text,
                            const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindExecute;
  card.title = "$ " + firstLine(args.str({"command", "cmd", "script"}));
  std::string cwd = args.str({"cwd", "working_directory", "dir"});
  if (!cwd.empty()) card.subtitle = "cwd=" + cwd;
  card.blocks.push_back(
      textBlock(text, 12, result.is_error ? st::kPresentationToneDanger : st::PresentationTone{}));
  if (auto it = result.metadata.find("exit_code"); it != result.metadata.end()) {
    std::string code = std::string(base::utf8::TrimSpace(it->second));
    if (!code.empty()) card.footer.push_back("exit code " + code);
  }
  return card;
}

st::Presentation buildSearch(std::string_view name, const argsMap& args, std::string_view text,
                             const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindSearch;
  card.title = searchTitle(name);
  card.subtitle =
      args.str({"pattern", "query", "path", "glob", "url", "skill", "skill_id", "doc", "id"});
  card.blocks.push_back(textBlock(text, 16));
  return card;
}

st::Presentation buildProcess(std::string_view name, const argsMap& args, std::string_view text,
                              const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindExecute;
  card.title = humanize(name);
  card.subtitle = args.str({"job_id", "id", "uri"});
  card.blocks.push_back(textBlock(text, 12));
  return card;
}

st::Presentation buildAction(std::string_view name, std::string_view family, const argsMap& args,
                             std::string_view text, const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindOther;
  card.title =
      std::string(base::utf8::TrimSpace(std::string(family) + " " + args.str({"action", "kind"})));
  card.subtitle = args.str({"url", "uri", "target", "window", "ref"});
  card.blocks.push_back(textBlock(text, 10));
  return card;
}

namespace {

// A card listing the entries of one list member, one line each, with the result text after a
// blank line; without entries, the result text alone.
st::Presentation listCard(std::string_view name, const argsMap& args, std::string_view text,
                          const st::ToolResult& result, std::string_view member,
                          std::string_view title, std::string_view counted,
                          const std::function<std::string(const argsMap&)>& lineOf) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindOther;
  card.title = std::string(title);
  auto entries = objectList(args, member);
  std::string body(text);
  if (!entries.empty()) {
    std::string out;
    for (const auto& e : entries) out += lineOf(e) + "\n";
    if (!text.empty()) out += "\n" + std::string(text);
    body = std::string(base::utf8::TrimSpace(out));
    card.subtitle = fmt::format("{} {}", entries.size(), counted);
  }
  card.blocks.push_back(textBlock(body, 16));
  return card;
}

}  // namespace

st::Presentation buildTodo(std::string_view name, const argsMap& args, std::string_view text,
                           const st::ToolResult& result) {
  return listCard(name, args, text, result, "todos", "todos", "entries", [](const argsMap& e) {
    std::string content = e.str({"content"});
    if (content.empty()) content = e.str({"text"});
    return fmt::format("{} {}", todoMarker(e.str({"status"})), content);
  });
}

st::Presentation buildFiles(std::string_view name, const argsMap& args, std::string_view text,
                            const st::ToolResult& result) {
  return listCard(name, args, text, result, "files", "files", "files", [](const argsMap& e) {
    return withDescription(e.str({"path"}), e.str({"description"}));
  });
}

st::Presentation buildAsk(std::string_view name, const argsMap& args, std::string_view text,
                          const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindOther;
  card.title = "question";
  auto questions = objectList(args, "questions");
  std::string out;
  for (const auto& q : questions) {
    std::string header = q.str({"header"});
    std::string question = q.str({"question", "text"});
    if (!header.empty())
      out += fmt::format("{}: {}\n", header, question);
    else if (!question.empty())
      out += fmt::format("{}\n", question);
    for (const auto& o : objectList(q, "options")) {
      out += fmt::format("  - {}\n", withDescription(o.str({"label"}), o.str({"description"})));
    }
  }
  if (questions.size() > 1)
    card.subtitle = fmt::format("{} questions", questions.size());
  else if (questions.size() == 1)
    card.subtitle = questions[0].str({"header"});
  if (!text.empty()) out += "\n" + std::string(text);
  card.blocks.push_back(textBlock(base::utf8::TrimSpace(out), 16));
  return card;
}

st::Presentation buildTask(std::string_view name, const argsMap& args, std::string_view text,
                           const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.kind = st::kPresentationKindOther;
  std::string action = args.str({"action"});
  card.title = action.empty() ? "subagent" : "subagent " + action;
  card.subtitle = args.str({"description", "child"});
  std::string prompt = args.str({"prompt", "message", "task"});
  if (!prompt.empty()) {
    st::PresentationBlock b = textBlock(prompt, 6, st::kPresentationToneMuted);
    b.label = "prompt";
    card.blocks.push_back(std::move(b));
  }
  card.blocks.push_back(textBlock(text, 12));
  return card;
}

st::Presentation buildMCP(std::string_view name, const argsMap& args, std::string_view text,
                          const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.title = "mcp";
  if (auto split = splitMCPName(name); split.ok) {
    card.title = "mcp " + split.server;
    card.subtitle = split.tool;
  }
  appendArguments(card, args);
  card.blocks.push_back(textBlock(text, 12));
  return card;
}

st::Presentation buildGeneric(std::string_view name, const argsMap& args, std::string_view text,
                              const st::ToolResult& result) {
  st::Presentation card = base(name, result);
  card.title = humanize(name);
  card.subtitle = args.salient();
  appendArguments(card, args);
  card.blocks.push_back(textBlock(text, 12));
  return card;
}

st::Presentation buildFor(std::string_view family, std::string_view name, const argsMap& args,
                          std::string_view text, const st::ToolResult& result) {
  if (family == "read") return buildRead(name, args, text, result);
  if (family == "write") return buildWrite(name, args, text, result);
  if (family == "edit") return buildEdit(name, args, text, result);
  if (family == "shell") return buildShell(name, args, text, result);
  if (family == "search") return buildSearch(name, args, text, result);
  if (family == "process") return buildProcess(name, args, text, result);
  if (family == "todo") return buildTodo(name, args, text, result);
  if (family == "ask") return buildAsk(name, args, text, result);
  if (family == "task") return buildTask(name, args, text, result);
  if (family == "files") return buildFiles(name, args, text, result);
  if (family == "browser" || family == "computer")
    return buildAction(name, family, args, text, result);
  if (family == "mcp") return buildMCP(name, args, text, result);
  return buildGeneric(name, args, text, result);
}

}  // namespace oru::agent::present
