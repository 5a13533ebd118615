// The one record that holds the terminal UI's state, touched only on the program loop's thread,
// and the operations of the controller over it. Commands returned by its operations capture
// what they need when they are made and answer with one message.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/slash_menu.h"
#include "platform/termui/program.h"
#include "ui/tui/adapter.h"
#include "ui/tui/ask.h"
#include "ui/tui/composer.h"
#include "ui/tui/dialog/dialog.h"
#include "ui/tui/messages.h"
#include "ui/tui/screen_view.h"
#include "ui/tui/services.h"

namespace oru::ui::tui {

using platform::termui::Cmd;
using platform::termui::Msg;

inline constexpr base::Duration kDoublePressWindow = std::chrono::milliseconds(1500);
inline constexpr base::Duration kResizeDebounce = std::chrono::milliseconds(80);
inline constexpr size_t kPumpBatch = 128;
inline constexpr base::Duration kDraftSaveDelay = std::chrono::milliseconds(700);

using dialog::Overlay;

struct MenuFrame {
  std::string kind;  // "slash", "quit_confirm", ...
  std::string tab;
};

struct InlineMenuModel {
  std::vector<MenuFrame> frames;
  bool dismissed = false;
  std::string last_tab;

  void Close() {
    if (!frames.empty() && frames.back().kind == "slash") last_tab = frames.back().tab;
    frames.clear();
    dismissed = true;
  }
};

struct TranscriptState {
  bool focused = false;
  int selected = -1;
  bool selecting = false;
  bool has_selection = false;
};

struct SlashCommand {
  st::SlashMenuEntry spec;
  bool hidden = false;
};

// A session id the loop publishes for the threads beside it.
class SharedSessionID {
 public:
  void Store(const st::SessionID& id) {
    std::lock_guard lk(mu_);
    id_ = id;
  }
  st::SessionID Load() const {
    std::lock_guard lk(mu_);
    return id_;
  }

 private:
  mutable std::mutex mu_;
  st::SessionID id_;
};

// Process-wide, strictly growing nanosecond stamps for "cmd-%d", "cmd-shutdown-%d" and
// "shell-%d": the clock's nanoseconds, or the last one plus one when the clock has not moved.
int64_t NextIDStamp(base::TimePoint now);

// The controller's state; the parts the event adapter writes are its AdapterModel base.
class UIModel : public platform::termui::Model, public AdapterModel, private AdapterHost {
 public:
  // Services; any may be absent.
  st::CommandService* commands = nullptr;
  st::QueryService* queries = nullptr;
  st::EventSubscriber* events = nullptr;
  SettingsService* settings = nullptr;
  DraftStore* drafts = nullptr;
  CodeGraphStatusService* code_graph_source = nullptr;
  std::function<void()> suspend_terminal;
  bool open_session_picker = false;

  base::Context ctx = base::Context::Background();
  base::Clock* clock = nullptr;  // the real clock when unset
  // The private temporary folder of the application; one of this process when empty.
  std::string temp_dir;

  // Session view.
  st::TurnStatus last_turn_status;
  bool turn_outcome_done = false;
  std::string pending_notice;
  st::SessionID event_session;
  EventQueue event_channel;
  base::Canceler cancel_events;
  bool has_cancel_events = false;
  std::shared_ptr<base::Channel<std::string>> notices;
  std::shared_ptr<base::Channel<std::string>> branches;
  bool pending_exit = false;

  // Input, menus and dialogs.
  ComposerModel composer;
  InlineMenuModel menu;
  Overlay dialogs;
  int approval_selected = 0;  // the highlighted approval button
  AskFormState ask_form;      // the questions of the pending request, when it has any
  int modal_scroll = 0;
  bool draft_dirty = false;
  bool draft_save_armed = false;
  uint64_t draft_seq = 0;
  std::string toast_text;
  uint64_t toast_seq = 0;
  base::TimePoint exit_press_at{};
  st::CodeGraphStatus code_graph;
  int run_anim_ticks = 0;  // the run spinner's ticks since the run started

  // Terminal.
  int width = 100;
  int height = 30;
  int resize_pending_width = 0;
  int resize_pending_height = 0;
  bool resize_pending_set = false;
  uint64_t resize_seq = 0;
  base::TimePoint last_resize_at{};
  bool dark_background = true;
  std::optional<platform::termui::Rgb> terminal_background;
  bool window_blurred = false;
  bool mouse_enabled = false;
  bool hardware_cursor = false;
  bool scroll_only = false;
  uint64_t msg_seq = 0;
  bool tool_expanded = false;
  Screen screen;
  TranscriptState transcript;
  uint64_t anim_gen = 0;
  bool anim_armed = false;

  // Settings.
  SettingsSnapshot config;
  std::map<std::string, int> provider_by_id;

  // Slash commands.
  std::vector<SlashCommand> slash_commands;
  std::vector<st::SlashMenuEntry> slash_specs;
  std::map<std::string, int> slash_by_name;

  // The session id as the loop last published it, for the shutdown watcher.
  std::shared_ptr<SharedSessionID> shared_session = std::make_shared<SharedSessionID>();

  // termui::Model.
  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  platform::termui::View View() override;

  st::Time Now() override;
  std::string FormatCurrentModel() const;
  std::optional<ProviderSetting> ProviderSettingFor(const std::string& id) const;
  void AdoptSettingsSnapshot(const SettingsSnapshot& s);
  void SetError(const base::Error& err);
  void AppendSystem(std::string text);
  // Replaces the projection and publishes its session id.
  void SetProjection(st::RuntimeProjection p);
  bool TurnRunning() const;

  // Commands (update_commands).
  Cmd SendCommand(const st::CommandType& type, base::RawJson payload = {});
  Cmd ResolveApprovalWith(const std::string& decision, const std::string& scope,
                          std::vector<st::AskAnswer> answers);
  std::string ContextSummary() const;
  Cmd SubscribeSessionEvents(const st::SessionID& id);
  Cmd WaitSessionEvent(EventQueue queue, const st::SessionID& id) const;
  Cmd LoadProjection() const;
  Cmd LoadSettings() const;
  Cmd LoadSessionHistory(const st::SessionID& id) const;
  Cmd LoadDraft(const st::SessionID& id) const;
  Cmd ApplySettings(SettingsPatch patch) const;
  Cmd NewSession();
  Cmd OpenSelectedSession(const st::SessionID& id);
  Cmd SubscribeNotices();
  Cmd SubscribeBranch();
  void FlushPendingNotice();

  // Drafts.
  void FlushDraft();
  Cmd ClearDraftCommand() const;
  Cmd EnsureDraftSave();
  Cmd SaveDraftCommand();
  ComposerDraft CurrentDraftSnapshot() const;

  // Event stream and run status.
  Cmd StartRunStatus();
  void UpdateRunningTPS();
  Cmd EnsureAnimation() override;
  void FlushReveal();
  Cmd AutoNameSession() override;
  void ApprovalChanged() override;

  // The timeline adapter and view (their own files).
  Cmd ApplyEvent(const st::EventEnvelope& ev);
  std::string RenderFullDocument();
  ScreenInputs Inputs();

  // Keys (update_keys).
  Cmd HandleKeyPress(const platform::termui::KeyMsg& key);
  Cmd InterruptTurn(bool* acted);
  Cmd RequestQuit();
  Cmd QuitSession();
  Cmd Submit(const std::string& key);
  Cmd GuideQueued();
  void ComposerChanged(std::string_view text);
  void ComposerContentChanged();
  void RecallHistoryPrevious();
  void RecallHistoryNext();
  void SeedPromptHistory();
  Cmd CopyWithToast(std::string text);
  Cmd CopyLastMessageOrInput();
  Cmd ShowToast(std::string text);
  Cmd OpenExternalEditor();
  void MoveComposer(bool extend, void (ComposerModel::*motion)());
  int ComposerWrapWidth() const;

  // The update switch (update).
  Cmd UpdateInner(const Msg& msg);
  // Slash commands (slash_commands).
  Cmd HandleSlashCommand(const std::string& text);
  Cmd ExecuteStoredSlash(const std::string& action, const std::string& argument,
                         const std::string& node_id);
  Cmd HandleSlashResult(const SlashResultMsg& m);
  Cmd BeginCompaction(std::string_view reason) {
    return BeginCompactionProgress(*this, *this, reason);
  }

  // Modals (manage_modals, approval).
  void SyncModals(bool reopen = false);
  std::string RenderModal(int width, int height);
  int ModalRows() const;
  bool HandleModalScrollKey(const std::string& key);
  bool PasteAskForm(const std::string& text);
  Cmd HandleApprovalKey(const platform::termui::KeyMsg& msg, const std::string& key, bool* taken);

 private:
  Cmd HandleSessionEvent(const SessionEventMsg& m);
  Cmd HandleBatch(const SessionBatchEventMsg& m);
  Cmd HandleDurable(const DurableEventMsg& m);
  Cmd TakeHistoryReload();
  Cmd HandleAck(const CommandAckMsg& m);
  Cmd HandleSubscription(const EventSubscriptionMsg& m);
  Cmd HandleSessionChanged(const SessionChangedMsg& m);
  Cmd HandleHistory(const SessionHistoryMsg& m);
  Cmd HandlePaste(const std::string& text);
  Cmd HandleWindowSize(int w, int h);
  Cmd HandleScrollKey(const std::string& key);
};

// Builds the model from the runtime's three services, the facade's settings service and the
// session's projection. Never fails.
std::unique_ptr<UIModel> NewUIModelWithSettings(st::CommandService* commands,
                                                st::QueryService* queries,
                                                st::EventSubscriber* events,
                                                SettingsService* settings,
                                                st::RuntimeProjection projection);

// A typed text that is a stray terminal reply (its escape byte lost).
bool IsTerminalChatter(std::string_view text);
// One or more SGR mouse reports.
bool IsMouseReport(std::string_view text);

}  // namespace oru::ui::tui
