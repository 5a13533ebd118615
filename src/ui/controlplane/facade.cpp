/*
 * Carries out what the terminal interface asks of the application: settings, sessions, slash
 * actions, transcripts, drafts and background jobs. A settings change is turned into a file patch,
 * written, then applied in memory, and answered with a fresh Snapshot. Calls that create a session
 * bind it to the launch workspace before returning its projection, because Snapshot lists sessions
 * by workspace. ExecuteSlash sends typed actions to the same methods and wraps their results in a
 * message. The application pointer may be null, so the public calls test it, while the private
 * helpers rely on that test.
 */
#include "base/json.h"
#include "ui/controlplane/facade.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/config/trust.h"
#include "foundation/config/writer.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/session_stats.h"
#include "platform/security/access.h"
#include "ui/controlplane/prompts.h"
#include "ui/controlplane/zizuveve.h"

namespace oru::ui::controlplane {

namespace fs = std::filesystem;
namespace config = foundation::config;
using tui::SettingsPatch;
using tui::SettingsSnapshot;

namespace {

constexpr std::string_view kNewSessionTitle = "Oru Session";
// Used for a fork alone; a clone passes an empty title instead.
constexpr std::string_view kForkTitle = "Forked session";

base::Error SettingsUnavailable() {
  return base::Error::New("application settings are unavailable");
}
base::Error StoreUnavailable() { return base::Error::New("session store is unavailable"); }
base::Error JobsUnavailable() { return base::Error::New("background jobs are unavailable"); }

// The mask has a fixed width, so it does not give away the length of a key. It also stands for a
// key that is in the key ring and was not read.
constexpr std::string_view kMaskedShortKey = "********";

// Nothing for no key, the mask for a short one, else its first and last four bytes.
std::string MaskedKey(std::string_view key) {
  if (key.empty()) return "";
  // At eight bytes the first four and last four would be the entire key. A longer one such as
  // "abcdefghijkl" becomes "abcd...ijkl".
  if (key.size() <= 8) return std::string(kMaskedShortKey);
  return fmt::format("{}...{}", key.substr(0, 4), key.substr(key.size() - 4));
}

// The configured list of switched-off MCP servers, sorted, with the server in or out.
std::vector<std::string> DisabledMCPServers(const config::AppConfig& current,
                                            const std::string& server, bool enabled) {
  auto list = current.mcp.disabled_servers.value_or(std::vector<std::string>{});
  // The binary search below needs a sorted list, and the configured one may be in another order.
  // With "b, a" configured, switching off "c" gives "a, b, c".
  std::sort(list.begin(), list.end());
  auto at = std::lower_bound(list.begin(), list.end(), server);
  const bool present = at != list.end() && *at == server;
  // Switching a server to the state it already has leaves the list unchanged, so no second entry
  // is added.
  if (enabled && present) list.erase(at);
  if (!enabled && !present) list.insert(at, server);
  return list;
}

// What the settings file takes of a patch; the execution preset belongs to the workspace.
config::ProjectSettingsPatch FilePatch(const SettingsPatch& p, const config::AppConfig& current) {
  // Most fields are copied as optionals, so what the patch leaves unset stays unset here. The
  // ZizuVeve key is absent on purpose: writeSettings handles it, because it needs the key ring.
  config::ProjectSettingsPatch f;
  f.SearchProviders = p.search_providers;
  // The server change needs both a name and a flag; either one alone is ignored.
  if (p.mcp_server && !p.mcp_server->empty() && p.mcp_enabled) {
    f.MCPDisabledServers = DisabledMCPServers(current, *p.mcp_server, *p.mcp_enabled);
  }
  f.Theme = p.theme;
  f.Mouse = p.mouse;
  f.Scrollbar = p.scrollbar;
  f.Motion = p.motion;
  f.AutoResizeImages = p.auto_resize_images;
  f.ShowReasoning = p.show_reasoning;
  f.Notifications = p.notifications;
  f.ShowImages = p.show_images;
  f.HideThinking = p.hide_thinking;
  f.ConfirmOnQuit = p.confirm_on_quit;
  f.SendKey = p.send_key;
  f.Timestamps = p.timestamps;
  f.AutoCompact = p.auto_compact;
  if (p.thinking_level) f.ReasoningEffort = st::ReasoningEffort(*p.thinking_level);
  f.SteeringMode = p.steering_mode;
  f.FollowUpMode = p.follow_up_mode;
  f.DefaultModel = p.default_model;
  f.MemoryEnabled = p.memory_enabled;
  f.GenerateMemories = p.memory_generate;
  f.LongTaskFinalization = p.long_task_finalization;
  f.ProcessEnabled = p.process_enabled;
  f.TracingEnabled = p.tracing_enabled;
  f.ScopedModels = p.scoped_models;
  f.SearchMode = p.search_mode;
  f.ZizuVeveBaseURL = p.zizuveve_base_url;
  f.ZizuVeveModel = p.zizuveve_model;
  if (p.compaction_threshold) {
    // The three thresholds stay ordered; all of them are written.
    const double soft = std::clamp(*p.compaction_threshold, 0.05, 0.95);
    // The higher two start from the current configuration and move only when the new soft value
    // reaches them. With hard 0.85 and emergency 0.90, a soft value of 0.90 gives hard 0.94 and
    // emergency 0.95. The caps leave room at the top: soft 0.95 can give 0.99 and 1.0.
    double hard = current.context.hard_threshold;
    double emergency = current.context.emergency_threshold;
    if (soft >= hard) hard = std::min(soft + 0.04, 0.99);
    if (emergency <= hard) emergency = std::min(hard + 0.01, 1.0);
    f.SoftThreshold = soft;
    f.HardThreshold = hard;
    f.EmergencyThreshold = emergency;
  }
  if (p.browser_enabled) {
    // The file patch takes a whole browser section, so the flag is set on a copy of the current
    // one and its other fields are kept.
    auto browser = current.browser;
    browser.enabled = *p.browser_enabled;
    f.Browser = std::move(browser);
  }
  // A full section in the patch comes last and replaces the one built from the flag, including its
  // enabled value.
  if (p.browser_config) f.Browser = *p.browser_config;
  if (p.computer_config) f.Computer = *p.computer_config;
  return f;
}

// The last element of the id, refused when it could leave the drafts folder.
std::optional<std::string> DraftName(std::string_view id) {
  // Both kinds of slash count as separators whatever the platform, so "a/b\c/" gives "c". The
  // drafts folder thus receives one plain name without a path.
  std::string s(id);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  // A drive prefix is cut off: "C:x" gives "x", while "C:" alone becomes empty and is refused
  // below.
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  auto slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// Cuts after n characters, not bytes, so a multi-byte character is not split: two characters of
// "éab" are "éa", three bytes long.
std::string FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t w = 1;
    base::DecodeRune(s, i, &w);
    // The step is at least one byte, so the loop moves on even if the decoder reports a width of
    // zero.
    i += std::max<size_t>(w, 1);
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

// The text is read once, character by character, so the "&" of an inserted entity is not escaped
// again. Quotes are covered because the page also puts escaped text inside an attribute.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// "2025-03-01 14:05:09.5 +0100 CET": local time, the fraction only when there is one.
std::string TimeText(st::Time t) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  // The reentrant call fills the local structure and not the buffer that localtime shares between
  // threads.
  localtime_r(&tt, &tm);
  char date[32], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = date;
  if (nanos > 0) {
    // Nine padded digits keep the place value: half a second is "500000000" and ends as ".5". The
    // trimming loop cannot empty the string, because a positive count has a non-zero digit.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " " + zone;
}

// A file that cannot be opened and one with nothing but blanks both give an empty string, so the
// caller has one case to test. Other text is returned untrimmed.
std::string ReadNonBlank(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return base::ascii::TrimSpace(text).empty() ? "" : text;
}

}  // namespace

// A key ring entry counts as managed by its service name, a file by lying below the home's
// credentials folder. Sources of other kinds, such as an environment variable, are not managed.
bool IsOruManagedCredential(const config::SecretRef& ref, std::string_view home) {
  if (ref.Source == config::kSourceKeyring) return ref.Service == "oru";
  if (ref.Source != config::kSourceFile || ref.Path.empty() || home.empty()) return false;
  // Both paths are normalised and compared part by part, not as strings. With home "/h",
  // "/h/credentials/x" is inside, while "/h/credentials-old/x" and "/h/credentials/../x" are not.
  const fs::path base = (fs::path(home) / "credentials").lexically_normal();
  const fs::path file = fs::path(ref.Path).lexically_normal();
  auto b = base.begin(), f = file.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty()) continue;  // a trailing separator
    if (f == file.end() || *b != *f) return false;
  }
  // The file must have at least one part beyond the folder, so the folder itself does not count.
  return f != file.end();
}

// Gathers what the settings menus show from the configuration and the live application. A missing
// session manager just leaves the session list empty, but a failure to list sessions fails the
// whole snapshot.
base::Result<SettingsSnapshot> Facade::Snapshot(const base::Context& ctx) {
  if (!app_) return SettingsUnavailable();
  auto [c, revision] = app_->ConfigStateSnapshot();
  (void)revision;
  SettingsSnapshot s;

  for (const auto& p : app_->Providers()) {
    // ConfigureProvider enforces the same two lists from credentials.cpp; an id added here must be
    // added there as well.
    static const std::vector<std::string_view> kAccount = {
        "xai", "kimi", "openai", "radius", "copilot", "anthropic", "openrouter"};
    static const std::vector<std::string_view> kNoKey = {"vllm", "ollama", "lmstudio", "llama-cpp"};
    s.providers.push_back(tui::ProviderSetting{
        .id = p.id,
        .name = p.name,
        .credential_source = p.credential_source,
        .configured = p.configured,
        .credential_free = p.credential_free,
        .supports_account = std::find(kAccount.begin(), kAccount.end(), p.id) != kAccount.end(),
        .supports_api_key = std::find(kNoKey.begin(), kNoKey.end(), p.id) == kNoKey.end(),
        .can_logout = p.managed_credential,
    });
  }
  std::sort(s.providers.begin(), s.providers.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });

  // Models are offered for configured providers only, so this set is built before the models are
  // read.
  std::set<std::string> configured;
  for (const auto& p : s.providers) {
    if (p.configured) configured.insert(p.id);
  }
  // The map sorts the models and removes repeats: two entries with the key "openai/m" leave one,
  // the later. A model without a provider id is keyed by its model id alone.
  std::map<std::string, st::Model> models;
  for (auto& m : app_->Models()) {
    if (m.Deprecated() || !configured.contains(m.ref.provider_id.String())) continue;
    std::string key = m.ref.provider_id.String().empty()
                          ? m.ref.model_id.String()
                          : m.ref.provider_id.String() + "/" + m.ref.model_id.String();
    models[key] = std::move(m);
  }
  for (auto& [_, m] : models) s.models.push_back(std::move(m));

  if (auto* sessions = app_->SessionManager()) {
    auto listed = sessions->ListSessions(ctx);
    if (!listed) return base::Errorf("list sessions: {}", listed.error());
    auto ws = app_->WorkspaceByPath(app_->WorkspaceRootPath());
    auto refs = app_->SessionWorkspaces();
    for (auto& sess : *listed) {
      // The filter applies only when both lookups gave a result; otherwise all sessions are listed
      // rather than none.
      if (ws && refs) {
        auto it = refs->find(sess.id.String());
        // A session bound to no workspace gets id 0 and so drops out unless the current workspace
        // has that id.
        const int64_t id = it == refs->end() ? 0 : it->second.id;
        if (id != ws->id) continue;
      }
      s.sessions.push_back(std::move(sess));
    }
    // Newest first; sessions created at the same instant keep the order in which they were listed.
    std::stable_sort(
        s.sessions.begin(), s.sessions.end(),
        [](const st::Session& a, const st::Session& b) { return a.created_at > b.created_at; });
  }

  s.sandbox_reason = app_->SandboxReason();
  s.prompt_templates = LoadPromptSpecs(app_->OruDir(), app_->WorkspaceRootPath());
  // A profile id other than the two named ones is shown as "Workspace RW" with restricted network.
  // The network access field is looked at last and can lift that to "Unrestricted", so a workspace
  // profile with open network is labelled correctly.
  auto labels = [](const st::ExecutionPolicySnapshot& p, std::string& fs_label,
                   std::string& net_label) {
    const std::string& id = p.permission_profile.id.String();
    fs_label = id == "read-only"            ? "Read-only"
               : id == "danger-full-access" ? "Unrestricted"
                                            : "Workspace RW";
    net_label = id == "danger-full-access" ? "Unrestricted" : "Restricted";
    if (p.permission_profile.network.access == st::kNetworkAccessUnrestricted) {
      net_label = "Unrestricted";
    }
  };
  const auto current = app_->CurrentPolicy();
  // Without a current policy the labels come from a default-built one, and the sandbox type stays
  // "unavailable".
  const st::ExecutionPolicySnapshot policy = current.value_or(st::ExecutionPolicySnapshot{});
  s.sandbox_type = "unavailable";
  // The whole result is kept, a failure included, so that the workspace policy below can reuse it
  // when the two are equal.
  std::optional<base::Result<std::string>> current_type;
  if (current) {
    current_type = app_->SandboxType(policy);
    if (*current_type && !(*current_type)->empty()) s.sandbox_type = **current_type;
  }
  s.permission_profile = policy.permission_profile.id.String();
  s.approval_policy = policy.approval_policy.String();
  labels(policy, s.filesystem, s.network);
  const auto ws_policy = app_->WorkspacePolicyForPath(app_->WorkspaceRootPath());
  // Finding the sandbox type prepares a whole command: one policy is asked about once.
  const auto ws_type =
      current_type && ws_policy == policy ? *current_type : app_->SandboxType(ws_policy);
  // A failure shows as an empty string here, where the current policy's type would read
  // "unavailable".
  s.workspace_sandbox_type = ws_type.value_or("");
  s.workspace_permission_profile = ws_policy.permission_profile.id.String();
  s.workspace_approval_policy = ws_policy.approval_policy.String();
  labels(ws_policy, s.workspace_filesystem, s.workspace_network);
  s.workspace_execution_preset = app_->LaunchWorkspaceExecutionPreset().String();
  // When no decision has been made the field is left alone, so that "undecided" can be told from
  // "untrusted".
  if (auto trust = config::ProjectTrustDecision(app_->WorkspaceRootPath()); trust.decided) {
    s.project_trust = trust.trusted ? "trusted" : "untrusted";
  }

  const auto& t = c.tui;
  s.theme = t.theme;
  s.mouse = t.mouse;
  s.show_reasoning = t.show_reasoning;
  s.show_images = t.show_images;
  s.auto_resize_images = t.auto_resize_images;
  s.hide_thinking = t.hide_thinking;
  s.confirm_on_quit = t.confirm_on_quit;
  s.timestamps = t.timestamps;
  s.notifications = t.notifications;
  s.scoped_models = t.scoped_models.value_or(std::vector<std::string>{});
  // Values other than "never" and "always" are shown as "default", which also covers an empty or
  // misspelt setting.
  s.scrollbar = t.scrollbar == "never" || t.scrollbar == "always" ? t.scrollbar : "default";
  s.motion = config::NormalizeMotion(t.motion);
  s.send_key = config::NormalizeSendKey(t.send_key);
  s.auto_compact = c.context.auto_compact;
  s.compaction_ratio = c.context.soft_threshold;
  s.reasoning_effort = c.runtime.reasoning_effort.String();
  s.steering_mode = c.runtime.steering_mode;
  s.follow_up_mode = c.runtime.follow_up_mode;
  s.long_task_finalization = c.runtime.long_task.finalization;
  s.default_model = c.default_model;
  s.execution_preset = c.security.execution_preset.String();
  s.memory_enabled = c.memory.enabled;
  s.memory_generate = c.memory.generate_memories;
  s.process_enabled = c.tools.process.enabled;
  s.tracing_enabled = c.observability.tracing.enabled;
  s.search_mode = c.search.mode.empty() ? "priority" : c.search.mode;
  s.working_directory = app_->WorkspaceRootPath();
  s.git_branch = app_->GitBranch();
  s.browser_enabled = c.browser.enabled;
  s.computer_enabled = c.computer.enabled;
  s.browser = c.browser;
  s.computer = c.computer;
  // The live flags say whether a manager exists now, while the enabled flags above come from
  // configuration. The two can differ.
  s.browser_relay_live = app_->BrowserMgr() != nullptr;
  s.computer_helper_live = app_->ComputerMgr() != nullptr;
  // The default pair is for a missing list only; a list that is present but empty stays empty.
  s.search_providers = c.search.providers.value_or(std::vector<std::string>{"tavily", "exa"});
  // A key ring reference counts as a configured key without being read.
  const bool configured_key =
      c.zizuveve.api_key.ref || !base::utf8::TrimSpace(c.zizuveve.api_key.plain).empty();
  // Only the plain key is passed in, so a key ring key is not part of this result. That is why the
  // configured test and the mask check the reference separately.
  const auto zv =
      zizuveve::Resolve(c.zizuveve.api_key.plain, c.zizuveve.base_url, c.zizuveve.model);
  s.zizuveve_configured = configured_key || zv.Configured();
  // A key in the configuration names the source even if the environment holds one too.
  // "environment" is shown when Resolve found a key that the configuration did not give.
  s.zizuveve_source = configured_key    ? "config.yaml"
                      : zv.Configured() ? "environment"
                                        : "not configured";
  // A key in the key ring is shown by a mask alone; it is not read for that.
  s.zizuveve_masked_key =
      c.zizuveve.api_key.ref ? std::string(kMaskedShortKey) : MaskedKey(zv.api_key);
  s.zizuveve_base_url = zv.base_url;
  s.zizuveve_model = zv.model;
  s.zizuveve_endpoint = zizuveve::EndpointURL(zv.base_url);
  s.a2a = a2aSettings(ctx, c.a2a);
  return s;
}

// Writes first and changes memory last, so a failed settings write returns before
// ApplySettingsInMemory runs. The parts are written one after another, and an error in a later
// part does not undo an earlier one.
base::Result<SettingsSnapshot> Facade::ApplySettings(const base::Context& ctx,
                                                     const SettingsPatch& patch) {
  if (!app_) return SettingsUnavailable();
  // The A2A service writes its own section and rolls it back itself.
  if (patch.a2a && !patch.a2a->IsZero()) {
    A2AOperations* ops = ORU_TRY(a2aOperations());
    ORU_TRY(ops->ApplyA2APatch(ctx, *patch.a2a));
  }
  // The address is checked before the settings file is touched, so a malformed one does not get
  // saved.
  if (patch.zizuveve_base_url) ORU_TRY(zizuveve::ValidateBaseURL(*patch.zizuveve_base_url));
  // The state is read after the A2A change. FilePatch needs it for values that depend on what is
  // already set, such as the thresholds and the list of disabled servers.
  const auto current = app_->ConfigStateSnapshot().first;
  ORU_TRY(writeSettings(ctx, patch, FilePatch(patch, current)));
  if (patch.execution_preset) {
    ORU_TRY(app_->PersistWorkspaceExecutionPreset(st::ExecutionPreset(*patch.execution_preset)));
  }
  app_->ApplySettingsInMemory(patch);
  return Snapshot(ctx);
}

// Sessions.

base::Result<st::RuntimeProjection> Facade::projection(const base::Context& ctx,
                                                       const st::SessionID& id) {
  // The projection is what the interface needs to draw a session, so the calls that create, open,
  // copy or import one end here.
  auto* q = app_ ? app_->Queries() : nullptr;
  if (!q) return base::Error::New("query service is unavailable");
  return q->Projection(ctx, id);
}

base::Result<st::RuntimeProjection> Facade::NewSession(const base::Context& ctx) {
  auto* sessions = app_ ? app_->SessionManager() : nullptr;
  if (!sessions) return StoreUnavailable();
  auto handle = ORU_TRY(sessions->CreateSession(ctx, kNewSessionTitle));
  // Without the binding Snapshot's workspace filter would leave the new session out, so a failure
  // is reported instead of returning a session the list cannot show.
  if (auto bound = app_->BindLaunchWorkspace(handle->ID()); !bound) {
    return base::Errorf("bind the new session to this workspace: {}", bound.error());
  }
  return projection(ctx, handle->ID());
}

base::Result<st::SessionID> Facade::ResolveSessionID(const base::Context& ctx,
                                                     std::string_view ref) {
  // Matching goes from exact to loose: full id, unique id prefix, unique title regardless of case.
  // With ids "ab12" and "ab34", "ab1" finds the first and "ab" is an error.
  const std::string text(base::utf8::TrimSpace(ref));
  if (text.empty()) return base::Error::New("session identifier cannot be empty");
  auto* sessions = app_ ? app_->SessionManager() : nullptr;
  // Without a manager, or if the listing fails, the text is returned as an id, and the call that
  // opens the session reports the problem.
  if (!sessions) return st::SessionID(text);
  if (auto exists = sessions->SessionExists(ctx, st::SessionID(text)); exists && *exists) {
    return st::SessionID(text);
  }
  auto listed = sessions->ListSessions(ctx);
  if (!listed) return st::SessionID(text);
  std::vector<st::SessionID> by_prefix, by_title;
  for (const auto& s : *listed) {
    if (s.id.String() == text) return s.id;
    if (s.id.String().starts_with(text)) by_prefix.push_back(s.id);
    if (base::utf8::EqualFold(s.title, text)) by_title.push_back(s.id);
  }
  // Prefixes are settled before titles, so an ambiguous prefix is an error even if exactly one
  // title matches the same text.
  if (by_prefix.size() == 1) return by_prefix.front();
  if (by_prefix.size() > 1) {
    return base::Errorf("ambiguous session prefix {} matches {} sessions", base::Quote(text),
                        by_prefix.size());
  }
  if (by_title.size() == 1) return by_title.front();
  if (by_title.size() > 1) {
    return base::Errorf("ambiguous session title {} matches {} sessions", base::Quote(text),
                        by_title.size());
  }
  // Text that matches nothing is not an error here; it is handed back as an id for the caller to
  // try.
  return st::SessionID(text);
}

base::Result<st::RuntimeProjection> Facade::OpenSession(const base::Context& ctx,
                                                        const st::SessionID& session) {
  // The id is resolved here too, so a caller may pass a prefix or a title. An id that is already
  // complete is found by the first lookup.
  const st::SessionID id = ORU_TRY(ResolveSessionID(ctx, session.String()));
  auto* sessions = app_ ? app_->SessionManager() : nullptr;
  if (!sessions) return StoreUnavailable();
  ORU_TRY(sessions->OpenSessionContext(ctx, id));
  return projection(ctx, id);
}

base::Result<std::string> Facade::AutoNameSession(const base::Context& ctx,
                                                  const st::SessionID& session) {
  auto* sessions = app_ ? app_->SessionManager() : nullptr;
  if (!sessions) return StoreUnavailable();
  auto handle = ORU_TRY(sessions->OpenSessionReadContext(ctx, session));
  auto named = handle->AutoName(ctx);
  // The naming result carries its error in a field of its own, so it must be tested before the
  // title is used.
  if (named.error) return *named.error;
  return named.title;
}

base::Result<std::vector<st::EventEnvelope>> Facade::SessionEvents(const base::Context& ctx,
                                                                   const st::SessionID& session) {
  auto* sessions = app_ ? app_->SessionManager() : nullptr;
  if (!sessions) return StoreUnavailable();
  auto handle = ORU_TRY(sessions->OpenSessionReadContext(ctx, session));
  std::vector<st::EventEnvelope> out;
  // Starting after sequence number 0 asks for the log from its beginning; ExportSession does the
  // same.
  ORU_TRY(handle->VisitEventsAfter(ctx, 0, [&](const st::EventEnvelope& ev) -> base::Result<void> {
    out.push_back(ev);
    return base::Ok();
  }));
  return out;
}

bool Facade::TurnRunning(const st::SessionID& session) {
  return app_ && app_->TurnRunning(session);
}

base::Result<void> Facade::DeleteSession(const base::Context& ctx, const st::SessionID& id) {
  if (!app_) return StoreUnavailable();
  return app_->DeleteSession(ctx, id);
}

// Slash actions.

base::Result<tui::SlashResult> Facade::ExecuteSlash(const base::Context& ctx,
                                                    const tui::SlashRequest& r) {
  // The branches and the private helpers they call use the application without testing it again,
  // so this check must stay first.
  if (!app_) return base::Error::New("application command service is unavailable");
  const std::string& action = r.action;
  if (action == "changelog") {
    // The workspace is tried before the project root, and the first changelog with some text wins.
    // A blank file does not hide the other one.
    for (const auto& root : {app_->WorkspaceRootPath(), app_->ProjectRootPath()}) {
      if (root.empty()) continue;
      if (std::string text = ReadNonBlank(fs::path(root) / "CHANGELOG.md"); !text.empty()) {
        return tui::SlashResult{.message = text};
      }
    }
    return tui::SlashResult{.message = "Oru\nNo packaged changelog entries were found."};
  }
  if (action == "session") {
    const std::string arg(base::utf8::TrimSpace(r.argument));
    // "info" is taken as a word of the command, so a session with that title has to be opened by
    // its id.
    if (arg.empty() || arg == "info") return sessionInfo(ctx, r.session_id);
    const st::SessionID id = ORU_TRY(ResolveSessionID(ctx, arg));
    auto p = ORU_TRY(OpenSession(ctx, id));
    std::string title = id.String();
    // OpenSession has succeeded by now, so the manager is known to exist. The title is a nicety
    // for the message: if it cannot be read or is empty, the id is shown.
    if (auto h = app_->SessionManager()->OpenSessionReadContext(ctx, id); h) {
      if (auto t = (*h)->Session().title; !t.empty()) title = t;
    }
    return tui::SlashResult{.message = "✓ Switched to " + title, .projection = std::move(p)};
  }
  if (action == "fork" || action == "clone") return copySession(ctx, r, action == "fork");
  if (action == "name") {
    auto* sessions = app_->SessionManager();
    if (!sessions) return StoreUnavailable();
    auto handle = ORU_TRY(sessions->OpenSessionContext(ctx, r.session_id));
    const std::string name(base::utf8::TrimSpace(r.argument));
    // A blank argument asks for the name and leaves it unchanged.
    if (name.empty())
      return tui::SlashResult{.message = "Session name: " + handle->Session().title};
    ORU_TRY(handle->Rename(ctx, name));
    return tui::SlashResult{.message = "✓ Session renamed to " + name};
  }
  if (action == "trust") {
    if (r.argument != "trusted" && r.argument != "untrusted") {
      return base::Error::New("usage: /trust [trusted|untrusted]");
    }
    // The decision is stored before the reload, so it stands even if the reload then fails and its
    // error is returned.
    ORU_TRY(config::SetProjectTrust(app_->WorkspaceRootPath(), r.argument == "trusted"));
    ORU_TRY(app_->ReloadFromDisk(ctx));
    auto snap = ORU_TRY(Snapshot(ctx));
    return tui::SlashResult{
        .message = "✓ Project marked " + r.argument + " and configuration reloaded",
        .settings = std::move(snap)};
  }
  if (action == "reload") {
    // The reload's error is held back until the snapshot has been taken, since the interface needs
    // the settings as they are after a partial reload too.
    auto reloaded = app_->ReloadFromDisk(ctx);
    auto snap = ORU_TRY(Snapshot(ctx));
    // The snapshot is current all the same: it travels with the error.
    if (!reloaded) return reloaded.error().WithPayload(std::move(snap));
    return tui::SlashResult{.message = "✓ Reloaded configuration, MCP servers and skills",
                            .settings = std::move(snap)};
  }
  if (action == "export") {
    auto path = ORU_TRY(ExportSession(ctx, r.session_id, r.argument));
    std::string message = "✓ Exported session to " + path;
    // The comparison ignores case, as in ExportSession, so the hint matches the format that was
    // written: "x.JSONL" gets no hint.
    if (!base::ascii::EqualFold(fs::path(path).extension().string(), ".jsonl")) {
      message += " (HTML transcript; a .jsonl path writes a copy /import can read)";
    }
    return tui::SlashResult{.message = std::move(message)};
  }
  if (action == "import") {
    auto [path, p] = ORU_TRY(ImportSession(ctx, r.argument));
    return tui::SlashResult{.message = "✓ Imported session from " + path,
                            .projection = std::move(p)};
  }
  if (action == "update-models") return updateModels(ctx);
  if (action == "share") {
    auto url = ORU_TRY(ShareSession(ctx, r.session_id));
    return tui::SlashResult{.message = "✓ Shared private gist: " + url, .open_url = url};
  }
  return base::Errorf("unsupported slash action {}", base::Quote(action));
}

base::Result<tui::SlashResult> Facade::updateModels(const base::Context& ctx) {
  auto refreshed = app_->RefreshBuiltinFacts(ctx);
  // The snapshot is wanted whether the refresh worked or not. If the snapshot itself fails, that
  // error is dropped: a refresh error is returned without a payload, and a success without
  // settings.
  auto snap = Snapshot(ctx);
  if (!refreshed) {
    if (snap) return refreshed.error().WithPayload(std::move(*snap));
    return refreshed.error();
  }
  const auto& info = refreshed->info;
  tui::SlashResult out{
      .message =
          refreshed->changed
              ? fmt::format("✓ Model catalog updated: {} providers / {} models", info.providers,
                            info.models)
              : fmt::format("✓ Model catalog is already up to date: {} providers / {} models",
                            info.providers, info.models)};
  if (snap) out.settings = std::move(*snap);
  return out;
}

base::Result<tui::SlashResult> Facade::copySession(const base::Context& ctx,
                                                   const tui::SlashRequest& r, bool fork) {
  auto* sessions = app_->SessionManager();
  if (!sessions) return StoreUnavailable();
  // A fork and a clone make the same copy from the given node and differ only in the title passed.
  auto copy = ORU_TRY(
      sessions->CloneSession(ctx, r.session_id, st::NodeID(r.node_id), fork ? kForkTitle : ""));
  // The copy needs its own binding to this workspace, as a new session does, to appear in the
  // list.
  if (auto bound = app_->BindLaunchWorkspace(copy->ID()); !bound) {
    return base::Errorf("bind the forked session to this workspace: {}", bound.error());
  }
  auto p = ORU_TRY(projection(ctx, copy->ID()));
  return tui::SlashResult{.message = "✓ Created " + copy->Session().title,
                          .projection = std::move(p)};
}

base::Result<tui::SlashResult> Facade::sessionInfo(const base::Context& ctx,
                                                   const st::SessionID& id) {
  auto* sessions = app_->SessionManager();
  if (!sessions) return StoreUnavailable();
  // A read handle is enough, because the action reports on the session without changing it.
  auto handle = ORU_TRY(sessions->OpenSessionReadContext(ctx, id));
  const st::SessionState state = handle->State();
  std::vector<st::Node> nodes;
  // The statistics take a plain list, so the nodes are copied out of the map. It holds the nodes
  // of the whole session, not just those of the active branch.
  for (const auto& [_, n] : state.nodes) nodes.push_back(n);
  const auto stats = st::ComputeSessionStats(id, nodes, state.compactions,
                                             state.model ? &*state.model : nullptr, std::nullopt);
  auto tokens = [](const st::Usage& u) {
    // The total adds the cache counts to input and output: 100, 20, 5 and 0 give 125.
    const int64_t total = u.input_tokens + u.output_tokens + u.cache_read + u.cache_write;
    return fmt::format("input {} · output {} · cache read {} · cache write {} (total {})",
                       u.input_tokens, u.output_tokens, u.cache_read, u.cache_write, total);
  };
  const auto& u = stats.usage;
  std::string tokens_text = "unavailable";
  // Figures counted from the nodes come first. If they add up to zero, the usage kept in the
  // session state is used, and if that is missing too the text says "unavailable".
  if (u.input_tokens + u.output_tokens + u.cache_read + u.cache_write > 0) {
    tokens_text = tokens(u);
  } else if (state.usage) {
    tokens_text = tokens(*state.usage);
  }
  std::string cost_text = "unavailable";
  // The cost follows the same order as the tokens, but is chosen by itself, so the two lines can
  // come from different sources. A missing currency on a computed cost is shown as USD.
  if (stats.cost.total_cost > 0) {
    cost_text = fmt::format("{:.6f} {}", stats.cost.total_cost,
                            stats.cost.currency.empty() ? "USD" : stats.cost.currency);
  } else if (state.usage && state.usage->cost) {
    cost_text =
        fmt::format("{:.6f} {}", state.usage->cost->total_cost, state.usage->cost->currency);
  }
  return tui::SlashResult{
      .message =
          fmt::format("Session\n  name: {}\n  db: oru.db\n  last seq: {}\n  id: {}\n  "
                      "branch: {}\n  messages: {} user · {} assistant · {} tool\n  "
                      "compactions: {}\n  tokens: {}\n  cost: {}",
                      state.session.title, state.last_seq, id.String(),
                      state.active_branch.String(), stats.user_messages, stats.assistant_messages,
                      stats.tool_results, state.compactions.size(), tokens_text, cost_text)};
}

// Export and import of a session's event log.

std::string Facade::workspacePath(std::string_view arg) const {
  // A relative path is taken from the workspace root and not from the process's current folder:
  // with root "/w", "a/../b.jsonl" becomes "/w/b.jsonl". An absolute path is used where it points.
  fs::path p(std::string(base::utf8::TrimSpace(arg)));
  if (p.is_relative()) p = fs::path(app_->WorkspaceRootPath()) / p;
  return p.lexically_normal().string();
}

base::Result<void> Facade::ExportSessionHTML(store::session::SessionHandle& handle,
                                             const std::string& path) {
  return WriteSessionPage(handle, path);
}

namespace {

// With a redactor, each inserted text loses the secrets it knows before it is escaped.
std::string SessionPage(store::session::SessionHandle& handle,
                        const foundation::log::Redactor* redactor) {
  // Redaction must come before escaping: a secret with "&" in it would read "&amp;" afterwards and
  // no longer match.
  auto clean = [redactor](std::string_view text) {
    return EscapeHTML(redactor ? redactor->RedactString(text) : std::string(text));
  };
  const st::SessionState state = handle.State();
  const auto branch = handle.ActiveBranch();
  const std::string title = clean(state.session.title);
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
      "</title><style>body{font:16px system-ui;max-width:900px;margin:3rem auto;padding:0 "
      "1rem;color:#18212f}article{white-space:pre-wrap;border-left:3px solid "
      "#8aa4d6;padding:1rem;margin:1rem 0}.assistant{border-color:#56a36c}.meta{color:#667085}"
      "</style></head><body><h1>" +
      title + "</h1><p class=\"meta\">" + EscapeHTML(state.session.id.String()) + " · " +
      TimeText(state.session.created_at) + "</p>";
  // Only the path to the head of the active branch is printed; nodes on other branches are left
  // out.
  for (const auto& node : handle.Tree()->VisiblePath(branch.head)) {
    std::string text;
    if (node.message) {
      for (const auto& c : node.message->content) {
        // Text and reasoning summaries are joined in their stored order. Other kinds of content
        // add nothing, so a node made of those gives an article with an empty body.
        if (c.type == st::kContentText && c.text) text += c.text->text;
        if (c.type == st::kContentReasoning && c.reasoning) text += c.reasoning->summary;
      }
    }
    // The node type doubles as the CSS class, which is how the ".assistant" rule in the style
    // block finds its articles.
    page += "<article class=\"" + EscapeHTML(node.type.String()) + "\"><b>" +
            EscapeHTML(node.type.String()) + "</b> · " + TimeText(node.created_at) + "<br>" +
            clean(text) + "</article>";
  }
  page += "</body></html>";
  return page;
}

base::Result<void> WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take fewer bytes than it was given. What was taken is cut from the front and the
    // loop goes on: after 4 of 10 bytes, 6 remain.
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A call interrupted by a signal wrote nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("write: {}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<std::string> ReadFully(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    // The offset is passed with each read because WriteFully left the descriptor's own position at
    // the end, where a plain read would find nothing.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read: {}", std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

base::Result<void> WriteSessionPage(store::session::SessionHandle& handle,
                                    const std::string& path) {
  // Tool output and replies are in it: only the owner reads it.
  return foundation::fsstore::WriteFileAtomic(path, SessionPage(handle, nullptr), 0600);
}

// Builds a redacted page in a private temporary file, checks the token and the session's network
// policy, then uploads what the file holds. The file goes away on each way out once it has been
// made.
base::Result<std::string> Facade::ShareSession(const base::Context& ctx, const st::SessionID& id) {
  if (!app_ || !app_->SessionManager()) return StoreUnavailable();
  const std::string dir = app_->PrivateTempDir();
  if (dir.empty()) return base::Error::New("session sharing needs a private temporary folder");
  // mkstemps makes a new file, 0600, in a folder no other user can enter.
  std::string path = dir + "/oru-session-XXXXXX.html";
  // The 5 is the length of ".html", which must stay behind the six letters that are replaced. The
  // call writes the real name into the string, so the path is right for the messages and the
  // removal below.
  const int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return base::Errorf("create temporary share file: {}", std::strerror(errno));
  // The destructor closes and unlinks the file, so the early returns below need no clean-up of
  // their own. It comes after the descriptor check, so it holds an open file.
  struct Remove {
    int fd;
    std::string path;
    ~Remove() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } remove{fd, path};

  auto handle = ORU_TRY(app_->SessionManager()->OpenSessionReadContext(ctx, id));
  auto redactor = app_->SecretRedactor();
  // A page for sharing is not built without a redactor: when the application has none, the
  // pattern-based one is used.
  if (!redactor) redactor = foundation::log::PatternRedactor();
  if (auto written = WriteFully(fd, SessionPage(*handle, redactor.get())); !written) {
    return base::Errorf("write {}: {}", path, written.error());
  }
  auto gists = app_->GistClient();
  if (!gists || !gists->Configured()) {
    return base::Error::New(
        "session sharing needs a GitHub token with the gist scope: set github.token, "
        "GITHUB_TOKEN, or GH_TOKEN");
  }
  // The upload is subject to the policy and temporary grant of the session being shared, so a
  // session with restricted network cannot reach the gist host this way.
  const auto policy = app_->ExecutionPolicyForSession(id);
  if (auto allowed = platform::security::CanAccessNetworkWithGrant(
          gists->Host(), policy.permission_profile, policy.temporary_grant);
      !allowed) {
    return base::Errorf("session sharing was denied: {}", allowed.error());
  }
  // The page is read back through the open descriptor and not by its name, so the bytes sent come
  // from the very file written above.
  auto page = ReadFully(fd);
  if (!page) return base::Errorf("read {}: {}", path, page.error());
  auto url = gists->CreatePrivate(ctx, "session.html", *page);
  if (!url) return base::Errorf("create private gist: {}", url.error());
  return *url;
}

base::Result<std::string> Facade::ExportSession(const base::Context& ctx, const st::SessionID& id,
                                                std::string_view target) {
  if (!app_ || !app_->SessionManager()) return StoreUnavailable();
  auto handle = ORU_TRY(app_->SessionManager()->OpenSessionReadContext(ctx, id));
  // A blank target gets a default name in the workspace, for instance "oru-session-ab12.html".
  // That name is a temporary which lives until workspacePath returns, so the result must be an
  // owned string, as it is.
  const std::string path = workspacePath(
      base::utf8::TrimSpace(target).empty() ? "oru-session-" + id.String() + ".html" : target);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Errorf("create {}: {}", fs::path(path).parent_path().string(), ec.message());
  // The extension picks the format: ".jsonl" in any case writes the event log, and everything
  // else, including no extension, writes the HTML page.
  if (!base::ascii::EqualFold(fs::path(path).extension().string(), ".jsonl")) {
    ORU_TRY(ExportSessionHTML(*handle, path));
    return path;
  }
  std::string text;
  ORU_TRY(handle->VisitEventsAfter(ctx, 0, [&](const st::EventEnvelope& ev) -> base::Result<void> {
    // The encoder reports failure by throwing. It is turned into an error inside the callback, so
    // the visit ends in the usual way; as the text is written after the visit, a failed export
    // leaves no partial file.
    try {
      text += base::WriteJson(nlohmann::json(ev));
    } catch (const std::exception& e) {
      return base::Errorf("encode event {}: {}", ev.seq, e.what());
    }
    // One event to a line is the form ImportSession reads back.
    text += '\n';
    return base::Ok();
  }));
  // Tool output is in it: only the owner reads it.
  ORU_TRY(foundation::fsstore::WriteFileAtomic(path, text, 0600));
  return path;
}

base::Result<std::pair<std::string, st::RuntimeProjection>> Facade::ImportSession(
    const base::Context& ctx, std::string_view source) {
  if (!app_ || !app_->SessionManager()) return StoreUnavailable();
  // Reads the whole log into memory before a session is made, so a bad line anywhere stops the
  // import with nothing added.
  const std::string path = workspacePath(source);
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno));
  // 16 shifted left by 20 is 16,777,216 bytes, the 16 MiB named in the message.
  constexpr size_t kMaxLine = 16u << 20;
  constexpr std::string_view kHint =
      "/import reads JSONL event logs only, so write an importable copy with /export <path>.jsonl";
  // Read 64 KiB at a time so an endless line costs no more than the limit.
  std::string buf;
  size_t pos = 0, scanned = 0;  // the next line starts at pos; buf[pos, scanned) holds no '\n'
  bool at_end = false;
  const auto too_long = [&] { return base::Errorf("read {}: a line is longer than 16 MiB", path); };
  // The returned view points into the buffer, which the next call may shift or reallocate, so it
  // must be used up before then. An empty optional means the end of the file; an empty view is a
  // blank line.
  const auto next_line = [&]() -> base::Result<std::optional<std::string_view>> {
    for (;;) {
      // The search starts where the last one stopped, so a long line is not scanned again from its
      // start after each chunk.
      if (const size_t nl = buf.find('\n', std::max(pos, scanned)); nl != std::string::npos) {
        const std::string_view line = std::string_view(buf).substr(pos, nl - pos);
        pos = scanned = nl + 1;
        if (line.size() > kMaxLine) return too_long();
        return line;
      }
      scanned = buf.size();
      // The unfinished line is measured before more is read. The buffer therefore holds at most
      // the limit plus one chunk.
      if (buf.size() - pos > kMaxLine) return too_long();
      if (at_end) {
        if (pos == buf.size()) return std::nullopt;
        // A last line without a newline still counts; moving the position to the end makes the
        // next call report the end.
        const std::string_view line = std::string_view(buf).substr(pos);
        pos = buf.size();
        return line;
      }
      // The used front of the buffer is dropped and both marks move with it: position 100 and
      // scanned 150 become 0 and 50.
      buf.erase(0, pos);
      scanned -= pos;
      pos = 0;
      constexpr size_t kChunk = 64u << 10;
      const size_t old = buf.size();
      // The buffer grows by a full chunk so the stream can write into it, then shrinks to the
      // bytes that arrived.
      buf.resize(old + kChunk);
      in.read(buf.data() + old, kChunk);
      buf.resize(old + static_cast<size_t>(in.gcount()));
      // A short last read sets the fail and end flags, which is normal; only the bad flag means a
      // real read error.
      if (in.bad()) return base::Errorf("read {}: {}", path, std::strerror(errno));
      at_end = in.eof();
    }
  };
  std::vector<st::EventEnvelope> events;
  int n = 0;
  for (;;) {
    const auto line = ORU_TRY(next_line());
    if (!line) break;
    const std::string_view t = base::ascii::TrimSpace(*line);
    // Blank lines are skipped before counting, so the number in an error is that of the event and
    // not of the line in the file.
    if (t.empty()) continue;
    ++n;
    // The format is judged by the first line with content. This gives a helpful message for an
    // HTML or Markdown transcript instead of a parser error.
    if (n == 1 && !t.starts_with("{")) {
      const std::string lower = base::ascii::Lower(t);
      if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) {
        return base::Errorf("{} is an HTML transcript; {}", path, kHint);
      }
      if (t.starts_with("#"))
        return base::Errorf("{} looks like a Markdown transcript; {}", path, kHint);
      return base::Errorf("{} is not a JSONL event log (first line: {}); {}", path,
                          base::Quote(FirstRunes(t, 60)), kHint);
    }
    try {
      // Parsing and conversion both throw on bad input, so one handler covers malformed JSON and
      // JSON that is not an event.
      events.push_back(nlohmann::json::parse(t).get<st::EventEnvelope>());
    } catch (const std::exception& e) {
      return base::Errorf(
          "parse JSONL event {}: {} (session import reads JSONL event logs; write an importable "
          "copy with /export <path>.jsonl)",
          n, e.what());
    }
  }
  if (events.empty()) return base::Error::New("session import contains no events");
  auto handle = ORU_TRY(app_->SessionManager()->ImportEvents(ctx, "", events));
  // An imported session is bound to the workspace it was imported from, so that Snapshot lists it
  // there.
  if (auto bound = app_->BindLaunchWorkspace(handle->ID()); !bound) {
    return base::Errorf("bind the imported session to this workspace: {}", bound.error());
  }
  auto p = ORU_TRY(projection(ctx, handle->ID()));
  return std::pair{path, std::move(p)};
}

// Drafts: one JSON file per session under <home>/drafts.

base::Result<std::string> Facade::draftPath(const st::SessionID& session) const {
  // Session ids are reduced to a single file name here, and saving, loading and clearing all go
  // through this, so they agree on the file.
  auto name = DraftName(session.String());
  if (!name) return base::Errorf("invalid session id {}", base::Quote(session.String()));
  const std::string home = app_ ? app_->OruDir() : "";
  if (home.empty()) return base::Error::New("drafts are unavailable");
  return (fs::path(home) / "drafts" / (*name + ".json")).string();
}

base::Result<void> Facade::SaveDraft(const base::Context& ctx, const st::SessionID& session,
                                     const tui::ComposerDraft& d) {
  // A cursor or a paste counter alone is not worth keeping: without text and pastes the stored
  // draft is removed.
  if (d.input.empty() && d.pastes.empty()) return ClearDraft(ctx, session);
  const std::string path = ORU_TRY(draftPath(session));
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Errorf("create draft directory: {}", ec.message());
  // The folder is open to its owner alone, as the draft file is, since unsent text may be private.
  fs::permissions(fs::path(path).parent_path(), fs::perms::owner_all, ec);
  nlohmann::json j = nlohmann::json::object();
  // Empty and zero fields are left out, and LoadDraft gives them their defaults again when they
  // are missing.
  if (!d.input.empty()) j["input"] = d.input;
  if (d.cursor) j["cursor"] = d.cursor;
  if (!d.pastes.empty()) {
    auto& p = j["pastes"] = nlohmann::json::object();
    // JSON object keys are strings, so paste number 3 is stored as "3" and turned back into a
    // number on loading.
    for (const auto& [k, v] : d.pastes) p[std::to_string(k)] = v;
  }
  if (d.paste_counter) j["paste_counter"] = d.paste_counter;
  std::string bytes;
  try {
    // Pasted text may hold bytes that are not UTF-8. With this handler they become replacement
    // characters; the default handler would throw and the draft would not be saved.
    bytes = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Errorf("encode draft: {}", e.what());
  }
  if (auto w = foundation::fsstore::WriteFileAtomic(path, bytes, 0600); !w) {
    return base::Errorf("write draft: {}", w.error());
  }
  return base::Ok();
}

base::Result<tui::ComposerDraft> Facade::LoadDraft(const base::Context&,
                                                   const st::SessionID& session) {
  const std::string path = ORU_TRY(draftPath(session));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A session that has no draft yet is the usual case and gives an empty one. A file that exists
    // but cannot be opened is an error.
    if (!fs::exists(path, ec)) return tui::ComposerDraft{};
    return base::Errorf("read draft: cannot open {}", path);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions switched off, malformed text gives a discarded value, which is not an object
  // and so ends at the check below.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  tui::ComposerDraft d;
  // A damaged draft is no draft.
  if (!j.is_object()) return d;
  try {
    if (j.contains("input")) d.input = j["input"].get<std::string>();
    if (j.contains("cursor")) d.cursor = j["cursor"].get<size_t>();
    if (j.contains("pastes")) {
      for (const auto& [k, v] : j["pastes"].items()) d.pastes[std::stoi(k)] = v.get<std::string>();
    }
    if (j.contains("paste_counter")) d.paste_counter = j["paste_counter"].get<int>();
  } catch (const std::exception&) {
    // A new empty draft is returned, not the one being filled, so a wrong type or a paste key that
    // is not a number cannot leave half a draft behind.
    return tui::ComposerDraft{};
  }
  return d;
}

base::Result<void> Facade::ClearDraft(const base::Context&, const st::SessionID& session) {
  const std::string path = ORU_TRY(draftPath(session));
  std::error_code ec;
  // Removing a file that is not there sets no error, so clearing twice, or clearing a session
  // without a draft, succeeds.
  fs::remove(path, ec);
  if (ec) return base::Errorf("clear draft: {}", ec.message());
  return base::Ok();
}

std::shared_ptr<base::Channel<std::string>> Facade::Notifications() {
  return app_ ? app_->NoticeChannel() : nullptr;
}

std::shared_ptr<base::Channel<std::string>> Facade::BranchUpdates() {
  return app_ ? app_->BranchUpdates() : nullptr;
}

// A "!" command and its output as a tool result on the active branch, for the model's next turns.
base::Result<void> Facade::RecordShellContext(const base::Context& ctx,
                                              const st::SessionID& session,
                                              const std::string& command,
                                              const std::string& output) {
  auto* sessions = app_ ? app_->SessionManager() : nullptr;
  if (!sessions) return StoreUnavailable();
  auto handle = ORU_TRY(sessions->OpenSession(session));
  const auto now = base::Now();
  // One time stamp in nanoseconds serves the three ids, which ties the message, node and event
  // together: with 5 they are "msg_shell_5", "node_shell_5" and "evt_shell_5".
  const int64_t n =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  st::Message msg;
  msg.id = st::MessageID(fmt::format("msg_shell_{}", n));
  msg.role = st::kRoleTool;
  // A command can print arbitrary bytes, and the node is encoded as JSON below, so the text is
  // made valid UTF-8 first.
  msg.content.push_back(st::NewTextContent(base::ToValidUtf8("$ " + command + "\n" + output)));
  msg.created_at = now;
  st::Node node;
  node.id = st::NodeID(fmt::format("node_shell_{}", n));
  // Hanging the node on the current head is what places the output after the latest message of the
  // active branch.
  node.parent = handle->ActiveBranch().head;
  node.type = st::kNodeToolResult;
  node.message = std::move(msg);
  node.created_at = now;
  std::string payload;
  try {
    payload = base::WriteJson(nlohmann::json(node));
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("encode shell node: {}", e.what());
  }
  st::EventEnvelope ev;
  ev.version = 1;
  ev.id = st::EventID(fmt::format("evt_shell_{}", n));
  ev.session_id = session;
  ev.type = st::ToEventType(st::EventKind::kNodeCreated);
  ev.durability = st::kEventDurabilityDurable;
  ev.timestamp = now;
  // The payload has just come from the JSON writer, so it is not parsed a second time. Text from
  // elsewhere must not be passed this way.
  ev.payload = base::RawJson::Unchecked(std::move(payload));
  ORU_TRY(handle->AppendCommittedEvent(ctx, std::move(ev)));
  return base::Ok();
}

// Background jobs.

base::Result<tui::JobDetail> Facade::ProcessDetail(const base::Context&,
                                                   const st::SessionID& session,
                                                   const std::string& id) {
  auto* jobs = app_ ? app_->ProcessManager() : nullptr;
  if (!jobs) return JobsUnavailable();
  auto read = ORU_TRY(jobs->Read(session, id, 0, 0));
  // This refers into the read result, which must therefore outlive the building of the detail.
  // Only the bytes are moved out of it.
  const auto& s = read.state;
  tui::JobDetail d{.id = s.id,
                   .status = s.status.String(),
                   .pid = static_cast<int>(s.pid),
                   .command = s.command,
                   .cwd = s.cwd,
                   .started = base::FormatRFC3339Nano(s.started_at),
                   .exit_code = s.exit_code,
                   .output = std::move(read.bytes)};
  // The end time is filled in for a finished job only; for a running one the field keeps its
  // default.
  if (s.ended_at) d.ended = base::FormatRFC3339Nano(*s.ended_at);
  while (d.output.ends_with('\n')) d.output.pop_back();
  return d;
}

base::Result<void> Facade::KillProcess(const base::Context& ctx, const st::SessionID& session,
                                       const std::string& id) {
  // Tries this process's own jobs first. Only when the id is unknown there does it look in the
  // session's record, where a job can still be listed as running after the program that started it
  // has gone.
  auto* jobs = app_ ? app_->ProcessManager() : nullptr;
  if (!jobs) return JobsUnavailable();
  auto out = jobs->Terminate(ctx, session, id);
  if (!out.error) return base::Ok();
  // Errors other than an unknown id are real failures of the termination and go to the caller.
  if (!out.error->Is(platform::process::ErrUnknownProcess())) return *out.error;
  // Not ours: the session may still list a job another process of the program started.
  auto* sessions = app_->SessionManager();
  if (!sessions) return StoreUnavailable();
  auto handle = ORU_TRY(sessions->OpenSessionReadContext(ctx, session));
  const auto listed = handle->RuntimeProjection().processes;
  auto it = listed.find(id);
  // A job that is not listed, or is listed as finished, needs no stopping, so this is a success.
  if (it == listed.end() || !st::Live(it->second.status)) return base::Ok();
  // The job is listed as live but cannot be ended from here. Its state is handed over to be
  // reconciled, and the caller still gets an error, because nothing was terminated.
  jobs->Reconcile(ctx, {it->second});
  return base::Errorf("job {} is not running under this oru process and has been marked unknown",
                      id);
}

}  // namespace oru::ui::controlplane
