#include "ui/tui/slash_commands.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "ui/tui/model.h"
#include "ui/tui/platform.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

SlashHandler Stored(std::string action) {
  return [action](UIModel& m, const std::string& arg) {
    return m.ExecuteStoredSlash(action, TrimQuotedArgument(arg), "");
  };
}

SlashHandler RequiredArgument(std::string usage, std::string action) {
  return [usage, action](UIModel& m, const std::string& arg) -> Cmd {
    if (base::ascii::TrimSpace(arg).empty()) {
      m.SetError(base::Error::New(usage));
      return nullptr;
    }
    return Stored(action)(m, arg);
  };
}

SlashHandler Command(std::string type) {
  return [type](UIModel& m, const std::string&) { return m.SendCommand(st::CommandType(type)); };
}

Cmd NewSlash(UIModel& m, const std::string&) { return m.NewSession(); }

Cmd CompactSlash(UIModel& m, const std::string& arg) {
  nlohmann::json payload = nlohmann::json::object();
  if (!arg.empty()) payload["instructions"] = arg;
  return BatchCmds({m.BeginCompaction("manual"), m.SendCommand(st::CommandType("compact_context"),
                                                               base::RawJson::FromJson(payload))});
}

Cmd SessionSlash(UIModel& m, const std::string& arg) {
  const std::string id(base::ascii::TrimSpace(arg));
  if (!id.empty() && id != "info") return m.OpenSelectedSession(st::SessionID(id));
  return m.ExecuteStoredSlash("session", id, "");
}

Cmd QuitSlash(UIModel& m, const std::string&) { return m.RequestQuit(); }

Cmd CopySlash(UIModel& m, const std::string&) { return m.CopyLastMessageOrInput(); }

// With an argument only; the session tree that picks a node is not built yet.
SlashHandler WithNode(std::string command, std::string key) {
  return [command, key](UIModel& m, const std::string& arg) -> Cmd {
    const std::string id(base::ascii::TrimSpace(arg));
    if (id.empty()) {
      m.SetError(
          base::Errorf("/{} is unavailable", command == "switch_branch" ? "branch" : command));
      return nullptr;
    }
    return m.SendCommand(st::CommandType(command),
                         base::RawJson::FromJson(nlohmann::json{{key, id}}));
  };
}

Cmd ForkSlash(UIModel& m, const std::string& arg) {
  const std::string node(base::ascii::TrimSpace(arg));
  if (node.empty()) {
    m.SetError(base::Error::New("/fork is unavailable"));
    return nullptr;
  }
  return m.ExecuteStoredSlash("fork", "", node);
}

Cmd ResumeSlash(UIModel& m, const std::string& arg) {
  const std::string id(base::ascii::TrimSpace(arg));
  if (id.empty()) {
    m.SetError(base::Error::New("/resume is unavailable"));
    return nullptr;
  }
  return m.OpenSelectedSession(st::SessionID(id));
}

}  // namespace

std::string TrimQuotedArgument(std::string_view arg) {
  std::string_view s = base::ascii::TrimSpace(arg);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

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
  };
  return handlers;
}

Cmd UIModel::HandleSlashCommand(const std::string& text) {
  std::string_view t = base::ascii::TrimSpace(text);
  const size_t cut = t.find_first_of(" \t\r\n");
  const std::string word(t.substr(0, cut));
  const std::string arg(cut == std::string_view::npos ? "" : base::ascii::TrimSpace(t.substr(cut)));
  auto it = slash_by_name.find(word);
  if (it == slash_by_name.end()) {
    SetError(base::Errorf("unknown command {}; use /hotkeys", base::Quote(word)));
    return nullptr;
  }
  if (!menu.frames.empty() && menu.frames.back().kind == "slash") {
    menu.last_tab = menu.frames.back().tab;
    menu.frames.pop_back();
  }
  const auto& action = slash_commands[static_cast<size_t>(it->second)].spec.action;
  auto handler = SlashHandlers().find(action);
  if (handler == SlashHandlers().end()) {
    // The menus behind this command are not built yet.
    SetError(base::Errorf("{} is unavailable", word));
    return nullptr;
  }
  return handler->second(*this, arg);
}

Cmd UIModel::ExecuteStoredSlash(const std::string& action, const std::string& argument,
                                const std::string& node_id) {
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
    pending_notice = r.message;
  } else if (!r.message.empty()) {
    AppendSystem(r.message);
  }
  if (!r.open_url.empty()) {
    base::Context c = ctx;
    std::string url = r.open_url;
    cmds.push_back([c, url]() -> Msg {
      (void)PlatformOpenURL(c, url);
      return Msg{};
    });
  }
  return BatchCmds(std::move(cmds));
}

}  // namespace oru::ui::tui
