// The tray icon: an AppIndicator with a title and a menu.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/menu_spec.h"
#include "shell/error.h"

namespace shell {

class Tray {
public:
    // Runs on the GUI thread with the id of the item picked.
    using ClickHandler = std::function<void(const std::string& id)>;

    struct Options {
        std::string id;         // letters, digits, '-' and '_'
        std::string icon_path;  // an image file, or an icon theme name
        std::string title;
        MenuSpec menu;
        ClickHandler on_click;
    };

    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    const std::string& id() const { return id_; }
    // False when no AppIndicator library could be loaded: menus are accepted
    // and nothing is shown.
    bool shown() const;
    // GUI thread. Asks the tray host whether it lists this icon; `done` runs
    // on the GUI thread with the answer, true as well when it cannot tell
    // (no icon, no bus, no host or no answer).
    void ui_ask_registered(std::function<void(bool registered)> done) const;
    // GUI thread. Takes the indicator off the bus with all it exported, then
    // creates it again with the same id, icon, title and menu: for an icon
    // the tray host never took in.
    Result<> ui_recreate();

    // GUI thread. Shows menu by editing the one shown (menu_edits): items
    // whose label, enabled or check state changed are updated in place, and
    // only added, removed or moved items change the layout. A check item's
    // state stays as menu says after a click; the click handler decides.
    Result<> ui_set_menu(const MenuSpec& menu);
    // Any thread: the same, carried out on the GUI thread in short steps, so
    // that a large change never holds it for long; returns once it is done.
    Result<> set_menu(MenuSpec menu);

    struct Native;

private:
    friend Result<std::shared_ptr<Tray>> ui_create_tray(Options options);
    Tray(std::string id, std::unique_ptr<Native> native);

    std::string id_;
    std::unique_ptr<Native> native_;  // touched on the GUI thread only
    std::mutex set_mutex_;  // one set_menu at a time
};

// GUI thread. Creates the icon and keeps it registered under its id until the
// process ends; an id already in use is refused.
Result<std::shared_ptr<Tray>> ui_create_tray(Tray::Options options);

// Any thread. The registered icon of that id, or null.
std::shared_ptr<Tray> find_tray(std::string_view id);

// The bus name a tray host (the desktop's panel) owns to show tray icons.
inline constexpr std::string_view tray_host_bus_name = "org.kde.StatusNotifierWatcher";

// GUI thread. Watches for a tray host on the session bus for the life of the
// process: `changed` runs on the GUI thread once the bus has answered
// (false as well when there is no session bus) and at every change after.
void ui_watch_tray_host(std::function<void(bool present)> changed);

}  // namespace shell
