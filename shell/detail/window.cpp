#include "shell/detail/core.h"
#include "shell/detail/policy.h"
#include "shell/gui_thread.h"

#include "core/data_dir.h"

#include <cmath>
#include <optional>
#include <tuple>
#include <utility>

namespace shell {
namespace {

// Runs op on the GUI thread against the window, or fails when it is gone.
template <typename T, typename Op>
Result<T> on_window(const std::string& label, const std::weak_ptr<detail::WindowCore>& weak, Op op) {
    // The call yields op's result, so the caller's frame outlives the work and capturing by
    // reference is enough.
    return run_on_gui([&]() -> Result<T> {
        auto core = weak.lock();
        // A closing core can still be locked until its widgets are destroyed, so the pointer alone
        // does not show that the window is usable.
        if (!core || core->closing()) return failure(Error::Kind::gone, "window `" + label + "` no longer exists");
        return op(*core);
    });
}

}  // namespace

// Letters and digits of any script pass: "größe-2" is valid, "my window" and an empty label are
// not. Validation has to come first because the GLib calls in the loop require valid UTF-8; with
// an explicit length it also rejects embedded NUL bytes.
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

Result<> Window::show() const { return on_window<void>(label_, core_, [](auto& w) { return w.ui_show(); }); }
Result<> Window::hide() const { return on_window<void>(label_, core_, [](auto& w) { return w.ui_hide(); }); }
Result<> Window::focus() const { return on_window<void>(label_, core_, [](auto& w) { return w.ui_focus(); }); }
// Success means the request was handled, not that the window closed: a hook may have kept it open.
Result<> Window::close() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.ui_request_close(); });
}
Result<> Window::set_inner_size(Size size) const {
    return on_window<void>(label_, core_, [size](auto& w) { return w.ui_set_inner_size(size); });
}
Result<> Window::center() const { return on_window<void>(label_, core_, [](auto& w) { return w.ui_center(); }); }
Result<> Window::minimize() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.ui_minimize(); });
}
Result<> Window::maximize() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.ui_maximize(true); });
}
Result<> Window::unmaximize() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.ui_maximize(false); });
}
// Passing false makes a window that may not be maximized report an error instead of ignoring the
// call.
Result<> Window::toggle_maximize() const {
    return on_window<void>(label_, core_, [](auto& w) { return w.ui_toggle_maximize(false); });
}
Result<bool> Window::is_visible() const {
    return on_window<bool>(label_, core_, [](auto& w) -> Result<bool> { return w.ui_visible(); });
}
// The hook is moved inside the operation, so it is consumed only if the window still exists.
Result<> Window::on_close_requested(CloseRequestedHook hook) const {
    return on_window<void>(label_, core_, [&](auto& w) -> Result<> {
        w.ui_add_close_hook(std::move(hook));
        return {};
    });
}
Result<> Window::on_focus_lost(FocusLostHook hook) const {
    return on_window<void>(label_, core_, [&](auto& w) -> Result<> {
        w.ui_add_focus_lost_hook(std::move(hook));
        return {};
    });
}

namespace detail {
namespace {

// Events kept for a page being loaded again: a few clicks' worth.
constexpr std::size_t max_held_events = 16;

// Rounds to the nearest pixel with a floor of 1, because GTK refuses zero and negative window
// sizes: 799.5 gives 800, 0.2 gives 1. A NaN also gives 1, as std::max keeps its first argument
// when the comparison is false.
int pixels(double logical) { return static_cast<int>(std::lround(std::max(1.0, logical))); }

// The window's size as the X server holds it now (a round trip), not as GTK
// last heard it: a resize by the user may not have reached GTK yet.
std::optional<std::pair<int, int>> ui_server_size(GtkWindow* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk_window) return std::nullopt;
    int x = 0, y = 0, width = 0, height = 0;
    gdk_window_get_geometry(gdk_window, &x, &y, &width, &height);
    return std::pair{width, height};
}

// The allow list limits injection to the application's own pages. The caller owns the returned
// script.
WebKitUserScript* top_frame_script(const std::string& source) {
    static const std::string page_pattern = std::string(app_scheme) + "://" + std::string(app_host) + "/*";
    const char* allow[] = {page_pattern.c_str(), nullptr};
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
}

}  // namespace

WindowCore::WindowCore(AppCore& app, WindowOptions options, std::uint64_t order)
    : app_(app),
      options_(std::move(options)),
      order_(order),
      secret_(ravo_core::generate_hex_token()),
      reload_budget_(app.options.reload_limit.ends, app.options.reload_limit.period) {}

// Signal handlers capture this, so they are disconnected before anything else is torn down.
// content_ is null if ui_build did not run.
WindowCore::~WindowCore() {
    view_connections_.clear();
    connections_.clear();
    if (content_) webkit_user_content_manager_unregister_script_message_handler(content_.get(), bridge_handler_name);
}

// The order matters: the content manager and its scripts come before the view that is created with
// them, the view before the sizing that may act on it, and the signal handlers before the first
// load.
void WindowCore::ui_build(const std::string& page_uri) {
    content_ = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), bridge_handler_name, nullptr);

    // The bridge learns its key from the script text, which only the top frame
    // of our own pages receives; frames can post to the handler but not sign.
    // The window buttons a page draws follow what this window allows.
    auto flag = [](bool on) { return on ? std::string("true") : std::string("false"); };
    // The object is appended in parentheses, so it becomes the argument of the function expression
    // the bridge source has to end with. Strings pass through json_string to keep quotes in them
    // from breaking the script.
    std::string config = "({\"secret\":" + json_string(secret_) + ",\"handler\":" + json_string(bridge_handler_name) +
                         ",\"label\":" + json_string(options_.label) +
                         ",\"minimizable\":" + flag(options_.minimizable) +
                         ",\"maximizable\":" + flag(ui_can_maximize()) + "});";
    std::string bridge = std::string(bridge_script_source()) + config;
    // The content manager takes its own reference, so this handle may release the script at the
    // end of the scope.
    Handle<WebKitUserScript, webkit_user_script_unref> script(top_frame_script(bridge));
    webkit_user_content_manager_add_script(content_.get(), script.get());
    if (!options_.initialization_script.empty()) {
        Handle<WebKitUserScript, webkit_user_script_unref> init(top_frame_script(options_.initialization_script));
        webkit_user_content_manager_add_script(content_.get(), init.get());
    }

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // GTK owns its toplevels (they are never floating): this is one more reference.
    window_ = Ref<GtkWindow>::ref(window);
    // Must precede ui_set_inner_size, which sets a size request on the view when the window is not
    // resizable.
    ui_attach_view();
    gtk_window_set_title(window, options_.title.c_str());
    if (GdkPixbuf* icon = app_.ui_window_icon()) gtk_window_set_icon(window, icon);
    gtk_window_set_decorated(window, options_.decorations);
    gtk_window_set_resizable(window, options_.resizable);
    gtk_window_set_skip_taskbar_hint(window, options_.skip_taskbar);
    gtk_window_set_keep_above(window, options_.always_on_top);
    ui_set_inner_size(options_.inner_size);
    if (options_.min_size) {
        GdkGeometry hints{};
        hints.min_width = pixels(options_.min_size->width);
        hints.min_height = pixels(options_.min_size->height);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options_.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    // The connections end with this object, so the handlers may use `this`.
    connections_.push_back(connect_signal<gboolean(GtkWidget*, GdkEvent*)>(
        window, "delete-event", [this](GtkWidget*, GdkEvent*) -> gboolean { return on_delete_event(); }));
    connections_.push_back(
        connect_signal<void(GtkWidget*)>(window, "destroy", [this](GtkWidget*) { on_destroy(); }));
    connections_.push_back(connect_signal<void(GObject*, GParamSpec*)>(
        window, "notify::is-active", [this](GObject*, GParamSpec*) { on_active_changed(); }));
    connections_.push_back(
        connect_signal<void(GtkWidget*)>(window, "realize", [this](GtkWidget*) { on_realize(); }));
    // Always TRUE: the message is answered here or by the reply channel,
    // which answers a call that failed on the way.
    std::string message_signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
    connections_.push_back(connect_signal<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
        content_.get(), message_signal.c_str(),
        [this](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply) -> gboolean {
            on_script_message(message, reply);
            return TRUE;
        },
        TRUE));

    // Ties the window to the application's lifetime: GtkApplication keeps running while it has
    // windows.
    gtk_window_set_application(window, app_.gtk_app.get());
    // Kept as the fallback for a reload when the view reports no address.
    page_uri_ = page_uri;
    // Loading starts after the handlers are connected, so the first navigation already passes
    // through on_decide_policy.
    webkit_web_view_load_uri(view_.get(), page_uri.c_str());
    if (options_.visible) (void)ui_show();
}

void WindowCore::ui_attach_view() {
    int width = -1, height = -1;
    if (view_) {
        gtk_widget_get_size_request(GTK_WIDGET(view_.get()), &width, &height);
        view_connections_.clear();
        gtk_container_remove(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_.get()));
    }
    // Related to a view that exists, the page joins its web process: one
    // process serves every window. The content manager, and so the bridge's
    // key and handler, stays this view's own; the context and the automation
    // flag come with the related view.
    WebKitWebView* related = app_.ui_view_to_share(this);
    auto* view = WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content_.get(),
                               "settings", app_.settings.get(), nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context.get(), "user-content-manager",
                               content_.get(), "settings", app_.settings.get(), "is-controlled-by-automation",
                               app_.options.automation ? TRUE : FALSE, nullptr));
    view_ = Ref<WebKitWebView>::sink(view);
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    auto& connections = view_connections_;
    connections.push_back(connect_signal<gboolean(GtkWidget*, GdkEventButton*)>(
        view, "button-press-event", [this](GtkWidget*, GdkEventButton* event) -> gboolean {
            on_button_press(event);
            return FALSE;
        }));
    // A decision the handler could not make is refused, not left to WebKit.
    connections.push_back(connect_signal<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
        view, "decide-policy",
        [this](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) -> gboolean {
            try {
                return on_decide_policy(decision, type);
            } catch (...) {
                webkit_policy_decision_ignore(decision);  // nothing after a decision throws
                throw;
            }
        },
        TRUE));
    connections.push_back(connect_signal<void(WebKitWebView*, WebKitLoadEvent)>(
        view, "load-changed", [this](WebKitWebView*, WebKitLoadEvent event) { on_load_changed(event); }));
    // window.close() of the page and the automation's close both ask, as the
    // window manager's close button does.
    connections.push_back(connect_signal<void(WebKitWebView*)>(
        view, "close", [this](WebKitWebView*) { (void)ui_request_close(); }));
    connections.push_back(connect_signal<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
        view, "web-process-terminated", [this](WebKitWebView*, WebKitWebProcessTerminationReason reason) {
            on_web_process_terminated(reason);
        }));
    connections.push_back(connect_signal<void(GObject*, GParamSpec*)>(
        view, "notify::uri", [this](GObject*, GParamSpec*) { on_uri_changed(); }));
    connections.push_back(connect_signal<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(
        view, "create", [](WebKitWebView*, WebKitNavigationAction*) -> GtkWidget* { return nullptr; }));
}

void WindowCore::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
    if (closing_ || page_ != PageState::live) return;
    // The page's listeners ended with its process; what they listened for
    // waits for the page loaded again.
    for (auto& [name, ids] : subscriptions_) relisten_.insert(name);
    subscriptions_.clear();
    app_.ui_web_process_ended(reason);
    if (reload_budget_.reload_after_end(ReloadBudget::Clock::now())) {
        page_ = PageState::reload_queued;
        return;
    }
    page_ = PageState::stopped;
    std::size_t ends = reload_budget_.ends();
    if (app_.options.on_reloads_stopped)
        guarded("the reload-limit hook", [&] { app_.options.on_reloads_stopped(label(), ends); });
    else
        g_warning("the web process of window `%s` ended %zu times in a short while: it is left as it is until "
                  "it is shown again",
                  label().c_str(), ends);
}

// Same-document changes (history.replaceState) count too: that is how a
// page keeps its place in its address.
void WindowCore::on_uri_changed() {
    const char* uri = webkit_web_view_get_uri(view_.get());
    if (uri && is_local_page(uri)) page_uri_ = uri;
}

void WindowCore::ui_reload_if_queued() {
    if (page_ == PageState::reload_queued && !closing_) ui_reload();
}

void WindowCore::ui_reload_if_stopped() {
    if (page_ != PageState::stopped || closing_) return;
    reload_budget_.reset();
    ui_reload();
}

// A reload would start a process of its own for each view; a new view
// related to the first one reloaded shares it again. The window itself, and
// so its size and place, stays.
void WindowCore::ui_reload() {
    page_ = PageState::live;
    reloading_ = true;
    bool focused = gtk_widget_has_focus(GTK_WIDGET(view_.get()));
    ui_attach_view();
    webkit_web_view_load_uri(view_.get(), page_uri_.c_str());
    if (focused) gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
}

// The hints belong to the GDK window, which does not exist until the widget is realized, so they
// cannot be set in ui_build.
void WindowCore::on_realize() {
    auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (!gdk_window) return;
    // Moving and closing are granted regardless of the options. A resizable, minimizable window
    // that may not be maximized gets these two plus RESIZE and MINIMIZE.
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (options_.resizable) functions |= GDK_FUNC_RESIZE;
    if (options_.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (ui_can_maximize()) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

Result<> WindowCore::ui_show() {
    ui_reload_if_stopped();
    gtk_widget_show(GTK_WIDGET(window_.get()));
    gtk_window_deiconify(window_.get());
    return {};
}

Result<> WindowCore::ui_hide() {
    gtk_widget_hide(GTK_WIDGET(window_.get()));
    return {};
}

Result<> WindowCore::ui_focus() {
    ui_reload_if_stopped();
    // A focus request only: a hidden window stays hidden.
    if (!ui_visible()) return {};
    gtk_window_present_with_time(window_.get(), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
    return {};
}

// This is the widget's own flag, so a minimized window still counts as visible.
bool WindowCore::ui_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_.get())); }

// Returns true when the window may close. One hook's keep_open does not stop the loop: the
// remaining hooks still run and cannot overrule it.
bool WindowCore::ui_run_close_hooks() {
    auto self = shared_from_this();  // a hook may drop the last other reference
    auto window = handle();
    bool keep = false;
    for (auto& hook : close_hooks_)
        if (hook(window) == CloseAction::keep_open) keep = true;
    return !keep;
}

// Success is returned in three cases: already closing, kept open by a hook, or scheduled for
// destruction.
Result<> WindowCore::ui_request_close() {
    if (closing_) return {};
    if (!ui_run_close_hooks()) return {};
    ui_schedule_destroy();
    return {};
}

void WindowCore::ui_schedule_destroy() {
    // Set before anything else, so calls arriving before the widgets are destroyed are refused and
    // a second close request does nothing.
    closing_ = true;
    // ui_forget may drop the application's reference. This one keeps the object alive, and its
    // copy in the posted call does so until the widget is destroyed. That destruction reaches
    // on_destroy, so ui_forget is called again and must accept a window it has already forgotten.
    auto self = shared_from_this();
    app_.ui_forget(this);
    // The request may come from inside this view's own signal handlers, so the
    // widgets are destroyed on a later turn of the loop, not under them.
    post_to_gui([self] { gtk_widget_destroy(GTK_WIDGET(self->window_.get())); });
}

// TRUE stops GTK from destroying the window. That is the answer when a hook keeps it open, and
// also when it is already closing, because its destruction is then under way by another path.
bool WindowCore::on_delete_event() {
    if (closing_) return TRUE;
    if (!ui_run_close_hooks()) return TRUE;
    closing_ = true;
    return FALSE;  // GTK destroys the window
}

// Ends both close paths, and also covers a window destroyed without a close request.
void WindowCore::on_destroy() {
    closing_ = true;
    auto self = shared_from_this();
    app_.ui_forget(this);
}

void WindowCore::on_active_changed() {
    bool active = gtk_window_is_active(window_.get());
    // Just the change from active to inactive counts: true then false runs the hooks, false then
    // false does not. The stored state is updated before the early return, so the next change is
    // compared with the right value.
    bool lost = was_active_ && !active;
    was_active_ = active;
    if (!lost || closing_) return;
    // Holds the object through the loop, since a hook may release the last other reference.
    auto self = shared_from_this();
    auto window = handle();
    for (auto& hook : focus_lost_hooks_) hook(window);
}

Result<> WindowCore::ui_set_inner_size(Size size) {
    int width = pixels(size.width), height = pixels(size.height);
    // A window that cannot be resized takes its size from its content.
    if (!options_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_.get()), width, height);
    gtk_window_set_default_size(window_.get(), width, height);
    gtk_window_resize(window_.get(), width, height);
    // GTK compares the request with the size it last asked for, and a user's
    // resize it has not laid out yet makes it drop the request as done: the
    // server is told directly whenever it holds another size.
    if (auto now = ui_server_size(window_.get()); now && *now != std::pair{width, height})
        gdk_window_resize(gtk_widget_get_window(GTK_WIDGET(window_.get())), width, height);
    return {};
}

Result<> WindowCore::ui_center() {
    auto* widget = GTK_WIDGET(window_.get());
    auto* display = gtk_widget_get_display(widget);
    auto* gdk_window = gtk_widget_get_window(widget);
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return failure(Error::Kind::unavailable, "no monitor to centre the window on");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // The server's size includes a resize just asked for; GTK's does not yet.
    int width = 0, height = 0;
    if (auto now = ui_server_size(window_.get())) std::tie(width, height) = *now;
    else gtk_window_get_size(window_.get(), &width, &height);
    gtk_window_move(window_.get(), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
}

Result<> WindowCore::ui_minimize() {
    if (!options_.minimizable) return failure(Error::Kind::invalid_input, "window `" + label() + "` is not minimizable");
    gtk_window_iconify(window_.get());
    return {};
}

Result<> WindowCore::ui_maximize(bool maximize) {
    // The check applies in one direction, so a window that became maximized some other way can
    // still be restored.
    if (maximize && !ui_can_maximize())
        return failure(Error::Kind::invalid_input, "window `" + label() + "` is not maximizable");
    if (maximize) gtk_window_maximize(window_.get());
    else gtk_window_unmaximize(window_.get());
    return {};
}

// With only_when_maximizable a window without that ability is left alone and the call succeeds.
// Otherwise ui_maximize decides: maximizing gives an error, restoring works.
Result<> WindowCore::ui_toggle_maximize(bool only_when_maximizable) {
    if (!ui_can_maximize() && only_when_maximizable) return {};
    // GTK's state is read at the time of the call, so changes made through the window manager are
    // taken into account.
    return ui_maximize(!gtk_window_is_maximized(window_.get()));
}

Result<> WindowCore::ui_start_dragging() {
    // Button 0 stands for no recorded press, as GDK numbers buttons from 1.
    if (last_press_.button == 0) return failure(Error::Kind::invalid_input, "no pointer press to drag from");
    // The window manager takes over the drag and needs the button, root coordinates and timestamp
    // of the press that began it.
    gtk_window_begin_move_drag(window_.get(), static_cast<gint>(last_press_.button),
                               static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                               last_press_.time);
    return {};
}

void WindowCore::on_button_press(const GdkEventButton* event) {
    // GDK reports a double click with extra event types after the ordinary presses; those are
    // skipped so the record stays a plain press.
    if (event->type != GDK_BUTTON_PRESS) return;
    last_press_ = {event->button, event->x_root, event->y_root, event->time};
}

void WindowCore::ui_unsubscribe(const std::string& event, std::uint64_t id) {
    auto found = subscriptions_.find(event);
    if (found == subscriptions_.end()) return;
    found->second.erase(id);
    // An emptied entry must go, because ui_deliver_event takes the presence of the name as proof
    // that someone listens.
    if (found->second.empty()) subscriptions_.erase(found);
}

void WindowCore::ui_subscribe(const std::string& event, std::uint64_t id) {
    subscriptions_[event].insert(id);
    if (!relisten_.erase(event)) return;
    std::vector<Event> waiting;
    std::erase_if(held_events_, [&](Event& held) {
        if (held.name != event) return false;
        waiting.push_back(std::move(held));
        return true;
    });
    for (auto& held : waiting) ui_run_event_script(held);
}

void WindowCore::ui_deliver_event(const Event& event) {
    if (closing_) return;
    if (subscriptions_.contains(event.name)) ui_run_event_script(event);
    else if (relisten_.contains(event.name) && held_events_.size() < max_held_events) held_events_.push_back(event);
}

void WindowCore::ui_run_event_script(const Event& event) {
    std::string script = "window.__nativeBridgeEvent&&window.__nativeBridgeEvent(" + json_string(event.name) + "," +
                         event.payload + ");";
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void WindowCore::on_load_changed(WebKitLoadEvent event) {
    // A new document starts without listeners; only the reloaded page takes
    // the events that waited for it.
    if (event == WEBKIT_LOAD_COMMITTED) {
        subscriptions_.clear();
        if (!reloading_) {
            relisten_.clear();
            held_events_.clear();
        }
        reloading_ = false;
    }
    if (event == WEBKIT_LOAD_FINISHED && app_.options.on_page_loaded) {
        const char* uri = webkit_web_view_get_uri(view_.get());
        guarded("the page-loaded hook", [&] { app_.options.on_page_loaded(options_.label, uri ? uri : ""); });
    }
}

bool WindowCore::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // FALSE hands response decisions back to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // Either sign is enough: a clicked link, or a navigation that script started during a user
    // gesture.
    bool user_initiated = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          webkit_navigation_action_is_user_gesture(action);
    // A null address is judged as an empty one.
    switch (judge_navigation(uri ? uri : "", user_initiated, new_window)) {
    case NavigationVerdict::load:
        webkit_policy_decision_use(decision);
        break;
    case NavigationVerdict::open_in_browser:
        // The decision is settled before application code runs. Without an opener configured, the
        // navigation simply does not happen.
        webkit_policy_decision_ignore(decision);
        if (app_.options.open_in_browser)
            guarded("the browser opener", [&] { app_.options.open_in_browser(uri); });
        break;
    case NavigationVerdict::refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    // Tells WebKit that the decision has been made, so its default handler does not run.
    return TRUE;
}

}  // namespace detail
}  // namespace shell
