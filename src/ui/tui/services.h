// What the terminal UI needs of the control-plane facade and the application, declared here
// and bound by them. The facade offers the optional interfaces on the same object as the
// settings service; the controller asks for each one when it needs it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "foundation/config/a2a_patch.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/model.h"
#include "foundation/standard/model_ref.h"
#include "foundation/standard/prompt_records.h"
#include "foundation/standard/session.h"
#include "platform/browser/config.h"
#include "platform/computer/config.h"
#include "ui/tui/a2a_services.h"

namespace oru::ui::tui {

namespace st = foundation::standard;

struct ProviderSetting {
  std::string id;
  std::string name;
  std::string credential_source;
  bool configured = false;
  bool credential_free = false;
  bool supports_account = false;
  bool supports_api_key = false;
  bool can_logout = false;
};

struct MCPServerSetting {
  std::string name;
  std::string transport;
  std::string command;
  std::string url;
  bool enabled = false;
  std::string status;
};

// A web search provider as the search service knows it; the key only masked.
struct SearchProviderSetting {
  std::string id;
  std::string name;
  bool configured = false;
  bool active = false;
  std::string masked_key;
  std::string source;  // "config", "env" or empty
};

struct SkillSetting {
  std::string name;
  std::string scope;
  std::string description;
};

struct PromptTemplateSummary {
  std::string name;
  std::string description;
  std::string argument_hint;
  std::string path;
};

// The settings view the terminal UI reads.
struct SettingsSnapshot {
  std::string theme;
  bool mouse = false;
  std::string motion;
  std::string scrollbar;
  bool show_reasoning = false;
  bool show_images = false;
  std::string notifications;
  bool auto_compact = false;
  double compaction_ratio = 0;
  std::string reasoning_effort;
  std::string steering_mode;
  std::string execution_preset;
  bool memory_enabled = false;
  bool confirm_on_quit = false;
  std::string send_key;
  bool timestamps = false;
  bool auto_resize_images = false;
  std::string search_mode;  // "parallel" or "priority"
  bool hide_thinking = false;
  std::string follow_up_mode;
  bool process_enabled = false;
  bool tracing_enabled = false;
  bool memory_generate = false;
  bool long_task_finalization = false;
  std::string workspace_execution_preset;
  std::string git_branch;
  std::string working_directory;
  std::vector<PromptTemplateSummary> prompt_templates;
  std::vector<ProviderSetting> providers;
  std::vector<st::Session> sessions;
  std::vector<st::Model> models;
  st::ModelRef default_model;
  std::vector<std::string> scoped_models;
  std::vector<SkillSetting> skills;
  std::string project_trust;
  // Why no OS sandbox protects commands right now; empty when one does.
  std::string sandbox_reason;
  bool browser_enabled = false;
  bool computer_enabled = false;
  bool browser_relay_live = false;
  bool computer_helper_live = false;
  platform::browser::Config browser;
  platform::computer::Config computer;
  std::vector<MCPServerSetting> mcp_settings;
  std::vector<std::string> search_providers;  // the active ones, in priority order
  std::vector<SearchProviderSetting> search_all;  // empty without a web search service
  bool zizuveve_configured = false;
  std::string zizuveve_source;
  // The key masked; the API root, model and endpoint in effect.
  std::string zizuveve_masked_key, zizuveve_base_url, zizuveve_model, zizuveve_endpoint;
  // The current execution policy and the launch workspace's, as labels.
  std::string sandbox_type, permission_profile, approval_policy, filesystem, network;
  std::string workspace_sandbox_type, workspace_permission_profile, workspace_approval_policy,
      workspace_filesystem, workspace_network;
  A2ASettings a2a;
};

// Only the set fields are applied.
struct SettingsPatch {
  std::optional<std::string> theme;
  std::optional<std::vector<std::string>> scoped_models;
  std::optional<st::ModelRef> default_model;
  std::optional<std::string> thinking_level;
  std::optional<std::string> steering_mode;
  std::optional<std::string> follow_up_mode;
  std::optional<bool> provider_retry_enabled;
  std::optional<bool> mouse;
  std::optional<std::string> motion;
  std::optional<std::string> send_key;
  std::optional<std::string> scrollbar;
  std::optional<bool> timestamps;
  std::optional<bool> auto_resize_images;
  std::optional<std::string> search_mode;
  // The key as typed; it is kept in the key ring, never in a file. Empty removes each.
  std::optional<std::string> zizuveve_api_key;
  std::optional<std::string> zizuveve_base_url;
  std::optional<std::string> zizuveve_model;
  std::optional<bool> show_images;
  std::optional<bool> auto_compact;
  std::optional<double> compaction_threshold;
  std::optional<bool> hide_thinking;
  std::optional<std::string> notifications;
  std::optional<bool> show_reasoning;
  std::optional<bool> process_enabled;
  std::optional<bool> tracing_enabled;
  std::optional<bool> confirm_on_quit;
  std::optional<bool> memory_generate;
  std::optional<bool> memory_enabled;
  std::optional<std::string> execution_preset;
  std::optional<bool> long_task_finalization;
  std::optional<bool> browser_enabled;
  std::optional<std::vector<std::string>> search_providers;  // the whole new active list
  // A search provider's new key as typed; empty clears it. Wiped once applied.
  struct SearchKey {
    std::string provider;
    std::string key;
  };
  std::optional<SearchKey> search_key;
  std::optional<std::string> mcp_server;  // switched on or off by mcp_enabled
  std::optional<bool> mcp_enabled;
  // A whole new section; wins over browser_enabled.
  std::optional<platform::browser::Config> browser_config;
  std::optional<platform::computer::Config> computer_config;
  std::optional<foundation::config::A2APatch> a2a;  // applied first, by the A2A service
};

struct ComposerDraft {
  std::string input;
  size_t cursor = 0;
  std::map<int, std::string> pastes;
  int paste_counter = 0;
};

class SettingsService {
 public:
  virtual ~SettingsService() = default;
  virtual base::Result<SettingsSnapshot> Snapshot(const base::Context& ctx) = 0;
};

class SettingsMutationService {
 public:
  virtual ~SettingsMutationService() = default;
  virtual base::Result<SettingsSnapshot> ApplySettings(const base::Context& ctx,
                                                       const SettingsPatch& patch) = 0;
};

// Deletes stored sessions.
class SessionAdmin {
 public:
  virtual ~SessionAdmin() = default;
  virtual base::Result<void> DeleteSession(const base::Context& ctx, const st::SessionID& id) = 0;
};

// Signs a provider out: its stored credential removed; the fresh snapshot.
class ProviderLogoutService {
 public:
  virtual ~ProviderLogoutService() = default;
  virtual base::Result<SettingsSnapshot> LogoutProvider(const base::Context& ctx,
                                                        const std::string& provider_id) = 0;
};

// A credential a user typed: the secret buffer stays the caller's.
struct ProviderCredential {
  std::string provider_id;
  std::string method;  // "api_key" or "account"
  std::string secret;
};

// Stores a provider's credential where the program keeps secrets; the fresh snapshot.
class ProviderCredentialService {
 public:
  virtual ~ProviderCredentialService() = default;
  virtual base::Result<SettingsSnapshot> ConfigureProvider(const base::Context& ctx,
                                                           const ProviderCredential& cred) = 0;
};

// One report of an account sign-in; the last one has Done set and carries the saved snapshot
// or the failure.
struct ProviderAccountEvent {
  std::string provider_id;
  std::string message;
  std::string url;
  std::string user_code;
  SettingsSnapshot settings;
  bool done = false;
  std::optional<base::Error> err;
};

// Runs an account sign-in in the background for as long as ctx lives; returns at once with the
// queue (room for 16) its reports arrive on, closed after the last.
class ProviderAccountSignInService {
 public:
  virtual ~ProviderAccountSignInService() = default;
  virtual std::shared_ptr<base::Channel<ProviderAccountEvent>> SignInProviderAccount(
      const base::Context& ctx, const std::string& provider_id) = 0;
};

class NoticeSource {
 public:
  virtual ~NoticeSource() = default;
  virtual std::shared_ptr<base::Channel<std::string>> Notifications() = 0;
};

class WorkspaceBranchSource {
 public:
  virtual ~WorkspaceBranchSource() = default;
  virtual std::shared_ptr<base::Channel<std::string>> BranchUpdates() = 0;
};

class SessionHistoryService {
 public:
  virtual ~SessionHistoryService() = default;
  virtual base::Result<std::vector<st::EventEnvelope>> SessionEvents(
      const base::Context& ctx, const st::SessionID& session) = 0;
};

class TurnLiveness {
 public:
  virtual ~TurnLiveness() = default;
  virtual bool TurnRunning(const st::SessionID& session) = 0;
};

// Backend slash actions of the facade ("export", "share", "fork", ...).
struct SlashRequest {
  std::string action;
  st::SessionID session_id;
  std::string argument;
  std::string node_id;
};
struct SlashResult {
  std::string message;
  std::optional<SettingsSnapshot> settings;
  std::optional<st::RuntimeProjection> projection;
  std::string open_url;
};
class SlashCommandService {
 public:
  virtual ~SlashCommandService() = default;
  virtual base::Result<SlashResult> ExecuteSlash(const base::Context& ctx,
                                                 const SlashRequest& request) = 0;
};

class SessionService {
 public:
  virtual ~SessionService() = default;
  virtual base::Result<st::RuntimeProjection> NewSession(const base::Context& ctx) = 0;
  virtual base::Result<st::RuntimeProjection> OpenSession(const base::Context& ctx,
                                                          const st::SessionID& session) = 0;
};

class SessionAutoNamer {
 public:
  virtual ~SessionAutoNamer() = default;
  virtual base::Result<std::string> AutoNameSession(const base::Context& ctx,
                                                    const st::SessionID& session) = 0;
};

class DraftStore {
 public:
  virtual ~DraftStore() = default;
  virtual base::Result<void> SaveDraft(const base::Context& ctx, const st::SessionID& session,
                                       const ComposerDraft& draft) = 0;
  virtual base::Result<ComposerDraft> LoadDraft(const base::Context& ctx,
                                                const st::SessionID& session) = 0;
  virtual base::Result<void> ClearDraft(const base::Context& ctx, const st::SessionID& session) = 0;
};

// The code-graph scan status; the application serves it.
class CodeGraphStatusService {
 public:
  virtual ~CodeGraphStatusService() = default;
  virtual st::CodeGraphStatus CodeGraphStatus() = 0;
};

// One row of the schedules menu, its texts formatted by the facade.
struct ScheduleMenuItem {
  std::string id;
  std::string name;
  std::string when;
  std::string next;
  std::string state;
  std::string target;
  std::string prompt;
  bool enabled = false;
};

// The user's scheduled prompts: listed, run at once, paused or resumed, deleted.
class ScheduleMenuServices {
 public:
  virtual ~ScheduleMenuServices() = default;
  virtual base::Result<std::vector<ScheduleMenuItem>> Schedules(const base::Context& ctx) = 0;
  // "Run <id> queued".
  virtual base::Result<std::string> RunScheduleNow(const base::Context& ctx,
                                                   const std::string& id) = 0;
  // "Schedule resumed" or "Schedule paused".
  virtual base::Result<std::string> SetScheduleEnabled(const base::Context& ctx,
                                                       const std::string& id, bool enabled) = 0;
  virtual base::Result<void> DeleteSchedule(const base::Context& ctx, const std::string& id) = 0;
};

// Browser and desktop control: finished plain texts and the configured sections. The texts
// and actions may block (a helper restart takes up to 15 s), so the menus call them from
// commands, never on the loop thread; the context ends them early.
class BrowserMenuServices {
 public:
  virtual ~BrowserMenuServices() = default;
  virtual base::Result<std::string> BrowserStatusText(const base::Context& ctx) = 0;
  virtual base::Result<std::string> BrowserTabsText(const base::Context& ctx) = 0;
  virtual base::Result<std::string> BrowserPairingText(const base::Context& ctx) = 0;
  virtual base::Result<std::string> BrowserRegeneratePairing(const base::Context& ctx) = 0;
  virtual base::Result<std::string> ComputerStatusText(const base::Context& ctx) = 0;
  virtual base::Result<std::string> ComputerRestartHelper(const base::Context& ctx) = 0;
  // The configuration, not what runs.
  virtual bool BrowserEnabled() = 0;
  virtual platform::browser::Config BrowserConfig() = 0;
  virtual platform::computer::Config ComputerConfig() = 0;
};

// What the terminal UI needs of the built application: the runtime's three services, the
// code-graph status and the private temporary folder.
class AppServices : public CodeGraphStatusService {
 public:
  virtual st::CommandService& Commands() = 0;
  virtual st::QueryService& Queries() = 0;
  virtual st::EventSubscriber& Events() = 0;
  virtual std::string TempDir() = 0;
};

}  // namespace oru::ui::tui
