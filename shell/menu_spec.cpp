#include "shell/menu_spec.h"

#include <glib.h>

namespace shell {

MenuItem MenuItem::plain(std::string id, std::string label, bool enabled) {
    return {std::move(id), std::move(label), MenuItemKind::plain, enabled, false, {}};
}

MenuItem MenuItem::check(std::string id, std::string label, bool checked, bool enabled) {
    return {std::move(id), std::move(label), MenuItemKind::check, enabled, checked, {}};
}

MenuItem MenuItem::separator() { return {{}, {}, MenuItemKind::separator, true, false, {}}; }

MenuItem MenuItem::submenu(std::string id, std::string label, std::vector<MenuItem> children,
                           bool enabled) {
    return {std::move(id), std::move(label), MenuItemKind::submenu, enabled, false,
            std::move(children)};
}

namespace {

std::unexpected<Error> invalid(const std::string& id, const char* what) {
    return failure(Error::Kind::invalid_input, "menu item \"" + id + "\": " + what);
}

Result<> validate_items(const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
        if (!g_utf8_validate(item.id.data(), static_cast<gssize>(item.id.size()), nullptr))
            return invalid("", "id is not UTF-8");
        if (!g_utf8_validate(item.label.data(), static_cast<gssize>(item.label.size()), nullptr))
            return invalid(item.id, "label is not UTF-8");
        if (item.kind != MenuItemKind::submenu && !item.children.empty())
            return invalid(item.id, "only a submenu has children");
        if (auto nested = validate_items(item.children); !nested) return nested;
    }
    return {};
}

}  // namespace

Result<> validate_menu(const MenuSpec& menu) { return validate_items(menu); }

}  // namespace shell
