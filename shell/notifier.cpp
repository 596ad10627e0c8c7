/*
 * Sends desktop notifications over the session D-Bus and asks the server what it supports. send
 * copies the notifier into a job on the blocking pool; the job runs send_blocking, which checks
 * the texts, connects, calls Notify and unpacks the id. body_markup_blocking makes its own call
 * for the server's capabilities. Both hand a failed call to bus_error, which tells an absent
 * server from other failures.
 */
#include "shell/notifier.h"

#include <gio/gio.h>

#include "shell/detail/glib.h"
#include "shell/runtime.h"

namespace shell {

namespace {

constexpr int call_timeout_ms = 5000;

// Needs a set error, as the message is read without a check. A time-out falls in the second case
// and is reported as remote.
std::unexpected<Error> bus_error(const GError* error) {
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return failure(Error::Kind::no_server, std::string("no notification server: ") + error->message);
    return failure(Error::Kind::remote, std::string("notification failed: ") + error->message);
}

bool valid_utf8(const std::string& text) {
    // Given a length, g_utf8_validate also rejects embedded zero bytes, so the c_str() calls below
    // cannot cut a text short.
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

Notifier::Notifier(std::string app_name, NotifierIdentity identity)
    : app_name_(std::move(app_name)), identity_(std::move(identity)) {}

Result<std::uint32_t> Notifier::send_blocking(const Notification& notification) const {
    // D-Bus strings must be UTF-8; GVariant would otherwise abort the call.
    if (!valid_utf8(app_name_) || !valid_utf8(notification.title) || !valid_utf8(notification.body) ||
        !valid_utf8(identity_.desktop_entry) || !valid_utf8(identity_.icon))
        return failure(Error::Kind::invalid_input, "notification text is not UTF-8");

    detail::ErrorHandle error;
    auto bus = detail::Ref<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus)
        return failure(Error::Kind::unavailable, std::string("no session bus: ") + error.get()->message);

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!identity_.desktop_entry.empty())
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(identity_.desktop_entry.c_str()));
    // The format follows Notify's parameters in order. Id 0 asks for a new notification rather
    // than a replacement, the null for "as" is an empty action list, and -1 leaves the display
    // time to the server. The integers are typed explicitly because varargs are read as the format
    // says, without conversion. Passing &hints also ends the builder, so it needs no clearing.
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), guint32{0}, identity_.icon.c_str(),
                                   notification.title.c_str(), notification.body.c_str(), nullptr,
                                   &hints, gint32{-1});
    // The call takes over the floating args, so they are not unreferenced here. A reply of another
    // type than (u) becomes an error, which lets the unpacking below rely on it.
    detail::VariantHandle reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, error.out()));
    if (!reply) return bus_error(error.get());
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    return id;
}

Result<bool> Notifier::body_markup_blocking() const {
    detail::ErrorHandle error;
    auto bus = detail::Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return failure(Error::Kind::unavailable, "no session bus");
    detail::VariantHandle reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
        error.out()));
    if (!reply) return bus_error(error.get());
    // The reply is a tuple with one member; child 0 is the string array to search.
    detail::VariantHandle list(g_variant_get_child_value(reply.get(), 0));
    for (gsize i = 0, n = g_variant_n_children(list.get()); i < n; ++i) {
        detail::VariantHandle item(g_variant_get_child_value(list.get(), i));
        if (std::string_view(g_variant_get_string(item.get(), nullptr)) == "body-markup") return true;
    }
    return false;
}

std::future<Result<std::uint32_t>> Notifier::send(Notification notification) const {
    // The copy of *this lets the Notifier be destroyed while the job is still queued or running.
    return spawn_blocking([self = *this, notification = std::move(notification)] {
        return self.send_blocking(notification);
    });
}

}  // namespace shell
