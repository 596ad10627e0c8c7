// The GUI-thread side of the application and its windows. Everything here
// runs on the GUI thread; the public handles hop there first.
#pragma once

#include "shell/application.h"
#include "shell/detail/glib_handle.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shell::detail {

inline constexpr const char* bridge_handler_name = "nativeBridge";

class WindowCore;

struct AppCore {
    Application* owner = nullptr;
    ApplicationOptions options;
    StateRegistry state;
    EventListeners listeners;

    Ref<GtkApplication> gtk_app;
    Ref<WebKitWebContext> web_context;
    Ref<WebKitSettings> settings;
    std::vector<SignalConnection> connections;

    std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
    std::uint64_t windows_created = 0;
    bool initial_hold_released = false;
    bool setup_failed = false;
    std::optional<int> exit_status;

    mutable std::mutex link_mutex;
    std::optional<std::string> current_link;

    // GUI thread.
    void start_ui();
    WindowResult<Window> create_window_ui(WindowOptions options);
    std::shared_ptr<WindowCore> find_ui(std::string_view label) const;
    void forget_ui(const WindowCore* core);
    void deliver_to_pages_ui(const std::string* label, const Event& event);
    void arrive_ui(const std::vector<std::string>& arguments, const std::string& cwd, bool remote);
    WebKitWebView* view_for_automation_ui() const;
    void destroy_all_ui();
};

struct PressInfo {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
};

class WindowCore : public std::enable_shared_from_this<WindowCore> {
public:
    WindowCore(AppCore& app, WindowOptions options, std::uint64_t order);
    ~WindowCore();
    WindowCore(const WindowCore&) = delete;
    WindowCore& operator=(const WindowCore&) = delete;

    // Builds the widgets and starts loading; GUI thread.
    void build_ui(const std::string& page_uri);

    Window handle() { return Window(options_.label, weak_from_this()); }
    const std::string& label() const { return options_.label; }
    std::uint64_t order() const { return order_; }
    WebKitWebView* view() const { return view_.get(); }
    bool closing() const { return closing_; }

    // Window operations, GUI thread.
    WindowResult<> show_ui();
    WindowResult<> hide_ui();
    WindowResult<> focus_ui();
    WindowResult<> request_close_ui();
    WindowResult<> set_inner_size_ui(Size size);
    WindowResult<> center_ui();
    WindowResult<> minimize_ui();
    WindowResult<> maximize_ui(bool maximize);
    WindowResult<> toggle_maximize_ui(bool only_when_maximizable);
    WindowResult<> start_dragging_ui();
    bool visible_ui() const;
    void add_close_hook_ui(CloseRequestedHook hook) { close_hooks_.push_back(std::move(hook)); }
    void add_focus_lost_hook_ui(FocusLostHook hook) { focus_lost_hooks_.push_back(std::move(hook)); }

    // Page events this view's page listens for.
    void subscribe_ui(const std::string& event, std::uint64_t id) { subscriptions_[event].insert(id); }
    void unsubscribe_ui(const std::string& event, std::uint64_t id);
    void deliver_event_ui(const Event& event);

    // Signal handlers.
    bool on_delete_event();
    void on_destroy();
    void on_active_changed();
    void on_button_press(const GdkEventButton* event);
    bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_load_changed(WebKitLoadEvent event);
    void on_script_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void on_realize();

private:
    bool run_close_hooks();
    void schedule_destroy_ui();

    AppCore& app_;
    WindowOptions options_;
    std::uint64_t order_;
    std::string secret_;
    Ref<GtkWindow> window_;
    Ref<WebKitWebView> view_;
    Ref<WebKitUserContentManager> content_;
    std::vector<SignalConnection> connections_;
    std::vector<CloseRequestedHook> close_hooks_;
    std::vector<FocusLostHook> focus_lost_hooks_;
    std::map<std::string, std::set<std::uint64_t>> subscriptions_;
    PressInfo last_press_;
    bool was_active_ = false;
    bool closing_ = false;
};

// The page-side bridge script, built into the library.
std::string_view bridge_script_source();

// Serves one request of the application scheme; GUI thread.
void serve_scheme_request_ui(const AssetServer& assets, WebKitURISchemeRequest* request);

// Runs a built-in operation ("plugin:...") for a window: the JSON result, or
// the refusal text.
std::expected<std::string, std::string> run_builtin_ui(WindowCore& window, AppCore& app, std::string_view key,
                                                       std::string_view arguments);

}  // namespace shell::detail
