// A settings change applied to the live configuration and to the services that hold copies of
// it, without a reload from disk.
#include <algorithm>

#include "app/app.h"

namespace oru::app {

namespace {

// Copies the present fields of a SettingsPatch into the App's live config, and passes some of them
// on to the context adapter, the Runtime, shared flags and the workspace service. One exclusive
// lock on configMu_ covers the whole pass, and the config revision is recomputed at its end. The
// services are reached through pointers that are tested first, so a change can be applied while
// some of them are not built. Out-of-range or unknown values are clamped, normalised or skipped,
// and the caller gets no error.
constexpr double kMinThreshold = 0.05;
constexpr double kMaxThreshold = 0.95;

}  // namespace

// The lock is not recursive, so nothing called from this body may take configMu_ again on the same
// thread.
void App::ApplySettingsInMemory(SettingsPatch p) {
  std::unique_lock lk(configMu_);
  config::AppConfig& c = Config;
  auto& tui = c.tui;
  if (p.Theme) tui.theme = *p.Theme;
  if (p.Mouse) tui.mouse = *p.Mouse;
  if (p.Scrollbar) {
    // Any text but "never" and "always" is stored as "default", so "sometimes" becomes "default".
    tui.scrollbar = *p.Scrollbar == "never" || *p.Scrollbar == "always" ? *p.Scrollbar : "default";
  }
  if (p.Motion) tui.motion = config::NormalizeMotion(*p.Motion);
  if (p.ShowReasoning) tui.show_reasoning = *p.ShowReasoning;
  if (p.Notifications) tui.notifications = *p.Notifications;
  if (p.ShowImages) tui.show_images = *p.ShowImages;
  if (p.AutoResizeImages) {
    tui.auto_resize_images = *p.AutoResizeImages;
    if (AutoResizeImages) AutoResizeImages->store(*p.AutoResizeImages);
  }
  if (p.HideThinking) tui.hide_thinking = *p.HideThinking;
  if (p.ConfirmOnQuit) tui.confirm_on_quit = *p.ConfirmOnQuit;
  if (p.SendKey) tui.send_key = config::NormalizeSendKey(*p.SendKey);
  if (p.Timestamps) tui.timestamps = *p.Timestamps;

  auto& ctx = c.context;
  if (p.AutoCompact) {
    ctx.auto_compact = *p.AutoCompact;
    if (ctxAdapter_) ctxAdapter_->SetAutoCompact(*p.AutoCompact);
  }
  if (p.CompactionThreshold) {
    ctx.soft_threshold = std::clamp(*p.CompactionThreshold, kMinThreshold, kMaxThreshold);
    // Keeps soft below hard below emergency by pushing the upper two up. With hard 0.85 and
    // emergency 0.95, a patch of 0.9 gives hard 0.94 and leaves emergency alone; a patch of 2.0 is
    // clamped to 0.95 and gives hard 0.99 and emergency 1.0. A later lower value does not bring
    // the upper two down again.
    if (ctx.soft_threshold >= ctx.hard_threshold) {
      ctx.hard_threshold = std::min(ctx.soft_threshold + 0.04, 0.99);
    }
    if (ctx.hard_threshold >= ctx.emergency_threshold) {
      ctx.emergency_threshold = std::min(ctx.hard_threshold + 0.01, 1.0);
    }
  }

  // The changes passed in capture p by reference, so they have to run before UpdateConfig returns.
  auto runtime = [this](const std::function<void(agent::runtime::RuntimeConfig&)>& change) {
    if (Runtime) Runtime->UpdateConfig(change);
  };
  if (p.ThinkingLevel) {
    c.runtime.reasoning_effort = *p.ThinkingLevel;
    runtime([&](agent::runtime::RuntimeConfig& r) { r.reasoning_effort = *p.ThinkingLevel; });
    Launch.reasoning.clear();
  }
  // Switching retries on keeps a positive attempt count: 5 stays 5, while 0 becomes 3. Switching
  // off sets 0, so the earlier count is lost. Only the Runtime gets this; c has no part in it.
  if (p.ProviderRetryEnabled) {
    runtime([&](agent::runtime::RuntimeConfig& r) {
      if (!*p.ProviderRetryEnabled) {
        r.provider_retry_max_attempts = 0;
      } else if (r.provider_retry_max_attempts < 1) {
        r.provider_retry_max_attempts = 3;
      }
    });
  }
  if (p.SteeringMode) {
    c.runtime.steering_mode = *p.SteeringMode;
    runtime([&](agent::runtime::RuntimeConfig& r) { r.steering_mode = *p.SteeringMode; });
  }
  if (p.FollowUpMode) {
    c.runtime.follow_up_mode = *p.FollowUpMode;
    runtime([&](agent::runtime::RuntimeConfig& r) { r.follow_up_mode = *p.FollowUpMode; });
  }
  if (p.DefaultModel) {
    c.default_model = *p.DefaultModel;
    Launch.model.clear();
    Launch.provider.clear();
  }
  if (p.ExecutionPreset) {
    if (auto* w = WorkspaceService()) w->ForgetWorkspacePolicies();
  }
  if (p.MemoryEnabled) {
    c.memory.enabled = *p.MemoryEnabled;
    // The Runtime uses memory only when both switches are on. With use_memories off, enabling
    // stores true in c and in the shared flag, yet the Runtime gets false.
    const bool use = *p.MemoryEnabled && c.memory.use_memories;
    runtime([use](agent::runtime::RuntimeConfig& r) { r.memory_enabled = use; });
    if (MemoryEnabled) MemoryEnabled->store(*p.MemoryEnabled);
  }
  if (p.MemoryGenerate) c.memory.generate_memories = *p.MemoryGenerate;
  if (p.LongTaskFinalization) {
    c.runtime.long_task.finalization = *p.LongTaskFinalization;
    runtime([&](agent::runtime::RuntimeConfig& r) {
      r.finalization_enabled = *p.LongTaskFinalization;
    });
  }
  if (p.ProcessEnabled) c.tools.process.enabled = *p.ProcessEnabled;
  if (p.TracingEnabled) c.observability.tracing.enabled = *p.TracingEnabled;
  if (p.ScopedModels) tui.scoped_models = *p.ScopedModels;
  // No browser or desktop-control manager runs in this process: the sections are stored.
  if (p.BrowserEnabled) c.browser.enabled = *p.BrowserEnabled;
  // Replaces the whole section, including an enabled value set just above. A section that fails
  // Validate leaves the stored one in place.
  if (p.BrowserConfig && p.BrowserConfig->Validate()) c.browser = *p.BrowserConfig;
  if (p.ComputerConfig && p.ComputerConfig->Validate()) c.computer = *p.ComputerConfig;
  if (p.SearchMode) c.search.mode = *p.SearchMode;
  if (p.SearchProviders) c.search.providers = *p.SearchProviders;
  if (p.SearchKey) {
    if (p.SearchKey->Key.empty()) {
      c.search.keys.erase(p.SearchKey->Provider);
    } else {
      config::SecretSetting& setting = c.search.keys[p.SearchKey->Provider];
      // Reset first, so that an old plain key does not stay beside a new reference, or the
      // reverse.
      setting = {};
      if (!p.SearchKey->Ref.Source.Empty()) {
        setting.ref = p.SearchKey->Ref;
      } else {
        setting.plain = p.SearchKey->Key;
      }
    }
  }
  if (p.ZizuVeveAPIKey) {
    config::SecretSetting& setting = c.zizuveve.api_key;
    setting = {};
    if (!p.ZizuVeveAPIKey->Ref.Source.Empty()) {
      setting.ref = p.ZizuVeveAPIKey->Ref;
    } else {
      setting.plain = p.ZizuVeveAPIKey->Key;
    }
  }
  if (p.ZizuVeveBaseURL) c.zizuveve.base_url = *p.ZizuVeveBaseURL;
  if (p.ZizuVeveModel) c.zizuveve.model = *p.ZizuVeveModel;
  // Needs both fields and a non-empty name. Erasing before adding keeps a name from appearing
  // twice, and sorting makes the list independent of the order of clicks: disabling "b" then "a"
  // gives a, b.
  if (p.MCPServer && p.MCPEnabled && !p.MCPServer->empty()) {
    std::vector<std::string> disabled = c.mcp.disabled_servers.value_or(std::vector<std::string>{});
    std::erase(disabled, *p.MCPServer);
    if (!*p.MCPEnabled) disabled.push_back(*p.MCPServer);
    std::sort(disabled.begin(), disabled.end());
    c.mcp.disabled_servers = std::move(disabled);
  }
  // Must stay last, so that the revision covers every change made above.
  configRevision_ = config::CalculateRevision(c);
}

}  // namespace oru::app
