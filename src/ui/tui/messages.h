// The terminal UI's own messages: results of its commands and expiries of its timers, each
// folded back by the update switch on the loop thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/session.h"
#include "ui/tui/services.h"

namespace oru::ui::tui {

using EventQueue = std::shared_ptr<base::Channel<st::EventEnvelope>>;

struct NoticeMsg {
  std::string text;
};
struct BranchMsg {
  std::string branch;
};
struct EventSubscriptionMsg {
  st::SessionID session_id;
  EventQueue events;
  base::Canceler cancel;
  std::optional<base::Error> err;
};
struct SessionEventMsg {
  st::SessionID session_id;
  st::EventEnvelope event;
  bool closed = false;
};
struct SessionBatchEventMsg {
  st::SessionID session_id;
  std::vector<st::EventEnvelope> events;
  bool closed = false;
};
struct DurableEventMsg {
  st::EventEnvelope event;
};
struct CommandAckMsg {
  st::CommandAck ack;
  st::CommandType command;
  base::RawJson payload;
  std::optional<base::Error> err;
};
struct ProjectionMsg {
  st::RuntimeProjection projection;
  std::optional<base::Error> err;
};
struct SettingsMsg {
  SettingsSnapshot settings;
  std::optional<base::Error> err;
  bool applied = false;
};
struct SessionHistoryMsg {
  st::SessionID session_id;
  std::vector<st::EventEnvelope> events;
  std::optional<base::Error> err;
  // The last local block shown when the read was asked for; later ones outlive it.
  uint64_t local_from = 0;
};
struct SlashResultMsg {
  SlashResult result;
  std::optional<base::Error> err;
};
struct SessionChangedMsg {
  st::RuntimeProjection projection;
  std::optional<base::Error> err;
};
struct SessionDeletedMsg {
  st::SessionID id;
  std::optional<base::Error> err;
};
struct ProviderLogoutMsg {
  std::string provider_id;
  SettingsSnapshot settings;
  std::optional<base::Error> err;
};
struct ProviderCredentialMsg {
  std::string provider_id;
  std::string method;
  SettingsSnapshot settings;
  std::optional<base::Error> err;
};
struct ProviderAccountEventMsg {
  std::shared_ptr<base::Channel<ProviderAccountEvent>> events;
  ProviderAccountEvent event;
};
struct DraftLoadedMsg {
  st::SessionID session_id;
  ComposerDraft draft;
  std::optional<base::Error> err;
  // The prompts sent when the read was asked for; one sent since makes the draft stale.
  uint64_t sent = 0;
};

struct DraftSaveMsg {
  uint64_t seq = 0;
};
struct ResizeApplyMsg {
  uint64_t seq = 0;
};
struct ToastExpireMsg {
  uint64_t seq = 0;
};
// The kitty graphics query's wait for an answer is over.
struct KittyQueryAgainMsg {};
struct ScrollbarHideMsg {
  uint64_t seq = 0;
};
struct AnimTickMsg {
  uint64_t gen = 0;
};
// A notification waiting for the answer whether the desktop's notification service is there.
struct NativeNotifierMsg {
  bool found = false;
  std::string title;
  std::string body;
};
struct CodeGraphMsg {
  st::CodeGraphStatus status;
};
struct ExternalEditorMsg {
  std::string text;
  std::optional<base::Error> err;
};

// The input filter holds wheel steps: the loop answers with a tick that brings WheelFlushMsg
// back through the filter, which lets the held steps out.
inline constexpr base::Duration kInputGate = std::chrono::milliseconds(16);
struct WheelFlushArmMsg {};
struct WheelFlushMsg {};

// A run of wheel steps, summed by the input filter; lines is never 0.
struct CoalescedWheelMsg {
  int x = 0, y = 0;
  uint8_t mod = 0;
  int lines = 0;
};

}  // namespace oru::ui::tui
