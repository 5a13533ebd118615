#include "platform/desktopnotify/desktopnotify.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"

namespace oru::platform::desktopnotify {
namespace {

const char* const kName = kServiceName.data();  // a literal, so NUL-terminated

// GIO, and the GLib and the dozen libraries it brings, are loaded on first use: linked in,
// their start-up cost would fall on every run of the program.
struct GioLibrary {
// clang-format off
#define ORU_GIO_FN(name) decltype(&::name) name = nullptr;
#define ORU_GIO_FNS(X)                                                               \
  X(g_error_free) X(g_dbus_connection_call_sync) X(g_variant_new) X(g_variant_get)   \
  X(g_variant_unref) X(g_variant_iter_loop) X(g_variant_iter_free) X(g_bus_get_sync) \
  X(g_object_unref) X(g_dbus_address_get_for_bus_sync) X(g_free)                    \
  X(g_dbus_connection_new_for_address_sync) X(g_variant_builder_init)                \
  X(g_dbus_connection_close_sync)
  // clang-format on
  ORU_GIO_FNS(ORU_GIO_FN)
#undef ORU_GIO_FN
  bool loaded = false;
};

const GioLibrary& Gio() {
  static const GioLibrary lib = [] {
    GioLibrary l;
    void* h = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return l;
    bool all = true;
#define ORU_GIO_FN(name)                                          \
  l.name = reinterpret_cast<decltype(l.name)>(::dlsym(h, #name)); \
  all = all && l.name != nullptr;
    ORU_GIO_FNS(ORU_GIO_FN)
#undef ORU_GIO_FN
    l.loaded = all;
    return l;
  }();
  return lib;
}
#undef ORU_GIO_FNS

// G_VARIANT_TYPE without its checking call into GLib.
const GVariantType* VariantType(const char* type) {
  return reinterpret_cast<const GVariantType*>(type);
}

bool SessionBusAddressKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

GVariant* CallBus(GDBusConnection* bus, const char* method, GVariant* args,
                  const GVariantType* reply) {
  const GioLibrary& gio = Gio();
  ::GError* err = nullptr;
  GVariant* v = gio.g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (err != nullptr) gio.g_error_free(err);
  return v;
}

bool Offered(GDBusConnection* bus) {
  const GioLibrary& gio = Gio();
  if (GVariant* v =
          CallBus(bus, "NameHasOwner", gio.g_variant_new("(s)", kName), VariantType("(b)"))) {
    gboolean owned = FALSE;
    gio.g_variant_get(v, "(b)", &owned);
    gio.g_variant_unref(v);
    if (owned) return true;
  }
  bool found = false;
  if (GVariant* v = CallBus(bus, "ListActivatableNames", nullptr, VariantType("(as)"))) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    gio.g_variant_get(v, "(as)", &iter);
    while (gio.g_variant_iter_loop(iter, "&s", &name)) {
      if (kServiceName == name) found = true;
    }
    gio.g_variant_iter_free(iter);
    gio.g_variant_unref(v);
  }
  return found;
}

}  // namespace

bool Available() {
  if (!SessionBusAddressKnown()) return false;
  const GioLibrary& gio = Gio();
  if (!gio.loaded) return false;
  ::GError* err = nullptr;
  GDBusConnection* bus = gio.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    if (err != nullptr) gio.g_error_free(err);
    return false;
  }
  bool offered = Offered(bus);
  gio.g_object_unref(bus);
  return offered;
}

base::Result<uint32_t> Notify(std::string_view app, std::string_view title, std::string_view body,
                          std::chrono::milliseconds limit) {
  if (!SessionBusAddressKnown()) return base::Error::New("no session bus");
  const GioLibrary& gio = Gio();
  if (!gio.loaded) return base::Error::New("session bus: cannot load libgio-2.0.so.0");
  ::GError* err = nullptr;
  // A private connection: the shared one of this process may belong to another thread's loop.
  gchar* address = gio.g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) gio.g_error_free(err);
    return base::Error::New("session bus: " + msg);
  }
  GDBusConnection* bus = gio.g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  gio.g_free(address);
  if (bus == nullptr) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) gio.g_error_free(err);
    return base::Error::New("session bus: " + msg);
  }
  std::string a = base::ToValidUtf8(app), t = base::ToValidUtf8(title), b = base::ToValidUtf8(body);
  GVariantBuilder actions, hints;
  gio.g_variant_builder_init(&actions, VariantType("as"));
  gio.g_variant_builder_init(&hints, VariantType("a{sv}"));
  GVariant* reply = gio.g_dbus_connection_call_sync(
      bus, kName, "/org/freedesktop/Notifications", kName, "Notify",
      gio.g_variant_new("(susssasa{sv}i)", a.c_str(), 0u, "", t.c_str(), b.c_str(), &actions,
                        &hints, -1),
      VariantType("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &err);
  gio.g_dbus_connection_close_sync(bus, nullptr, nullptr);
  gio.g_object_unref(bus);
  if (reply == nullptr) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) gio.g_error_free(err);
    return base::Error::New(fmt::format("{}: {}", kServiceName, msg));
  }
  guint32 id = 0;
  gio.g_variant_get(reply, "(u)", &id);
  gio.g_variant_unref(reply);
  return id;
}

}  // namespace oru::platform::desktopnotify
