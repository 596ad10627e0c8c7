// Shows a tray for the D-Bus test: prints "ready <its bus name>" once the icon exists and
// "clicked <id>" for every click; "probe.relabel" changes labels, enabled and
// check states of the same items and "probe.replace" swaps the menu, each
// from a task.
#include <gtk/gtk.h>

#include <cstdio>

#include "shell/glib_owners.h"
#include "shell/runtime.h"
#include "shell/tray.h"

using shell::MenuItem;

namespace {

shell::MenuSpec first_menu() {
    return {
        MenuItem::plain("probe.header", "Ravo Router  \u22ef initializing", false),
        MenuItem::separator(),
        MenuItem::check("probe.check.on", "Autopilot", true),
        MenuItem::check("probe.check.off", "Express Lane", false),
        MenuItem::submenu("probe.sub", "    Tier \u00b7 Autopilot \u25be",
                          {MenuItem::plain("probe.sub.child", "snake_case_label"),
                           MenuItem::check("probe.sub.check", "Pinned\u2026", false)}),
        MenuItem::plain("probe.relabel", "Relabel"),
        MenuItem::plain("probe.replace", "\U0001F7E2 Replace menu"),
        MenuItem::plain("probe.quit", "Quit Ravo"),
    };
}

// The same items as first_menu, each kind of change once.
shell::MenuSpec relabelled_menu() {
    shell::MenuSpec menu = first_menu();
    menu[0].label = "Ravo Router   \u25cf ON";
    menu[0].enabled = true;
    menu[2].checked = false;
    menu[3].checked = true;
    menu[4].children[0].label = "renamed";
    menu[4].children[1].checked = true;
    return menu;
}

shell::MenuSpec second_menu() {
    return {
        MenuItem::plain("probe.offline", "\u26a0 Ravo daemon offline", false),
        MenuItem::plain("probe.hint", "Reconnecting\u2026", false),
        MenuItem::separator(),
        MenuItem::plain("probe.quit", "Quit Ravo"),
    };
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tray_probe <tray id> <icon path>\n", stderr);
        return 2;
    }
    gtk_init(&argc, &argv);
    auto tray = shell::ui_create_tray({
        .id = argv[1],
        .icon_path = argv[2],
        .title = "Ravo Probe",
        .menu = first_menu(),
        .on_click = [](const std::string& id) {
            say("clicked " + id);
            if (id == "probe.quit") gtk_main_quit();
            // From a worker, as the refresh loop does it.
            auto install = [](shell::MenuSpec menu, std::string done) {
                shell::detach("probe menu install", [menu = std::move(menu), done = std::move(done)] {
                    auto set = shell::find_tray("probe-tray")->set_menu(menu);
                    say(set ? done : done + " failed: " + set.error().message);
                });
            };
            if (id == "probe.relabel") install(relabelled_menu(), "relabelled");
            if (id == "probe.replace") install(second_menu(), "replaced");
        },
    });
    if (!tray) {
        say("tray failed: " + tray.error().message);
        return 1;
    }
    // Our name on the bus, where a host finds the icon's objects.
    shell::ErrorHandle error;
    auto bus = shell::Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!(*tray)->shown() || !bus) {
        say("not shown");
        return 1;
    }
    say(std::string("ready ") + g_dbus_connection_get_unique_name(bus.get()));
    gtk_main();
    return 0;
}
