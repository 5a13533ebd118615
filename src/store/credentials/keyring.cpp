#include "store/credentials/keyring.h"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace oru::store::credentials {
namespace {

constexpr auto kKeyringTimeout = std::chrono::seconds(3);
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// libsecret and the GLib it brings are loaded on first use: linked in, their start-up cost
// (some 15 libraries and their constructors) would fall on every run of the program.
struct SecretLibrary {
#define ORU_SECRET_FN(name) decltype(&::name) name = nullptr;
#define ORU_SECRET_FNS(X)                                                                     \
  X(g_error_free) X(g_dbus_connection_call_sync) X(g_variant_is_of_type) X(g_variant_get)     \
  X(g_variant_iter_loop) X(g_strcmp0) X(g_variant_iter_free) X(g_variant_unref)              \
  X(g_bus_get_sync) X(g_variant_new) X(g_object_unref) X(secret_password_lookup_binary_sync) \
  X(secret_value_get) X(secret_value_unref) X(secret_value_new)                              \
  X(secret_password_store_binary_sync) X(secret_password_clear_sync)
  ORU_SECRET_FNS(ORU_SECRET_FN)
#undef ORU_SECRET_FN
  bool loaded = false;
};

const SecretLibrary& Lib() {
  static const SecretLibrary lib = [] {
    SecretLibrary l;
    void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return l;
    bool all = true;
#define ORU_SECRET_FN(name)                                          \
  l.name = reinterpret_cast<decltype(l.name)>(::dlsym(h, #name)); \
  all = all && l.name != nullptr;
    ORU_SECRET_FNS(ORU_SECRET_FN)
#undef ORU_SECRET_FN
    l.loaded = all;
    return l;
  }();
  return lib;
}
#undef ORU_SECRET_FNS

// G_VARIANT_TYPE without its checking call into GLib.
const GVariantType* VariantType(const char* type) {
  return reinterpret_cast<const GVariantType*>(type);
}

// Runs op on a thread of its own and waits at most kKeyringTimeout. An abandoned op runs on to
// its end; its late result lands in the shared slot and is dropped with it.
template <typename T>
base::Result<T> withKeyringTimeout(std::function<base::Result<T>()> op) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> result;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, op = std::move(op)] {
    std::optional<base::Result<T>> r;
    try {
      r.emplace(op());
    } catch (const std::exception& e) {
      r.emplace(base::Error::New(std::string("keyring: ") + e.what()));
    }
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  }).detach();
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, kKeyringTimeout, [&] { return slot->result.has_value(); })) {
    return base::Error::New(fmt::format("credentials: the OS keyring did not answer within {}",
                                        base::FormatDuration(kKeyringTimeout)));
  }
  return std::move(*slot->result);
}

base::Error KeyringOff(const base::Error& cause) {
  return base::Errorf("credentials: {}; use a file credential or an environment variable instead",
                      cause);
}

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "oru.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

base::Error GError(const char* step, ::GError* err) {
  base::Error e = base::Error::New(
      fmt::format("secret service: {}: {}", step, err != nullptr ? err->message : "unknown error"));
  if (err != nullptr) Lib().g_error_free(err);
  return e;
}

// True when this process has a session bus to talk to. Checked before GLib is asked, so that it
// never tries to launch a bus of its own.
bool SessionBusAddressKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool BusOffersName(GDBusConnection* bus, const char* method, const GVariantType* reply_type,
                   GVariant* args) {
  ::GError* err = nullptr;
  GVariant* reply = Lib().g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (reply == nullptr) {
    if (err != nullptr) Lib().g_error_free(err);
    return false;
  }
  bool found = false;
  if (Lib().g_variant_is_of_type(reply, VariantType("(b)"))) {
    gboolean owned = FALSE;
    Lib().g_variant_get(reply, "(b)", &owned);
    found = owned != FALSE;
  } else {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    Lib().g_variant_get(reply, "(as)", &iter);
    while (Lib().g_variant_iter_loop(iter, "&s", &name)) {
      if (Lib().g_strcmp0(name, kSecretServiceName) == 0) found = true;
    }
    Lib().g_variant_iter_free(iter);
  }
  Lib().g_variant_unref(reply);
  return found;
}

// ErrKeyringUnused unless the session bus has a Secret Service running or can start one.
base::Result<void> SecretServiceReachable() {
  if (!SessionBusAddressKnown() || !Lib().loaded) return ErrKeyringUnused();
  ::GError* err = nullptr;
  GDBusConnection* bus = Lib().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    if (err != nullptr) Lib().g_error_free(err);
    return ErrKeyringUnused();
  }
  bool offered = BusOffersName(bus, "NameHasOwner", VariantType("(b)"),
                               Lib().g_variant_new("(s)", kSecretServiceName)) ||
                 BusOffersName(bus, "ListActivatableNames", VariantType("(as)"), nullptr);
  Lib().g_object_unref(bus);
  if (!offered) return ErrKeyringUnused();
  return base::Ok();
}

class SecretServiceKeyring final : public KeyringBackend {
 public:
  base::Result<SecretValue> Get(const std::string& service, const std::string& account) override {
    ORU_TRY(SecretServiceReachable());
    ::GError* err = nullptr;
    ::SecretValue* v = Lib().secret_password_lookup_binary_sync(
        Schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err != nullptr) return GError("lookup", err);
    if (v == nullptr) return ErrKeyringNotFound();
    gsize len = 0;
    const gchar* data = Lib().secret_value_get(v, &len);
    SecretValue out(std::string_view(data, len));
    Lib().secret_value_unref(v);
    return out;
  }

  base::Result<void> Set(const std::string& service, const std::string& account,
                         std::string_view value) override {
    ORU_TRY(SecretServiceReachable());
    ::SecretValue* v =
        Lib().secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    std::string label = service + ":" + account;
    ::GError* err = nullptr;
    gboolean ok = Lib().secret_password_store_binary_sync(
        Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr, &err, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    Lib().secret_value_unref(v);
    if (!ok) return GError("store", err);
    return base::Ok();
  }

  base::Result<void> Delete(const std::string& service, const std::string& account) override {
    ORU_TRY(SecretServiceReachable());
    ::GError* err = nullptr;
    gboolean removed = Lib().secret_password_clear_sync(
        Schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err != nullptr) return GError("clear", err);
    if (!removed) return ErrKeyringNotFound();
    return base::Ok();
  }
};

}  // namespace

const base::Error& ErrKeyringNotFound() {
  static const base::Error e = base::Error::Sentinel("secret not found in keyring");
  return e;
}

const base::Error& ErrKeyringUnused() {
  static const base::Error e = base::Error::Sentinel("the OS keyring is not used on Linux");
  return e;
}

std::shared_ptr<KeyringBackend> NewSecretServiceKeyring() {
  return std::make_shared<SecretServiceKeyring>();
}

KeyringResolver::KeyringResolver() : backend_(NewSecretServiceKeyring()) {}

KeyringResolver::KeyringResolver(std::shared_ptr<KeyringBackend> backend)
    : backend_(std::move(backend)) {}

base::Result<SecretValue> KeyringResolver::Resolve(const SecretRef& ref) const {
  auto backend = backend_;
  std::string service = ref.Service, account = ref.Account;
  auto got = withKeyringTimeout<SecretValue>(
      [backend, service, account] { return backend->Get(service, account); });
  if (!got) {
    if (got.error().Is(ErrKeyringUnused())) return KeyringOff(got.error());
    return base::Errorf(
        "credentials: failed to get secret from keyring (service={}, account={}): {}", ref.Service,
        ref.Account, got.error());
  }
  std::string bytes = got->Bytes();
  SecretValue out(base::ascii::TrimTrailingLineEnds(bytes));
  explicit_bzero(bytes.data(), bytes.size());
  return out;
}

base::Result<void> KeyringResolver::Set(const SecretRef& ref, std::string_view value) const {
  auto backend = backend_;
  std::string service = ref.Service, account = ref.Account, copy(value);
  auto done =
      withKeyringTimeout<void>([backend, service, account, copy = std::move(copy)]() mutable {
        auto r = backend->Set(service, account, copy);
        explicit_bzero(copy.data(), copy.size());
        return r;
      });
  if (!done && done.error().Is(ErrKeyringUnused())) return KeyringOff(done.error());
  return done;
}

base::Result<void> KeyringResolver::Delete(const SecretRef& ref) const {
  auto backend = backend_;
  std::string service = ref.Service, account = ref.Account;
  auto done = withKeyringTimeout<void>(
      [backend, service, account] { return backend->Delete(service, account); });
  if (!done && done.error().Is(ErrKeyringUnused())) return KeyringOff(done.error());
  return done;
}

namespace internal {
bool keyringAvailableWith(const std::shared_ptr<KeyringBackend>& backend) {
  auto got = withKeyringTimeout<SecretValue>(
      [backend] { return backend->Get("oru", "__oru_availability_probe__"); });
  return got.has_value() || got.error().Is(ErrKeyringNotFound());
}
}  // namespace internal

bool KeyringAvailable() { return internal::keyringAvailableWith(NewSecretServiceKeyring()); }

}  // namespace oru::store::credentials
