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
#include "base/process.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/slash_menu.h"
#include "platform/termui/program.h"
#include "ui/tui/a2a.h"
#include "ui/tui/adapter.h"
#include "ui/tui/approval.h"
#include "ui/tui/ask.h"
#include "ui/tui/attachments/attachments.h"
#include "ui/tui/capabilities/capabilities.h"
#include "ui/tui/completions/completions.h"
#include "ui/tui/composer.h"
#include "ui/tui/dialog/dialog.h"
#include "ui/tui/jobs.h"
#include "ui/tui/keys/keys.h"
#include "ui/tui/memory_jobs.h"
#include "ui/tui/mentions.h"
#include "ui/tui/messages.h"
#include "ui/tui/screen_view.h"
#include "ui/tui/services.h"
#include "ui/tui/shell.h"
#include "ui/tui/status_widgets.h"
#include "ui/tui/subagent_viewer.h"
#include "ui/tui/zizuveve_probe.h"

namespace oru::ui::tui {

using platform::termui::Cmd;
using platform::termui::Msg;

inline constexpr base::Duration kDoublePressWindow = std::chrono::milliseconds(1500);
inline constexpr base::Duration kResizeDebounce = std::chrono::milliseconds(80);
inline constexpr size_t kPumpBatch = 128;
inline constexpr base::Duration kDraftSaveDelay = std::chrono::milliseconds(700);
inline constexpr base::Duration kSessionDeleteWindow = std::chrono::seconds(3);

using dialog::Overlay;

struct MenuItem {
  std::string label;
  std::string description;
  std::string detail;  // the line under the list for the selected row
  std::string value;   // what the executor acts on
  std::string tab;     // slash rows only
  std::string current;
  std::vector<std::string> values;  // a setting row's choices
  bool configured = false;
  bool checked = false;
};

// The frame's pager: the current page from 0, rows per page and the page count.
struct MenuPager {
  int page = 0;
  int per_page = 0;
  int total_pages = 0;
};

struct MenuFrame {
  std::string kind;  // "slash", "quit_confirm", ...
  std::string tab;
  std::string input;  // the slash line the frame suggests for, or the command that opened it
  int selected_idx = 0;
  std::string held;  // the row whose slider the frame holds
  std::string notice;
  bool restored = false;
  std::string title;
  std::string filter;
  std::vector<MenuItem> items;
  MenuPager pager;
  int held_draft = 0;
};

struct InlineMenuModel {
  std::vector<MenuFrame> frames;
  bool dismissed = false;
  std::string last_tab;

  MenuFrame* Current() { return frames.empty() ? nullptr : &frames.back(); }
  const MenuFrame* Current() const { return frames.empty() ? nullptr : &frames.back(); }
  void Push(MenuFrame f) { frames.push_back(std::move(f)); }
  // The bottom frame is never popped: false and an empty frame.
  std::pair<MenuFrame, bool> Pop() {
    if (frames.size() < 2) return {MenuFrame{}, false};
    MenuFrame top = std::move(frames.back());
    frames.pop_back();
    return {std::move(top), true};
  }
  void Drop() {
    if (frames.empty()) return;
    if (frames.back().kind == "slash") last_tab = frames.back().tab;
    frames.pop_back();
  }
  void Close() {
    if (!frames.empty() && frames.back().kind == "slash") last_tab = frames.back().tab;
    frames.clear();
    dismissed = true;
  }
};

// True for an empty filter, else when the filter is in the label or the current value
// (case ignored).
bool ItemMatches(std::string_view filter, std::string_view label, std::string_view current);

// The parts of a settings menu row that cycling reads.
struct SettingRow {
  std::string value;  // the setting key
  std::string current;
  std::vector<std::string> values;
};

struct FindMatch {
  int index = 0;  // block position in the timeline
  std::string type;
  std::string text;  // one-line snippet
};

struct SearchModel {
  std::string query;
  int selected = 0;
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

inline constexpr size_t kClipboardImageLimit = 8u << 20;

struct ClipboardAttempt {
  std::vector<std::string> argv;
  std::string media_type;
  // Lists the types the clipboard's owner offers, one a line; when set, argv runs only if
  // media_type is among them (an X owner may answer any type with its text).
  std::vector<std::string> types_argv;
};
struct ClipboardImage {
  std::string bytes;
  std::string media_type;
};
struct ClipboardImageMsg {
  std::optional<attachments::Attachment> attachment;
  std::optional<base::Error> err;
};
// wl-paste under Wayland, then xclip under X.
std::vector<ClipboardAttempt> ClipboardImageCommands(const base::Environment& env);
std::string DetectImageMediaType(std::string_view bytes, std::string_view fallback);
// The image on the system clipboard; no bytes when there is none or no program could read it.
base::Result<ClipboardImage> ReadSystemClipboardImage(const base::Context& ctx,
                                                      const base::Environment& env);

// The provider sign-in modal: a credential typed into a masked field, or a ZizuVeve or
// search value. Secret is overwritten with zeros whenever it is dropped.
struct ProviderAuthModel {
  std::string provider_id;
  std::string provider_name;
  std::string method;  // "account", "api_key", "search_key", "zizuveve_key", ...
  std::string secret;
  bool echo = false;
  bool submitting = false;
  std::string status;
  std::string url;
  std::string user_code;
  std::function<void()> cancel;  // ends a running account sign-in
  std::shared_ptr<base::Channel<ProviderAccountEvent>> account_events;  // the running one's
};

// Overwrites the bytes with zeros and empties the string.
void WipeString(std::string& s);

// The command word (up to the first blank, tab, CR or LF of the trimmed text) and the trimmed
// rest.
std::pair<std::string, std::string> SplitCommand(std::string_view text);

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
  uint64_t local_blocks = 0;  // the local_seq of the last block shown on its own
  uint64_t prompts_sent = 0;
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
  std::unique_ptr<completions::Model> completions = std::make_unique<completions::Model>();
  int64_t completion_start = 0;  // the "@" of the completion in progress; -1 when none
  std::shared_ptr<FileIndex> file_index;
  int popup_border_phase = 0;
  int popup_input_start = 0;  // screen row of the input block; 0 before the first frame
  Overlay dialogs;
  int approval_selected = 0;  // the highlighted approval button
  // The approval dialog as last drawn, kept while nothing it shows changes: a call with long
  // arguments is not wrapped and framed again on every animation frame.
  struct ApprovalDrawing {
    st::ApprovalRequest request;
    int selected = 0;
    int width = 0;
    std::string theme;
    bool dark = true;
    std::string working_directory;
    std::shared_ptr<ApprovalLayout> layout;
  };
  std::optional<ApprovalDrawing> approval_drawing;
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
  // What the terminal answered to the start-up queries, and why the last notification went
  // the way it did.
  capabilities::Capabilities caps;
  std::string kitty_query_again;  // asked once more if the kitty query's wait ends unanswered
  std::string notification_reason;
  bool mouse_enabled = false;
  bool hardware_cursor = false;
  bool scroll_only = false;
  uint64_t msg_seq = 0;
  bool tool_expanded = false;
  Screen screen;
  uint64_t anim_gen = 0;
  bool anim_armed = false;
  int graph_frame = 0;  // ticks while the code graph scans

  // The schedules menu (schedule_menu) and the browser and computer menus (menu_browser); the
  // facade's services, none when the program runs without them.
  ScheduleMenuServices* schedule_services = nullptr;
  BrowserMenuServices* browser_services = nullptr;
  std::vector<ScheduleMenuItem> schedule_views;  // the rows of the last load
  std::string schedule_menu_id;                  // the schedule whose detail is open
  std::string schedule_notice;                   // shown by the next rebuild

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
  Cmd StartRunStatus(st::Time started);
  st::Time EventStart();
  void UpdateRunningTPS();
  // "retrying 2/5 · 3s · error" while a provider call is retried, else empty.
  std::string ProviderRetryStatus();
  bool NeedsAnimation() const;
  Cmd EnsureAnimation() override;
  Cmd HandleAnimTick(uint64_t gen);
  void AdvanceReveal();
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

  // Attachments and the clipboard image (clipboard_image).
  std::unique_ptr<attachments::Model> attachments = std::make_unique<attachments::Model>();
  std::shared_ptr<const styles::Styles> attachment_styles_from;  // set again on a theme change
  Cmd PasteFromClipboard();
  void HandleClipboardImage(const ClipboardImageMsg& m);

  // The key map the help views draw; the key handling matches key texts of its own.
  std::shared_ptr<const keys::KeyMap> key_map = std::make_shared<const keys::KeyMap>(keys::Default());

  // The "!" local shell (shell).
  Cmd StartShellCommand(const std::string& command, bool is_private);
  Cmd HandleShellStream(const ShellCommandStreamMsg& m);

  // Slash suggestions and the slash menu (slash).
  std::vector<st::SlashMenuEntry> SlashSuggestions() const;
  std::vector<st::SlashMenuEntry> PromptTemplateSuggestions(std::string_view text) const;
  std::string ExactSlashName(std::string_view text) const;

  // The inline menu stack (menu).
  std::string slash_filter;  // the slash query when a command last ran from the menu
  void PushMenu(MenuFrame f);
  std::vector<MenuItem> CurrentMenuItems() const;
  void SetMenuFilter(MenuFrame& f, std::string filter);
  void SyncMenuPagination(MenuFrame& f, int n) const;
  void UpdateComposerForMenuSelection();
  std::string SlashQuery() const;
  void RefreshOpenMenu();
  Cmd ExecuteInlineMenuItem(const std::string& kind, const MenuItem& item);
  Cmd ExecuteSlashMenuItem(const MenuItem& item);
  Cmd HandleMenuKey(const platform::termui::KeyMsg& msg, const std::string& key);
  std::pair<Cmd, bool> HandleSlashShortcut(const std::string& key);
  void StartFreshDraft(std::string text);
  // The wheel over an open menu: the selection moves by the wheel's lines (up is negative).
  void ScrollMenu(int lines);
  std::string SlashQueryText() const;
  std::vector<MenuItem> SlashTabRows(const std::string& tab) const;
  std::vector<MenuItem> SlashTabRowsOf(const std::string& tab,
                                       const std::vector<st::SlashMenuEntry>& suggestions) const;
  std::string ActiveSlashTab(const MenuFrame& f) const;
  void SwitchSlashTab(MenuFrame& f, const std::string& key);
  std::map<std::string, int> SlashTabCounts() const;
  std::vector<std::string> SlashTabsWithMatches(const MenuFrame& f) const;
  // Panel rows of the context and integrations tabs (menu_context).
  std::vector<MenuItem> ContextPanelItems(std::string_view query) const;
  std::vector<MenuItem> IntegrationPanelItems(std::string_view query) const;
  Cmd ExecuteContextPanelItem(std::string_view key);
  void NudgeCompactionSlider(std::string_view key);
  Cmd SaveCompactionSlider();
  // The MCP, web-search and skill-routing menus and their key entries (menu_context).
  void OpenMCPMenu();
  Cmd ExecuteMCPMenuItem(const MenuItem& item);
  void OpenSearchSettingsMenu();
  void OpenSearchProvidersMenu();
  Cmd ExecuteSearchSettingsMenuItem(const MenuItem& item);
  Cmd ExecuteSearchProvidersMenuItem(const MenuItem& item);
  void OpenSearchKeyModal(const std::string& provider_id, const std::string& provider_name);
  void OpenSkillRoutingMenu();
  Cmd ExecuteSkillRoutingMenuItem(const MenuItem& item);
  // method: "zizuveve_key" (masked), "zizuveve_base_url" or "zizuveve_model".
  void OpenZizuVeveCredentialModal(const std::string& method);
  // The typed value of a search-key or ZizuVeve entry as a settings change; the modal closes.
  Cmd SubmitSettingsEntry();

  // The A2A tab's panels (menu_integrations) and their actions (a2a_actions). The last registry
  // test and card probe outlive the frames.
  std::optional<A2ARegistryProbeView> a2a_registry_probe;
  std::optional<A2APeerProbeView> a2a_peer_probe;
  std::vector<MenuItem> A2APanelItems() const;
  std::string A2AConsoleStatus() const;
  std::string A2ATopologyStatus() const;
  std::string A2ATasksStatus() const;
  std::vector<MenuItem> A2AConsoleItems() const;
  std::vector<MenuItem> A2ATopologyItems() const;
  std::vector<MenuItem> A2ATaskItems() const;
  void OpenA2ASection(std::string_view value);
  void OpenA2AConsoleMenu();
  void OpenA2ATopologyMenu();
  void OpenA2ATasksMenu();
  Cmd ExecuteA2ASectionItem(const MenuItem& item);
  Cmd ApplyA2AToggle(std::string_view value);
  Cmd A2AGatewayCommand(std::string action) const;
  Cmd A2ARegistryProbeCommand(bool publish) const;
  Cmd A2APeerProbeCommand(std::string target) const;
  Cmd HandleA2ACommand(const std::string& arg);
  void HandleA2AGateway(const A2AGatewayMsg& m);

  // The popup of the open menu (view_popup).
  int PopupInputStart() const;
  std::string RenderInlineMenu(int width);

  // Pickers, the settings menu and confirmations (session_menu).
  st::SessionID session_delete_id;
  base::TimePoint session_delete_at{};
  void OpenModelMenu();
  Cmd SwitchModel(const st::ModelRef& ref);
  Cmd ExecuteModelMenuItem(const MenuItem& item);
  void OpenScopedModelsMenu();
  Cmd ToggleScopedModel(const std::string& value);
  Cmd HandleScopedModelsKey(const std::string& key, bool* taken);
  Cmd CycleScopedModel();
  std::vector<std::string> ThinkingLevels() const;
  void OpenThinkingLevelMenu();
  void OpenThemeMenu();
  void OpenSessionMenu();
  Cmd ArmSessionDelete();
  Cmd DeleteSession(const st::SessionID& id);
  Cmd HandleSessionDeleted(const SessionDeletedMsg& m);
  void OpenProviderLogoutMenu();
  Cmd LogoutProvider(const std::string& provider_id);
  Cmd HandleProviderLogout(const ProviderLogoutMsg& m);
  void OpenSettingsMenu();
  Cmd ExecuteSettingsMenuItem(const MenuItem& item);
  void OpenFullAccessConfirmation();
  void OpenQuitConfirmation();

  // Provider sign-in (provider_auth).
  ProviderAuthModel provider_auth;
  Cmd HandleProviderCommand(const std::string& args);
  Cmd ConfigureProvider();
  void OpenProviderList(const std::string& kind);
  Cmd ExecuteProviderAuthMenuItem(const MenuItem& item);
  Cmd ExecuteProviderCredentialMenuItem(const std::string& method, const MenuItem& item);
  void OpenProviderCredential(const std::string& method, const ProviderSetting& p);
  // Ends a running sign-in, wipes the typed value and resets every field.
  void ClearProviderAuth();
  void CloseProviderAuth();
  Cmd HandleProviderAuthKey(const platform::termui::KeyMsg& msg, const std::string& key);
  void PasteProviderAuth(const std::string& text);
  Cmd HandleProviderCredential(const ProviderCredentialMsg& m);
  Cmd HandleProviderAccountEvent(const ProviderAccountEventMsg& m);
  std::string ProviderAuthBody(int width);

  // Find and history search (find).
  SearchModel find;
  SearchModel history_search;
  void OpenFind(std::string query);
  std::vector<FindMatch> FindMatches() const;
  void HandleFindKey(const platform::termui::KeyMsg& msg, const std::string& key);
  std::string FindBody(int width);
  Cmd OpenHistorySearch();
  std::vector<std::string> HistorySearchMatches() const;
  void PasteHistorySearchQuery(std::string_view text);
  Cmd HandleHistorySearchKey(const platform::termui::KeyMsg& msg, const std::string& key);
  std::string HistorySearchBody(int width);
  int ModalVisibleRows() const;

  // The composer under the mouse (composer_mouse). The view stores the visible composer rows.
  struct ComposerView {
    std::vector<ComposerLayoutLine> layout;  // visible rows, at most 20
    int line_count = 0;                      // all wrapped rows
  } composer_view;
  bool composer_dragging = false;
  base::TimePoint last_composer_click{};
  size_t last_composer_pos = 0;
  int composer_click_count = 0;
  std::pair<size_t, bool> ComposerPoint(int x, int y) const;
  std::pair<Cmd, bool> HandleComposerClick(int x, int y, uint8_t mods, size_t offset);
  std::pair<Cmd, bool> HandleComposerDrag(int x, int y);
  std::pair<Cmd, bool> HandleComposerWheel(int delta, int x, int y);

  // The mouse on the main screen (mouse). handled false means at most the window moved.
  bool scrollbar_visible = false;
  uint64_t scrollbar_seq = 0;
  std::pair<Cmd, bool> HandleMouseReport(const Msg& msg);
  std::pair<Cmd, bool> HandleWheel(int x, int y, uint8_t mods, int lines);
  bool ScrollModalWheel(int lines);
  bool ScrollModalBody(int delta);
  bool FocusStatusRow(int y);
  std::pair<Cmd, bool> HandleTranscriptClick(const platform::termui::MouseMsg& m);
  std::pair<Cmd, bool> HandleTranscriptDrag(int x, int y);
  std::pair<Cmd, bool> HandleTranscriptRelease(int x, int y);
  void HandleDelayedTranscriptClick(const DelayedTranscriptClickMsg& msg);
  Cmd RevealScrollbar();
  void HandleScrollbarHide(const ScrollbarHideMsg& msg);
  std::pair<Cmd, bool> HandleScrollbarPress(int y);
  std::pair<Cmd, bool> HandleScrollbarDrag(int y);

  // Settings cycling (settings_cycle): the one-field patch for the row's next value, none for an
  // unknown key or a move to full access (its confirmation decides).
  std::optional<SettingsPatch> SettingsCyclePatch(const SettingRow& row);
  Cmd CycleSettingValue(const SettingRow& row);

  // Settings and slash-command answers (settings_results).
  void ConfirmSettingsWrite();
  Cmd HandleSettings(const SettingsMsg& m);
  Cmd HandleSlashResult(const SlashResultMsg& m);

  // Notifications (notifications).
  // What the terminal is sent for a notification now; empty when none is due.
  Cmd SendNotification(std::string_view title, std::string_view body);
  Cmd SendNotificationWith(const NativeNotifierMsg& n);
  Cmd NotifyTurnFinished(std::string_view type, st::Time at) override;
  Cmd NotifySubagentSettled(std::string_view child, std::string_view last_line,
                            std::string_view title, st::Time at) override;
  Cmd NotifyBackgroundJob(const st::ProcessState& p) override;
  Cmd NotifyApprovalRequested(const st::ApprovalRequest& r) override;

  // Memory and background process commands (memory_jobs).
  Cmd LoadMemory(std::string query);
  Cmd ForgetMemory(std::string claim_id);
  Cmd ClearMemory();
  Cmd KillProcess(std::string id);
  Cmd LoadProcessDetail(std::string id);
  void HandleMemory(const MemoryMsg& m);
  void HandleProcessKill(const ProcessKillMsg& m);
  // The ZizuVeve connection test (zizuveve_probe).
  Cmd ProbeZizuVeve();

  // The jobs panel, the task modal and the session tree (jobs_keys).
  JobsModel jobs;
  SessionTreeModel session_tree;
  ArtifactModel artifact;
  StatusRows status_rows;  // the widgets' rows in the last drawn status stack
  void FocusJobs();
  void LeaveJobs();
  // A background job ended: its open detail collapses; the panel lets go once none is left.
  void JobEnded(const st::ProcessState& p) override;
  Cmd HandleJobsKey(const std::string& key);
  Cmd RefreshOpenJob();
  std::pair<bool, Cmd> HandleTaskMenuKey(const std::string& key);
  void RevealJobSelection();
  // Moves the task modal's selection; its loaded detail and notice belong to the old row.
  void SelectJob(int idx);
  std::pair<bool, Cmd> HandleSessionTreeKey(const std::string& key);
  void OpenModal(std::string_view name);
  void OpenTaskModal();
  Cmd OpenSessionTreeFor(std::string action);
  Cmd OpenArtifact(st::ArtifactID id, int64_t offset);
  void HandleProcessDetail(const ProcessDetailMsg& m);
  void HandleSessionTreeMsg(const SessionTreeMsg& m);
  void HandleArtifactMsg(const ArtifactMsg& m);
  // The modal's content width and body text.
  int ModalContentWidth() const;
  std::string ModalBody(int content_width);
  std::string JobsWidget(int width);

  // The subagent panel and the viewer of one child (subagent_controller).
  SubagentsModel subagents;
  std::optional<SubagentViewerState> subagent_viewer;
  Cmd RefreshSubagents() override;
  void FocusSubagents();
  Cmd HandleSubagentsPanelKey(const std::string& key);
  // Opens the viewer on the child and loads it; none for a view without a session.
  Cmd OpenSubagent(const st::SubagentView& v);
  // Stage 1 of the dispatcher while the viewer is open; false lets the key go on.
  std::pair<Cmd, bool> HandleSubagentViewerKey(const std::string& key);
  std::pair<Cmd, bool> HandleSubagentMessage(const Msg& msg);
  // A session switch drops the panel and the viewer and lists the new session's children.
  Cmd ResetSubagents();
  std::string SubagentViewerDocument(int width);

  // Image bytes of finished tool results: loaded from their artifacts, released after the
  // frame that drew them was written (the writer only raises the flag; the loop releases), and
  // loaded again when their blocks are drawn anew.
  std::shared_ptr<std::atomic<bool>> image_release_due = std::make_shared<std::atomic<bool>>(false);
  bool drawn_since_update_ = false;  // the last view drew the state of the last update
  Cmd HydrateToolResultImages(const TimelineBlock& b, const st::ToolResult& r) override;
  void ReleaseWrittenImages();
  // The program's output writer: frames, then the frame's images; raises the release flag.
  std::shared_ptr<platform::termui::Writer> FrameWriter(std::shared_ptr<platform::termui::Writer> out);
  Cmd ReloadImagesIfRedrawn(uint64_t render_key_before);
  uint64_t ImageRenderKey() const;
  uint64_t block_toggles = 0;  // blocks folded or unfolded one at a time

  // Paste preview (paste_preview).
  int paste_preview_id = 0;
  Cmd OpenPastePreview();
  std::string PastePreviewBody(int width) const;

  // File mentions (mentions).
  const std::vector<std::string>& WorkspaceFiles();
  std::vector<completions::Item> CompletionItems(std::string_view query);
  void OpenFileCompletions(size_t start, const std::string& query);
  void InsertFileCompletion(const std::string& path);
  bool HandleCompletionResult(const Msg& msg);
  // Opens, refilters or closes the popup for the mention at the end of the composer text.
  void UpdateFileCompletion();
  std::string RenderCompletions(int screen_width);
  // The popup takes the theme's completion styles; set again when the theme changes.
  std::shared_ptr<const styles::Styles> completion_styles_from;

  // The update switch (update).
  Cmd UpdateInner(const Msg& msg);
  // Slash commands (slash_commands).
  Cmd HandleSlashCommand(const std::string& text);
  // Reads, fills and sends one prompt template: steers a running turn, else starts one.
  Cmd ExecutePromptTemplate(const PromptTemplateSummary& tmpl, const std::string& args);
  const PromptTemplateSummary* PromptTemplateNamed(std::string_view command) const;
  Cmd ExecuteStoredSlash(const std::string& action, const std::string& argument,
                         const std::string& node_id);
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
  void ReleaseFocusForModal();
  bool MoveSearchSelection(const std::string& key, int n, int& selected);
};

// Builds the model from the runtime's three services, the facade's settings service and the
// session's projection. Never fails.
std::unique_ptr<UIModel> NewUIModelWithSettings(st::CommandService* commands,
                                                st::QueryService* queries,
                                                st::EventSubscriber* events,
                                                SettingsService* settings,
                                                st::RuntimeProjection projection);

// The entry after current, the last wrapping to the first; the first when current is not listed.
std::string NextIn(const std::vector<std::string>& list, const std::string& current);

// Whether a model reference is in the quick-switch scope the patterns describe ("*" crosses "/").
bool MatchesScopePattern(std::string_view reference, const std::vector<std::string>& patterns);
// "[███████░░░] 70%", between "‹ " and " ›" while grabbed.
std::string CompactionSliderBar(int percent, bool grabbed);
// "none", else "#1 Tavily → #2 Exa": each active provider by its display name.
std::string SearchProvidersSummary(const std::vector<std::string>& ids);
// A copy of the active list with the provider moved by step (-1 or +1); none when it cannot move.
std::optional<std::vector<std::string>> MoveSearchProvider(const std::vector<std::string>& active,
                                                           const std::string& id, int step);
// A copy with the provider switched off (never the last one) or appended (at most three).
std::optional<std::vector<std::string>> ToggleSearchProvider(const std::vector<std::string>& active,
                                                             const std::string& id);
// "just now", "5m ago", "3h ago", "2d ago", else the local date of t.
std::string RelativeAge(st::Time t, st::Time now);

// The byte offset a click at that column (from the row's start) lands on.
size_t ComposerByteAtColumn(std::string_view text, int column);
// The word at or right before the offset; empty when there is none.
std::pair<size_t, size_t> WordSpanAtCursor(std::string_view text, size_t offset);

// "Turn completed · <session> · 14:05" and its failed and cancelled forms.
std::string TurnFinishedBody(std::string_view type, std::string_view session,
                             std::optional<std::pair<int, int>> hour_minute);
std::string SubagentSettledBody(std::string_view child, std::string_view last_line,
                                std::string_view title);
std::string BackgroundJobBody(const st::ProcessState& p);
std::string ApprovalRequestedBody(const st::ApprovalRequest& r);

// The snippet of a find match: about 30 bytes before the match and 90 in all, on one line.
std::string FindSnippet(std::string_view text, size_t at);
// The key's text when every character of it may be typed into a search, else empty.
std::string UsableKeyText(const platform::termui::KeyMsg& key);

// A typed text that is a stray terminal reply (its escape byte lost).
bool IsTerminalChatter(std::string_view text);
// One or more SGR mouse reports.
bool IsMouseReport(std::string_view text);

}  // namespace oru::ui::tui
