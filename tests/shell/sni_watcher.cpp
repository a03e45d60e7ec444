// A StatusNotifierWatcher of our own for the indicator test: it owns the
// watcher's name on the session bus, says a host is there, and prints every
// item that registers ("registered SERVICE PATH"), so the test can talk to
// kelmor-tray's AppIndicator as a desktop panel would.
#include <gio/gio.h>

#include <cstdio>
#include <string>

static const char kIntrospection[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static std::string gItems;

static void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* item = nullptr;
        g_variant_get(params, "(&s)", &item);
        // An item names either its object path (then the sender is its service)
        // or its service (then the path is the usual one).
        std::string service = item[0] == '/' ? sender : item;
        std::string path = item[0] == '/' ? item : "/StatusNotifierItem";
        std::printf("registered %s %s\n", service.c_str(), path.c_str());
        std::fflush(stdout);
        gItems = service + path;
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", gItems.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
}

static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* property, GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    const gchar* one[] = {gItems.c_str(), nullptr};
    return g_variant_new_strv(gItems.empty() ? nullptr : one, gItems.empty() ? 0 : 1);
}

static void OnBus(GDBusConnection* bus, const gchar*, gpointer) {
    static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {nullptr}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
}

static void OnName(GDBusConnection*, const gchar* name, gpointer) {
    std::printf("owned %s\n", name);
    std::fflush(stdout);
}

static void OnLost(GDBusConnection*, const gchar*, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

int main() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                   OnBus, OnName, OnLost, loop, nullptr);
    g_main_loop_run(loop);
    return 1;
}
