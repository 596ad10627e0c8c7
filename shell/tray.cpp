#include "shell/tray.h"

#include <gtk/gtk.h>

#include <map>
#include <mutex>

#include "shell/detail/appindicator.h"
#include "shell/detail/glib.h"
#include "shell/gui_thread.h"

namespace shell {

namespace {

using detail::Ref;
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

GtkWidget* build_menu(const std::vector<MenuItem>& items, const SharedHandler& on_click) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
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
            binding->handler =
                g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), binding);
        }
        // The exported menu holds only shown items.
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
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

}  // namespace

struct Tray::Native {
    const detail::IndicatorApi* api = nullptr;
    Ref<GObject> indicator;
    Ref<GtkWidget> menu;
    SharedHandler on_click;

    ~Native() { destroy_menu(std::move(menu)); }

    static void destroy_menu(Ref<GtkWidget> old) {
        if (old) gtk_widget_destroy(old.get());
    }
};

Tray::Tray(std::string id, std::unique_ptr<Native> native)
    : id_(std::move(id)), native_(std::move(native)) {}

Tray::~Tray() = default;

bool Tray::shown() const { return native_->indicator.get() != nullptr; }

Result<> Tray::ui_set_menu(const MenuSpec& menu) {
    if (auto valid = validate_menu(menu); !valid) return valid;
    if (!native_->indicator) return {};
    auto built = Ref<GtkWidget>::sink(build_menu(menu, native_->on_click));
    native_->api->set_menu(native_->indicator.get(), built.get());
    // The old menu may be the one whose click is being handled right now, so
    // it goes once the current dispatch is over.
    auto old = std::make_shared<Ref<GtkWidget>>(std::exchange(native_->menu, std::move(built)));
    post_to_gui([old] { Native::destroy_menu(std::move(*old)); });
    return {};
}

Result<> Tray::set_menu(MenuSpec menu) {
    return run_on_gui([this, &menu] { return ui_set_menu(menu); });
}

Result<std::shared_ptr<Tray>> ui_create_tray(Tray::Options options) {
    if (!valid_tray_id(options.id))
        return failure(Error::Kind::invalid_input, "tray id \"" + options.id + "\": only letters, digits, '-' and '_'");
    if (auto valid = validate_menu(options.menu); !valid) return std::unexpected(valid.error());

    auto native = std::make_unique<Tray::Native>();
    native->on_click = std::make_shared<const Tray::ClickHandler>(std::move(options.on_click));
    native->api = detail::indicator_api();

    std::lock_guard lock(registry().mutex);
    if (registry().trays.contains(options.id))
        return failure(Error::Kind::invalid_input, "tray id \"" + options.id + "\" is already in use");
    if (native->api) {
        auto* indicator = native->api->create(options.id.c_str(), options.icon_path.c_str(),
                                              detail::IndicatorApi::category_application_status);
        if (!indicator)
            return failure(Error::Kind::unavailable, "tray \"" + options.id + "\" could not be created");
        native->indicator = Ref<GObject>::adopt(G_OBJECT(indicator));
        native->api->set_title(indicator, options.title.c_str());
        native->api->set_status(indicator, detail::IndicatorApi::status_active);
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
