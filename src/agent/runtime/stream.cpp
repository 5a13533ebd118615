#include "agent/runtime/stream.h"
#include "agent/runtime/internal/wall_clock.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/utf8.h"
#include "foundation/standard/structured_error.h"

namespace oru::agent::runtime {

namespace {

constexpr base::Duration kDefaultProgressWindow = std::chrono::seconds(120);

bool isProgress(const st::ModelEventType& t) {
  return t == st::kModelEventTextDelta || t == st::kModelEventReasoningDelta ||
         t == st::kModelEventToolCallStart || t == st::kModelEventToolCallDelta ||
         t == st::kModelEventToolCallEnd;
}

// The watchdog of one consumption: fires once after a window without progress. Progress only
// moves a deadline; the one pending timer checks it when it fires and waits out the rest, so a
// delta never touches the timer queue.
class progressWatch {
 public:
  progressWatch(base::Clock& clock, st::ModelStream& stream, base::Duration window)
      : state_(std::make_shared<shared>(clock, stream, window)) {
    state_->deadline.store(state_->deadlineFrom(clock.Now()));
    std::lock_guard lk(state_->mu);
    state_->armLocked(window);
  }
  ~progressWatch() { stop(); }

  void reset() { state_->deadline.store(state_->deadlineFrom(state_->clock.Now())); }
  void stop() {
    std::unique_ptr<base::Timer> timer;
    {
      std::lock_guard lk(state_->mu);
      state_->stopped = true;
      timer = std::move(state_->timer);
    }
    if (timer) timer->Stop();
  }
  bool fired() const { return state_->fired.load(); }
  base::Error err() const { return stallError(state_->window); }

 private:
  struct shared : std::enable_shared_from_this<shared> {
    shared(base::Clock& c, st::ModelStream& s, base::Duration w) : clock(c), stream(s), window(w) {}
    base::Clock& clock;
    st::ModelStream& stream;
    const base::Duration window;
    std::atomic<int64_t> deadline{0};  // nanoseconds since the clock's epoch
    std::mutex mu;
    bool stopped = false;
    std::atomic<bool> fired{false};
    std::unique_ptr<base::Timer> timer;

    int64_t deadlineFrom(base::TimePoint now) const {
      return (now + window).time_since_epoch().count();
    }
    void armLocked(base::Duration d) {
      std::weak_ptr<shared> weak = weak_from_this();
      timer = clock.AfterFunc(d, [weak] {
        if (auto self = weak.lock()) self->due();
      });
    }
    void due() {
      {
        std::lock_guard lk(mu);
        if (stopped) return;
        base::Duration left(deadline.load() - clock.Now().time_since_epoch().count());
        if (left > base::Duration::zero()) {
          // Never more than a window at a time, so a wall clock set back cannot park it long.
          armLocked(std::min(left, window));
          return;
        }
        fired.store(true);
      }
      if (auto* n = dynamic_cast<cutOffNotifier*>(&stream)) n->markCutOff();
      (void)stream.Close();
    }
  };

  std::shared_ptr<shared> state_;
};

void publishFragment(TransientEventBus* bus, const st::ModelEvent& ev, const st::SessionID& session,
                     const st::TurnID& turn, const st::CycleID& cycle,
                     const st::RequestID& request) {
  if (!bus) return;
  std::string type, kind;
  if (ev.type == st::kModelEventTextDelta) {
    type = "model_text_delta";
    kind = "delta";
  } else if (ev.type == st::kModelEventReasoningDelta) {
    type = "reasoning_delta";
    kind = "reasoning";
  } else {
    type = "tool_output_delta";
    kind = "toolcall";
  }
  st::EventEnvelope env;
  env.version = 0;
  env.id = transientDeltaID(kind);
  env.session_id = session;
  env.turn_id = turn;
  env.cycle_id = cycle;
  env.request_id = request;
  env.type = st::EventType(type);
  env.durability = st::kEventDurabilityTransient;
  env.timestamp = utcNow();
  try {
    nlohmann::json j = ev;
    env.payload = base::RawJson::Unchecked(base::WriteJson(j));
  } catch (...) {
  }
  bus->Publish(env);
}

}  // namespace

st::EventID transientDeltaID(std::string_view kind) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = ++counter;
  return st::EventID(fmt::format("evt-{}-{}-{}", kind, unixNanos(), n));
}

base::Error stallError(base::Duration window) {
  return st::NewStructuredError(
             st::kErrorClassTransient, "provider.stream_closed",
             "provider stream made no progress for " + base::FormatDuration(window),
             st::kRecoveryRetry)
      .ToError();
}

bool validToolArguments(std::string_view text) {
  return base::ValidateJsonStrict(text).has_value();
}

std::pair<std::string, st::AssistantDisposition> stripDisposition(std::string_view text) {
  std::string lower = base::ascii::Lower(text);
  size_t at = lower.find(kDispositionMarker);
  if (at == std::string::npos) return {std::string(text), st::AssistantDisposition()};
  std::string out(text.substr(0, at));
  out.append(text.substr(at + kDispositionMarker.size()));
  size_t end = out.find_last_not_of(" \t\r\n");
  out.resize(end == std::string::npos ? 0 : end + 1);
  return {std::move(out), st::kAssistantDispositionNeedsUser};
}

void mergeToolCall(std::vector<st::ToolCallContent>& calls, const st::ToolCallEvent& f,
                   bool replace) {
  for (auto& c : calls) {
    bool match = (!f.id.empty() && f.id == c.id) ||
                 (f.index == c.index && (f.name == c.name || f.name.empty() || c.name.empty()));
    if (!match) continue;
    if (!f.id.empty()) c.id = f.id;
    if (!f.name.empty()) c.name = f.name;
    c.index = f.index;
    if (!f.arguments.empty()) {
      if (replace)
        c.arguments = base::RawJson::Unchecked(f.arguments);
      else
        c.arguments = base::RawJson::Unchecked(c.arguments.Bytes() + f.arguments);
    }
    return;
  }
  calls.push_back({f.id, f.name, base::RawJson::Unchecked(f.arguments), f.index});
}

bool normalizeToolCallArguments(st::AssistantMessage* message,
                                std::vector<st::ToolCallContent>& calls) {
  bool malformed = false;
  auto fix = [&](st::ToolCallContent& c) {
    if (c.arguments.Empty()) {
      c.arguments = base::RawJson::Unchecked("{}");
    } else if (!validToolArguments(c.arguments.Bytes())) {
      c.arguments = base::RawJson::Unchecked("{}");
      malformed = true;
    }
  };
  for (auto& c : calls) fix(c);
  if (message)
    for (auto& content : message->content)
      if (content.tool_call) fix(*content.tool_call);
  return malformed;
}

base::Result<ModelOutcome> StreamConsumer::Consume(const base::Context& ctx,
                                                   const st::SessionID& session,
                                                   const st::TurnID& turn, const st::CycleID& cycle,
                                                   const st::RequestID& request,
                                                   st::ModelStream& stream) {
  struct closer {
    st::ModelStream& s;
    ~closer() { (void)s.Close(); }
  } closeOnReturn{stream};
  base::Duration window =
      progressWindow_ > base::Duration::zero() ? progressWindow_ : kDefaultProgressWindow;
  progressWatch watch(*clock_, stream, window);

  std::string text, reasoning;
  std::vector<st::ToolCallContent> calls;
  std::optional<st::Usage> usage;
  st::StopReason stop = st::kStopReasonEndTurn;
  std::optional<st::AssistantMessage> final;
  std::optional<base::TimePoint> firstToken;
  base::TimePoint start = clock_->Now();
  std::optional<base::Error> failure;

  stream.Events([&](const st::ModelEvent& ev, const std::optional<base::Error>& err) {
    if (err) {
      if (ctx.Done() || !watch.fired()) {
        failure = *err;
      } else {
        failure = watch.err();
      }
      return false;
    }
    if (isProgress(ev.type)) {
      if (!firstToken) firstToken = clock_->Now();
      watch.reset();
    }
    if (ctx.Done()) {
      failure = *ctx.Err();
      return false;
    }
    const auto& d = ev.data;
    if (ev.type == st::kModelEventTextDelta) {
      text += d.text;
      publishFragment(transientBus_, ev, session, turn, cycle, request);
    } else if (ev.type == st::kModelEventReasoningDelta) {
      reasoning += d.text;
      publishFragment(transientBus_, ev, session, turn, cycle, request);
    } else if (ev.type == st::kModelEventToolCallStart || ev.type == st::kModelEventToolCallDelta) {
      if (d.tool_call) mergeToolCall(calls, *d.tool_call, false);
      publishFragment(transientBus_, ev, session, turn, cycle, request);
    } else if (ev.type == st::kModelEventToolCallEnd) {
      if (d.tool_call) mergeToolCall(calls, *d.tool_call, true);
      publishFragment(transientBus_, ev, session, turn, cycle, request);
    } else if (ev.type == st::kModelEventUsage) {
      if (d.usage) usage = d.usage;
    } else if (ev.type == st::kModelEventComplete) {
      if (d.message) {
        final = *d.message;
        for (const auto& c : d.message->content)
          if (c.type == st::kContentToolCall && c.tool_call)
            mergeToolCall(calls,
                          {c.tool_call->id, c.tool_call->name, c.tool_call->arguments.Bytes(),
                           c.tool_call->index},
                          true);
      }
      if (d.usage) usage = d.usage;
      if (!d.stop_reason.Empty()) stop = d.stop_reason;
    }
    return true;
  });
  watch.stop();
  if (failure) return *failure;
  if (ctx.Done()) return *ctx.Err();
  if (watch.fired()) return watch.err();

  ModelOutcome out;
  out.truncated = stop == st::kStopReasonMaxTokens;
  if (stop == st::kStopReasonNeedsUser) out.disposition = st::kAssistantDispositionNeedsUser;
  if (!final && (!text.empty() || !reasoning.empty() || !calls.empty())) {
    auto [stripped, disp] = stripDisposition(text);
    if (!disp.Empty()) {
      stop = st::kStopReasonNeedsUser;
      out.disposition = disp;
    }
    st::AssistantMessage m;
    if (!reasoning.empty()) m.content.push_back(st::NewReasoningContent(reasoning, {}));
    if (!stripped.empty()) m.content.push_back(st::NewTextContent(base::ToValidUtf8(stripped)));
    for (const auto& c : calls)
      m.content.push_back(st::NewToolCallContent(c.id, c.name, c.arguments, c.index));
    m.id = st::MessageID("msg_" + request.String());
    m.role = st::kRoleAssistant;
    m.created_at = utcNow();
    m.stop_reason = stop;
    m.usage = usage;
    final = std::move(m);
  } else if (final) {
    for (auto& c : final->content) {
      if (c.type != st::kContentText || !c.text || c.text->text.empty()) continue;
      auto [stripped, disp] = stripDisposition(c.text->text);
      if (disp.Empty()) continue;
      c.text->text = std::move(stripped);
      final->stop_reason = st::kStopReasonNeedsUser;
      out.disposition = disp;
    }
    if (final->stop_reason == st::kStopReasonNeedsUser)
      out.disposition = st::kAssistantDispositionNeedsUser;
  }
  if (!final) {
    return st::NewStructuredError(
               st::kErrorClassTransient, "provider.partial_stream",
               "model stream completed without a complete message event and without any output")
        .ToError();
  }
  out.streamDuration = clock_->Now() - start;
  out.timeToFirstToken = firstToken ? *firstToken - start : base::Duration::zero();
  out.malformedToolArguments = normalizeToolCallArguments(&*final, calls);
  out.message = std::move(final);
  out.toolCalls = std::move(calls);
  return out;
}

struct toolCallTapStream::pass {
  toolCallTapStream& tap;
  std::map<int, st::ToolCallContent> open;
  std::set<std::string> handedIDs;
  std::set<int> handedIndices;

  void handOver(st::ToolCallContent c) {
    if (tap.cutOff_.load()) return;
    if (!c.id.empty()) {
      if (!handedIDs.insert(c.id).second) return;
    } else if (!handedIndices.insert(c.index).second) {
      return;
    }
    if (c.arguments.Empty()) c.arguments = base::RawJson::Unchecked("{}");
    tap.onComplete_(c);
  }
  bool handed(const st::ToolCallContent& c) const {
    return c.id.empty() ? handedIndices.count(c.index) > 0 : handedIDs.count(c.id) > 0;
  }
  void flush(std::optional<int> skip, bool force) {
    for (auto it = open.begin(); it != open.end();) {
      if (skip && it->first == *skip) {
        ++it;
        continue;
      }
      const auto& args = it->second.arguments.Bytes();
      if (!force && !args.empty() && !validToolArguments(args)) {
        ++it;
        continue;
      }
      st::ToolCallContent c = std::move(it->second);
      it = open.erase(it);
      handOver(std::move(c));
    }
  }
  void update(const st::ToolCallEvent& f, bool replace) {
    if (!open.count(f.index)) {
      flush(f.index, false);
      open[f.index].index = f.index;
    }
    auto& c = open[f.index];
    if (!f.id.empty()) c.id = f.id;
    if (!f.name.empty()) c.name = f.name;
    if (!f.arguments.empty())
      c.arguments =
          base::RawJson::Unchecked(replace ? f.arguments : c.arguments.Bytes() + f.arguments);
  }
};

void toolCallTapStream::Events(const st::ModelEventYield& yield) {
  pass p{*this, {}, {}, {}};
  bool stopped = false;
  inner_.Events([&](const st::ModelEvent& ev, const std::optional<base::Error>& err) {
    if (err) {
      (void)yield(ev, err);
      stopped = true;
      return false;
    }
    const auto& d = ev.data;
    if (ev.type == st::kModelEventToolCallStart && d.tool_call) {
      p.update(*d.tool_call, true);
    } else if (ev.type == st::kModelEventToolCallDelta && d.tool_call) {
      p.update(*d.tool_call, false);
    } else if (ev.type == st::kModelEventToolCallEnd && d.tool_call) {
      const auto& f = *d.tool_call;
      st::ToolCallContent c;
      if (auto it = p.open.find(f.index); it != p.open.end()) {
        c = std::move(it->second);
        p.open.erase(it);
      }
      if (!f.id.empty()) c.id = f.id;
      if (!f.name.empty()) c.name = f.name;
      if (!f.arguments.empty()) c.arguments = base::RawJson::Unchecked(f.arguments);
      c.index = f.index;
      if (validToolArguments(c.arguments.Bytes()))
        p.handOver(std::move(c));
      else
        p.open[f.index] = std::move(c);
    } else if (ev.type == st::kModelEventComplete) {
      bool maxTokens = d.stop_reason == st::kStopReasonMaxTokens ||
                       (d.message && d.message->stop_reason == st::kStopReasonMaxTokens);
      if (maxTokens) {
        p.open.clear();
      } else {
        if (d.message)
          for (const auto& content : d.message->content) {
            if (content.type != st::kContentToolCall || !content.tool_call) continue;
            const auto& m = *content.tool_call;
            if (!p.open.count(m.index) && p.handed(m)) continue;
            auto& c = p.open[m.index];
            if (!m.id.empty()) c.id = m.id;
            if (!m.name.empty()) c.name = m.name;
            if (!m.arguments.Empty()) c.arguments = m.arguments;
            c.index = m.index;
          }
        p.flush(std::nullopt, true);
      }
    }
    if (!yield(ev, std::nullopt)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (!stopped) p.flush(std::nullopt, true);
}

}  // namespace oru::agent::runtime
