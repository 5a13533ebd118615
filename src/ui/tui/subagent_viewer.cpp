/*
 * Shows one child session by loading its projection and events, replaying them into a nested model
 * and drawing header, body and bar from that model. LoadSubagentView's command produces a message,
 * ApplySubagentView takes it in and, while the child is live, returns a delayed tick; a tick that
 * SubagentViewerTickDue accepts is the cue for the next load. Stopping takes two presses: the
 * ArmOrStop functions remember the first and return the abort command on the second, and
 * ApplySubagentStop shows its outcome in the viewer or the panel.
 */
#include "ui/tui/subagent_viewer.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/style.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

namespace {

// The replay's host: commands of the nested model are dropped.
class ReplayHost : public AdapterHost {
 public:
  standard::Time Now() override { return base::Now(); }
};

// A paused child counts as live: it is still polled and can still be stopped.
bool LiveWord(std::string_view s) { return s == "running" || s == "paused"; }

}  // namespace

// The model is created at once, still empty, so that the caller can set its display options before
// the first load. The loading flag stays true until an answer for this session arrives.
SubagentViewerState OpenSubagentViewer(const standard::SubagentView& v) {
  SubagentViewerState s;
  s.session_id = v.session_id;
  s.title = SubagentDisplayTitle(v);
  s.model = std::make_shared<AdapterModel>();
  return s;
}

Cmd LoadSubagentView(standard::QueryService* queries, SessionHistoryService* history,
                     const base::Context& ctx, const standard::SessionID& session) {
  // The context and session are copied into the command, but the services are held as plain
  // pointers and must outlive it. Failures travel inside the message, so the viewer can show them.
  return [queries, history, ctx, session]() -> platform::termui::Msg {
    SubagentViewMsg msg{session, {}, {}, std::nullopt};
    if (!queries) {
      msg.err = base::Error::New("the query service is unavailable");
      return msg;
    }
    auto p = queries->Projection(ctx, session);
    if (p) {
      msg.projection = std::move(*p);
    } else {
      // A failed projection does not end the load: the events are still read, and may be shown
      // below the error. If they fail too, their error replaces this one.
      msg.err = p.error();
    }
    if (!history) {
      msg.err = base::Error::New("session history is unavailable");
      return msg;
    }
    auto events = history->SessionEvents(ctx, session);
    if (events) {
      msg.events = std::move(*events);
    } else {
      msg.err = events.error();
    }
    return msg;
  };
}

Cmd ApplySubagentView(std::optional<SubagentViewerState>& viewer, const SubagentViewMsg& msg) {
  // An answer can arrive after the viewer was closed or opened on another child, and must not
  // touch what is shown now.
  if (!viewer || viewer->session_id != msg.session_id || !viewer->model) return nullptr;
  viewer->loading = false;
  viewer->err = msg.err;
  // Each answer is replayed into an empty model, because applying events again on top of the old
  // timeline could show them twice. The display options are not part of the message and are
  // carried over from the old model.
  AdapterModel fresh;
  fresh.projection = msg.projection;
  // Set from the message, as the projection is still a default one without an id when its query
  // failed.
  fresh.projection.session_id = msg.session_id;
  fresh.show_images = viewer->model->show_images;
  fresh.working_directory = viewer->model->working_directory;
  *viewer->model = std::move(fresh);
  ReplayHost host;
  for (const auto& e : msg.events) (void)ApplyEvent(*viewer->model, host, e);
  // Raised for each accepted answer, even when no new tick follows, so a tick from an earlier load
  // no longer matches. If answer 1 armed a tick and answer 2 comes first, the tick carries 1
  // against a gen of 2 and is ignored.
  uint64_t gen = ++viewer->gen;
  if (!LiveWord(viewer->model->projection.turn_status.String())) return nullptr;
  standard::SessionID id = msg.session_id;
  return platform::termui::Tick(kSubagentRefresh, [id, gen](base::TimePoint) -> platform::termui::Msg {
    return SubagentViewerTickMsg{id, gen};
  });
}

bool SubagentViewerTickDue(const std::optional<SubagentViewerState>& viewer,
                           const SubagentViewerTickMsg& msg) {
  return viewer && viewer->session_id == msg.session_id && viewer->gen == msg.gen;
}

std::string ViewerStatusWord(const SubagentViewerState& v) {
  if (!v.model) return "loading";
  const std::string& s = v.model->projection.turn_status.String();
  if (s == "failed" || s == "paused" || s == "aborted" || s == "running") return s;
  // Other turn statuses, such as "completed", read as idle.
  return "idle";
}

Cmd StopSubagent(standard::CommandService* commands, const base::Context& ctx,
                 const standard::SessionID& session, const std::string& title, standard::Time now) {
  // Taken when the command is built, so the command id reflects the time of the key press and not
  // of the run.
  int64_t nanos = now.time_since_epoch().count();
  return [commands, ctx, session, title, nanos]() -> platform::termui::Msg {
    SubagentStopMsg msg{session, title, std::nullopt};
    if (!commands) {
      msg.err = base::Error::New("the command service is unavailable");
      return msg;
    }
    standard::CommandEnvelope env;
    env.id = standard::CommandID(fmt::format("cmd-tui-stop-{}", nanos));
    env.session_id = session;
    env.type = standard::CommandType("abort");
    auto ack = commands->Execute(ctx, env);
    // There are two ways to fail: the call itself returns an error, or it succeeds with an
    // acknowledgement that refuses the command and says why.
    if (!ack) {
      msg.err = ack.error();
    } else if (!ack->accepted && ack->error) {
      msg.err = base::Error::New(ack->error->message);
    }
    return msg;
  };
}

Cmd ArmOrStopSubagent(SubagentsModel& panel, const standard::SubagentView& v,
                      standard::CommandService* commands, const base::Context& ctx,
                      standard::Time now) {
  std::string title = SubagentDisplayTitle(v);
  if (!SubagentLive(v)) {
    panel.stop_armed_id = {};
    panel.stop_armed_at = base::ZeroTime();
    panel.notice = title + " is not running";
    return nullptr;
  }
  // The second press counts only for the same child and within the window, whose end is included:
  // exactly 3 s after the first it stops, 3.1 s after it arms again.
  if (panel.stop_armed_id == v.session_id && !base::IsZeroTime(panel.stop_armed_at) &&
      now - panel.stop_armed_at <= kStopArmWindow) {
    // Disarmed before the command goes out, so a third quick press starts a new pair instead of
    // sending a second abort.
    panel.stop_armed_id = {};
    panel.stop_armed_at = base::ZeroTime();
    panel.notice = "stopping " + title + "…";
    return StopSubagent(commands, ctx, v.session_id, title, now);
  }
  panel.stop_armed_id = v.session_id;
  panel.stop_armed_at = now;
  panel.notice = "press ctrl+d again to stop " + title;
  return nullptr;
}

// Works like the panel's version but compares no id, since this state belongs to a single child.
// Whether the child is live is judged from the last load, which may be one poll old.
Cmd ArmOrStopViewedSubagent(SubagentViewerState& viewer, standard::CommandService* commands,
                            const base::Context& ctx, standard::Time now) {
  if (!viewer.model) return nullptr;
  if (!LiveWord(ViewerStatusWord(viewer))) {
    viewer.stop_armed_at = base::ZeroTime();
    viewer.notice = "this subagent is not running";
    return nullptr;
  }
  if (!base::IsZeroTime(viewer.stop_armed_at) && now - viewer.stop_armed_at <= kStopArmWindow) {
    viewer.stop_armed_at = base::ZeroTime();
    viewer.notice = "stopping this subagent…";
    return StopSubagent(commands, ctx, viewer.session_id, viewer.title, now);
  }
  viewer.stop_armed_at = now;
  viewer.notice = "press ctrl+d again to stop this subagent";
  return nullptr;
}

bool ApplySubagentStop(std::optional<SubagentViewerState>& viewer, SubagentsModel& panel,
                       const SubagentStopMsg& msg) {
  std::string text = msg.err ? "could not stop " + msg.title + ": " + msg.err->Message()
                             : "stopped " + msg.title + "; its session is kept";
  // An open viewer on the same child takes the notice and asks for a refresh even after a failure.
  // Otherwise the notice goes to the panel, and just a success asks for one.
  if (viewer && viewer->session_id == msg.session_id) {
    viewer->notice = text;
    return true;
  }
  panel.notice = text;
  return !msg.err;
}

std::string RenderSubagentViewerHeader(std::string_view header,
                                       const std::optional<SubagentViewerState>& viewer,
                                       int width, const UiStyles& st) {
  if (!viewer) return std::string(header);
  std::string line = fmt::format("↳ subagent · {} · {} · {}", termui::StripEscapes(viewer->title),
                                 ShortSubagentID(viewer->session_id.String()), ViewerStatusWord(*viewer));
  // The line is cut before it is styled, so that the cut cannot fall inside the style's own
  // escapes.
  return std::string(header) + "\n" + termui::Styled(st.accent, Truncate(line, width));
}

std::string RenderSubagentViewerBody(const std::optional<SubagentViewerState>& viewer, int width,
                                     const RenderEnv& env, const UiStyles& st, standard::Time now) {
  if (!viewer || !viewer->model) return "";
  auto& t = viewer->model->timeline;
  RenderEnv e = env;
  e.width = width;
  std::string body = RenderTimelineRange(t, 0, static_cast<int>(t.Size()), e, st, false, true, now);
  std::string err = viewer->err ? "× " + termui::StripEscapes(viewer->err->Message()) : "";
  // A timeline may render to nothing but whitespace, which counts as empty here. An error is put
  // above existing content rather than replacing it; without content the order is error, loading,
  // then the empty text.
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    return err.empty() ? body : err + "\n\n" + body;
  }
  if (!err.empty()) return err + "\n";
  if (viewer->loading) return termui::Styled(st.muted, "Loading subagent history…") + "\n";
  return termui::Styled(st.muted, "This subagent has no messages yet.") + "\n";
}

std::string RenderSubagentViewerBar(const std::optional<SubagentViewerState>& viewer, int width,
                                    const UiStyles& st) {
  if (!viewer) return "";
  std::string rule;
  // The rule is built by appending because the character takes several bytes in UTF-8. It is at
  // least one column long, even for a width of zero or less.
  for (int i = 0; i < std::max(width, 1); ++i) rule += "─";
  std::string out = termui::Styled(st.border, rule) + "\n" +
                    termui::Styled(st.muted, Truncate(fmt::format("  viewing subagent · {} · {} · ctrl+d twice stop · esc back",
                                                                  ShortSubagentID(viewer->session_id.String()),
                                                                  ViewerStatusWord(*viewer)),
                                                      width));
  std::string notice(base::ascii::TrimSpace(viewer->notice));
  // The notice adds a line, so the bar is two or three lines high depending on the state.
  if (!notice.empty()) out += "\n" + termui::Styled(st.muted, Truncate("  " + notice, width));
  return out;
}

}  // namespace oru::ui::tui
