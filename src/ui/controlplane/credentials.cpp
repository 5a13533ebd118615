/*
 * Saves, removes and tests provider credentials and the ZizuVeve key across three places: the key
 * ring, the configuration file and the running application's state. Saving goes in that order, and
 * a failed write of the file that names the key puts the key ring back, so a file is not left
 * naming a key that was not stored. Only references go into the files here; plain values stay in
 * wiped buffers or pass to the application. The provider calls finish by reconfiguring the
 * provider and returning a fresh settings snapshot.
 */
#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/config/writer.h"
#include "model/oauth/credential.h"
#include "store/credentials/keyring.h"
#include "store/credentials/provider_env.h"
#include "ui/controlplane/facade.h"
#include "ui/controlplane/zizuveve.h"

namespace oru::ui::controlplane {

namespace config = foundation::config;
namespace creds = store::credentials;
namespace fs = std::filesystem;

namespace {

// Snapshot in facade.cpp holds the same ids in its own lists to decide which sign-in choices the
// menu offers. Change both together, or the menu offers what ConfigureProvider refuses.
constexpr std::array<std::string_view, 7> kAccountProviders = {
    "openai", "anthropic", "openrouter", "copilot", "xai", "kimi", "radius"};
constexpr std::array<std::string_view, 4> kLocalProviders = {"ollama", "lmstudio", "llama-cpp",
                                                             "vllm"};

bool OneOf(std::string_view id, const auto& ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The variable the built-in defaults read a provider's key from is no reference the user made:
// a saved key may take its place.
bool IsBuiltInDefaultRef(const std::string& provider_id, const config::SecretRef& ref) {
  // The defaults are built once, on the first call, and then shared.
  static const config::AppConfig defaults = config::DefaultAppConfig();
  auto it = defaults.providers.find(st::ProviderID(provider_id));
  return it != defaults.providers.end() && it->second.credential == ref;
}

base::Error CredentialUnavailable() {
  return base::Error::New("provider credential service is unavailable");
}

// An account login and an API key get separate entries, so saving one does not overwrite the other
// in the key ring: "openai" with method "account" is stored as "openai:account", with an API key
// as "openai".
config::SecretRef KeyringRef(const std::string& provider_id, std::string_view method) {
  return {.Source = config::kSourceKeyring,
          .Service = "oru",
          .Account = method == "account" ? provider_id + ":account" : provider_id};
}

// var: the environment variable that can hold the key instead; by default the provider's.
base::Error keyringWriteError(const std::string& p, const base::Error& err, std::string var = "") {
  // With a working key ring the failure is the ring's own and is passed on as it is. Without one,
  // the message tells the user where else the key can go, naming a variable when there is one.
  if (creds::KeyringAvailable()) {
    return err.WrapAs(fmt::format("save {} credential to keyring: {}", p, err.Message()));
  }
  if (var.empty()) var = creds::EnvVarFor(p, {});
  if (!var.empty()) {
    return err.WrapAs(
        fmt::format("save {} credential: this environment has no OS keyring ({}); set {} in the "
                    "environment, or declare a file credential for it in config.yaml",
                    p, err.Message(), var));
  }
  return err.WrapAs(fmt::format(
      "save {} credential: this environment has no OS keyring ({}); declare a file credential "
      "for it in config.yaml",
      p, err.Message()));
}

// Wipes its buffer when it goes.
struct WipedString {
  std::string bytes;
  ~WipedString() { std::fill(bytes.begin(), bytes.end(), '\0'); }
};

const config::SecretRef& ZizuVeveKeyRef() {
  static const config::SecretRef ref{
      .Source = config::kSourceKeyring, .Service = "oru", .Account = "zizuveve"};
  return ref;
}

// Hands the configuration writer a key the key ring already holds.
class keptSecrets : public config::SecretWriter {
 public:
  // The writer calls this for the key in the patch. writeSettings has stored that key already, so
  // success is reported without a second write.
  base::Result<void> Set(const config::SecretRef&, std::string_view) const override {
    return base::Ok();
  }
};

// The comparison is on the text of the paths, without asking the disk: "/a/b/../c" equals "/a/c",
// but a symbolic link and its target count as different.
bool SameFolder(const std::string& a, const std::string& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

}  // namespace

// The protocol named in configuration wins, then the catalog's, then the chat completions default.
// The result is written to the file, so a later change of the catalog does not alter a saved
// provider.
std::string Facade::providerProtocol(const std::string& provider_id,
                                     const config::AppConfig& cfg) const {
  if (auto it = cfg.providers.find(st::ProviderID(provider_id));
      it != cfg.providers.end() && !it->second.protocol.String().empty()) {
    return it->second.protocol.String();
  }
  if (auto p = app_->CatalogProtocol(provider_id); !p.empty()) return p;
  return "openai-chat-completions";
}

// Every check on the provider, the method and the secret comes before the first write, so a
// refused request changes nothing. After that the order is key ring, file, memory, provider.
base::Result<tui::SettingsSnapshot> Facade::ConfigureProvider(const base::Context& ctx,
                                                              const tui::ProviderCredential& cred) {
  if (!app_ || !app_->CredentialStore()) return CredentialUnavailable();
  auto* store = app_->CredentialStore();
  const std::string& p = cred.provider_id;
  auto [cfg, revision] = app_->ConfigStateSnapshot();
  (void)revision;
  const auto entry = cfg.providers.find(st::ProviderID(p));
  // Being known to either the registry or the configuration is enough, so a provider that exists
  // only in config.yaml can be given a key.
  if (!app_->ProviderRegistered(p) && entry == cfg.providers.end()) {
    return base::Errorf("provider {} is not registered", p);
  }
  if (OneOf(p, kLocalProviders)) {
    return base::Errorf("provider {} uses a local endpoint and does not accept credentials", p);
  }
  // A reference the user wrote by hand is not replaced. The key may be saved when there is no
  // reference, when Oru manages it, or when it equals the built-in default; another environment
  // variable chosen by the user is refused.
  if (entry != cfg.providers.end() && entry->second.credential &&
      !IsOruManagedCredential(*entry->second.credential, app_->OruDir()) &&
      !IsBuiltInDefaultRef(p, *entry->second.credential)) {
    return base::Errorf(
        "provider {} takes its credential from {}, which oru does not manage: saving a key here "
        "would replace that reference. Edit it in config.yaml if oru should manage this key.",
        p, modeladmin::SourceLabel(*entry->second.credential));
  }
  if (cred.method == "account") {
    if (!OneOf(p, kAccountProviders)) {
      return base::Errorf("provider {} does not support account authentication", p);
    }
  } else if (cred.method != "api_key") {
    return base::Errorf("provider {} has unsupported authentication method {}", p,
                        base::Quote(cred.method));
  }
  // Trimming comes before the empty check, so a secret of blanks alone is refused.
  WipedString secret{std::string(base::ascii::TrimSpace(cred.secret))};
  if (secret.bytes.empty()) return base::Errorf("credential for provider {} cannot be empty", p);

  // For an account the whole encoded credential goes to the key ring, while the running provider
  // is given just its access token. For an API key both are the same text.
  std::optional<model::oauth::Credential> account;
  WipedString value;
  if (cred.method == "account") {
    account = model::oauth::Decode(secret.bytes);
    // The credential names its own provider, and a login made for another one is refused here.
    if (!account || account->provider_id.String() != p) {
      return base::Errorf("invalid OAuth credential for provider {}", p);
    }
    value.bytes = account->access;
  } else {
    value.bytes = secret.bytes;
  }

  const config::SecretRef ref = KeyringRef(p, cred.method);
  // The former value is held so that a failed file write can restore it. When there was none, the
  // rollback deletes the new entry instead.
  std::optional<WipedString> old;
  if (auto prev = store->Resolve(ctx, ref)) {
    old.emplace(WipedString{prev->Bytes()});
    prev->Destroy();
  }
  // The key ring comes before the file: if this step fails, the file still has its former
  // reference.
  if (auto set = store->Set(ref, secret.bytes); !set) return keyringWriteError(p, set.error());

  const std::string protocol = providerProtocol(p, cfg);
  config::ProjectSettingsPatch patch;
  patch.ProviderCredential = config::ProviderCredentialPatch{
      .ProviderID = st::ProviderID(p), .Protocol = st::ProtocolID(protocol), .Credential = ref};
  if (auto w = config::UpdateProjectSettings(app_->TargetConfigOruDir(), std::move(patch)); !w) {
    if (old) {
      (void)store->Set(ref, old->bytes);
    } else {
      (void)store->Delete(ref);
    }
    return w.error().WrapAs(
        fmt::format("persist {} credential reference: {}", p, w.error().Message()));
  }

  std::string base_url;
  // The index operator adds an entry for a provider that only the registry knew. The base URL is
  // copied out in the same update for use in the credential state below.
  app_->UpdateConfig([&](config::AppConfig& c) {
    auto& pc = c.providers[st::ProviderID(p)];
    pc.protocol = st::ProtocolID(protocol);
    pc.credential = ref;
    base_url = pc.base_url;
  });
  // An account that carries its own endpoint overrides the configured one in the running state;
  // the configuration keeps its value.
  if (account && !account->base_url.empty()) base_url = account->base_url;
  app_->SetProviderCredentialState(p, modeladmin::CredentialState{
                                          .value = value.bytes,
                                          .source = modeladmin::SourceLabel(ref),
                                          .configured = true,
                                          .account = account,
                                          .ref = ref,
                                          .base_url = base_url,
                                      });
  app_->RegisterSecret(value.bytes);
  // A failure here is reported without a rollback: the key ring, the file and the credential state
  // already hold the new key.
  if (auto r = app_->ReconfigureProvider(p); !r) return r.error();
  return Snapshot(ctx);
}

// Only a reference Oru manages can be logged out. The key is deleted first and the file changed
// second, with the key put back if the file cannot be written.
base::Result<tui::SettingsSnapshot> Facade::LogoutProvider(const base::Context& ctx,
                                                           const std::string& provider_id) {
  if (!app_ || !app_->CredentialStore()) return CredentialUnavailable();
  auto* store = app_->CredentialStore();
  const std::string& p = provider_id;
  auto [cfg, revision] = app_->ConfigStateSnapshot();
  (void)revision;
  auto entry = cfg.providers.find(st::ProviderID(p));
  if (entry == cfg.providers.end() || !entry->second.credential ||
      !IsOruManagedCredential(*entry->second.credential, app_->OruDir())) {
    return base::Errorf("provider {} has no Oru-managed credential", p);
  }
  const config::SecretRef ref = *entry->second.credential;
  // The value is read before it is deleted, since this copy is the sole source for the rollback.
  // If it cannot be read, the logout stops with nothing changed.
  auto current = store->Resolve(ctx, ref);
  if (!current) {
    return current.error().WrapAs(
        fmt::format("read {} credential before logout: {}", p, current.error().Message()));
  }
  WipedString old{current->Bytes()};
  current->Destroy();
  if (auto d = store->Delete(ref); !d) {
    return d.error().WrapAs(fmt::format("delete {} credential: {}", p, d.error().Message()));
  }
  config::ProjectSettingsPatch patch;
  patch.ProviderCredential =
      config::ProviderCredentialPatch{.ProviderID = st::ProviderID(p), .Remove = true};
  if (auto w = config::UpdateProjectSettings(app_->TargetConfigOruDir(), std::move(patch)); !w) {
    (void)store->Set(ref, old.bytes);
    return w.error();
  }
  app_->UpdateConfig([&](config::AppConfig& c) {
    if (auto it = c.providers.find(st::ProviderID(p)); it != c.providers.end()) {
      it->second.credential.reset();
    }
  });
  // This clears the reference in the local snapshot, which was taken before the update. The lookup
  // on the next line gets that snapshot and must not see the deleted reference; it may still find
  // another source.
  entry->second.credential.reset();
  app_->SetProviderCredentialState(p, app_->ResolveProviderCredential(ctx, p, cfg));
  if (auto r = app_->ReconfigureProvider(p); !r) return r.error();
  return Snapshot(ctx);
}

base::Result<void> Facade::writeSettings(const base::Context& ctx, const tui::SettingsPatch& patch,
                                         config::ProjectSettingsPatch file) {
  const std::string target = app_->TargetConfigOruDir();
  // The patch has three cases: no key field leaves the key alone, a blank one removes the key, and
  // any other text replaces it.
  if (!patch.zizuveve_api_key) return config::UpdateProjectSettings(target, std::move(file));

  const config::SecretRef& ref = ZizuVeveKeyRef();
  auto* store = app_->CredentialStore();
  WipedString key{std::string(base::utf8::TrimSpace(*patch.zizuveve_api_key))};
  std::optional<WipedString> old;
  // A blank key does not touch the key ring yet. Its removal waits until the files have stopped
  // naming it.
  if (!key.bytes.empty()) {
    if (!store) return CredentialUnavailable();
    if (auto prev = store->Resolve(ctx, ref)) {
      old.emplace(WipedString{prev->Bytes()});
      prev->Destroy();
    }
    if (auto set = store->Set(ref, key.bytes); !set) {
      return keyringWriteError("zizuveve", set.error(), "ZIZUVEVE_API_KEY");
    }
  }
  // The file that names the key; the key ring is put back when it cannot be written.
  auto writeKey = [&](const std::string& dir,
                      config::ProjectSettingsPatch p) -> base::Result<void> {
    // The blank key is passed on too, since the file must lose its entry in that case.
    p.ZizuVeveAPIKey = config::SecretKeyPatch{.Key = key.bytes, .Ref = ref};
    auto w = config::UpdateProjectSettings(dir, std::move(p), keptSecrets{});
    if (!w && !key.bytes.empty()) {
      if (old) {
        (void)store->Set(ref, old->bytes);
      } else {
        (void)store->Delete(ref);
      }
    }
    return w;
  };
  // A project's file never names a secret: the key goes to the home folder's.
  const std::string home = app_->OruDir();
  if (SameFolder(target, home)) {
    ORU_TRY(writeKey(home, std::move(file)));
  } else {
    // The empty patch keeps the project's other settings out of the home file, which receives the
    // key change alone.
    ORU_TRY(writeKey(home, {}));
    ORU_TRY(config::UpdateProjectSettings(target, std::move(file)));
  }
  // The deletion comes after the file writes, so a failed write leaves the old reference with its
  // key still in place.
  if (key.bytes.empty()) {
    if (store) (void)store->Delete(ref);
  } else {
    app_->RegisterSecret(key.bytes);
  }
  // The whole key entry is reset first, so a plain key from the configuration goes as well,
  // whether the new key is blank or not.
  app_->UpdateConfig([&](config::AppConfig& c) {
    c.zizuveve.api_key = {};
    if (!key.bytes.empty()) c.zizuveve.api_key.ref = ref;
  });
  return base::Ok();
}

// Tests the endpoint with the settings in force and returns the chosen model and the model list.
// Nothing is saved.
base::Result<tui::ZizuVeveProbe> Facade::ProbeZizuVeve(const base::Context& ctx) {
  if (!app_) return base::Error::New("application settings are unavailable");
  const config::ZizuVeveConfig zc = app_->ConfigStateSnapshot().first.zizuveve;
  WipedString configured{zc.api_key.plain};
  // A key ring reference wins over a plain key, and a failure to read it ends the probe instead of
  // falling back.
  if (zc.api_key.ref) {
    auto* store = app_->CredentialStore();
    if (!store) return CredentialUnavailable();
    auto value = store->Resolve(ctx, *zc.api_key.ref);
    if (!value) return base::Errorf("read the ZizuVeve API key: {}", value.error());
    configured.bytes = value->Bytes();
    value->Destroy();
  }
  // The empty check comes after this call because Resolve can supply a key when none is
  // configured; Snapshot labels that case "environment".
  auto eff = zizuveve::Resolve(configured.bytes, zc.base_url, zc.model);
  // The resolved settings do not wipe themselves, so the key moves to a buffer that does and the
  // first copy is overwritten.
  WipedString effective_key{eff.api_key};
  std::fill(eff.api_key.begin(), eff.api_key.end(), '\0');
  if (effective_key.bytes.empty()) {
    return base::Error::New("no ZizuVeve API key is configured");
  }
  auto probe = ORU_TRY(zizuveve::ProbeEndpoint(ctx, app_->Log(), effective_key.bytes, eff.base_url,
                                               eff.model, eff.approval_model));
  return tui::ZizuVeveProbe{.model = std::move(probe.model), .models = std::move(probe.models)};
}

}  // namespace oru::ui::controlplane
