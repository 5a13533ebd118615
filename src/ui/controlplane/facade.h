// The control-plane facade: the one object through which the terminal UI reads and changes what
// the application holds. It keeps no state; every answer is built afresh from the application
// port, which may be absent.
#pragma once

#include <memory>

#include "foundation/config/secret_ref.h"
#include "foundation/config/writer.h"
#include "ui/controlplane/app.h"
#include "ui/tui/memory_jobs.h"
#include "ui/tui/services.h"
#include "ui/tui/shell.h"
#include "ui/tui/zizuveve_probe.h"

namespace oru::ui::controlplane {

// A key ring entry of the service "oru", or a file under <home>/credentials (by path elements).
bool IsOruManagedCredential(const foundation::config::SecretRef& ref, std::string_view home);

// The conversation of the session's active branch as a self-contained page, written
// atomically and readable only by its owner.
base::Result<void> WriteSessionPage(store::session::SessionHandle& handle, const std::string& path);

class Facade final : public tui::SettingsService,
                     public tui::SettingsMutationService,
                     public tui::SessionService,
                     public tui::SessionAutoNamer,
                     public tui::SessionHistoryService,
                     public tui::TurnLiveness,
                     public tui::SessionAdmin,
                     public tui::SlashCommandService,
                     public tui::DraftStore,
                     public tui::NoticeSource,
                     public tui::WorkspaceBranchSource,
                     public tui::ProviderCredentialService,
                     public tui::ProviderLogoutService,
                     public tui::MemorySearchService,
                     public tui::MemoryAdminService,
                     public tui::ZizuVeveProbeService,
                     public tui::ProcessControlService,
                     public tui::ShellContextService,
                     public tui::ScheduleMenuServices,
                     public tui::BrowserMenuServices,
                     public tui::A2AGatewayService,
                     public tui::A2AGatewaySource {
 public:
  explicit Facade(App* app) : app_(app) {}

  base::Result<tui::SettingsSnapshot> Snapshot(const base::Context& ctx) override;
  base::Result<tui::SettingsSnapshot> ApplySettings(const base::Context& ctx,
                                                    const tui::SettingsPatch& patch) override;

  base::Result<st::RuntimeProjection> NewSession(const base::Context& ctx) override;
  base::Result<st::RuntimeProjection> OpenSession(const base::Context& ctx,
                                                  const st::SessionID& session) override;
  base::Result<std::string> AutoNameSession(const base::Context& ctx,
                                            const st::SessionID& session) override;
  base::Result<std::vector<st::EventEnvelope>> SessionEvents(const base::Context& ctx,
                                                             const st::SessionID& session) override;
  bool TurnRunning(const st::SessionID& session) override;
  base::Result<void> DeleteSession(const base::Context& ctx, const st::SessionID& id) override;

  base::Result<tui::SlashResult> ExecuteSlash(const base::Context& ctx,
                                              const tui::SlashRequest& request) override;

  base::Result<void> SaveDraft(const base::Context& ctx, const st::SessionID& session,
                               const tui::ComposerDraft& draft) override;
  base::Result<tui::ComposerDraft> LoadDraft(const base::Context& ctx,
                                             const st::SessionID& session) override;
  base::Result<void> ClearDraft(const base::Context& ctx, const st::SessionID& session) override;

  // Keeps an API key in the OS key ring under the service "oru" and points config.yaml at it.
  base::Result<tui::SettingsSnapshot> ConfigureProvider(
      const base::Context& ctx, const tui::ProviderCredential& cred) override;
  base::Result<tui::SettingsSnapshot> LogoutProvider(const base::Context& ctx,
                                                     const std::string& provider_id) override;

  std::shared_ptr<base::Channel<std::string>> Notifications() override;
  std::shared_ptr<base::Channel<std::string>> BranchUpdates() override;

  base::Result<void> RecordShellContext(const base::Context& ctx, const st::SessionID& session,
                                        const std::string& command,
                                        const std::string& output) override;

  base::Result<void> KillProcess(const base::Context& ctx, const st::SessionID& session,
                                 const std::string& id) override;
  base::Result<tui::JobDetail> ProcessDetail(const base::Context& ctx, const st::SessionID& session,
                                             const std::string& id) override;

  // This object while the application runs an A2A service, else null.
  tui::A2AGatewayService* A2AGateway() override;
  base::Result<tui::A2AServeView> StartA2AGateway(const base::Context& ctx) override;
  base::Result<tui::A2AServeView> RestartA2AGateway(const base::Context& ctx) override;
  base::Result<void> StopA2AGateway(const base::Context& ctx) override;
  base::Result<tui::A2ARegistryProbeView> TestA2ARegistry(const base::Context& ctx) override;
  base::Result<tui::A2ARegistryProbeView> TestA2APublishRegistry(const base::Context& ctx) override;
  base::Result<tui::A2APeerProbeView> ProbeA2APeer(const base::Context& ctx,
                                                   const std::string& target) override;

  // The memories of the service's own project.
  base::Result<std::vector<tui::MemoryRecord>> SearchMemory(const base::Context& ctx,
                                                            const std::string& query,
                                                            int limit) override;
  base::Result<std::string> ForgetMemoryClaim(const base::Context& ctx,
                                              const std::string& claim_id) override;
  base::Result<void> ClearMemory(const base::Context& ctx) override;
  // Lists the models of the configured ZizuVeve endpoint.
  base::Result<tui::ZizuVeveProbe> ProbeZizuVeve(const base::Context& ctx) override;

  // Schedules (schedules.cpp); "scheduling is unavailable" without a scheduler.
  base::Result<std::vector<tui::ScheduleMenuItem>> Schedules(const base::Context& ctx) override;
  base::Result<std::string> RunScheduleNow(const base::Context& ctx, const std::string& id) override;
  base::Result<std::string> SetScheduleEnabled(const base::Context& ctx, const std::string& id,
                                               bool enabled) override;
  base::Result<void> DeleteSchedule(const base::Context& ctx, const std::string& id) override;

  // Browser and desktop control (browser.cpp).
  base::Result<std::string> BrowserStatusText(const base::Context& ctx) override;
  base::Result<std::string> BrowserTabsText(const base::Context& ctx) override;
  base::Result<std::string> BrowserPairingText(const base::Context& ctx) override;
  base::Result<std::string> BrowserRegeneratePairing(const base::Context& ctx) override;
  base::Result<std::string> ComputerStatusText(const base::Context& ctx) override;
  base::Result<std::string> ComputerRestartHelper(const base::Context& ctx) override;
  bool BrowserEnabled() override;
  platform::browser::Config BrowserConfig() override;
  platform::computer::Config ComputerConfig() override;

  // The conversation of the active branch as a self-contained page.
  base::Result<void> ExportSessionHTML(store::session::SessionHandle& handle,
                                       const std::string& path);
  // The session's event log as JSON lines, else (other extensions) the page; a relative path is
  // taken in the workspace root.
  base::Result<std::string> ExportSession(const base::Context& ctx, const st::SessionID& id,
                                          std::string_view target);
  // A new session from an exported event log; the path read and the new session.
  base::Result<std::pair<std::string, st::RuntimeProjection>> ImportSession(
      const base::Context& ctx, std::string_view source);

  // Uploads the session's page, its secrets redacted, as a private gist; the gist's address.
  base::Result<std::string> ShareSession(const base::Context& ctx, const st::SessionID& id);

  // A full id, else the one id beginning with the reference, else the one session titled so.
  base::Result<st::SessionID> ResolveSessionID(const base::Context& ctx, std::string_view ref);

 private:
  std::string workspacePath(std::string_view arg) const;
  base::Result<std::string> draftPath(const st::SessionID& session) const;
  base::Result<st::RuntimeProjection> projection(const base::Context& ctx, const st::SessionID& id);
  base::Result<tui::SlashResult> sessionInfo(const base::Context& ctx, const st::SessionID& id);
  base::Result<tui::SlashResult> updateModels(const base::Context& ctx);
  base::Result<tui::SlashResult> copySession(const base::Context& ctx,
                                             const tui::SlashRequest& request, bool fork);

  base::Result<A2AOperations*> a2aOperations() const;
  // The a2a section and what the A2A service reports of it.
  tui::A2ASettings a2aSettings(const base::Context& ctx,
                               const foundation::config::A2AConfig& section);

  // Writes the settings file; a ZizuVeve key goes to the key ring and, by reference, into the
  // home folder's file.
  base::Result<void> writeSettings(const base::Context& ctx, const tui::SettingsPatch& patch,
                                   foundation::config::ProjectSettingsPatch file);
  std::string providerProtocol(const std::string& provider_id,
                               const foundation::config::AppConfig& cfg) const;

  App* app_;
};

}  // namespace oru::ui::controlplane
