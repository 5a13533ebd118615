// A plain event adapter and view: enough to follow a turn on screen until the timeline and
// screen packages replace them.
#include <nlohmann/json.hpp>

#include "foundation/standard/message.h"
#include "platform/termui/text.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace {

std::string MessageText(const base::RawJson& payload) {
  try {
    auto j = nlohmann::json::parse(payload.Bytes());
    std::string out;
    for (const auto& c : j.value("content", nlohmann::json::array())) {
      if (c.value("type", "") == "text" && c.contains("text")) {
        const auto& t = c["text"];
        out += t.is_string() ? t.get<std::string>() : t.value("text", "");
      }
    }
    return out;
  } catch (...) {
    return "";
  }
}

// The message of a user node, nothing for other nodes.
std::optional<std::string> UserNodeText(const base::RawJson& payload) {
  try {
    auto j = nlohmann::json::parse(payload.Bytes());
    if (j.value("type", "") != "user_message" || !j.contains("message")) return std::nullopt;
    return MessageText(base::RawJson::FromJson(j["message"]));
  } catch (...) {
    return std::nullopt;
  }
}

std::string DeltaText(const base::RawJson& payload) {
  try {
    auto j = nlohmann::json::parse(payload.Bytes());
    if (j.contains("data")) return j["data"].value("text", "");
    return j.value("text", "");
  } catch (...) {
    return "";
  }
}

void EndRun(UIModel& m, const st::TurnStatus& status) {
  m.status.active = false;
  m.composer.mode = kComposerModeTurn;
  m.projection.turn_status = status;
  for (auto& b : m.timeline.blocks) {
    b.streaming = false;
    b.pending = false;
  }
}

}  // namespace

Cmd UIModel::ApplyEvent(const st::EventEnvelope& ev) {
  if (ev.session_id != projection.session_id) return nullptr;
  if (ev.durability == st::kEventDurabilityDurable) {
    if (ev.seq <= last_event_seq) return nullptr;
    if (ev.seq > last_event_seq + 1 && last_event_seq != 0) {
      SetError(
          base::Errorf("durable event gap: expected {}, received {}", last_event_seq + 1, ev.seq));
    }
    last_event_seq = ev.seq;
  }
  const std::string& type = ev.type.String();
  if (type == "turn_started") {
    status.active = true;
    composer.mode = kComposerModeSteering;
    projection.turn_status = st::kTurnRunning;
    projection.turn_id = ev.turn_id;
  } else if (type == "turn_resumed") {
    status.active = true;
    projection.turn_status = st::kTurnRunning;
  } else if (type == "turn_completed") {
    EndRun(*this, st::kTurnCompleted);
  } else if (type == "turn_failed") {
    EndRun(*this, st::kTurnFailed);
  } else if (type == "turn_aborted") {
    EndRun(*this, st::TurnStatus("aborted"));
  } else if (type == "turn_paused") {
    EndRun(*this, st::kTurnPaused);
  } else if (type == "user_message_committed" || type == "node_created") {
    std::optional<std::string> text = type == "node_created" ? UserNodeText(ev.payload)
                                                              : MessageText(ev.payload);
    if (text) {
      TimelineBlock b;
      b.type = "user";
      b.id = ev.id.String();
      b.content = *text;
      b.timestamp = ev.timestamp;
      timeline.AppendBlock(std::move(b));
    }
  } else if (type == "model_text_delta") {
    std::string text = DeltaText(ev.payload);
    auto* last = timeline.blocks.empty() ? nullptr : &timeline.blocks.back();
    if (!last || last->type != "assistant" || !last->streaming) {
      TimelineBlock b;
      b.type = "assistant";
      b.streaming = true;
      b.pending = true;
      b.timestamp = ev.timestamp;
      timeline.AppendBlock(std::move(b));
      last = &timeline.blocks.back();
    }
    last->content += text;
    last->revealed = last->content.size();
    ++last->rev;
    RecordStreamDelta(text, ev.timestamp);
  } else if (type == "assistant_message_committed") {
    std::string text = MessageText(ev.payload);
    auto* last = timeline.blocks.empty() ? nullptr : &timeline.blocks.back();
    if (last && last->type == "assistant" && last->streaming) {
      last->content = text;
      last->streaming = last->pending = false;
      last->id = ev.id.String();
      ++last->rev;
    } else if (!text.empty()) {
      TimelineBlock b;
      b.type = "assistant";
      b.id = ev.id.String();
      b.content = text;
      b.timestamp = ev.timestamp;
      timeline.AppendBlock(std::move(b));
    }
  }
  return nullptr;
}

std::string UIModel::RenderFullDocument() {
  std::string out;
  for (const auto& b : timeline.blocks) {
    if (b.type == "user") {
      out += "› " + b.content + "\n\n";
    } else if (b.type == "tool") {
      out += b.title + "\n" + (b.content.empty() ? "" : b.content + "\n") + "\n";
    } else if (b.type == "error") {
      out += "✗ " + b.content + "\n\n";
    } else {
      out += b.content + "\n\n";
    }
  }
  return out;
}

platform::termui::View UIModel::View() {
  namespace tu = platform::termui;
  int w = std::max(width, 1);
  std::vector<std::string> rows;
  for (auto& line : tu::Wrap(RenderFullDocument(), std::max(w - 2, 1))) {
    rows.push_back("  " + line);
  }
  while (!rows.empty() && rows.back() == "  ") rows.pop_back();
  std::vector<std::string> bottom;
  std::string status_line;
  if (status.active) {
    static constexpr std::string_view kFrames[] = {"⢄", "⢂", "⢁", "⡁", "⡈", "⡐", "⡠"};
    status_line = std::string(kFrames[(status.anim_ticks / 2) % 7]) + " Working";
  }
  if (!toast_text.empty()) status_line += (status_line.empty() ? "" : " · ") + toast_text;
  bottom.push_back(tu::Truncate(status_line, w, "…"));
  auto layout = LayoutComposer(composer.input, composer.cursor_pos, std::max(w - 3, 1));
  int cursor_y = 0, cursor_x = 0;
  int first = static_cast<int>(bottom.size());
  for (size_t i = 0; i < layout.rows.size(); ++i) {
    bottom.push_back((i == 0 ? "> " : "  ") + layout.rows[i].text);
  }
  if (composer.input.empty()) bottom.back() = "> " + composer.placeholder;
  cursor_y = first + layout.cursor_row;
  cursor_x =
      2 + tu::StringWidth(
              std::string_view(layout.rows[layout.cursor_row].text).substr(0, layout.cursor_col));
  bottom.push_back(tu::Truncate(FormatCurrentModel(), w, "…"));
  int room = std::max(height - static_cast<int>(bottom.size()), 0);
  screen.total = static_cast<int>(rows.size());
  int start = std::max(static_cast<int>(rows.size()) - room, 0);
  if (screen.initialized && !screen.follow) start = std::clamp(screen.top, 0, start);
  std::string content;
  int drawn = 0;
  for (int i = start; i < static_cast<int>(rows.size()) && drawn < room; ++i, ++drawn) {
    content += tu::Truncate(rows[static_cast<size_t>(i)], w, "…") + "\n";
  }
  for (; drawn < room; ++drawn) content += "\n";
  for (size_t i = 0; i < bottom.size(); ++i) {
    content += bottom[i];
    if (i + 1 < bottom.size()) content += "\n";
  }
  tu::View v;
  v.content = std::move(content);
  v.alt_screen = true;
  v.mouse_mode = mouse_enabled ? tu::MouseMode::kCellMotion : tu::MouseMode::kNone;
  tu::Cursor c;
  c.x = std::min(cursor_x, w - 1);
  c.y = room + cursor_y;
  v.cursor = c;
  return v;
}

}  // namespace oru::ui::tui
