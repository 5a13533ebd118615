/*
 * Lays the user's custom facts over the built-in snapshot and turns the result into registered
 * providers. Loading goes through a cache keyed by a revision made from the file's hash and the
 * snapshot's, so a change in either leads to a new merge. Saving checks a document, replaces the
 * file and applies it. Applying hands changed facts to the catalog, then compares the providers
 * they describe with the record of instances registered earlier, and adds, rebuilds or removes
 * accordingly. facts_mu_ guards the cache, the applied revision and that record.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "foundation/fsstore/fsstore.h"
#include "model/registry/resolve.h"
#include "model/registry/snapshot.h"
#include "modeladmin/service.h"

namespace oru::modeladmin {

namespace {

constexpr std::string_view kChatCompletions = "openai-chat-completions";

// Either bytes or error is set. missing accompanies the error only when the file does not exist;
// an empty file has bytes of length zero and is not missing.
struct FileRead {
  std::optional<std::string> bytes;
  bool missing = false;
  std::optional<base::Error> error;
};

FileRead readFile(const std::string& path) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.missing = errno == ENOENT;
    out.error = base::Errorf("open {}: {}", path, std::strerror(errno));
    return out;
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has failed without an error of its own and is simply
      // repeated.
      if (errno == EINTR) continue;
      // The message is built before the descriptor is closed, because close may overwrite errno.
      out.error = base::Errorf("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.bytes = std::move(data);
  return out;
}

// 64-bit FNV-1a, where the multiplication is meant to wrap around. It serves to notice changed
// content and is no protection against forged content. The hex text is not padded, so its length
// can vary.
std::string fnv1a64(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:x}", h);
}

// A package that the table does not list is taken to speak the chat completions protocol.
std::string sdkProtocol(std::string_view npm) {
  auto it = registry::sdkProtocols().find(npm);
  return it == registry::sdkProtocols().end() ? std::string(kChatCompletions) : it->second;
}

}  // namespace

const base::Error& ErrInvalidFactsDocument() {
  static const base::Error e = base::Error::Sentinel("invalid facts document");
  return e;
}

// Without custom providers the built-in registry itself is returned and nothing is copied.
// Otherwise a new merged registry is built and shared as read-only.
Facts MergeFacts(const registry::Registry* custom) {
  Facts builtin = registry::Builtin();
  if (!custom || custom->providers.empty()) return builtin;
  return std::make_shared<const registry::Registry>(builtin->Merge(*custom));
}

// Despite the name a failure is not fatal: it is logged when there is a logger, and the caller
// gets no value.
std::optional<registry::Registry> MustLoadFacts(std::string_view oru_home,
                                                const foundation::log::BaseLogger* logger) {
  const std::string path = (std::filesystem::path(oru_home) / "custom" / "api.json").string();
  auto loaded = registry::LoadFile(path);
  if (!loaded) {
    if (logger) {
      logger->Warn("custom facts ignored",
                   foundation::log::String("error", loaded.error().Message()));
    }
    return std::nullopt;
  }
  return std::move(*loaded);
}

std::string Service::CustomFactsPath() const {
  return (std::filesystem::path(deps_.oru_home) / "custom" / "api.json").string();
}

Facts Service::LoadFacts() { return loadFactsRevision().first; }

std::pair<Facts, std::string> Service::loadFactsRevision() {
  FileRead read = readFile(CustomFactsPath());
  // With no readable file the token is "absent", so the revision reads "absent:" followed by the
  // snapshot's hash.
  const std::string token = read.bytes ? fnv1a64(*read.bytes) : "absent";
  const std::string revision = token + ":" + registry::current()->sha256;
  // The file is read and hashed before the lock is taken, so slow disk access does not hold up
  // other users of the facts.
  std::lock_guard lock(facts_mu_);
  if (facts_cache_ && facts_cache_revision_ == revision) return {facts_cache_, revision};
  Facts merged;
  if (read.bytes) {
    auto parsed = registry::Parse(*read.bytes);
    if (parsed) {
      merged = MergeFacts(&*parsed);
    } else {
      notify("⚠ custom facts ignored: " + parsed.error().Message());
    }
  } else if (!read.missing) {
    notify("⚠ custom facts ignored: " + read.error->Message());
  }
  // A file that cannot be used leaves the built-in facts alone in force. That result is cached as
  // well, so a document that fails to parse is reported once and not on each load of the same
  // revision.
  if (!merged) merged = MergeFacts(nullptr);
  facts_cache_ = merged;
  facts_cache_revision_ = revision;
  return {merged, revision};
}

base::Result<std::string> Service::CustomFactsJSON() const {
  auto loaded = ORU_TRY(registry::LoadFile(CustomFactsPath()));
  if (loaded.providers.empty()) return std::string("{}");
  return loaded.Marshal();
}

// The strict parser runs first, so a rejected document leaves the existing file untouched. What
// gets written is the parsed registry in its marshalled form, not the caller's own text and
// layout.
base::Result<void> Service::SaveCustomFacts(const base::Context& ctx, std::string_view document) {
  auto parsed = registry::ParseStrict(document);
  if (!parsed) return base::Errorf("{}: {}", ErrInvalidFactsDocument(), parsed.error());
  const std::string text = ORU_TRY(parsed->Marshal()) + "\n";
  const std::string dir = (std::filesystem::path(deps_.oru_home) / "custom").string();
  ORU_TRY(foundation::fsstore::MkdirAll(dir, 0755));
  // Replaced whole, so that the watcher and LoadFacts never see half a document.
  ORU_TRY(foundation::fsstore::WriteFileAtomic(CustomFactsPath(), text, 0600));
  ApplyFacts(ctx);
  return base::Ok();
}

// An entry with no endpoint, no package and no models says nothing useful and is treated as
// unknown. The result is a copy, so it does not depend on the registry staying alive.
std::optional<registry::Provider> Service::factsProvider(std::string_view provider_id) {
  Facts facts = LoadFacts();
  auto it = facts->providers.find(std::string(provider_id));
  if (it == facts->providers.end()) return std::nullopt;
  const registry::Provider& p = it->second;
  if (p.api.empty() && p.npm.empty() && p.Models().empty()) return std::nullopt;
  return p;
}

std::string Service::FactsBaseURL(std::string_view provider_id, std::string_view configured) {
  auto facts = factsProvider(provider_id);
  if (!facts || !configured.empty()) return std::string(configured);
  return registry::Resolved(*facts, registry::Model{}).BaseURL();
}

// The flag says whether the facts know the provider, not where the protocol came from: a
// configured protocol wins and still returns true for a known provider.
std::pair<standard::ProtocolID, bool> Service::FactsProtocol(std::string_view provider_id,
                                                             std::string_view configured) {
  auto facts = factsProvider(provider_id);
  if (!facts) return {standard::ProtocolID(std::string(configured)), false};
  if (!configured.empty()) return {standard::ProtocolID(std::string(configured)), true};
  return {standard::ProtocolID(sdkProtocol(facts->npm)), true};
}

// Takes the facts as an argument because ApplyFacts calls it with facts_mu_ held, and loading them
// here would lock that mutex again. The resolved credential goes first; the variables named by the
// facts are tried only when it has no key.
std::string Service::factsCredential(const base::Context& ctx, std::string_view provider_id,
                                     const config::AppConfig& cfg,
                                     const registry::Provider& facts) {
  if (deps_.credentials) {
    CredentialState state =
        ResolveProviderCredential(ctx, *deps_.credentials, provider_id, cfg, deps_.refresh_account);
    if (!state.value.empty()) return state.value;
  }
  return FactsEnvCredential(provider_id, facts.env);
}

void Service::ApplyFacts(const base::Context& ctx) {
  auto cat = catalog();
  // Leaving here records no revision, so a later call with a catalog still sees the facts as
  // changed.
  if (!cat) return;
  // Must come before the lock below, since loading takes facts_mu_ itself.
  auto [facts, revision] = loadFactsRevision();
  std::lock_guard lock(facts_mu_);
  // Compared with the revision last applied, not the cached one, which an earlier LoadFacts may
  // already have moved forward.
  const bool changed = revision != facts_revision_;
  facts_revision_ = revision;
  if (changed) cat->ReplaceFacts(facts);
  if (!deps_.providers) return;

  const config::AppConfig cfg = deps_.config();
  Facts builtin = registry::Builtin();
  // Collects the instances that stay ours. An entry passed over below without being added here is
  // unregistered at the end if an earlier pass had registered it.
  std::map<std::string, FactsInstance, std::less<>> kept;
  int added = 0, updated = 0, removed = 0;
  for (const auto& [id, p] : facts->providers) {
    if (p.Models().empty()) continue;
    const registry::Resolved resolved(p, registry::Model{});
    FactsInstance record{resolved.Endpoint(), sdkProtocol(p.npm), p.name};
    auto prev = facts_instances_.find(id);
    const bool was_ours = prev != facts_instances_.end();
    const std::string key = factsCredential(ctx, id, cfg, p);
    const bool registered = deps_.providers->Get(id) != nullptr;
    if (key.empty() && !IsKeylessEndpoint(record.endpoint)) continue;
    if (key.empty() && !builtin->providers.contains(id)) {
      deps_.set_credential(id, CredentialState{.source = "local endpoint", .configured = true});
    }
    if (registered && !was_ours) continue;  // the configuration's, or another source's
    // A reconfiguration that found no key for it unregisters an instance of ours; it comes back
    // here rather than staying lost until its facts change.
    if (was_ours && prev->second == record && registered) {
      kept.emplace(id, record);
      continue;
    }
    if (record.endpoint.empty()) {
      notify("⚠ provider " + id + " skipped: its facts publish no endpoint for this environment");
      continue;
    }
    ProtocolFactoryOptions options{
        .provider_id = standard::ProviderID(id),
        .name = p.name,
        .base_url = resolved.BaseURL(),
        .api_key = key,
    };
    auto instance = deps_.protocols->NewRouted(record.protocol, std::move(options));
    if (!instance) {
      notify("⚠ provider " + id + " from custom facts: " + instance.error().Message());
      // An instance of ours keeps its old record and stays registered, so the next pass sees the
      // difference and tries again. A new provider gets an empty record, which makes its next
      // attempt count as an update.
      kept.emplace(id, was_ours ? prev->second : FactsInstance{});
      continue;
    }
    registerSecret(key);
    std::shared_ptr<standard::Provider> provider = std::move(*instance);
    if (UpstreamNames names = wireNames(p); !names.empty()) {
      provider = WireFactsProvider(std::move(provider), std::move(names));
    }
    deps_.providers->Register(std::move(provider));
    kept.emplace(id, record);
    ++(was_ours ? updated : added);
  }
  // If the last pass left a and b and this one kept b and c, only a is unregistered.
  for (const auto& [id, record] : facts_instances_) {
    if (kept.contains(id)) continue;
    deps_.providers->Unregister(id);
    ++removed;
  }
  facts_instances_ = std::move(kept);
  // Instances can also change because a key or the configuration did. The message is limited to
  // passes where the facts themselves changed.
  if (changed && added + updated + removed > 0) {
    notify(fmt::format("✓ Custom models reloaded: {} added, {} updated, {} removed", added, updated,
                       removed));
  }
}

}  // namespace oru::modeladmin
