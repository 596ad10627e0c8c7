/*
 * Holds the GUI-thread core of the application and the public calls that reach it. run() connects
 * the startup and command-line handlers of a single-instance GtkApplication and blocks in its
 * loop; startup marks the core as started, then runs the setup hook. The web context comes later,
 * with the first window or at once under automation. Public calls use run_on_gui when they need an
 * answer and post_to_gui when they do not. The current deep link and the count of running tasks
 * have a mutex each, and the destructor waits for that count to reach zero because each task
 * points into the core.
 */
#include "shell/application.h"

#include "core/text.h"
#include "shell/detail/core.h"
#include "shell/detail/policy.h"
#include "shell/gui_thread.h"
#include "shell/runtime.h"

#include <utility>

namespace shell {

// Adds nothing to AppCore; it lets the public class name its implementation while AppCore stays in
// the internal headers.
struct Application::Impl : detail::AppCore {};

namespace detail {
namespace {

// Leading slashes are dropped so that exactly one separates host and path: "a.html", "/a.html" and
// "///a.html" give the same address, and an empty path gives the root.
std::string page_uri_for(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(app_scheme) + "://" + std::string(app_host) + "/" + std::string(path);
}

}  // namespace

void AppCore::ui_start() {
    // ui_create_window refuses while this is false, so it is set before the setup hook gets to
    // run.
    started = true;
    // A WebDriver session can only reach a running engine; it asks for its
    // window once connected.
    if (options.automation && !web_context) ui_start_web_engine();
}

// The web engine (its context, GL display and threads, its processes) costs
// tens of MiB and wake-ups while only the tray is up, so it starts with the
// first window.
void AppCore::ui_start_web_engine() {
    // With a data directory, site data and cache go to two sibling directories below it and
    // survive a restart. Without one the context is ephemeral and keeps nothing on disk.
    if (options.data_directory) {
        auto base = (*options.data_directory / "web").string();
        auto cache = (*options.data_directory / "web-cache").string();
        auto manager = Ref<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
            WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(), "base-cache-directory",
            cache.c_str(), nullptr)));
        // The context takes its own reference to the manager, so the local one may end with this
        // block.
        web_context = Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    } else {
        web_context = Ref<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    }
    // The pages draw plain DOM (no video, canvas or WebGL): drawn without the
    // compositor, a window costs ~60 MiB less and a pulse a tenth of the CPU.
    settings = Ref<WebKitSettings>::adopt(webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
        "javascript-can-open-windows-automatically", FALSE, "enable-developer-extras", FALSE,
        "enable-write-console-messages-to-stdout", options.console_to_stdout ? TRUE : FALSE, nullptr));

    std::string scheme(app_scheme);
    // The callback gets the bare core pointer with no destroy function, so the core has to outlive
    // the context's use of it.
    webkit_web_context_register_uri_scheme(
        web_context.get(), scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) {
            // Everything that can throw comes before the request is finished.
            bool served = guarded("the application scheme", false, [&] {
                ui_serve_scheme_request(static_cast<AppCore*>(data)->options.assets, request);
                return true;
            });
            if (served) return;
            // Reached only when serving threw, so the request is still open; without an answer
            // here the page would keep waiting for it.
            ErrorHandle error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page could not be served"));
            webkit_uri_scheme_request_finish_error(request, error.get());
        },
        this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context.get());
    // Both registrations apply to the scheme as a whole and come before any view exists: pages
    // count as a secure context, and cross-origin requests to the scheme go through CORS instead
    // of being refused outright.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (options.automation) {
        webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
        connections.push_back(connect_signal<void(WebKitWebContext*, WebKitAutomationSession*)>(
            web_context.get(), "automation-started", [this](WebKitWebContext*, WebKitAutomationSession* session) {
                Handle<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
                webkit_application_info_set_name(info.get(), options.identifier.c_str());
                webkit_automation_session_set_application_info(session, info.get());
                // This push_back may move the connection whose handler is running now. That only
                // re-registers its weak pointer; the handler itself belongs to GLib and stays
                // where it is.
                connections.push_back(connect_signal<WebKitWebView*(WebKitAutomationSession*)>(
                    session, "create-web-view",
                    [this](WebKitAutomationSession*) { return ui_view_for_automation(); }));
            }));
    }
}

WebKitWebView* AppCore::ui_view_for_automation() {
    // The table is sorted by label, so the oldest window is found by its creation number: with "a"
    // created fifth and "b" second, this returns "b". Windows that are closing are passed over.
    auto first_open = [this] {
        const WindowCore* first = nullptr;
        for (auto& [label, core] : windows)
            if (!core->closing() && (!first || core->order() < first->order())) first = core.get();
        return first;
    };
    const WindowCore* first = first_open();
    // The opener reports nothing back, so the table is searched again afterwards. If it threw or
    // opened no window, the session gets null.
    if (!first && options.open_for_automation) {
        guarded("the automation window opener", [&] { options.open_for_automation(); });
        first = first_open();
    }
    return first ? first->view() : nullptr;
}

// Takes the first match in label order. The view itself is tested because a window enters the
// table before ui_build gives it one, and page_alive keeps a new view from joining a process that
// has ended.
WebKitWebView* AppCore::ui_view_to_share(const WindowCore* except) const {
    for (auto& [label, core] : windows)
        if (core.get() != except && !core->closing() && core->page_alive() && core->view()) return core->view();
    return nullptr;
}

void AppCore::ui_web_process_ended(WebKitWebProcessTerminationReason reason) {
    // When one process served three windows this runs three times: the first call reports and
    // posts the pass, the other two stop here.
    if (reload_queued) return;
    reload_queued = true;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    if (options.on_web_process_ended) guarded("the web-process hook", [&] { options.on_web_process_ended(why); });
    else g_warning("the web process of the application's windows %s: reloading them", why);
    // Every view of the process hears of its end in the same turn of the
    // loop, so the pass that follows reloads them all.
    post_to_gui([this] {
        // Cleared before the reloads, so a process that ends during the pass can queue another
        // one.
        reload_queued = false;
        // Reloading may change the table, which would invalidate an iterator over it. The copied
        // pointers also keep each window alive until its turn is over.
        std::vector<std::shared_ptr<WindowCore>> open;
        for (auto& [label, core] : windows) open.push_back(core);
        for (auto& core : open) core->ui_reload_if_queued();
    });
}

Result<Window> AppCore::ui_create_window(WindowOptions window_options) {
    using enum Error::Kind;
    // All refusals come before the engine starts, so a bad request never costs its memory.
    if (!started) return failure(unavailable, "the application is not running");
    if (!valid_window_label(window_options.label))
        return failure(invalid_input, "window label `" + window_options.label +
                                          "` may contain only letters, digits, -, /, : and _");
    if (ui_find(window_options.label))
        return failure(invalid_input, "a window labelled `" + window_options.label + "` already exists");
    // "://" is looked for in the whole string, so an address inside a query has to be escaped. A
    // leading "//" is refused because page_uri_for would strip it and turn "//host/x" into the
    // path host/x.
    if (window_options.url.find("://") != std::string::npos || window_options.url.starts_with("//"))
        return failure(invalid_input, "window pages are paths of the application, not `" + window_options.url + "`");
    if (!web_context) ui_start_web_engine();
    // The address and the label are taken out first, because the options are moved into the window
    // two lines down.
    auto page = page_uri_for(window_options.url);
    auto label = window_options.label;
    auto core = std::make_shared<WindowCore>(*this, std::move(window_options), ++windows_created);
    windows.emplace(label, core);
    core->ui_build(page);
    // The handle refers to the window weakly, so keeping one does not keep the window alive.
    return core->handle();
}

std::shared_ptr<WindowCore> AppCore::ui_find(std::string_view label) const {
    auto found = windows.find(label);
    // A closing window may still be in the table but counts as gone, both for lookups and for the
    // duplicate check in ui_create_window.
    if (found == windows.end() || found->second->closing()) return nullptr;
    return found->second;
}

void AppCore::ui_forget(const WindowCore* core) {
    auto found = windows.find(core->label());
    // The label alone is not enough: by now it may belong to a newer window, whose entry must
    // stay.
    if (found != windows.end() && found->second.get() == core) windows.erase(found);
}

void AppCore::ui_deliver_to_pages(const std::string* label, const Event& event) {
    // A null label selects every window. The targets are copied first because delivery may change
    // the table.
    std::vector<std::shared_ptr<WindowCore>> targets;
    for (auto& [name, core] : windows)
        if (!label || name == *label) targets.push_back(core);
    for (auto& core : targets) core->ui_deliver_event(event);
}

void AppCore::ui_arrive(const std::vector<std::string>& arguments, const std::string& cwd, bool remote) {
    // Three outcomes: an error is a link that was refused, an empty value is an ordinary start,
    // and a value is a link to announce.
    auto link = deep_link_in(arguments, options.deep_link_schemes);
    if (!link) {
        g_warning("%s", link.error().message.c_str());
    } else if (*link) {
        {
            // The lock ends before emit, since a listener may call current_deep_link, which takes
            // the same mutex. The link is stored first so that whoever hears the event already
            // reads the new one.
            std::lock_guard lock(link_mutex);
            current_link = **link;
        }
        (void)owner->emit(deep_link_event, "[" + json_string(**link) + "]");
    }
    // Runs after the link is handled, and also when there was none or it was refused; the first
    // instance's own start does not get here.
    if (remote && options.on_second_instance) options.on_second_instance(*owner, arguments, cwd);
}

GdkPixbuf* AppCore::ui_window_icon() {
    if (!window_icon && options.icon) {
        const IconPixels& icon = *options.icon;
        // Rows are packed with four bytes a pixel, so a 32 by 32 icon needs exactly 4096 bytes.
        // Any other size leaves the icon null, as GdkPixbuf would otherwise read past the data.
        if (icon.width && icon.height && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
            // The bytes are not copied: the pixbuf reads the pixels in options.icon, which must
            // stay unchanged while it is in use.
            auto bytes = BytesHandle(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
            window_icon = Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
                bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
        }
    }
    return window_icon.get();
}

void AppCore::ui_destroy_all() {
    // Destroying a window may lead to ui_forget, which then finds an empty table instead of
    // erasing from the one being walked. The local map keeps the windows alive meanwhile.
    auto remaining = std::move(windows);
    // A moved-from map is valid but not guaranteed to be empty.
    windows.clear();
    for (auto& [label, core] : remaining) {
        if (auto* window = gtk_widget_get_toplevel(GTK_WIDGET(core->view()))) gtk_widget_destroy(window);
    }
}

}  // namespace detail

Application::Application(ApplicationOptions options) : impl_(std::make_unique<Impl>()) {
    // The core keeps this address for its hooks and events, so the Application must stay where it
    // was built.
    impl_->owner = this;
    impl_->options = std::move(options);
}

Application::~Application() {
    std::unique_lock lock(impl_->tasks_mutex);
    // Queued tasks count too, and a task that never returns blocks here for good. The lock is
    // released before impl_ frees the mutex.
    impl_->tasks_ended.wait(lock, [this] { return impl_->tasks_running == 0; });
}

namespace {

// Counts one task of the application from its start until it has run, or
// was dropped unrun by a stopping pool.
class TaskTicket {
public:
    // Counted when the task is handed over, not when a thread picks it up, so the destructor also
    // sees work still in the queue.
    explicit TaskTicket(detail::AppCore& core) : core_(&core) {
        std::lock_guard lock(core.tasks_mutex);
        ++core.tasks_running;
    }
    // The source is left empty, so a task moved through several queues is still counted once.
    TaskTicket(TaskTicket&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    TaskTicket& operator=(TaskTicket&&) = delete;
    ~TaskTicket() { end(); }
    void end() {
        if (!core_) return;
        // Notified under the lock: the waiting destructor cannot free the
        // core before this call is done with it.
        std::lock_guard lock(core_->tasks_mutex);
        if (--core_->tasks_running == 0) core_->tasks_ended.notify_all();
        core_ = nullptr;
    }

private:
    detail::AppCore* core_;
};

auto ticketed(detail::AppCore& core, std::move_only_function<void()> fn) {
    return [ticket = TaskTicket(core), fn = std::move(fn)]() mutable {
        fn();
        // Ends the count as soon as the work is done instead of when the pool destroys the
        // closure. A task that throws skips this line and is counted off by the ticket's
        // destructor.
        ticket.end();
    };
}

}  // namespace

void Application::detach(std::string name, std::move_only_function<void()> fn) {
    // The shell:: prefix is needed: the bare name would find this member function.
    shell::detach(std::move(name), ticketed(*impl_, std::move(fn)));
}

void Application::detach_blocking(std::string name, std::move_only_function<void()> fn) {
    shell::detach_blocking(std::move(name), ticketed(*impl_, std::move(fn)));
}

StateRegistry& Application::state() { return impl_->state; }

int Application::run(int argc, char** argv) {
    auto& core = *impl_;
    std::string id = core.options.identifier + ".SingleInstance";
    if (!g_application_id_is_valid(id.c_str()))
        fatal_exit("application identifier `" + core.options.identifier + "` is not valid");
    // With this flag a second process sends its arguments and working directory to the first,
    // whose command-line handler runs for both its own start and the later ones.
    core.gtk_app = detail::Ref<GtkApplication>::adopt(gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    auto* gapp = G_APPLICATION(core.gtk_app.get());

    // Startup runs in the first instance only, before any hand-over arrives.
    core.connections.push_back(detail::connect_signal<void(GApplication*)>(gapp, "startup", [&core](GApplication* app) {
        // Held for good: the application lives in the tray, so closing its
        // last window closes a dialog, not the application.
        g_application_hold(app);
        if (core.options.dark) {
            if (GtkSettings* settings = gtk_settings_get_default())
                g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
        }
        core.ui_start();
        if (!core.options.setup) return;
        Result<> result;
        // Caught here although connect_signal guards every handler: that guard would only log, and
        // the application would run on without its setup.
        try {
            result = core.options.setup(*core.owner);
        } catch (const std::exception& e) {
            result = failure(Error::Kind::failed, e.what());
        } catch (...) {
            result = failure(Error::Kind::failed, "unknown failure");
        }
        if (!result)
            fatal_exit("Failed to setup app: error encountered during setup hook: " + result.error().message);
    }));
    core.connections.push_back(detail::connect_signal<int(GApplication*, GApplicationCommandLine*)>(
        gapp, "command-line",
        [&core](GApplication*, GApplicationCommandLine* command_line) {
            int count = 0;
            // GLib hands over a copy of the list, which StrVector frees. The program name is
            // included, which is why deep_link_in expects two entries.
            detail::StrVector argv(g_application_command_line_get_arguments(command_line, &count));
            std::vector<std::string> arguments;
            for (int i = 0; i < count; ++i) arguments.emplace_back(argv.get()[i]);
            const char* cwd = g_application_command_line_get_cwd(command_line);
            core.ui_arrive(arguments, cwd ? cwd : "", g_application_command_line_get_is_remote(command_line));
            // Becomes the exit status of the process that sent the command line.
            return 0;
        }));

    int status = g_application_run(gapp, argc, argv);
    // The windows go while their application still exists; the handlers, which refer to the core,
    // are disconnected after that.
    core.ui_destroy_all();
    core.connections.clear();
    // A status given to exit() wins over the one GLib returns.
    return core.exit_status.value_or(status);
}

void Application::exit(int status) {
    post_to_gui([core = impl_.get(), status] {
        core->exit_status = status;
        // Quitting ends the loop in spite of the hold taken at startup.
        if (core->gtk_app) g_application_quit(G_APPLICATION(core->gtk_app.get()));
    });
}

Result<Window> Application::create_window(WindowOptions options) {
    // The options may be captured by reference because the caller waits for the result.
    return run_on_gui([&] { return impl_->ui_create_window(std::move(options)); });
}

std::optional<Window> Application::window(std::string_view label) const {
    return run_on_gui([&]() -> std::optional<Window> {
        if (auto core = impl_->ui_find(label)) return core->handle();
        return std::nullopt;
    });
}

Result<> Application::emit(std::string_view event, std::string_view payload_json) {
    // Checked before anything is delivered, so neither listeners nor pages see an event that was
    // refused.
    if (auto checked = check_event(event, payload_json); !checked) return checked;
    Event delivered{std::string(event), std::string(payload_json)};
    impl_->listeners.deliver(delivered);
    // The event is captured by value, since the caller's views may be gone when the GUI thread
    // gets to it. Success therefore means accepted, not yet received by the pages.
    post_to_gui([core = impl_.get(), delivered] { core->ui_deliver_to_pages(nullptr, delivered); });
    return {};
}

Result<> Application::emit_to(std::string_view window_label, std::string_view event,
                                                     std::string_view payload_json) {
    if (auto checked = check_event(event, payload_json); !checked) return checked;
    Event delivered{std::string(event), std::string(payload_json)};
    // The label narrows down the pages only; native listeners get the event as well. A label that
    // matches no window is not an error.
    impl_->listeners.deliver(delivered);
    post_to_gui([core = impl_.get(), delivered, label = std::string(window_label)] {
        core->ui_deliver_to_pages(&label, delivered);
    });
    return {};
}

ListenerId Application::listen(std::string event, EventHandler handler) {
    return impl_->listeners.listen(std::move(event), std::move(handler));
}

void Application::unlisten(ListenerId id) { impl_->listeners.unlisten(id); }

std::optional<std::string> Application::current_deep_link() const {
    // Copied under the lock, as the GUI thread may replace the link at any time.
    std::lock_guard lock(impl_->link_mutex);
    return impl_->current_link;
}

Result<std::optional<std::string>> deep_link_in(const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& schemes) {
    // Only the program name plus a single argument can be a link: {"app", "ravo:/x"} is examined,
    // {"app", "--flag", "ravo:/x"} is not.
    if (arguments.size() != 2) return std::nullopt;
    const std::string& text = arguments[1];
    const char* scheme = g_uri_peek_scheme(text.c_str());  // lower case, interned
    bool listed = false;
    // Text without a scheme, such as a file name, gives null and matches nothing. Case is ignored
    // because the configured schemes may be written in capitals.
    for (auto& wanted : schemes) listed = listed || (scheme && g_ascii_strcasecmp(wanted.c_str(), scheme) == 0);
    if (!listed) return std::nullopt;
    // The link may carry a sign-in token: the refusal names its size, never its text.
    auto refused = [&](std::string_view why) {
        return failure(Error::Kind::invalid_input,
                       "deep link of " + std::to_string(text.size()) + " bytes refused: " + std::string(why));
    };
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return refused("not UTF-8");
    // The encoded flag keeps escapes in the path and query as they came, so "%2F" does not turn
    // into a separator.
    detail::UriHandle uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri) return refused("not a valid URL");
    // GLib writes no text for a URL without a host whose path starts with
    // "//" once its dot segments are gone ("ravo:/.//"): no URL reads back so.
    const char* path = g_uri_get_path(uri.get());
    if (!g_uri_get_host(uri.get()) && path && path[0] == '/' && path[1] == '/')
        return refused("its path cannot be written without a host");
    detail::CString written(g_uri_to_string(uri.get()));
    if (!written) return refused("it cannot be written back");
    // GLib writes a host with its escapes decoded; a host written with
    // escapes is handed on as written, for the handler to judge.
    std::string_view host = ravo_core::written_url_host(text);
    if (host.find('%') != std::string_view::npos) return std::optional<std::string>(text);
    // Other links come back in GLib's spelling, for example with "RAVO:" in lower case.
    return std::optional<std::string>(written.get());
}

}  // namespace shell
