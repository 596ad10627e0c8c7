// A menu as plain data: what the tray shows, built by pure code.
#pragma once

#include <cstddef>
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

// Whether `next` holds the same items as `current` (ids and kinds, in the same
// order and nesting), so that it can be shown by updating labels, enabled and
// check states of the items in place rather than building a new menu.
bool same_items(const MenuSpec& current, const MenuSpec& next);

// One step from a shown menu towards `next`: remove the item at `index`, insert
// next[index] there, or bring the item there to next[index] in place (label,
// enabled and check states, its submenu's too; same ids and kinds).
struct MenuEdit {
    enum class Kind { remove, insert, update };
    Kind kind;
    std::size_t index;
    bool operator==(const MenuEdit&) const = default;
};

// The edits that turn `current` into `next`, applied in order: removals from
// the last index down, then insertions in menu order, then updates; never
// more than one per item of `current` and two per item of `next`. Items are
// matched by id (separators by their ordinal), repeated ids in their order,
// and the longest run already in order stays, so a label change edits one
// item and a moved item two.
std::vector<MenuEdit> menu_edits(const MenuSpec& current, const MenuSpec& next);

// Applies one edit of menu_edits(menu, next) to `menu`.
void apply_edit(MenuSpec& menu, const MenuSpec& next, const MenuEdit& edit);

// A change from a shown menu to `target` that may be carried out over several
// turns: its edits are planned once, so however the turns are cut it ends
// after them, with the shown menu equal to the target.
class MenuChange {
public:
    MenuChange(const MenuSpec& shown, MenuSpec target)
        : target_(std::move(target)), edits_(menu_edits(shown, target_)) {}

    const MenuSpec& target() const { return target_; }

    // Carries out the next edits on `shown` (the menu planned from, as the
    // earlier steps left it), each handed to `carry_out` before it is applied,
    // until all are done or `more()` says to stop; true once all are done.
    template <typename CarryOut, typename More>
    bool step(MenuSpec& shown, CarryOut&& carry_out, More&& more) {
        while (next_ < edits_.size()) {
            const MenuEdit& edit = edits_[next_++];
            carry_out(edit);
            apply_edit(shown, target_, edit);
            if (next_ < edits_.size() && !more()) return false;
        }
        return true;
    }

private:
    MenuSpec target_;
    std::vector<MenuEdit> edits_;
    std::size_t next_ = 0;
};

// Refuses a menu the toolkit could not show faithfully: children outside a
// submenu, or a label or id that is not UTF-8.
Result<> validate_menu(const MenuSpec& menu);

}  // namespace shell
