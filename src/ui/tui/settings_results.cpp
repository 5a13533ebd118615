#include "ui/tui/settings_results.h"

#include "ui/tui/model.h"
#include "ui/tui/platform.h"

namespace oru::ui::tui {

namespace {
constexpr std::string_view kSettingsUpdated = "✓ Settings updated";
}  // namespace

void UIModel::ConfirmSettingsWrite() {
  if (MenuFrame* top = menu.Current()) {
    top->notice = std::string(kSettingsUpdated);
    return;
  }
  AppendSystem(std::string(kSettingsUpdated));
}

Cmd UIModel::HandleSettings(const SettingsMsg& m) {
  if (m.err) {
    SetError(*m.err);
    SyncModals();
    return nullptr;
  }
  AdoptSettingsSnapshot(m.settings);
  if (m.applied) ConfirmSettingsWrite();
  // The session picker is the menus' to open; the request is spent on the first snapshot.
  open_session_picker = false;
  if (!code_graph_source) return nullptr;
  auto* source = code_graph_source;
  return [source]() -> Msg { return CodeGraphMsg{source->CodeGraphStatus()}; };
}

Cmd UIModel::HandleSlashResult(const SlashResultMsg& m) {
  const auto& r = m.result;
  if (m.err) {
    SetError(*m.err);
    if (r.settings) AdoptSettingsSnapshot(*r.settings);
    return nullptr;
  }
  if (r.settings) AdoptSettingsSnapshot(*r.settings);
  if (r.projection) {
    Cmd cmd = Update(SessionChangedMsg{*r.projection, std::nullopt});
    if (!r.message.empty()) pending_notice = r.message;
    return cmd;
  }
  if (!r.message.empty()) AppendSystem(r.message);
  if (r.open_url.empty()) return nullptr;
  auto c = ctx;
  return [c, url = r.open_url]() -> Msg {
    (void)PlatformOpenURL(c, url);
    return {};
  };
}

}  // namespace oru::ui::tui
