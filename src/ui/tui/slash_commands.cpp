/*
 * Turns a submitted slash line into work for the UI loop. HandleSlashCommand splits off the first
 * word, looks up its row and calls the handler registered for the row's action, or falls back to a
 * prompt template. A handler changes the model directly, sends a command to the runtime, or
 * returns a command that asks the settings object's slash service. The service's reply comes back
 * as a SlashResultMsg, which HandleSlashResult applies to the model.
 */
#include "ui/tui/slash_commands.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/standard/goal.h"
#include "platform/termui/text.h"
#include "ui/tui/menu_browser.h"
#include "ui/tui/model.h"
#include "ui/tui/platform.h"
#include "ui/tui/sandbox_status.h"
#include "ui/tui/schedule_menu.h"
#include "ui/tui/templates.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

// Builds a handler that passes its argument, without outer quotes, to the slash service. The
// action is captured by value because the handler outlives this call in the static table.
SlashHandler Stored(std::string action) {
  return [action](UIModel& m, const std::string& arg) {
    return m.ExecuteStoredSlash(action, TrimQuotedArgument(arg), "");
  };
}

// Stops a blank argument before a request is made: "/import" alone shows the usage text and
// returns no command.
SlashHandler RequiredArgument(std::string usage, std::string action) {
  return [usage, action](UIModel& m, const std::string& arg) -> Cmd {
    if (base::ascii::TrimSpace(arg).empty()) {
      m.SetError(base::Error::New(usage));
      return nullptr;
    }
    return Stored(action)(m, arg);
  };
}

// The typed argument is ignored, so "/stop now" sends the same plain abort as "/stop".
SlashHandler Command(std::string type) {
  return [type](UIModel& m, const std::string&) { return m.SendCommand(st::CommandType(type)); };
}

Cmd NewSlash(UIModel& m, const std::string&) { return m.NewSession(); }

Cmd CompactSlash(UIModel& m, const std::string& arg) {
  nlohmann::json payload = nlohmann::json::object();
  // Without an argument the key is left out of the payload rather than sent as an empty string.
  if (!arg.empty()) payload["instructions"] = arg;
  return BatchCmds({m.BeginCompaction("manual"), m.SendCommand(st::CommandType("compact_context"),
                                                               base::RawJson::FromJson(payload))});
}

Cmd SessionSlash(UIModel& m, const std::string& arg) {
  const std::string id(base::ascii::TrimSpace(arg));
  // The word "info" and a missing argument both go to the slash service; anything else is taken as
  // the id of a session to open.
  if (!id.empty() && id != "info") return m.OpenSelectedSession(st::SessionID(id));
  return m.ExecuteStoredSlash("session", id, "");
}

Cmd QuitSlash(UIModel& m, const std::string&) { return m.RequestQuit(); }

Cmd CopySlash(UIModel& m, const std::string&) { return m.CopyLastMessageOrInput(); }

// With an argument the runtime command; without, the session tree to pick the node.
SlashHandler WithNode(std::string command, std::string key) {
  return [command, key](UIModel& m, const std::string& arg) -> Cmd {
    const std::string id(base::ascii::TrimSpace(arg));
    if (id.empty()) return m.OpenSessionTreeFor("");
    // A braced pair that starts with a string becomes an object member in nlohmann::json, so
    // "/rewind node-7" sends {"target_node": "node-7"}.
    return m.SendCommand(st::CommandType(command),
                         base::RawJson::FromJson(nlohmann::json{{key, id}}));
  };
}

Cmd ForkSlash(UIModel& m, const std::string& arg) {
  const std::string node(base::ascii::TrimSpace(arg));
  if (node.empty()) return m.OpenSessionTreeFor("fork");
  // The node travels in its own field and the argument stays empty, which is why this does not use
  // Stored.
  return m.ExecuteStoredSlash("fork", "", node);
}

Cmd TreeSlash(UIModel& m, const std::string&) { return m.OpenSessionTreeFor(""); }

Cmd TaskSlash(UIModel& m, const std::string&) {
  m.OpenTaskModal();
  return nullptr;
}

Cmd DiffSlash(UIModel& m, const std::string& arg) {
  const std::string id(base::ascii::TrimSpace(arg));
  if (!id.empty()) return m.OpenArtifact(st::ArtifactID(id), 0);
  const auto& blocks = m.timeline.blocks;
  // Searches from the newest block back, so a bare "/diff" opens the latest artifact in the
  // timeline.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (!it->artifact_ref.empty()) return m.OpenArtifact(st::ArtifactID(it->artifact_ref), 0);
  }
  m.AppendSystem("No diff or artifact is available in current session");
  return nullptr;
}

Cmd ResumeSlash(UIModel& m, const std::string& arg) {
  const std::string id(base::ascii::TrimSpace(arg));
  if (!id.empty()) return m.OpenSelectedSession(st::SessionID(id));
  m.OpenSessionMenu();
  return m.LoadSettings();
}

// A menu opened from the cached snapshot and refreshed when the fresh one arrives.
SlashHandler MenuWithReload(void (UIModel::*open)()) {
  return [open](UIModel& m, const std::string&) {
    (m.*open)();
    return m.LoadSettings();
  };
}

Cmd ModelSlash(UIModel& m, const std::string& arg) {
  // HandleSlashCommand has already trimmed the argument, so an empty string means that none was
  // typed.
  if (!arg.empty()) return m.SwitchModel(st::ParseModelRef(arg));
  m.OpenModelMenu();
  return m.LoadSettings();
}

Cmd UpdateModelsSlash(UIModel& m, const std::string&) {
  // Shown at once, before the returned command does the fetching and its result arrives.
  m.AppendSystem("↻ Fetching the latest model catalog from the public model catalogue…");
  return m.ExecuteStoredSlash("update-models", "", "");
}

Cmd BrowserSlash(UIModel& m, const std::string& arg) {
  const std::string a(base::ascii::TrimSpace(arg));
  if (a.empty() || a == "menu") return OpenBrowserFrame(m, "/browser");
  if (a == "status" || a == "tabs") return BrowserTextCommand(m, a);
  if (a == "connect" || a == "disconnect") {
    SettingsPatch p;
    // One comparison serves both words: "connect" stores true and "disconnect" stores false.
    p.browser_enabled = a == "connect";
    return m.ApplySettings(std::move(p));
  }
  m.SetError(base::Errorf(
      "/browser: unknown argument {} (try status|tabs|connect|disconnect or none for the menu)",
      base::Quote(a)));
  return nullptr;
}

Cmd ComputerSlash(UIModel& m, const std::string&) { return OpenBrowserFrame(m, "/computer"); }

Cmd SchedulesSlash(UIModel& m, const std::string&) { return OpenSchedulesMenu(m); }

Cmd TrustSlash(UIModel& m, const std::string& arg) {
  // Lowered before the check, so "Trusted" is accepted and the service receives "trusted".
  const std::string a = base::ascii::Lower(base::ascii::TrimSpace(arg));
  if (a.empty()) {
    MenuFrame f{.kind = "trust", .input = "/trust", .title = "Trust this project?"};
    f.items = {
        {.label = "Trusted", .detail = "Allow project-scoped configuration", .value = "trusted"},
        {.label = "Untrusted",
         .detail = "Record that project configuration is not trusted",
         .value = "untrusted"}};
    m.PushMenu(std::move(f));
    return nullptr;
  }
  if (a != "trusted" && a != "untrusted") {
    m.SetError(base::Error::New("usage: /trust [trusted|untrusted]"));
    return nullptr;
  }
  return m.ExecuteStoredSlash("trust", a, "");
}

Cmd LogoutSlash(UIModel& m, const std::string& arg) {
  const std::string id(base::ascii::TrimSpace(arg));
  if (!id.empty()) return m.LogoutProvider(id);
  m.OpenProviderLogoutMenu();
  return m.LoadSettings();
}


Cmd SkillsSlash(UIModel& m, const std::string& arg) {
  const std::string q = base::utf8::Lower(base::ascii::TrimSpace(arg));
  std::string text;
  for (const auto& s : m.config.skills) {
    if (!q.empty() && base::utf8::Lower(s.name).find(q) == std::string::npos) continue;
    text += fmt::format("{} · {} · {}\n", s.name, s.scope, s.description);
  }
  // The trim removes the line break after the last row. An empty text means that the filter
  // matched nothing or that no skills are configured.
  m.AppendSystem(text.empty() ? "No matching skills" : std::string(base::ascii::TrimSpace(text)));
  return nullptr;
}

// The word "providers", in any case, opens the provider menu, so that word can be searched for
// through "/find" but not here. No argument opens the search settings, and other text starts a
// search.
Cmd SearchSlash(UIModel& m, const std::string& arg) {
  const std::string a(base::ascii::TrimSpace(arg));
  if (base::ascii::EqualFold(a, "providers")) {
    m.OpenSearchProvidersMenu();
    return nullptr;
  }
  if (a.empty()) {
    m.OpenSearchSettingsMenu();
    return m.LoadSettings();
  }
  m.OpenFind(a);
  return nullptr;
}

Cmd FindSlash(UIModel& m, const std::string& arg) {
  m.OpenFind(std::string(base::ascii::TrimSpace(arg)));
  return nullptr;
}

Cmd SandboxSlash(UIModel& m, const std::string&) {
  // The text is worked out now, but it is delivered as a slash result, so HandleSlashResult shows
  // it the same way as a service reply.
  SlashResultMsg msg;
  msg.result.message = SandboxStatusText(m.config);
  return [msg]() -> Msg { return msg; };
}

Cmd ContextSlash(UIModel& m, const std::string&) {
  m.AppendSystem(m.ContextSummary());
  return nullptr;
}

Cmd HotkeysSlash(UIModel& m, const std::string&) {
  // The transcript is four cells narrower than the screen; at the screen's width the block's
  // indent would wrap the widest lines.
  m.AppendSystem(HotkeysView(m.screen.styles.Get(m.config.theme, m.dark_background).full.get(),
                             m.key_map.get(), m.width - 4));
  return nullptr;
}

Cmd GoalSlash(UIModel& m, const std::string& arg) {
  const std::string a(base::ascii::TrimSpace(arg));
  const std::string lower = base::utf8::Lower(a);
  auto show = [&] {
    m.AppendSystem(st::FormatGoal(m.projection.goal ? &*m.projection.goal : nullptr));
    return nullptr;
  };
  if (a.empty()) return show();
  // A keyword counts only if it is the whole argument: "/goal done" completes the goal, while
  // "/goal done by Friday" sets a new objective.
  static const std::map<std::string, std::string> kKeywords = {
      {"done", "complete_goal"}, {"complete", "complete_goal"}, {"clear", "clear_goal"},
      {"pause", "pause_goal"},   {"resume", "resume_goal"},
  };
  if (auto it = kKeywords.find(lower); it != kKeywords.end()) {
    return m.SendCommand(st::CommandType(it->second));
  }
  std::string_view objective = a;
  // The "edit" prefix is optional: "/goal edit ship it" and "/goal ship it" both send set_goal
  // with "ship it".
  if (objective.starts_with("edit ")) objective = base::ascii::TrimSpace(objective.substr(5));
  if (objective.empty()) return show();
  st::GoalRequest req;
  req.objective = std::string(objective);
  return m.SendCommand(st::CommandType("set_goal"), base::RawJson::FromJson(nlohmann::json(req)));
}

Cmd QueueSlash(UIModel& m, const std::string& arg) {
  const std::string text(base::ascii::TrimSpace(arg));
  // Returns before the attachments are touched, so a bare "/queue" leaves pending images in place.
  if (text.empty()) {
    m.SetError(base::Error::New("usage: /queue <text>"));
    return nullptr;
  }
  st::SubmitTurnPayload payload;
  payload.input = text;
  if (m.attachments) {
    for (const auto& a : m.attachments->List()) {
      st::ImageContent img;
      img.media_type = a.Mime;
      img.data = a.Content;
      payload.images.push_back(std::move(img));
    }
    // Cleared once the images are copied into the payload; otherwise the next message would carry
    // them again.
    m.attachments->Reset();
  }
  return m.SendCommand(st::CommandType("queue_followup"),
                       base::RawJson::FromJson(nlohmann::json(payload)));
}

// "forget" or "clear" alone or followed by a space; the rest trimmed.
std::optional<std::string> Subcommand(std::string_view arg, std::string_view word) {
  if (!arg.starts_with(word)) return std::nullopt;
  std::string_view rest = arg.substr(word.size());
  // Tells a longer word from a subcommand: "forgetful" gives nullopt, "forget" gives an empty
  // string, and "forget  c1" gives "c1". Callers rely on the difference between the first two.
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  return std::string(base::ascii::TrimSpace(rest));
}

// Tries "forget" and "clear" first and hands any other argument, an empty one included, to
// LoadMemory. Both subcommands remove data, so "forget" needs an id and "clear" needs exactly the
// word "confirm".
Cmd MemorySlash(UIModel& m, const std::string& arg) {
  const std::string a(base::ascii::TrimSpace(arg));
  if (auto id = Subcommand(a, "forget")) {
    if (id->empty()) {
      m.SetError(base::Error::New("usage: /memory forget <claim-id>"));
      return nullptr;
    }
    return m.ForgetMemory(*id);
  }
  if (auto rest = Subcommand(a, "clear")) {
    if (*rest != "confirm") {
      m.SetError(base::Error::New(
          "usage: /memory clear confirm — this forgets every belief and removes the generated "
          "memory files"));
      return nullptr;
    }
    return m.ClearMemory();
  }
  return m.LoadMemory(a);
}

}  // namespace

std::string HotkeysView(const styles::Styles* st, const keys::HelpKeyMap* km, int width) {
  static const std::vector<keys::EntryPoint> kEntries = {
      {"/", "command menu"},          {"/hotkeys", "shortcuts"},
      {"/settings", "settings menu"}, {"/search <query>", "web search settings or history search"},
      {"/model", "model picker"},     {"/session", "session info or switch"},
      {"/copy", "copy last message"}, {"/queue <text>", "queue follow-up turn"},
      {"!", "shell command"},         {"!!", "shell command, kept out of the model context"},
  };
  // Leaves room for the indent added below. A width of 96 gives 92 cells, and one under 44 still
  // gives 40, so the lines can then be wider than the space asked for.
  const int w = std::max(width - 4, 40);
  auto indent = [](const std::string& text) {
    std::string out = "  ";
    for (char c : text) out += c == '\n' ? std::string("\n  ") : std::string(1, c);
    return out;
  };
  std::string out = "Keyboard shortcuts";
  if (auto help = keys::RenderHelp(st, km, w, true); !help.empty()) out += "\n" + indent(help);
  if (auto list = keys::RenderSurfaceList(st, kEntries, w); !list.empty()) {
    out += "\nTyped entry points\n" + indent(list);
  }
  return out;
}

std::string TrimQuotedArgument(std::string_view arg) {
  std::string_view s = base::ascii::TrimSpace(arg);
  // A lone quote is both first and last character, so the size check keeps it from being cut,
  // where size() - 2 would wrap around. Unequal quotes stay, and blanks inside a removed pair are
  // kept.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

// Built on the first call and shared afterwards. The keys are row actions, not typed words:
// aliases are resolved earlier through slash_by_name. Mind that "continue" sends the runtime's
// "resume", while the action "resume" opens a stored session. A new key also needs a row of the
// same action in the shared table, which a test checks.
const std::map<std::string, SlashHandler>& SlashHandlers() {
  static const std::map<std::string, SlashHandler> handlers = {
      {"new", NewSlash},
      {"export", Stored("export")},
      {"import", RequiredArgument("usage: /import <path>", "import")},
      {"share", Stored("share")},
      {"name", Stored("name")},
      {"session", SessionSlash},
      {"changelog", Stored("changelog")},
      {"clone", Stored("clone")},
      {"compact", CompactSlash},
      {"reload", Stored("reload")},
      {"quit", QuitSlash},
      {"copy", CopySlash},
      {"fork", ForkSlash},
      {"resume", ResumeSlash},
      {"branch", WithNode("switch_branch", "branch_id")},
      {"rewind", WithNode("rewind", "target_node")},
      {"pause", Command("pause")},
      {"continue", Command("resume")},
      {"abort", Command("abort")},
      {"model", ModelSlash},
      {"update-models", UpdateModelsSlash},
      {"settings", MenuWithReload(&UIModel::OpenSettingsMenu)},
      {"scoped-models", MenuWithReload(&UIModel::OpenScopedModelsMenu)},
      {"browser", BrowserSlash},
      {"computer", ComputerSlash},
      {"trust", TrustSlash},
      {"logout", LogoutSlash},
      {"login", [](UIModel& m, const std::string& arg) { return m.HandleProviderCommand(arg); }},
      {"mcp", MenuWithReload(&UIModel::OpenMCPMenu)},
      {"skills", SkillsSlash},
      {"search", SearchSlash},
      {"find", FindSlash},
      {"context", ContextSlash},
      {"hotkeys", HotkeysSlash},
      {"goal", GoalSlash},
      {"queue", QueueSlash},
      {"memory", MemorySlash},
      {"tree", TreeSlash},
      {"task", TaskSlash},
      {"diff", DiffSlash},
      {"sandbox", SandboxSlash},
      {"schedules", SchedulesSlash},
      {"decision", MenuWithReload(&UIModel::OpenSkillRoutingMenu)},
  };
  return handlers;
}

Cmd UIModel::HandleSlashCommand(const std::string& text) {
  std::string_view t = base::ascii::TrimSpace(text);
  const size_t cut = t.find_first_of(" \t\r\n");
  // With no blank in the text, cut is npos and substr takes the whole of it. "/fork n-3" gives the
  // word "/fork" and the argument "n-3".
  const std::string word(t.substr(0, cut));
  const std::string arg(cut == std::string_view::npos ? "" : base::ascii::TrimSpace(t.substr(cut)));
  if (word == "/a2a") return HandleA2ACommand(arg);
  auto it = slash_by_name.find(word);
  if (it == slash_by_name.end()) {
    // Templates are tried after the table lookup has failed, so a built-in command wins over a
    // template of the same name. An unknown word leaves the open menu alone.
    if (const auto* tmpl = PromptTemplateNamed(word)) {
      if (!menu.frames.empty() && menu.frames.back().kind == "slash") {
        slash_filter = menu.frames.back().input;
        menu.Drop();
      }
      return ExecutePromptTemplate(*tmpl, arg);
    }
    SetError(base::Errorf("unknown command {}; use /hotkeys", base::Quote(word)));
    return nullptr;
  }
  // The frame's input is saved first because Drop removes the frame. Both steps come before the
  // handler runs, since it may push a menu of its own that must not be the one dropped.
  if (!menu.frames.empty() && menu.frames.back().kind == "slash") {
    slash_filter = menu.frames.back().input;
    menu.Drop();
  }
  // The name map holds an index into slash_commands, so the two must be built together. An alias
  // leads to the same row, and so to the same action, as the main name.
  const auto& action = slash_commands[static_cast<size_t>(it->second)].spec.action;
  auto handler = SlashHandlers().find(action);
  if (handler == SlashHandlers().end()) {
    SetError(base::Errorf("{} is unavailable", word));
    return nullptr;
  }
  return handler->second(*this, arg);
}

const PromptTemplateSummary* UIModel::PromptTemplateNamed(std::string_view command) const {
  if (!command.starts_with('/')) return nullptr;
  for (const auto& t : config.prompt_templates) {
    // The comparison is exact and respects case, and the first template of a name is the one
    // returned.
    if (command.substr(1) == t.name) return &t;
  }
  return nullptr;
}

Cmd UIModel::ExecutePromptTemplate(const PromptTemplateSummary& tmpl, const std::string& args) {
  // The file is read on each use, so an edited template takes effect without a reload.
  auto file = ReadPromptFile(tmpl.path);
  if (!file) {
    SetError(file.error());
    return nullptr;
  }
  // The front matter is cut off before the arguments are filled in. Trimming afterwards makes a
  // template with a blank body count as empty, and nothing is sent for it.
  std::string text(base::utf8::TrimSpace(
      ExpandPromptTemplate(CutPromptFrontmatter(*file).body, args)));
  if (text.empty()) {
    SetError(base::Errorf("prompt template {} is empty", base::Quote(tmpl.name)));
    return nullptr;
  }
  // A running turn receives the text as a steer and keeps its run status; otherwise a new turn is
  // submitted and the status starts with it.
  if (TurnRunning()) {
    st::SteerPayload p;
    p.input = text;
    return SendCommand(st::CommandType("steer"), base::RawJson::FromJson(nlohmann::json(p)));
  }
  st::SubmitTurnPayload p;
  p.input = text;
  return BatchCmds({StartRunStatus(Now()), SendCommand(st::CommandType("submit_turn"),
                                                   base::RawJson::FromJson(nlohmann::json(p)))});
}

Cmd UIModel::ExecuteStoredSlash(const std::string& action, const std::string& argument,
                                const std::string& node_id) {
  // The cast gives null both when no settings are set and when they offer no slash service; the
  // error is reported when the command runs. Request and context are copied into the command, but
  // the service is a bare pointer, so the settings object must outlive it.
  auto* svc = dynamic_cast<SlashCommandService*>(settings);
  SlashRequest req{action, projection.session_id, argument, node_id};
  base::Context c = ctx;
  return [svc, req, c]() -> Msg {
    SlashResultMsg m;
    if (!svc) {
      m.err = base::Error::New("slash command service is unavailable");
      return m;
    }
    auto r = svc->ExecuteSlash(c, req);
    if (r) {
      m.result = std::move(*r);
    } else {
      m.err = r.error();
      // A settings snapshot that came with the error is still current.
      if (const auto* s = r.error().As<SettingsSnapshot>()) m.result.settings = *s;
    }
    return m;
  };
}

Cmd UIModel::HandleSlashResult(const SlashResultMsg& m) {
  if (m.err) {
    SetError(*m.err);
    if (m.result.settings) AdoptSettingsSnapshot(*m.result.settings);
    return nullptr;
  }
  const auto& r = m.result;
  if (r.settings) AdoptSettingsSnapshot(*r.settings);
  std::vector<Cmd> cmds;
  if (r.projection) {
    cmds.push_back(HandleSessionChanged(SessionChangedMsg{*r.projection, std::nullopt}));
    // With a new session the message waits in pending_notice, set after the session change has
    // been handled, instead of being appended here.
    pending_notice = r.message;
  } else if (!r.message.empty()) {
    AppendSystem(r.message);
  }
  if (!r.open_url.empty()) {
    base::Context c = ctx;
    std::string url = r.open_url;
    // Context and address are copied because the command runs after this call has returned. The
    // opener's result is ignored, and the empty message just ends the command.
    cmds.push_back([c, url]() -> Msg {
      (void)PlatformOpenURL(c, url);
      return Msg{};
    });
  }
  return BatchCmds(std::move(cmds));
}

}  // namespace oru::ui::tui
