/*
 * Renders a session's conversation as Markdown and works out which project and directory the
 * session belongs to. CurrentSource captures branch, head and last sequence number in a Source,
 * with the scope found by SourceScope. Rollout and RolloutAfter take such a Source, load the
 * visible path to its head through loadNodes and hand the nodes to render, which puts a header and
 * selected event lines before the messages. RolloutAfter can limit the text to what follows a node
 * the caller already has.
 */
#include "ports/session_source.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gofmt.h"
#include "base/json_decode.h"
#include "base/utf8.h"
#include "foundation/standard/cycle_snapshot.h"
#include "foundation/standard/model.h"
#include "foundation/standard/task_state.h"

namespace oru::ports {

namespace {

// Both limits count bytes: this one applies to a whole message, the next to the payload of one
// tool event.
constexpr size_t kNodeTextLimit = 6000;
constexpr size_t kEventTextLimit = 400;

// A payload that does not parse gives nullopt, so callers skip that event instead of failing the
// whole rollout.
template <typename T>
std::optional<T> decode(const st::EventEnvelope& e) {
  auto v = base::DecodeJson<T>(e.payload.Bytes());
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Trimmed; cut at a character boundary and marked when longer than limit bytes.
std::string shorten(std::string_view text, size_t limit) {
  // Trimming comes first so that outer whitespace does not use up the limit. The marker is added
  // after the cut, so a shortened result can be longer than limit.
  text = base::utf8::TrimSpace(text);
  if (text.size() <= limit) return std::string(text);
  return std::string(base::CutUtf8(text, limit)) + "\n… [truncated]";
}

// A list as "%v" writes it: "[a b c]".
std::string list(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

// Shared by progress and task-state events so that both read alike. It adds no line end, because
// task-state lines still append their revision. An empty list prints as [].
std::string progressLine(const std::string& goal, const std::string& current,
                         const std::vector<std::string>& completed,
                         const std::vector<std::string>& pending) {
  return fmt::format("[progress] goal={} current={} completed={} pending={}", base::Quote(goal),
                     base::Quote(current), list(completed), list(pending));
}

// Joins the text parts with nothing between them and ignores other content types. The limit
// applies to the joined text.
std::string nodeText(const st::Message& m) {
  std::string text;
  for (const auto& c : m.content) {
    if (c.type == st::kContentText && c.text) text += c.text->text;
  }
  return shorten(text, kNodeTextLimit);
}

void renderNodes(std::string& out, const std::vector<st::Node>& nodes) {
  for (const auto& n : nodes) {
    if (!n.message) continue;
    std::string text = nodeText(*n.message);
    // A zero time means there is no usable timestamp, so such a message gets the plain heading.
    // The offset is looked up for the message's own time, not for now.
    if (n.type == st::kNodeUserMessage && n.created_at != base::ZeroTime()) {
      out += fmt::format("\n## {} ({}, turn {}, at {})\n{}\n", n.type.String(),
                         n.message->role.String(), n.turn_id.String(),
                         base::FormatRFC3339(n.created_at, base::LocalOffsetSeconds(n.created_at)),
                         text);
    } else {
      out += fmt::format("\n## {} ({}, turn {})\n{}\n", n.type.String(), n.message->role.String(),
                         n.turn_id.String(), text);
    }
  }
}

}  // namespace

// The workspaces pointer is not owned and must outlive the provider; null skips the workspace
// lookups. The project and cwd given here are fallbacks for sessions that record none.
SessionSourceProvider::SessionSourceProvider(std::shared_ptr<store::session::Manager> mgr,
                                             st::ProjectID project, std::string cwd,
                                             store::database::WorkspaceRepository* workspaces)
    : mgr_(std::move(mgr)),
      project_id_(std::move(project)),
      cwd_(std::move(cwd)),
      workspaces_(workspaces) {}

base::Result<std::optional<Source>> SessionSourceProvider::CurrentSource(
    const base::Context& ctx, const st::SessionID& session) {
  if (ctx.Done()) return *ctx.Err();
  auto head = ORU_TRY(mgr_->LoadSessionHead(ctx, session));
  // A session without a branch or head has nothing to render, which is reported as nullopt and not
  // as an error.
  if (!head.found || head.branch.id.Empty() || head.branch.head.Empty()) return std::nullopt;
  auto [project, cwd] = ORU_TRY(SourceScope(ctx, session));
  return Source{session, head.branch.id, head.branch.head, head.last_seq, project, cwd};
}

// Tries the session's own workspace first, then the folder recorded in its events, and last the
// provider's defaults. A workspace with id 7 gives project "7", while id 0 gives an id derived
// from its path.
base::Result<std::pair<st::ProjectID, std::string>> SessionSourceProvider::SourceScope(
    const base::Context& ctx, const st::SessionID& session) {
  if (workspaces_) {
    auto ws = ORU_TRY(workspaces_->WorkspaceForSession(ctx, session.String()));
    if (ws.found && !ws.path.empty()) {
      // The default workspace (0) has no id of its own to give.
      st::ProjectID project =
          ws.id >= 1 ? st::ProjectID(std::to_string(ws.id)) : st::LegacyProjectIDForPath(ws.path);
      return std::pair{project, ws.path};
    }
  }
  std::string folder;
  st::ProjectID project;
  // Each non-empty value overwrites the one before, so the last visited wins: a turn in /a
  // followed by a cycle in /b gives /b.
  ORU_TRY(mgr_->VisitEventsAfterByType(
      ctx, session, 0, {st::EventType("turn_started"), st::EventType("cycle_started")},
      [&](const st::EventEnvelope& e) -> base::Result<void> {
        if (e.type.String() == "turn_started") {
          if (auto t = decode<st::TurnSnapshot>(e)) {
            if (!t->working_directory.empty()) folder = t->working_directory;
            if (!t->project_id.Empty()) project = t->project_id;
          }
        } else if (auto c = decode<st::CycleSnapshot>(e); c && !c->working_directory.empty()) {
          folder = c->working_directory;
        }
        return base::Ok();
      }));
  // Without a folder, a project found in the events is not used either.
  if (folder.empty()) return std::pair{project_id_, cwd_};
  if (workspaces_) {
    auto ws = workspaces_->WorkspaceByPath(ctx, folder);
    if (ws) return std::pair{st::ProjectID(std::to_string(ws->id)), ws->path};
    // Only a not-found error falls through to the guesses below; other failures are returned, so a
    // database error cannot pass for an unknown folder.
    if (!ws.error().Is(store::database::ErrWorkspaceNotFound())) return ws.error();
  }
  if (!project.Empty()) return std::pair{project, folder};
  return std::pair{st::LegacyProjectIDForPath(folder), folder};
}

base::Result<bool> SessionSourceProvider::HeadInAncestry(const base::Context& ctx,
                                                         const st::SessionID& session,
                                                         const st::NodeID& node) {
  if (ctx.Done()) return *ctx.Err();
  auto head = ORU_TRY(mgr_->LoadSessionHead(ctx, session));
  // An unknown session, a missing head or an empty node is answered with false, not an error.
  if (!head.found || head.branch.head.Empty() || node.Empty()) return false;
  return mgr_->HeadInAncestry(ctx, session, node, head.branch.head);
}

base::Result<std::vector<st::Session>> SessionSourceProvider::ListRecentSessions(
    const base::Context& ctx, int limit) {
  // Answered here so that the manager is never asked for zero or fewer sessions.
  if (limit < 1) return std::vector<st::Session>{};
  return mgr_->ListSessionsLimit(ctx, limit);
}

base::Result<SessionSourceProvider::loaded> SessionSourceProvider::loadNodes(
    const base::Context& ctx, const Source& source) {
  if (ctx.Done()) return *ctx.Err();
  auto head = ORU_TRY(mgr_->LoadSessionHead(ctx, source.session_id));
  if (!head.found) return base::Errorf("session {} is not available", source.session_id);
  // Loads up to the head stored in the Source, not the session's current one, so the conversation
  // stays the one the caller captured.
  auto nodes = ORU_TRY(mgr_->LoadVisiblePath(ctx, source.session_id, source.head_node));
  // Failing here lets callers rely on at least one node.
  if (nodes.empty()) {
    return base::Errorf("visible ancestry for {}:{}:{} is empty", source.session_id,
                        source.branch_id, source.head_node);
  }
  return loaded{head.session.title, std::move(nodes)};
}

base::Result<std::string> SessionSourceProvider::Rollout(const base::Context& ctx,
                                                         const Source& source) {
  auto l = ORU_TRY(loadNodes(ctx, source));
  return render(ctx, source, l.title, l.nodes, {});
}

// The flag is true when the text continues from after, and false when it is the whole
// conversation. Empty text with true means there is nothing new.
base::Result<std::pair<std::string, bool>> SessionSourceProvider::RolloutAfter(
    const base::Context& ctx, const st::NodeID& after, const Source& source) {
  if (after.Empty()) return std::pair{ORU_TRY(Rollout(ctx, source)), false};
  // Answered without loading anything, since nothing can follow the head.
  if (after == source.head_node) return std::pair{std::string(), true};
  auto l = ORU_TRY(loadNodes(ctx, source));
  auto it = std::find_if(l.nodes.begin(), l.nodes.end(),
                         [&](const st::Node& n) { return n.id == after; });
  // The node is not on the visible path, so no continuation exists and everything is rendered.
  if (it == l.nodes.end()) {
    return std::pair{ORU_TRY(render(ctx, source, l.title, l.nodes, {})), false};
  }
  if (it + 1 == l.nodes.end()) return std::pair{std::string(), true};
  auto i = it - l.nodes.begin();
  // Takes after itself and up to five nodes before it. With after at index 8 this copies 3 to 8
  // and fresh starts at 9; at index 2 the clamp to zero keeps the range inside the vector and
  // copies 0 to 2.
  std::vector<st::Node> prior(l.nodes.begin() + std::max<ptrdiff_t>(0, i - 5), it + 1);
  std::vector<st::Node> fresh(it + 1, l.nodes.end());
  return std::pair{ORU_TRY(render(ctx, source, l.title, fresh, prior)), true};
}

base::Result<std::string> SessionSourceProvider::render(const base::Context& ctx,
                                                        const Source& source,
                                                        const std::string& title,
                                                        const std::vector<st::Node>& nodes,
                                                        const std::vector<st::Node>& prior) {
  // Built from nodes alone, so turns that appear only in prior add no event lines.
  std::set<st::TurnID> turns;
  for (const auto& n : nodes) {
    if (!n.turn_id.Empty()) turns.insert(n.turn_id);
  }
  std::string model, lines;
  const std::vector<st::EventType> types = {
      st::EventType("cycle_started"),         st::EventType("model_switched"),
      st::EventType("turn_failed"),           st::EventType("task_progress_updated"),
      st::EventType("progress_updated"),      st::EventType("task_state_updated"),
      st::EventType("tool_execution_failed"), st::EventType("tool_execution_uncertain")};
  // Runs before the header is built because the header needs the model. Event lines are collected
  // separately and added after it.
  ORU_TRY(mgr_->VisitEventsAfterByType(
      ctx, source.session_id, 0, types, [&](const st::EventEnvelope& e) -> base::Result<void> {
        const std::string& type = e.type.String();
        // Handled ahead of the turn filter, so a model chosen in a turn that is not rendered still
        // counts. The last non-empty one visited ends up in the header.
        if (type == "cycle_started" || type == "model_switched") {
          std::optional<st::ModelRef> ref;
          if (type == "cycle_started") {
            if (auto c = decode<st::CycleSnapshot>(e)) ref = c->model.ref;
          } else if (auto m = decode<st::Model>(e)) {
            ref = m->ref;
          }
          if (ref && !ref->model_id.Empty()) model = ref->String();
          return base::Ok();
        }
        // An event without a turn id is dropped too, because empty ids are never put in the set.
        if (!turns.contains(e.turn_id)) return base::Ok();
        if (type == "turn_failed") {
          lines += fmt::format("[turn {} FAILED] {}\n", e.turn_id.String(), e.payload.Bytes());
        } else if (type == "progress_updated" || type == "task_progress_updated") {
          if (auto p = decode<st::TaskProgress>(e)) {
            lines += progressLine(p->goal, p->current, p->completed, p->pending) + "\n";
          }
        } else if (type == "task_state_updated") {
          if (auto s = decode<st::TaskState>(e)) {
            std::vector<std::string> done, open;
            // Skipped steps count as done, and active, blocked and pending ones as open. A step
            // with another status is left out of both lists.
            for (const auto& step : s->plan.steps) {
              if (step.status == st::kStepCompleted || step.status == st::kStepSkipped) {
                done.push_back(step.description);
              } else if (step.status == st::kStepActive || step.status == st::kStepBlocked ||
                         step.status == st::kStepPending) {
                open.push_back(step.description);
              }
            }
            lines += progressLine(s->goal, s->progress.current, done, open) +
                     fmt::format(" revision={}\n", s->revision);
          }
        } else if (type == "tool_execution_failed") {
          lines += "[tool failed] " + shorten(e.payload.Bytes(), kEventTextLimit) + "\n";
        } else {
          // Reached only by tool_execution_uncertain, given the list of types above. A type added
          // there needs its own branch, or it would be labelled uncertain.
          lines += "[tool uncertain] " + shorten(e.payload.Bytes(), kEventTextLimit) + "\n";
        }
        return base::Ok();
      }));
  std::string out = fmt::format(
      "# Session {}\n\n- title: {}\n- branch: {}\n- head: {}\n- project: {}\n- cwd: {}\n"
      "- model: {}\n- last_seq: {}\n\n",
      source.session_id.String(), title, source.branch_id.String(), source.head_node.String(),
      source.project_id.Empty() ? project_id_.String() : source.project_id.String(),
      source.cwd.empty() ? cwd_ : source.cwd, model, source.watermark);
  out += lines;
  // Prior nodes get their own heading so that a reader can tell background from the messages that
  // are new.
  if (!prior.empty()) {
    out += "\n# Prior context (coreference only)\n";
    renderNodes(out, prior);
    out += "\n# New messages\n";
  } else {
    out += "\n# Conversation (root -> head)\n";
  }
  renderNodes(out, nodes);
  return out;
}

}  // namespace oru::ports
