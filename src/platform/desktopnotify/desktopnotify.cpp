#include "platform/desktopnotify/desktopnotify.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"

namespace oru::platform::desktopnotify {
namespace {

const std::string kName(kServiceName);

bool SessionBusAddressKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

GVariant* CallBus(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply) {
  ::GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", method, args, reply,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (err != nullptr) g_error_free(err);
  return v;
}

bool Offered(GDBusConnection* bus) {
  if (GVariant* v = CallBus(bus, "NameHasOwner", g_variant_new("(s)", kName.c_str()), G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(v, "(b)", &owned);
    g_variant_unref(v);
    if (owned) return true;
  }
  bool found = false;
  if (GVariant* v = CallBus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(v, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (kName == name) found = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(v);
  }
  return found;
}

}  // namespace

bool Available() {
  if (!SessionBusAddressKnown()) return false;
  ::GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    if (err != nullptr) g_error_free(err);
    return false;
  }
  bool offered = Offered(bus);
  g_object_unref(bus);
  return offered;
}

base::Result<void> Notify(std::string_view app, std::string_view title, std::string_view body,
                          std::chrono::milliseconds limit) {
  if (!SessionBusAddressKnown()) return base::Error::New("no session bus");
  ::GError* err = nullptr;
  // A private connection: the shared one of this process may belong to another thread's loop.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return base::Error::New("session bus: " + msg);
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (bus == nullptr) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return base::Error::New("session bus: " + msg);
  }
  std::string a = base::ToValidUtf8(app), t = base::ToValidUtf8(title), b = base::ToValidUtf8(body);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kName.c_str(), "/org/freedesktop/Notifications", kName.c_str(), "Notify",
      g_variant_new("(susssasa{sv}i)", a.c_str(), 0u, "", t.c_str(), b.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &err);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return base::Error::New(fmt::format("{}: {}", kServiceName, msg));
  }
  g_variant_unref(reply);
  return base::Ok();
}

}  // namespace oru::platform::desktopnotify
