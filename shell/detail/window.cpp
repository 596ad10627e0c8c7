#include "shell/detail/core.h"
#include "shell/detail/policy.h"
#include "shell/gui_thread.h"

#include "core/data_dir.h"

#include <cmath>

namespace shell {
namespace {

WindowError gone(const std::string& label) { return {"window `" + label + "` no longer exists"}; }

// Runs op on the GUI thread against the window, or fails when it is gone.
template <typename T, typename Op>
WindowResult<T> on_window(const std::string& label, const std::weak_ptr<detail::WindowCore>& weak, Op op) {
    return run_on_gui([&]() -> WindowResult<T> {
        auto core = weak.lock();
        if (!core || core->closing()) return std::unexpected(gone(label));
        return op(*core);
    });
}

}  // namespace

bool valid_window_label(std::string_view label) {
    if (label.empty() || !g_utf8_validate(label.data(), static_cast<gssize>(label.size()), nullptr)) return false;
    for (const char* p = label.data(); p < label.data() + label.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (!(g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    }
    return true;
}

bool Window::exists() const {
    return run_on_gui([&] {
        auto core = core_.lock();
        return core && !core->closing();
    });
}

WindowResult<> Window::show() const { return on_window<void>(label_, core_, [](auto& w) { return w.show_ui(); }); }
WindowResult<> Window::hide() const { return on_window<void>(label_, core_, [](auto& w) { return w.hide_ui(); }); }
WindowResult<> Window::focus() const { return on_window<void>(label_, core_, [](auto& w) { return w.focus_ui(); }); }
WindowResult<> Window::close() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.request_close_ui(); });
}
WindowResult<> Window::set_inner_size(Size size) const {
    return on_window<void>(label_, core_, [size](auto& w) { return w.set_inner_size_ui(size); });
}
WindowResult<> Window::center() const { return on_window<void>(label_, core_, [](auto& w) { return w.center_ui(); }); }
WindowResult<> Window::minimize() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.minimize_ui(); });
}
WindowResult<> Window::maximize() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.maximize_ui(true); });
}
WindowResult<> Window::unmaximize() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.maximize_ui(false); });
}
WindowResult<> Window::toggle_maximize() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.toggle_maximize_ui(false); });
}
WindowResult<bool> Window::is_visible() const {
    return on_window<bool>(label_, core_, [](auto& w) -> WindowResult<bool> { return w.visible_ui(); });
}
WindowResult<> Window::on_close_requested(CloseRequestedHook hook) const {
    return on_window<void>(label_, core_, [&](auto& w) -> WindowResult<> {
        w.add_close_hook_ui(std::move(hook));
        return {};
    });
}
WindowResult<> Window::on_focus_lost(FocusLostHook hook) const {
    return on_window<void>(label_, core_, [&](auto& w) -> WindowResult<> {
        w.add_focus_lost_hook_ui(std::move(hook));
        return {};
    });
}

namespace detail {
namespace {

int pixels(double logical) { return static_cast<int>(std::lround(std::max(1.0, logical))); }

template <typename Fn>
SignalConnection connect(gpointer instance, const char* signal, Fn fn, gpointer data, GConnectFlags flags = {}) {
    return SignalConnection(instance, g_signal_connect_data(instance, signal, G_CALLBACK(fn), data, nullptr, flags));
}

WebKitUserScript* top_frame_script(const std::string& source) {
    static const std::string page_pattern = std::string(app_scheme) + "://" + std::string(app_host) + "/*";
    const char* allow[] = {page_pattern.c_str(), nullptr};
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
}

}  // namespace

WindowCore::WindowCore(AppCore& app, WindowOptions options, std::uint64_t order)
    : app_(app), options_(std::move(options)), order_(order), secret_(ravo_core::generate_hex_token()) {}

WindowCore::~WindowCore() {
    connections_.clear();
    if (content_) webkit_user_content_manager_unregister_script_message_handler(content_.get(), bridge_handler_name);
}

void WindowCore::build_ui(const std::string& page_uri) {
    content_ = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), bridge_handler_name, nullptr);

    // The bridge learns its key from the script text, which only the top frame
    // of our own pages receives; frames can post to the handler but not sign.
    std::string config = "({\"secret\":" + json_string(secret_) + ",\"handler\":" + json_string(bridge_handler_name) +
                         ",\"label\":" + json_string(options_.label) + "});";
    std::string bridge = std::string(bridge_script_source()) + config;
    Handle<WebKitUserScript, webkit_user_script_unref> script(top_frame_script(bridge));
    webkit_user_content_manager_add_script(content_.get(), script.get());
    if (!options_.initialization_script.empty()) {
        Handle<WebKitUserScript, webkit_user_script_unref> init(top_frame_script(options_.initialization_script));
        webkit_user_content_manager_add_script(content_.get(), init.get());
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context.get(),
                                              "user-content-manager", content_.get(), "settings",
                                              app_.settings.get(), "is-controlled-by-automation",
                                              app_.options.automation ? TRUE : FALSE, nullptr));
    view_ = Ref<WebKitWebView>::borrow(view);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window_ = Ref<GtkWindow>::borrow(window);
    gtk_window_set_title(window, options_.title.c_str());
    gtk_window_set_decorated(window, options_.decorations);
    gtk_window_set_resizable(window, options_.resizable);
    gtk_window_set_skip_taskbar_hint(window, options_.skip_taskbar);
    gtk_window_set_keep_above(window, options_.always_on_top);
    set_inner_size_ui(options_.inner_size);
    if (options_.min_size) {
        GdkGeometry hints{};
        hints.min_width = pixels(options_.min_size->width);
        hints.min_height = pixels(options_.min_size->height);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options_.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    auto* self = this;
    connections_.push_back(connect(window, "delete-event", +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        return static_cast<WindowCore*>(data)->on_delete_event();
    }, self));
    connections_.push_back(connect(window, "destroy", +[](GtkWidget*, gpointer data) {
        static_cast<WindowCore*>(data)->on_destroy();
    }, self));
    connections_.push_back(connect(window, "notify::is-active", +[](GObject*, GParamSpec*, gpointer data) {
        static_cast<WindowCore*>(data)->on_active_changed();
    }, self));
    connections_.push_back(connect(window, "realize", +[](GtkWidget*, gpointer data) {
        static_cast<WindowCore*>(data)->on_realize();
    }, self));
    connections_.push_back(connect(view, "button-press-event", +[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
        static_cast<WindowCore*>(data)->on_button_press(event);
        return FALSE;
    }, self));
    connections_.push_back(connect(view, "decide-policy", +[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                             WebKitPolicyDecisionType type, gpointer data) -> gboolean {
        return static_cast<WindowCore*>(data)->on_decide_policy(decision, type);
    }, self));
    connections_.push_back(connect(view, "load-changed", +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        static_cast<WindowCore*>(data)->on_load_changed(event);
    }, self));
    // window.close() of the page and the automation's close both ask, as the
    // window manager's close button does.
    connections_.push_back(connect(view, "close", +[](WebKitWebView*, gpointer data) {
        (void)static_cast<WindowCore*>(data)->request_close_ui();
    }, self));
    connections_.push_back(connect(view, "create", +[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
        return nullptr;
    }, self));
    std::string message_signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
    connections_.push_back(connect(content_.get(), message_signal.c_str(),
        +[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
            static_cast<WindowCore*>(data)->on_script_message(message, reply);
            return TRUE;
        }, self));

    gtk_window_set_application(window, app_.gtk_app.get());
    webkit_web_view_load_uri(view, page_uri.c_str());
    if (options_.visible) (void)show_ui();
}

void WindowCore::on_realize() {
    auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (!gdk_window) return;
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (options_.resizable) functions |= GDK_FUNC_RESIZE;
    if (options_.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (options_.maximizable && options_.resizable) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

WindowResult<> WindowCore::show_ui() {
    gtk_widget_show(GTK_WIDGET(window_.get()));
    gtk_window_deiconify(window_.get());
    return {};
}

WindowResult<> WindowCore::hide_ui() {
    gtk_widget_hide(GTK_WIDGET(window_.get()));
    return {};
}

WindowResult<> WindowCore::focus_ui() {
    // A focus request only: a hidden window stays hidden.
    if (!visible_ui()) return {};
    gtk_window_present_with_time(window_.get(), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
    return {};
}

bool WindowCore::visible_ui() const { return gtk_widget_get_visible(GTK_WIDGET(window_.get())); }

bool WindowCore::run_close_hooks() {
    auto self = shared_from_this();  // a hook may drop the last other reference
    auto window = handle();
    bool keep = false;
    for (auto& hook : close_hooks_)
        if (hook(window) == CloseAction::keep_open) keep = true;
    return !keep;
}

WindowResult<> WindowCore::request_close_ui() {
    if (closing_) return {};
    if (!run_close_hooks()) return {};
    schedule_destroy_ui();
    return {};
}

void WindowCore::schedule_destroy_ui() {
    closing_ = true;
    auto self = shared_from_this();
    app_.forget_ui(this);
    // The request may come from inside this view's own signal handlers, so the
    // widgets are destroyed on a later turn of the loop, not under them.
    auto* keep = new std::shared_ptr<WindowCore>(self);
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
        auto& core = *static_cast<std::shared_ptr<WindowCore>*>(data);
        gtk_widget_destroy(GTK_WIDGET(core->window_.get()));
        return G_SOURCE_REMOVE;
    }, keep, +[](gpointer data) { delete static_cast<std::shared_ptr<WindowCore>*>(data); });
}

bool WindowCore::on_delete_event() {
    if (closing_) return TRUE;
    if (!run_close_hooks()) return TRUE;
    closing_ = true;
    return FALSE;  // GTK destroys the window
}

void WindowCore::on_destroy() {
    closing_ = true;
    auto self = shared_from_this();
    app_.forget_ui(this);
}

void WindowCore::on_active_changed() {
    bool active = gtk_window_is_active(window_.get());
    bool lost = was_active_ && !active;
    was_active_ = active;
    if (!lost || closing_) return;
    auto self = shared_from_this();
    auto window = handle();
    for (auto& hook : focus_lost_hooks_) hook(window);
}

WindowResult<> WindowCore::set_inner_size_ui(Size size) {
    int width = pixels(size.width), height = pixels(size.height);
    // A window that cannot be resized takes its size from its content.
    if (!options_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_.get()), width, height);
    gtk_window_set_default_size(window_.get(), width, height);
    gtk_window_resize(window_.get(), width, height);
    return {};
}

WindowResult<> WindowCore::center_ui() {
    auto* widget = GTK_WIDGET(window_.get());
    auto* display = gtk_widget_get_display(widget);
    auto* gdk_window = gtk_widget_get_window(widget);
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::unexpected(WindowError{"no monitor to centre the window on"});
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window_.get(), &width, &height);
    gtk_window_move(window_.get(), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
}

WindowResult<> WindowCore::minimize_ui() {
    if (!options_.minimizable) return std::unexpected(WindowError{"window `" + label() + "` is not minimizable"});
    gtk_window_iconify(window_.get());
    return {};
}

WindowResult<> WindowCore::maximize_ui(bool maximize) {
    if (maximize && !(options_.maximizable && options_.resizable))
        return std::unexpected(WindowError{"window `" + label() + "` is not maximizable"});
    if (maximize) gtk_window_maximize(window_.get());
    else gtk_window_unmaximize(window_.get());
    return {};
}

WindowResult<> WindowCore::toggle_maximize_ui(bool only_when_maximizable) {
    bool can = options_.maximizable && options_.resizable;
    if (!can && only_when_maximizable) return {};
    return maximize_ui(!gtk_window_is_maximized(window_.get()));
}

WindowResult<> WindowCore::start_dragging_ui() {
    if (last_press_.button == 0) return std::unexpected(WindowError{"no pointer press to drag from"});
    gtk_window_begin_move_drag(window_.get(), static_cast<gint>(last_press_.button),
                               static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                               last_press_.time);
    return {};
}

void WindowCore::on_button_press(const GdkEventButton* event) {
    if (event->type != GDK_BUTTON_PRESS) return;
    last_press_ = {event->button, event->x_root, event->y_root, event->time};
}

void WindowCore::unsubscribe_ui(const std::string& event, std::uint64_t id) {
    auto found = subscriptions_.find(event);
    if (found == subscriptions_.end()) return;
    found->second.erase(id);
    if (found->second.empty()) subscriptions_.erase(found);
}

void WindowCore::deliver_event_ui(const Event& event) {
    if (!subscriptions_.contains(event.name) || closing_) return;
    std::string script = "window.__nativeBridgeEvent&&window.__nativeBridgeEvent(" + json_string(event.name) + "," +
                         event.payload + ");";
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void WindowCore::on_load_changed(WebKitLoadEvent event) {
    // A new document starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) subscriptions_.clear();
}

bool WindowCore::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    bool user_initiated = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          webkit_navigation_action_is_user_gesture(action);
    switch (judge_navigation(uri ? uri : "", user_initiated, new_window)) {
    case NavigationVerdict::load:
        webkit_policy_decision_use(decision);
        break;
    case NavigationVerdict::open_in_browser:
        webkit_policy_decision_ignore(decision);
        if (app_.options.open_in_browser) app_.options.open_in_browser(uri);
        break;
    case NavigationVerdict::refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
}

}  // namespace detail
}  // namespace shell
