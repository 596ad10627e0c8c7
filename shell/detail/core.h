// The GUI-thread side of the application and its windows. Everything here
// runs on the GUI thread; the public handles hop there first.
#pragma once

#include "shell/application.h"
#include "shell/detail/glib.h"
#include "shell/detail/policy.h"
#include "shell/error.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstddef>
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
    bool started = false;
    Ref<WebKitWebContext> web_context;  // from the first window on
    Ref<WebKitSettings> settings;
    Ref<GdkPixbuf> window_icon;
    std::vector<SignalConnection> connections;

    std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
    std::uint64_t windows_created = 0;
    std::optional<int> exit_status;

    mutable std::mutex link_mutex;
    std::optional<std::string> current_link;

    // The application's own tasks still running or queued.
    std::mutex tasks_mutex;
    std::condition_variable tasks_ended;
    std::size_t tasks_running = 0;

    // GUI thread.
    void ui_start();
    void ui_start_web_engine();
    // The application's icon for its windows, or null when it has none.
    GdkPixbuf* ui_window_icon();
    Result<Window> ui_create_window(WindowOptions options);
    std::shared_ptr<WindowCore> ui_find(std::string_view label) const;
    void ui_forget(const WindowCore* core);
    void ui_deliver_to_pages(const std::string* label, const Event& event);
    void ui_arrive(const std::vector<std::string>& arguments, const std::string& cwd, bool remote);
    WebKitWebView* ui_view_for_automation();
    // A view of another open window, whose web process a new view joins.
    WebKitWebView* ui_view_to_share(const WindowCore* except) const;
    // Every view the ended process served reports it; the first report logs
    // and queues one reload pass over them.
    void ui_web_process_ended(WebKitWebProcessTerminationReason reason);
    bool reload_queued = false;
    void ui_destroy_all();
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
    void ui_build(const std::string& page_uri);

    Window handle() { return Window(options_.label, weak_from_this()); }
    const std::string& label() const { return options_.label; }
    std::uint64_t order() const { return order_; }
    WebKitWebView* view() const { return view_.get(); }
    bool closing() const { return closing_; }
    // Whether the view's web process serves it: a new view may share it.
    bool page_alive() const { return page_ == PageState::live; }

    // Window operations, GUI thread.
    Result<> ui_show();
    Result<> ui_hide();
    Result<> ui_focus();
    Result<> ui_request_close();
    Result<> ui_set_inner_size(Size size);
    Result<> ui_center();
    Result<> ui_minimize();
    Result<> ui_maximize(bool maximize);
    Result<> ui_toggle_maximize(bool only_when_maximizable);
    Result<> ui_start_dragging();
    bool ui_visible() const;
    // Only a window that can be resized can be maximised.
    bool ui_can_maximize() const { return options_.maximizable && options_.resizable; }
    void ui_add_close_hook(CloseRequestedHook hook) { close_hooks_.push_back(std::move(hook)); }
    void ui_add_focus_lost_hook(FocusLostHook hook) { focus_lost_hooks_.push_back(std::move(hook)); }

    // Page events this view's page listens for.
    void ui_subscribe(const std::string& event, std::uint64_t id);
    void ui_unsubscribe(const std::string& event, std::uint64_t id);
    void ui_deliver_event(const Event& event);

    // Signal handlers.
    bool on_delete_event();
    void on_destroy();
    void on_active_changed();
    void on_button_press(const GdkEventButton* event);
    bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_load_changed(WebKitLoadEvent event);
    void on_script_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void on_realize();
    void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
    void on_uri_changed();
    // Loads the page again in a new view once its web process has ended,
    // unless the reloads have stopped.
    void ui_reload_if_queued();
    const std::string& bridge_secret() const { return secret_; }
    // The window behind a handle, or null once it is gone; GUI thread.
    static std::shared_ptr<WindowCore> of(const Window& window) { return window.core_.lock(); }

private:
    // Puts a new view, related to another window's, in the window; GUI thread.
    void ui_attach_view();
    void ui_reload();
    // An open of a window whose reloads stopped tries its page once more.
    void ui_reload_if_stopped();
    void ui_run_event_script(const Event& event);
    bool ui_run_close_hooks();
    void ui_schedule_destroy();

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
    enum class PageState { live, reload_queued, stopped };
    PageState page_ = PageState::live;
    ReloadBudget reload_budget_;
    // Events the ended page listened for, held until its reloaded page
    // listens for them again: an opener's event follows its reload at once.
    std::set<std::string> relisten_;
    std::vector<Event> held_events_;
    bool reloading_ = false;  // until the reloaded page commits
    // The last address of our own pages the view showed: the page keeps its
    // place there, and the view forgets it when its process ends.
    std::string page_uri_;
    std::vector<SignalConnection> view_connections_;
};

// The page-side bridge script, built into the library.
std::string_view bridge_script_source();

// Serves one request of the application scheme; GUI thread.
void ui_serve_scheme_request(const AssetServer& assets, WebKitURISchemeRequest* request);

// Runs a built-in operation ("plugin:...") for a window: the JSON result, or
// the refusal text.
Result<std::string> ui_run_builtin(WindowCore& window, AppCore& app, std::string_view key,
                                   std::string_view arguments);

}  // namespace shell::detail
