// A menu as plain data: what the tray shows, built by pure code, installed whole.
#pragma once

#include <string>
#include <vector>

#include "shell/error.h"

namespace shell {

enum class MenuItemKind { plain, check, separator, submenu };

struct MenuItem {
    std::string id;  // reported to the click handler
    std::string label;  // shown as is: no mnemonics
    MenuItemKind kind = MenuItemKind::plain;
    bool enabled = true;
    bool checked = false;  // check items only
    std::vector<MenuItem> children;  // submenus only

    static MenuItem plain(std::string id, std::string label, bool enabled = true);
    static MenuItem check(std::string id, std::string label, bool checked, bool enabled = true);
    static MenuItem separator();
    static MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> children,
                            bool enabled = true);

    bool operator==(const MenuItem&) const = default;
};

using MenuSpec = std::vector<MenuItem>;

// Refuses a menu the toolkit could not show faithfully: children outside a
// submenu, or a label or id that is not UTF-8.
Result<> validate_menu(const MenuSpec& menu);

}  // namespace shell
