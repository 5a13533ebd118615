/*
 * Takes in the answer to a settings request: it reports an error, or adopts the snapshot and then
 * updates the open menu.
 */
#include "ui/tui/messages.h"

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
  RefreshOpenMenu();
  // The start-up request is spent on the first snapshot.
  if (open_session_picker && modal == kModalNone && menu.frames.empty()) OpenSessionMenu();
  // Cleared even if a modal or menu kept the picker shut; an error returns earlier and leaves the
  // request standing.
  open_session_picker = false;
  if (!code_graph_source) return nullptr;
  auto* source = code_graph_source;
  return [source]() -> Msg { return CodeGraphMsg{source->CodeGraphStatus()}; };
}

}  // namespace oru::ui::tui
