// The start commands and the long-lived feeds: projection, settings, history, draft, the
// session's event subscription, notices and branch names.
#include "ui/tui/model.h"

namespace oru::ui::tui {

Cmd UIModel::Init() {
  std::vector<Cmd> cmds;
  cmds.push_back(composer.cursor.Focus());
  // The command captures the source pointer and asks for the status only when it runs, so the
  // source must still exist then.
  if (auto* source = code_graph_source) {
    cmds.push_back([source]() -> Msg { return CodeGraphMsg{source->CodeGraphStatus()}; });
  }
  cmds.push_back(LoadProjection());
  cmds.push_back(LoadSettings());
  const auto& id = projection.session_id;
  if (!id.String().empty()) {
    cmds.push_back(LoadSessionHistory(id));
    cmds.push_back(LoadDraft(id));
  }
  cmds.push_back(SubscribeSessionEvents(id));
  cmds.push_back(SubscribeNotices());
  cmds.push_back(SubscribeBranch());
  cmds.push_back(platform::termui::RequestBackgroundColor());
  if (!kitty_query_again.empty()) {
    cmds.push_back(platform::termui::Tick(capabilities::kKittyAnswerWait, [](base::TimePoint) {
      return Msg(KittyQueryAgainMsg{});
    }));
  }
  cmds.push_back(EnsureAnimation());
  cmds.push_back(tui::RefreshSubagents(subagents, queries, ctx, id));
  return BatchCmds(std::move(cmds));
}

// Takes over a new event subscription if it belongs to the session now shown. The answer arrives
// as a message, so the session may have changed meanwhile; such a late subscription is cancelled
// at once.
Cmd UIModel::HandleSubscription(const EventSubscriptionMsg& m) {
  if (m.err) {
    SetError(*m.err);
    return nullptr;
  }
  if (m.session_id == projection.session_id) {
    // The old subscription is cancelled before its cancel function is overwritten, as afterwards
    // nothing here could end it.
    if (has_cancel_events) cancel_events();
    event_session = m.session_id;
    event_channel = m.events;
    cancel_events = m.cancel;
    has_cancel_events = true;
    return WaitSessionEvent(event_channel, m.session_id);
  }
  m.cancel();
  return nullptr;
}

}  // namespace oru::ui::tui
