/*
 * Runs a local shell command and shows its output live in a timeline block. StartShellCommand
 * appends the block and starts two commands: one runs the shell and feeds a bounded queue, the
 * other returns an empty stream message that gets the reading going. HandleShellStream takes one
 * event per message and has to ask for the next through WaitForShellCommand. The event marked done
 * replaces the live text with the capped output and, unless the run is private, leads to its being
 * recorded.
 */
#include "ui/tui/shell.h"

#include "base/process.h"
#include "base/utf8.h"
#include "ui/tui/adapter.h"
#include "ui/tui/model.h"
#include "ui/tui/platform.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

// Keeps what fits and drops the rest without an error: with a limit of 10 and 8 bytes held, a
// write of 5 keeps 2 and marks the buffer truncated. Filling it exactly to the limit does not mark
// it.
void CappedBuffer::Write(std::string_view p) {
  size_t room = data_.size() < limit_ ? limit_ - data_.size() : 0;
  if (p.size() > room) {
    data_.append(p.substr(0, room));
    truncated_ = true;
    return;
  }
  data_.append(p);
}

std::string CappedBuffer::String() const {
  return truncated_ ? data_ + std::string(kShellTruncated) : data_;
}

void ExecuteShellCommand(const base::Context& ctx, ShellExecutionService* service,
                         const std::string& command, const ShellEventQueue& queue) {
  auto started = std::chrono::steady_clock::now();
  auto [limited, cancel] = base::WithTimeout(ctx, kShellTimeLimit);
  std::mutex mu;
  CappedBuffer buffer;
  // Serves as both the out and the err writer, so the lock keeps pieces in the same order in
  // buffer and queue. The buffer comes first: a piece the queue drops can still appear in the
  // final output.
  ShellWriter write = [&](std::string_view p) {
    std::lock_guard lk(mu);
    buffer.Write(p);
    if (p.empty()) return;
    // Waits while the screen falls behind; only the end of the time limit drops live pieces.
    (void)queue->Send(limited, ShellCommandEvent{std::string(p), {}, 0, std::nullopt, false});
  };
  std::optional<base::Error> err;
  if (!service) {
    err = base::Error::New("shell execution service is unavailable");
  } else if (auto r = service->ExecuteShell(limited, command, write, write); !r) {
    err = r.error();
  }
  // Goes through the same writer, so the error text follows the command's own output both live and
  // in the final text.
  if (err) write("\n" + err->Message());
  ShellCommandEvent final;
  {
    std::lock_guard lk(mu);
    final.output = buffer.String();
  }
  final.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  final.err = err;
  // The final event is sent on ctx because limited has already expired after a timeout.
  final.done = true;
  // The caller's context ends with the screen that reads the queue: past it, a full queue must
  // not hold the run.
  (void)queue->Send(ctx, std::move(final));
  cancel();
  // Wakes a reader that is still waiting; WaitForShellCommand takes a closed, drained queue as the
  // end of the run.
  queue->Close();
}

tu::Cmd RunShellCommand(base::Context ctx, std::shared_ptr<ShellExecutionService> service,
                        std::string command, std::string id, bool is_private) {
  auto queue = std::make_shared<base::Channel<ShellCommandEvent>>(kShellQueueDepth);
  // Copies the command, since the run below moves the original; the two must be built in this
  // order.
  tu::Cmd stream = [id = std::move(id), command, is_private, queue]() -> tu::Msg {
    return ShellCommandStreamMsg{id, command, is_private, queue, {}};
  };
  // A command of the program, not a thread of its own: the program waits for its commands
  // before what they use goes away.
  tu::Cmd run = [ctx = std::move(ctx), service = std::move(service), command = std::move(command),
                 queue]() -> tu::Msg {
    ExecuteShellCommand(ctx, service.get(), command, queue);
    return {};
  };
  return tu::Batch({std::move(stream), std::move(run)});
}

tu::Cmd WaitForShellCommand(ShellEventQueue queue, std::string id, std::string command,
                            bool is_private) {
  return [queue = std::move(queue), id = std::move(id), command = std::move(command),
          is_private]() -> tu::Msg {
    ShellCommandEvent ev;
    if (auto got = queue->Receive()) {
      ev = std::move(*got);
    } else {
      // No event is left, so a done event is made up; without it the handler would keep asking for
      // more.
      ev.done = true;
    }
    return ShellCommandStreamMsg{id, command, is_private, queue, std::move(ev)};
  };
}

TimelineBlock NewShellBlock(const std::string& id, const std::string& command, bool is_private,
                            st::Time now) {
  TimelineBlock b;
  b.type = std::string(block::kTool);
  b.id = id;
  b.tool_name = std::string(kPlatformShellName);
  b.title = "$ " + command + (is_private ? std::string(kShellPrivateSuffix) : "");
  b.timestamp = now;
  b.streaming = true;
  b.pending = true;
  return b;
}

Cmd UIModel::StartShellCommand(const std::string& command, bool is_private) {
  // The id ties each later stream message to this block through FindByID.
  std::string id = fmt::format("shell-{}", NextIDStamp(Now()));
  timeline.AppendBlock(NewShellBlock(id, command, is_private, Now()));
  // Only the facade runs commands: through the sandbox, under the workspace's policy.
  std::shared_ptr<ShellExecutionService> service;
  if (auto* facade = dynamic_cast<ShellExecutionService*>(settings)) {
    service = std::shared_ptr<ShellExecutionService>(facade, [](ShellExecutionService*) {});
  }
  return BatchCmds({RunShellCommand(ctx, service, command, id, is_private), EnsureAnimation()});
}

Cmd UIModel::HandleShellStream(const ShellCommandStreamMsg& m) {
  const auto& ev = m.event;
  // The opening message carries no event yet, so it only starts the first wait and leaves the
  // block alone.
  if (ev.chunk.empty() && !ev.done) return WaitForShellCommand(m.events, m.id, m.command, m.is_private);
  TimelineBlock* b = timeline.FindByID(m.id);
  // The block may have left the timeline during the run; a new one under the same id then takes
  // the remaining output.
  if (!b) {
    timeline.AppendBlock(NewShellBlock(m.id, m.command, m.is_private, Now()));
    b = &timeline.blocks.back();
  }
  if (!ev.chunk.empty()) {
    b->content.Edit([&](std::string& out) { AppendLiveOutput(out, ev.chunk); });
    b->Touch();
  }
  if (!ev.done) {
    return BatchCmds({WaitForShellCommand(m.events, m.id, m.command, m.is_private),
                      EnsureAnimation()});
  }
  // Only the displayed text is trimmed; the recorder gets ev.output as it is. Output of nothing
  // but blank space shows as "(no output)".
  std::string shown(base::utf8::TrimSpace(ev.output));
  b->content = shown.empty() ? std::string("(no output)") : shown;
  b->duration_ms = ev.duration_ms;
  b->is_error = ev.err.has_value();
  b->streaming = false;
  b->pending = false;
  b->FinishTiming(Now());
  b->Touch();
  if (ev.err) last_error = *ev.err;
  if (m.is_private) return nullptr;
  auto* recorder = dynamic_cast<ShellContextService*>(settings);
  auto run_ctx = ctx;
  auto session = projection.session_id;
  // Captures copies instead of the model, as the command runs later, outside this handler.
  return [recorder, run_ctx, session, command = m.command, output = ev.output]() -> Msg {
    if (!recorder) return ShellContextMsg{};
    auto r = recorder->RecordShellContext(run_ctx, session, command, output);
    if (!r) return ShellContextMsg{r.error()};
    return ShellContextMsg{};
  };
}

}  // namespace oru::ui::tui
