/* The floor for the tray-only state: GTK, an AppIndicator with a one-item
 * menu and a 3 s timer, with WebKit linked and loaded but never started. */
#include <dlfcn.h>
#include <stdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean tick(gpointer unused) {
    (void)unused;
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    /* One call into WebKit, so the linker keeps the library. */
    if (webkit_get_major_version() < 2) return 1;
    void* library = dlopen("libayatana-appindicator3.so.1", RTLD_NOW);
    if (!library) {
        fprintf(stderr, "bare_tray: %s\n", dlerror());
        return 77;
    }
    void* (*indicator_new)(const char*, const char*, int) = (void* (*)(const char*, const char*, int))dlsym(library, "app_indicator_new");
    void (*set_status)(void*, int) = (void (*)(void*, int))dlsym(library, "app_indicator_set_status");
    void (*set_menu)(void*, GtkMenu*) = (void (*)(void*, GtkMenu*))dlsym(library, "app_indicator_set_menu");
    if (!indicator_new || !set_status || !set_menu) return 77;

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show(quit);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    void* indicator = indicator_new("bare-tray", "application-x-executable", 0);
    set_status(indicator, 1);
    set_menu(indicator, GTK_MENU(menu));
    g_timeout_add_seconds(3, tick, NULL);
    gtk_main();
    return 0;
}
