/* Preloaded (LD_PRELOAD) into the application by a tray test: the first
 * AppIndicator of the process gets its session bus connection only after its
 * watch of the tray host has answered. Both answers come through GLib's task
 * threads, and under load the indicator library meets this order by chance;
 * it then fails as it does there: "g_dbus_proxy_new: assertion
 * 'G_IS_DBUS_CONNECTION (connection)' failed", no watcher proxy, so the icon
 * never registers, and a reference to itself that it never drops.
 * Every other caller, and every later indicator, goes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

static gboolean from_indicator_library(gpointer function) {
  Dl_info info;
  return function && dladdr(function, &info) && info.dli_fname && strstr(info.dli_fname, "appindicator");
}

/* The library's own bus lookup of its first indicator, held back until that
 * indicator's watch has answered. GUI thread only, like the library's calls. */
typedef struct {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source;
  GAsyncResult* result; /* set once GLib has answered */
} HeldLookup;

static HeldLookup* held;
static gboolean watch_answered, lookup_taken, watch_taken;

static void hand_over(HeldLookup* lookup, GObject* source, GAsyncResult* result) {
  lookup->callback(source, result, lookup->data);
  g_free(lookup);
}

static void release_held(void) {
  watch_answered = TRUE;
  if (!held || !held->result) return;
  HeldLookup* lookup = held;
  held = NULL;
  GObject* source = lookup->source;
  GAsyncResult* result = lookup->result;
  hand_over(lookup, source, result);
  if (source) g_object_unref(source);
  g_object_unref(result);
}

static void on_bus(GObject* source, GAsyncResult* result, gpointer data) {
  HeldLookup* lookup = data;
  if (watch_answered) {
    held = NULL;
    hand_over(lookup, source, result);
    return;
  }
  lookup->source = source ? g_object_ref(source) : NULL;
  lookup->result = g_object_ref(result);
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static void (*real)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  if (!real) real = (void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer))dlsym(RTLD_NEXT, "g_bus_get");
  if (lookup_taken || !from_indicator_library((gpointer)callback)) {
    real(type, cancellable, callback, data);
    return;
  }
  lookup_taken = TRUE;
  held = g_new0(HeldLookup, 1);
  held->callback = callback;
  held->data = data;
  real(type, cancellable, on_bus, held);
}

typedef struct {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer data;
  GDestroyNotify free_data;
} Watch;

static void on_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer data) {
  Watch* watch = data;
  if (watch->appeared) watch->appeared(bus, name, owner, watch->data);
  release_held();
}

static void on_vanished(GDBusConnection* bus, const gchar* name, gpointer data) {
  Watch* watch = data;
  if (watch->vanished) watch->vanished(bus, name, watch->data);
  release_held();
}

static void free_watch(gpointer data) {
  Watch* watch = data;
  if (watch->free_data) watch->free_data(watch->data);
  g_free(watch);
}

guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags, GBusNameAppearedCallback appeared,
                       GBusNameVanishedCallback vanished, gpointer data, GDestroyNotify free_data) {
  typedef guint (*WatchFn)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                           GBusNameVanishedCallback, gpointer, GDestroyNotify);
  static WatchFn real;
  if (!real) real = (WatchFn)dlsym(RTLD_NEXT, "g_bus_watch_name");
  if (watch_taken || !from_indicator_library((gpointer)appeared))
    return real(type, name, flags, appeared, vanished, data, free_data);
  watch_taken = TRUE;
  Watch* watch = g_new0(Watch, 1);
  watch->appeared = appeared;
  watch->vanished = vanished;
  watch->data = data;
  watch->free_data = free_data;
  return real(type, name, flags, on_appeared, on_vanished, watch, free_watch);
}
