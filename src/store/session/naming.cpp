// Names a session with a placeholder title after the first thing its user wrote.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "store/session/handle.h"

namespace oru::store::session {

namespace standard = foundation::standard;

namespace {

constexpr size_t kTitleRunes = 100;

bool placeholderSessionTitle(std::string_view title, const standard::SessionID& id) {
  std::string_view trimmed = base::ascii::TrimSpace(title);
  if (trimmed.empty() || trimmed == id.String()) return true;
  std::string lower = base::ascii::Lower(trimmed);
  return lower == "oru tui" || lower == "new session" || lower == "oru session";
}

std::string truncateSessionTitle(std::string_view text) {
  std::string_view trimmed = base::ascii::TrimSpace(text);
  if (base::RuneCount(trimmed) <= kTitleRunes) return std::string(trimmed);
  size_t pos = 0;
  for (size_t runes = 0; runes < kTitleRunes && pos < trimmed.size(); ++runes) {
    size_t width = 1;
    base::DecodeRune(trimmed, pos, &width);
    pos += width;
  }
  return std::string(trimmed.substr(0, pos)) + "...";
}

// The end-of-stream marker a visitor returns to stop the walk.
const base::Error& StopVisit() {
  static const base::Error stop = base::Error::Sentinel("EOF");
  return stop;
}

}  // namespace

NameResult SessionHandle::AutoName(const base::Context& ctx) {
  standard::Session header = Session();
  if (!placeholderSessionTitle(header.title, header.id)) return {header.title, std::nullopt};
  std::string derived;
  auto visited = store_->VisitEventsAfter(
      ctx, session_id_, 0, [&](const standard::EventEnvelope& event) -> base::Result<void> {
        if (!standard::IsEventKind(event, standard::EventKind::kNodeCreated) ||
            event.payload.Empty()) {
          return base::Ok();
        }
        auto node = Reducer::DecodeNode(event.payload);
        if (!node || !node->message) return base::Ok();
        if (node->type != standard::kNodeUserMessage &&
            node->message->role != standard::kRoleUser) {
          return base::Ok();
        }
        for (const auto& block : node->message->content) {
          if (block.text && !base::ascii::TrimSpace(block.text->text).empty()) {
            derived = truncateSessionTitle(block.text->text);
            return StopVisit();
          }
        }
        return base::Ok();
      });
  if (!visited && !visited.error().Is(StopVisit())) return {header.title, visited.error()};
  if (!derived.empty() && derived != header.title) {
    // A name given while the events were read (a `/name`, another process) wins over the
    // derived one; the check and the rename hold the writer, so none lands between them.
    std::unique_lock lock(mu_);
    const WriteLock held(this);
    if (closed_) return {header.title, base::Error::New("session writer is closed")};
    if (!placeholderSessionTitle(state_.session.title, header.id)) {
      return {state_.session.title, std::nullopt};
    }
    auto head = store_->LoadSessionHead(ctx, session_id_);
    if (!head) return {header.title, head.error()};
    if (head->found && !placeholderSessionTitle(head->session.title, header.id)) {
      return {head->session.title, std::nullopt};
    }
    auto event =
        newDurableEvent(session_id_, standard::EventKind::kSessionRenamed, base::Now(),
                        base::RawJson::FromJson({{"title", base::ascii::TrimSpace(derived)}}));
    if (auto renamed = appendOwnLocked(held, ctx, event); !renamed) {
      return {header.title, renamed.error()};
    }
    return {derived, std::nullopt};
  }
  return {header.title, std::nullopt};
}

}  // namespace oru::store::session
