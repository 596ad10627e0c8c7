#include "shell/menu_spec.h"

#include <glib.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace shell {

// The braces fill the fields by position. enabled and checked are both bool, so swapping them in
// the struct would still compile and quietly exchange their values here and in the factories
// below.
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

// Walks depth first and stops at the first bad item. An empty submenu passes. A zero byte inside a
// text fails too, since g_utf8_validate rejects it when given a length.
Result<> validate_items(const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
        // The id is checked before the rest because later messages quote it; a broken one is
        // reported with an empty name instead.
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

// Labels, enabled and checked states are left out on purpose: those can change in place, while a
// difference in id, kind, order or nesting cannot.
bool same_items(const MenuSpec& current, const MenuSpec& next) {
    return std::equal(current.begin(), current.end(), next.begin(), next.end(),
                      [](const MenuItem& a, const MenuItem& b) {
                          return a.id == b.id && a.kind == b.kind && same_items(a.children, b.children);
                      });
}

namespace {

// What an item is matched by: whether it is a separator, its id and how many
// items of the same two came before it. Keys are unique within a menu, so
// repeated ids pair up in order and each item has at most one partner.
struct MatchKey {
    bool separator;
    std::string_view id;
    std::size_t ordinal;
    bool operator==(const MatchKey&) const = default;
};

struct MatchKeyHash {
    std::size_t operator()(const MatchKey& key) const {
        return std::hash<std::string_view>{}(key.id) ^ (key.ordinal * 0x9e3779b97f4a7c15ull) ^ key.separator;
    }
};

std::vector<MatchKey> match_keys(const MenuSpec& menu) {
    std::vector<MatchKey> keys;
    keys.reserve(menu.size());
    std::unordered_map<MatchKey, std::size_t, MatchKeyHash> seen;
    for (const MenuItem& item : menu) {
        bool separator = item.kind == MenuItemKind::separator;
        MatchKey key{separator, separator ? std::string_view{} : std::string_view(item.id), 0};
        key.ordinal = seen[key]++;
        keys.push_back(key);
    }
    return keys;
}

// The indices of the longest strictly increasing run of `values` (ignoring -1).
std::vector<bool> longest_increasing(const std::vector<long>& values) {
    // For values 2, 0, 1: 2 starts a run, 0 replaces it as the smaller tail, and 1 extends 0, so
    // tails ends as indices 1, 2 and those two are kept. lower_bound lets an equal value replace a
    // tail rather than extend it, which keeps the run strictly increasing.
    std::vector<std::size_t> tails;  // index of the smallest tail of each length
    std::vector<long> before(values.size(), -1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] < 0) continue;
        auto at = std::lower_bound(tails.begin(), tails.end(), values[i],
                                   [&](std::size_t t, long v) { return values[t] < v; });
        if (at != tails.begin()) before[i] = static_cast<long>(*(at - 1));
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    std::vector<bool> kept(values.size(), false);
    // tails may mix indices of different runs, so the result is read by following before back from
    // the last tail, not from tails itself.
    for (long i = tails.empty() ? -1 : static_cast<long>(tails.back()); i >= 0; i = before[i]) kept[i] = true;
    return kept;
}

}  // namespace

std::vector<MenuEdit> menu_edits(const MenuSpec& current, const MenuSpec& next) {
    std::vector<MatchKey> from = match_keys(current), to = match_keys(next);
    std::unordered_map<MatchKey, std::size_t, MatchKeyHash> place_of;
    for (std::size_t j = 0; j < to.size(); ++j) place_of.emplace(to[j], j);

    // Where each shown item goes, when it stays the same kind of item with
    // the same submenu items.
    std::vector<long> place(current.size(), -1);
    for (std::size_t i = 0; i < current.size(); ++i) {
        auto found = place_of.find(from[i]);
        if (found == place_of.end()) continue;
        const MenuItem& target = next[found->second];
        if (target.kind == current[i].kind && same_items(current[i].children, target.children))
            place[i] = static_cast<long>(found->second);
    }
    std::vector<bool> kept = longest_increasing(place);

    std::vector<MenuEdit> edits;
    std::vector<long> kept_from(next.size(), -1);
    for (std::size_t i = current.size(); i-- > 0;) {
        if (kept[i])
            kept_from[place[i]] = static_cast<long>(i);
        else
            edits.push_back({MenuEdit::Kind::remove, i});
    }
    for (std::size_t j = 0; j < next.size(); ++j)
        if (kept_from[j] < 0) edits.push_back({MenuEdit::Kind::insert, j});
    for (std::size_t j = 0; j < next.size(); ++j)
        if (kept_from[j] >= 0 && !(current[kept_from[j]] == next[j])) edits.push_back({MenuEdit::Kind::update, j});
    return edits;
}

void apply_edit(MenuSpec& menu, const MenuSpec& next, const MenuEdit& edit) {
    auto at = menu.begin() + static_cast<std::ptrdiff_t>(edit.index);
    switch (edit.kind) {
        case MenuEdit::Kind::remove: menu.erase(at); break;
        // An index equal to the menu's size is allowed here and appends; remove and update need an
        // existing item.
        case MenuEdit::Kind::insert: menu.insert(at, next[edit.index]); break;
        case MenuEdit::Kind::update: *at = next[edit.index]; break;
    }
}

}  // namespace shell
