#include "foundation/standard/slash_menu.h"

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {
namespace {

struct Row {
  const char* name;
  const char* description;
  const char* argument;
  std::vector<std::string> aliases;
  const char* tab;
  const char* key;
  bool hidden;
  bool tui_only;
};

const std::vector<SlashMenuEntry>& MenuTable() {
  static const std::vector<SlashMenuEntry> table = [] {
    const std::vector<Row> rows = {
        {"/new", "Start a new session", "", {}, "sessions", "ctrl+n", false, false},
        {"/model",
         "Switch model",
         "<provider/model>",
         {"/models"},
         "models",
         "ctrl+m",
         false,
         false},
        {"/update-models",
         "Fetch the latest model catalogue from the public model catalogue",
         "",
         {"/pull-models"},
         "models",
         "",
         false,
         true},
        {"/settings", "Open settings menu", "", {}, "system", "ctrl+g", false, false},
        {"/sandbox",
         "Show what protects this session right now",
         "",
         {},
         "system",
         "",
         false,
         false},
        {"/browser",
         "Browser control and connection",
         "[status|tabs]",
         {},
         "integrations",
         "",
         false,
         false},
        {"/computer",
         "Computer control status and settings",
         "",
         {},
         "integrations",
         "",
         false,
         false},
        {"/scoped-models",
         "Configure quick-switch model cycle ring (Ctrl+P)",
         "",
         {},
         "models",
         "ctrl+p",
         false,
         false},
        {"/export", "Export session to HTML or JSONL", "[path]", {}, "sessions", "", false, false},
        {"/import", "Import or resume a JSONL session", "<path>", {}, "sessions", "", false, false},
        {"/share",
         "Share session through a private GitHub gist",
         "",
         {},
         "sessions",
         "",
         false,
         false},
        {"/copy",
         "Copy the last assistant response",
         "",
         {"/cp"},
         "system",
         "ctrl+x",
         false,
         false},
        {"/name", "Set or show the session name", "[name]", {}, "sessions", "", false, false},
        {"/session",
         "Show session information or switch session",
         "[session-id|info]",
         {},
         "sessions",
         "ctrl+t",
         false,
         false},
        {"/changelog", "Show changelog entries", "", {}, "system", "", false, false},
        {"/hotkeys",
         "Show keyboard shortcuts",
         "",
         {"/help", "/keys", "/commands"},
         "system",
         "ctrl+h",
         false,
         false},
        {"/fork", "Fork from a previous user message", "", {}, "sessions", "", false, false},
        {"/clone", "Duplicate the current session position", "", {}, "sessions", "", false, false},
        {"/tree", "Navigate the current session tree", "", {}, "sessions", "", false, false},
        {"/trust",
         "Save the current project trust decision",
         "[trusted|untrusted]",
         {},
         "integrations",
         "",
         false,
         false},
        {"/login",
         "Configure provider authentication",
         "[provider]",
         {"/provider", "/providers"},
         "models",
         "",
         false,
         false},
        {"/logout",
         "Remove stored provider authentication",
         "[provider]",
         {},
         "models",
         "",
         false,
         false},
        {"/compact",
         "Compact context",
         "[custom instructions]",
         {"/compress", "/summary"},
         "context",
         "ctrl+l",
         false,
         false},
        {"/resume", "Resume a different session", "[session-id]", {}, "sessions", "", false, false},
        {"/reload",
         "Reload configuration and runtime resources",
         "",
         {},
         "context",
         "",
         false,
         false},
        {"/task", "Show long-running task status and plan", "", {}, "context", "", false, false},
        {"/schedules",
         "Inspect scheduled tasks: run, pause or delete",
         "",
         {},
         "context",
         "",
         false,
         true},
        {"/goal",
         "Set or show the goal for a long-running task",
         "[<objective>|pause|resume|done|clear]",
         {},
         "context",
         "",
         false,
         false},
        {"/queue",
         "Queue a follow-up turn for after the current one",
         "<text>",
         {"/followup"},
         "context",
         "",
         false,
         false},
        {"/quit", "Exit Oru", "", {"/exit"}, "system", "ctrl+d", false, false},
        {"/mcp", "Configure MCP servers", "", {}, "integrations", "", false, false},
        {"/search",
         "Configure web search, or search conversation history",
         "[query]",
         {"/web-search"},
         "integrations",
         "",
         false,
         false},
        {"/decision",
         "Choose the decision model behind skill routing",
         "",
         {},
         "integrations",
         "",
         false,
         false},
        {"/skills", "Inspect skills", "[query]", {"/skill"}, "integrations", "", false, false},
        {"/memory", "Search memory", "", {"/mem"}, "context", "", true, false},
        {"/find", "Find text in timeline history", "", {}, "context", "", true, false},
        {"/context", "Show context usage", "", {"/ctx"}, "context", "", false, false},
        {"/branch", "Switch branch", "", {"/checkout"}, "sessions", "", true, false},
        {"/rewind", "Rewind to a node", "", {}, "sessions", "", true, false},
        {"/diff", "Open an artifact", "", {"/changes", "/artifact"}, "sessions", "", true, false},
        {"/pause", "Pause the current turn", "", {}, "context", "", true, false},
        {"/continue", "Resume the paused turn", "", {"/unpause"}, "context", "", true, false},
        {"/abort", "Abort the current turn", "", {"/stop"}, "context", "", true, false},
    };
    std::vector<SlashMenuEntry> out;
    out.reserve(rows.size());
    for (const Row& r : rows) {
      SlashMenuEntry e;
      e.name = r.name;
      e.action = e.name.substr(1);
      e.description = r.description;
      e.argument = r.argument;
      e.aliases = r.aliases;
      e.tab = SlashTabID(r.tab);
      if (*r.key != '\0') e.keys = {r.key};
      e.hidden = r.hidden;
      e.tui_only = r.tui_only;
      out.push_back(std::move(e));
    }
    return out;
  }();
  return table;
}

}  // namespace

std::vector<SlashMenuEntry> SlashMenu() { return MenuTable(); }

std::vector<SlashTab> SlashTabs() {
  return {
      {SlashTabID("sessions"), "Sessions", "新建、恢复、分叉与导出", false},
      {SlashTabID("models"), "Models", "切换模型与登录凭据", false},
      {SlashTabID("context"), "Context", "上下文用量、压缩与任务调度", false},
      {SlashTabID("integrations"), "Integrations", "浏览器、计算机、MCP 与技能", false},
      {SlashTabID("a2a"), "A2A", "拓扑、注册中心与对端配置", true},
      {SlashTabID("system"), "System", "设置、快捷键与退出", false},
  };
}

std::vector<SlashMenuEntry> SlashMenuTab(const SlashTabID& tab) {
  std::vector<SlashMenuEntry> out;
  for (const auto& e : MenuTable()) {
    if (e.tab == tab) out.push_back(e);
  }
  return out;
}

using jsonutil::Get;
using jsonutil::Json;

void to_json(Json& j, const SlashMenuEntry& v) {
  j = Json{{"action", v.action}, {"name", v.name}, {"description", v.description}};
  if (!v.argument.empty()) j["argument"] = v.argument;
  if (!v.aliases.empty()) j["aliases"] = v.aliases;
  j["tab"] = v.tab;
  if (!v.keys.empty()) j["keys"] = v.keys;
  if (v.hidden) j["hidden"] = true;
  if (v.tui_only) j["tuiOnly"] = true;
}

void from_json(const Json& j, SlashMenuEntry& v) {
  jsonutil::RequireObject(j, "SlashMenuEntry");
  Get(j, "action", v.action);
  Get(j, "name", v.name);
  Get(j, "description", v.description);
  Get(j, "argument", v.argument);
  Get(j, "aliases", v.aliases);
  Get(j, "tab", v.tab);
  Get(j, "keys", v.keys);
  Get(j, "hidden", v.hidden);
  Get(j, "tuiOnly", v.tui_only);
}

}  // namespace oru::foundation::standard
