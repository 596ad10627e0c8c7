#include "shell/tray.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "shell/detail/appindicator.h"
#include "shell/detail/glib.h"
#include "shell/gui_thread.h"

namespace shell {

namespace {

using detail::Ref;
using Clock = std::chrono::steady_clock;
// The longest a GUI-thread turn spends editing the menu, well under a frame.
constexpr auto step_budget = std::chrono::milliseconds(8);
using detail::UserData;
using SharedHandler = std::shared_ptr<const Tray::ClickHandler>;

// Lives on its widget until the widget is finalized.
struct ItemBinding {
    SharedHandler on_click;
    std::string id;
    bool is_check = false;
    bool checked = false;
    gulong handler = 0;
};

void item_activated(GtkMenuItem* item, const ItemBinding& binding) {
    // Copies first: the handler may replace the menu this item belongs to.
    const ItemBinding b = binding;
    auto hold = Ref<GtkMenuItem>::ref(item);
    std::string where = "the tray click handler for \"" + b.id + "\"";
    detail::guarded(where.c_str(), [&] {
        if (*b.on_click) (*b.on_click)(b.id);
    });
    // GTK has flipped the check mark; the MenuSpec the item came from decides it.
    if (!b.is_check) return;
    GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(item);
    if (bool(gtk_check_menu_item_get_active(check)) != b.checked &&
        g_signal_handler_is_connected(item, b.handler)) {
        g_signal_handler_block(item, b.handler);
        gtk_check_menu_item_set_active(check, b.checked);
        g_signal_handler_unblock(item, b.handler);
    }
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
    detail::guarded("a tray click", [&] { item_activated(item, UserData<ItemBinding>::from(data)); });
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, const SharedHandler& on_click);

GtkWidget* make_labelled(const MenuItem& item) { return gtk_menu_item_new_with_label(item.label.c_str()); }

GtkWidget* make_check(const MenuItem& item) {
    GtkWidget* widget = gtk_check_menu_item_new_with_label(item.label.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    return widget;
}

GtkWidget* make_separator(const MenuItem&) { return gtk_separator_menu_item_new(); }

struct KindRow {
    MenuItemKind kind;
    GtkWidget* (*make)(const MenuItem&);
    bool clickable;
};

constexpr KindRow kind_rows[] = {
    {MenuItemKind::plain, make_labelled, true},
    {MenuItemKind::check, make_check, true},
    {MenuItemKind::separator, make_separator, false},
    {MenuItemKind::submenu, make_labelled, true},
};

const KindRow& row_of(MenuItemKind kind) {
    for (const KindRow& row : kind_rows)
        if (row.kind == kind) return row;
    return kind_rows[0];
}

GtkWidget* make_item(const MenuItem& item, const SharedHandler& on_click) {
    const KindRow& row = row_of(item.kind);
    GtkWidget* widget = row.make(item);
    if (item.kind == MenuItemKind::submenu)
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children, on_click));
    if (row.clickable) {
        gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget), FALSE);
        gtk_widget_set_sensitive(widget, item.enabled);
        gpointer data = UserData<ItemBinding>::make(
            ItemBinding{on_click, item.id, item.kind == MenuItemKind::check, item.checked, 0});
        g_object_set_data_full(G_OBJECT(widget), "shell-tray-item", data, UserData<ItemBinding>::destroy);
        auto* binding = &UserData<ItemBinding>::from(data);
        // Connected after the initial check state, which emits "activate" too.
        binding->handler = g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), binding);
    }
    // The exported menu holds only shown items.
    gtk_widget_show(widget);
    return widget;
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, const SharedHandler& on_click) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(item, on_click));
    return menu;
}

ItemBinding* binding_of(GtkWidget* widget) {
    gpointer data = g_object_get_data(G_OBJECT(widget), "shell-tray-item");
    return data ? &UserData<ItemBinding>::from(data) : nullptr;
}

void update_children(GtkWidget* menu, const std::vector<MenuItem>& current, const std::vector<MenuItem>& next);

// Brings `widget`, built from `was`, to `item` (same id and kind). Only what
// differs is touched, so the exported menu sends a property update for it.
void update_item(GtkWidget* widget, const MenuItem& was, const MenuItem& item) {
    if (item.kind == MenuItemKind::separator) return;
    if (item.label != was.label) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.label.c_str());
    if (item.enabled != was.enabled) gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind == MenuItemKind::check) {
        ItemBinding* binding = binding_of(widget);
        GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(widget);
        if (binding) binding->checked = item.checked;
        if (bool(gtk_check_menu_item_get_active(check)) != item.checked) {
            if (binding) g_signal_handler_block(widget, binding->handler);
            gtk_check_menu_item_set_active(check, item.checked);
            if (binding) g_signal_handler_unblock(widget, binding->handler);
        }
    }
    if (item.kind == MenuItemKind::submenu)
        update_children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)), was.children, item.children);
}

// A submenu whose items are the same (same_items) as the ones it shows.
void update_children(GtkWidget* menu, const std::vector<MenuItem>& current, const std::vector<MenuItem>& next) {
    using ChildList = detail::Handle<GList, g_list_free>;
    ChildList children(gtk_container_get_children(GTK_CONTAINER(menu)));
    std::size_t i = 0;
    for (GList* node = children.get(); node && i < next.size(); node = node->next, ++i)
        update_item(GTK_WIDGET(node->data), current[i], next[i]);
}

bool valid_tray_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays;
};

// Never destroyed: icons stay until the process ends, and no GTK call may run
// from a static destructor after the toolkit is gone.
Registry& registry() {
    static Registry* const instance = new Registry();
    return *instance;
}

// Indicators taken off the bus, kept until the process ends for the reason
// ui_release_indicator gives; never destroyed, like the registry.
std::vector<Ref<GObject>>& released_indicators() {
    static auto* const kept = new std::vector<Ref<GObject>>();
    return *kept;
}

// Takes an indicator off the bus with everything it exported (its item and
// menu objects, its watch of the tray host), whatever else still holds it:
// one whose start lost the library's race for its bus connection holds a
// reference to itself that it never drops. The disposed object is kept, as
// a second dispose at its last unref would release its menu server twice.
void ui_release_indicator(Ref<GObject> indicator) {
    if (!indicator) return;
    g_object_run_dispose(indicator.get());
    released_indicators().push_back(std::move(indicator));
}

}  // namespace

struct Tray::Native {
    const detail::IndicatorApi* api = nullptr;
    std::string icon_path;
    std::string title;
    Ref<GObject> indicator;
    // One menu for the life of the icon, edited towards each new MenuSpec:
    // handing the indicator a new menu re-exports and tears down every item,
    // which at a thousand items holds the GUI thread for seconds.
    Ref<GtkWidget> menu;
    MenuSpec installed;  // what `menu` shows
    std::vector<GtkWidget*> shown;  // its items, borrowed, one per entry of `installed`
    // The change under way when the last step ran out of time; `installed` is
    // where its edits so far have brought the menu.
    std::optional<MenuChange> change;
    SharedHandler on_click;

    ~Native() { ui_drop_menu(); }

    Result<> ui_create_indicator(const std::string& id);
    void ui_drop_menu() {
        if (menu) gtk_widget_destroy(menu.get());
        menu.reset();
        shown.clear();
        installed.clear();
        change.reset();
    }

    // Applies the edits from `installed` towards `next` until `budget` has
    // passed (all of them without one); true once the menu shows `next`.
    bool ui_step(const MenuSpec& next, std::optional<Clock::duration> budget);
};

bool Tray::Native::ui_step(const MenuSpec& next, std::optional<Clock::duration> budget) {
    if (!indicator) {
        installed = next;
        return true;
    }
    if (!menu) {
        menu = Ref<GtkWidget>::sink(gtk_menu_new());
        api->set_menu(indicator.get(), menu.get());
    }
    auto begun = Clock::now();
    // A removed item may be the one whose click is being handled right now,
    // so it goes once the current dispatch is over.
    auto removed = std::make_shared<std::vector<Ref<GtkWidget>>>();
    // Planned once per target: planning afresh every turn could undo the
    // last turn's edits and never end.
    if (!change || change->target() != next) change.emplace(installed, next);
    auto carry_out = [&](const MenuEdit& edit) {
        auto at = static_cast<std::ptrdiff_t>(edit.index);
        switch (edit.kind) {
            case MenuEdit::Kind::remove:
                removed->push_back(Ref<GtkWidget>::ref(shown[edit.index]));
                gtk_container_remove(GTK_CONTAINER(menu.get()), shown[edit.index]);
                shown.erase(shown.begin() + at);
                break;
            case MenuEdit::Kind::insert: {
                GtkWidget* widget = make_item(next[edit.index], on_click);
                gtk_menu_shell_insert(GTK_MENU_SHELL(menu.get()), widget, static_cast<gint>(edit.index));
                shown.insert(shown.begin() + at, widget);
                break;
            }
            case MenuEdit::Kind::update:
                update_item(shown[edit.index], installed[edit.index], next[edit.index]);
                break;
        }
    };
    bool done = change->step(installed, carry_out, [&] { return !budget || Clock::now() - begun < *budget; });
    if (done) change.reset();
    if (!removed->empty())
        post_to_gui([removed] {
            for (Ref<GtkWidget>& widget : *removed) gtk_widget_destroy(widget.get());
        });
    return done;
}

Result<> Tray::Native::ui_create_indicator(const std::string& id) {
    auto* made = api->create(id.c_str(), icon_path.c_str(), detail::IndicatorApi::category_application_status);
    if (!made) return failure(Error::Kind::unavailable, "tray \"" + id + "\" could not be created");
    indicator = Ref<GObject>::adopt(G_OBJECT(made));
    api->set_title(made, title.c_str());
    api->set_status(made, detail::IndicatorApi::status_active);
    return {};
}

Tray::Tray(std::string id, std::unique_ptr<Native> native)
    : id_(std::move(id)), native_(std::move(native)) {}

Tray::~Tray() = default;

bool Tray::shown() const { return native_->indicator.get() != nullptr; }

namespace {

struct RegistrationQuestion {
    std::string path;  // the icon's object path
    std::function<void(bool)> done;
    std::string sender;  // our name on the bus
};

// Whether a watcher's entry ("<sender><path>", "<sender>" or a path) is ours.
bool names_item(std::string_view entry, const RegistrationQuestion& q) {
    if (entry == q.path) return true;
    if (!entry.starts_with(q.sender)) return false;
    entry.remove_prefix(q.sender.size());
    return entry.empty() || entry.starts_with('/');
}

void on_registered_items(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RegistrationQuestion> q(static_cast<RegistrationQuestion*>(data));
    detail::ErrorHandle error;
    using Variant = detail::VariantHandle;
    Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out()));
    bool listed = !reply;
    if (reply) {
        Variant boxed(g_variant_get_child_value(reply.get(), 0));
        Variant items(g_variant_get_variant(boxed.get()));
        if (!g_variant_is_of_type(items.get(), G_VARIANT_TYPE_STRING_ARRAY)) listed = true;
        for (gsize i = 0; !listed && i < g_variant_n_children(items.get()); ++i) {
            Variant item(g_variant_get_child_value(items.get(), i));
            listed = names_item(g_variant_get_string(item.get(), nullptr), *q);
        }
    }
    detail::guarded("the tray registration check", [&] { q->done(listed); });
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RegistrationQuestion> q(static_cast<RegistrationQuestion*>(data));
    detail::ErrorHandle error;
    Ref<GDBusConnection> bus = Ref<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    if (!bus) {
        detail::guarded("the tray registration check", [&] { q->done(true); });
        return;
    }
    q->sender = g_dbus_connection_get_unique_name(bus.get());
    std::string host(tray_host_bus_name);
    g_dbus_connection_call(bus.get(), host.c_str(), "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", host.c_str(), "RegisteredStatusNotifierItems"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           on_registered_items, q.release());
}

}  // namespace

void Tray::ui_ask_registered(std::function<void(bool registered)> done) const {
    if (!native_->indicator) {
        done(true);
        return;
    }
    // Where the indicator library exports an icon of this id.
    std::string path = "/org/ayatana/NotificationItem/" + id_;
    std::replace(path.begin(), path.end(), '-', '_');
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new RegistrationQuestion{std::move(path), std::move(done), {}});
}

Result<> Tray::ui_recreate() {
    Native& n = *native_;
    if (!n.indicator) return {};
    MenuSpec showing = n.installed;
    // The old icon leaves the bus first: the new one exports the same paths.
    ui_release_indicator(std::move(n.indicator));
    n.ui_drop_menu();
    if (auto made = n.ui_create_indicator(id_); !made) return made;
    (void)n.ui_step(showing, std::nullopt);
    return {};
}

Result<> Tray::ui_set_menu(const MenuSpec& menu) {
    if (auto valid = validate_menu(menu); !valid) return valid;
    (void)native_->ui_step(menu, std::nullopt);
    return {};
}

Result<> Tray::set_menu(MenuSpec menu) {
    if (auto valid = validate_menu(menu); !valid) return valid;
    // One caller at a time, each edit step its own turn of the GUI loop, so
    // no turn holds it for long whatever the size of the change.
    std::lock_guard lock(set_mutex_);
    while (!run_on_gui([this, &menu] { return native_->ui_step(menu, step_budget); })) {
    }
    return {};
}

Result<std::shared_ptr<Tray>> ui_create_tray(Tray::Options options) {
    if (!valid_tray_id(options.id))
        return failure(Error::Kind::invalid_input, "tray id \"" + options.id + "\": only letters, digits, '-' and '_'");
    if (auto valid = validate_menu(options.menu); !valid) return std::unexpected(valid.error());

    auto native = std::make_unique<Tray::Native>();
    native->on_click = std::make_shared<const Tray::ClickHandler>(std::move(options.on_click));
    native->api = detail::indicator_api();
    native->icon_path = std::move(options.icon_path);
    native->title = std::move(options.title);

    std::lock_guard lock(registry().mutex);
    if (registry().trays.contains(options.id))
        return failure(Error::Kind::invalid_input, "tray id \"" + options.id + "\" is already in use");
    if (native->api) {
        if (auto made = native->ui_create_indicator(options.id); !made) return std::unexpected(made.error());
    }
    std::shared_ptr<Tray> tray(new Tray(options.id, std::move(native)));
    if (auto installed = tray->ui_set_menu(options.menu); !installed)
        return std::unexpected(installed.error());
    registry().trays.emplace(options.id, tray);
    return tray;
}

void ui_watch_tray_host(std::function<void(bool present)> changed) {
    using Changed = std::function<void(bool)>;
    std::string name(tray_host_bus_name);
    // Never unwatched: the watch and its callback last as long as the process.
    g_bus_watch_name(
        G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            detail::guarded("the tray host watch", [&] { UserData<Changed>::from(data)(true); });
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            detail::guarded("the tray host watch", [&] { UserData<Changed>::from(data)(false); });
        },
        UserData<Changed>::make(std::move(changed)), UserData<Changed>::destroy);
}

std::shared_ptr<Tray> find_tray(std::string_view id) {
    std::lock_guard lock(registry().mutex);
    auto found = registry().trays.find(id);
    return found == registry().trays.end() ? nullptr : found->second;
}

}  // namespace shell
