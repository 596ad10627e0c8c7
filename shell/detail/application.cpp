#include "shell/application.h"

#include "shell/detail/core.h"
#include "shell/detail/policy.h"
#include "shell/gui_thread.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace shell {

struct Application::Impl : detail::AppCore {};

namespace detail {
namespace {

template <typename Fn>
SignalConnection connect(gpointer instance, const char* signal, Fn fn, gpointer data) {
    return SignalConnection(instance, g_signal_connect(instance, signal, G_CALLBACK(fn), data));
}

std::string page_uri_for(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(app_scheme) + "://" + std::string(app_host) + "/" + std::string(path);
}

}  // namespace

void AppCore::start_ui() {
    if (options.data_directory) {
        auto base = (*options.data_directory / "web").string();
        auto cache = (*options.data_directory / "web-cache").string();
        auto manager = Ref<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
            WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(), "base-cache-directory",
            cache.c_str(), nullptr)));
        web_context = Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    } else {
        web_context = Ref<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    }
    settings = Ref<WebKitSettings>::adopt(webkit_settings_new_with_settings(
        "javascript-can-open-windows-automatically", FALSE, "enable-developer-extras", FALSE,
        "enable-write-console-messages-to-stdout", options.console_to_stdout ? TRUE : FALSE, nullptr));

    std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(
        web_context.get(), scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) {
            serve_scheme_request_ui(static_cast<AppCore*>(data)->options.assets, request);
        },
        this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (options.automation) {
        webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
        connections.push_back(connect(web_context.get(), "automation-started",
            +[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* app = static_cast<AppCore*>(data);
                Handle<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
                webkit_application_info_set_name(info.get(), app->options.identifier.c_str());
                webkit_automation_session_set_application_info(session, info.get());
                g_signal_connect(session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                        return static_cast<AppCore*>(data)->view_for_automation_ui();
                    }), app);
            }, this));
    }
}

WebKitWebView* AppCore::view_for_automation_ui() const {
    const WindowCore* first = nullptr;
    for (auto& [label, core] : windows)
        if (!core->closing() && (!first || core->order() < first->order())) first = core.get();
    return first ? first->view() : nullptr;
}

WindowResult<Window> AppCore::create_window_ui(WindowOptions window_options) {
    if (!web_context) return std::unexpected(WindowError{"the application is not running"});
    if (!valid_window_label(window_options.label))
        return std::unexpected(WindowError{"window label `" + window_options.label +
                                           "` may contain only letters, digits, -, /, : and _"});
    if (find_ui(window_options.label))
        return std::unexpected(WindowError{"a window labelled `" + window_options.label + "` already exists"});
    if (window_options.url.find("://") != std::string::npos || window_options.url.starts_with("//"))
        return std::unexpected(WindowError{"window pages are paths of the application, not `" + window_options.url + "`"});
    auto page = page_uri_for(window_options.url);
    auto label = window_options.label;
    auto core = std::make_shared<WindowCore>(*this, std::move(window_options), ++windows_created);
    windows.emplace(label, core);
    core->build_ui(page);
    // Until the first window exists the application lives on its initial
    // hold (the tray alone); from then on its windows keep it running.
    if (!initial_hold_released) {
        initial_hold_released = true;
        g_application_release(G_APPLICATION(gtk_app.get()));
    }
    return core->handle();
}

std::shared_ptr<WindowCore> AppCore::find_ui(std::string_view label) const {
    auto found = windows.find(label);
    if (found == windows.end() || found->second->closing()) return nullptr;
    return found->second;
}

void AppCore::forget_ui(const WindowCore* core) {
    auto found = windows.find(core->label());
    if (found != windows.end() && found->second.get() == core) windows.erase(found);
}

void AppCore::deliver_to_pages_ui(const std::string* label, const Event& event) {
    std::vector<std::shared_ptr<WindowCore>> targets;
    for (auto& [name, core] : windows)
        if (!label || name == *label) targets.push_back(core);
    for (auto& core : targets) core->deliver_event_ui(event);
}

void AppCore::arrive_ui(const std::vector<std::string>& arguments, const std::string& cwd, bool remote) {
    if (auto link = deep_link_in(arguments, options.deep_link_schemes)) {
        {
            std::lock_guard lock(link_mutex);
            current_link = *link;
        }
        (void)owner->emit(deep_link_event, "[" + json_string(*link) + "]");
    }
    if (remote && options.on_second_instance) options.on_second_instance(*owner, arguments, cwd);
}

void AppCore::destroy_all_ui() {
    auto remaining = std::move(windows);
    windows.clear();
    for (auto& [label, core] : remaining) {
        if (auto* window = gtk_widget_get_toplevel(GTK_WIDGET(core->view()))) gtk_widget_destroy(window);
    }
}

}  // namespace detail

Application::Application(ApplicationOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->options = std::move(options);
}

Application::~Application() = default;

StateRegistry& Application::state() { return impl_->state; }

int Application::run(int argc, char** argv) {
    auto& core = *impl_;
    std::string id = core.options.identifier + ".SingleInstance";
    if (!g_application_id_is_valid(id.c_str())) {
        std::cerr << "application identifier `" << core.options.identifier << "` is not valid\n";
        return 101;
    }
    core.gtk_app = detail::Ref<GtkApplication>::adopt(gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    auto* gapp = G_APPLICATION(core.gtk_app.get());

    // Startup runs in the first instance only, before any hand-over arrives.
    core.connections.push_back(detail::connect(gapp, "startup", +[](GApplication* app, gpointer data) {
        auto& core = *static_cast<Impl*>(data);
        g_application_hold(app);
        core.start_ui();
        if (!core.options.setup) return;
        std::expected<void, std::string> result;
        try {
            result = core.options.setup(*core.owner);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        } catch (...) {
            result = std::unexpected(std::string("unknown failure"));
        }
        if (!result) {
            std::cerr << "Failed to setup app: error encountered during setup hook: " << result.error() << std::endl;
            core.setup_failed = true;
            core.exit_status = 101;
            g_application_quit(app);
        }
    }, &core));
    core.connections.push_back(detail::connect(gapp, "command-line",
        +[](GApplication*, GApplicationCommandLine* command_line, gpointer data) -> int {
            auto& core = *static_cast<Impl*>(data);
            if (core.setup_failed) return 101;
            int count = 0;
            detail::StrVector argv(g_application_command_line_get_arguments(command_line, &count));
            std::vector<std::string> arguments;
            for (int i = 0; i < count; ++i) arguments.emplace_back(argv.get()[i]);
            const char* cwd = g_application_command_line_get_cwd(command_line);
            core.arrive_ui(arguments, cwd ? cwd : "", g_application_command_line_get_is_remote(command_line));
            return 0;
        }, &core));

    int status = g_application_run(gapp, argc, argv);
    core.destroy_all_ui();
    core.connections.clear();
    return core.exit_status.value_or(status);
}

void Application::exit(int status) {
    post_to_gui([core = impl_.get(), status] {
        core->exit_status = status;
        if (core->gtk_app) g_application_quit(G_APPLICATION(core->gtk_app.get()));
    });
}

WindowResult<Window> Application::create_window(WindowOptions options) {
    return run_on_gui([&] { return impl_->create_window_ui(std::move(options)); });
}

std::optional<Window> Application::window(std::string_view label) const {
    return run_on_gui([&]() -> std::optional<Window> {
        if (auto core = impl_->find_ui(label)) return core->handle();
        return std::nullopt;
    });
}

std::expected<void, EventError> Application::emit(std::string_view event, std::string_view payload_json) {
    if (auto checked = check_event(event, payload_json); !checked) return checked;
    Event delivered{std::string(event), std::string(payload_json)};
    impl_->listeners.deliver(delivered);
    post_to_gui([core = impl_.get(), delivered] { core->deliver_to_pages_ui(nullptr, delivered); });
    return {};
}

std::expected<void, EventError> Application::emit_to(std::string_view window_label, std::string_view event,
                                                     std::string_view payload_json) {
    if (auto checked = check_event(event, payload_json); !checked) return checked;
    Event delivered{std::string(event), std::string(payload_json)};
    impl_->listeners.deliver(delivered);
    post_to_gui([core = impl_.get(), delivered, label = std::string(window_label)] {
        core->deliver_to_pages_ui(&label, delivered);
    });
    return {};
}

ListenerId Application::listen(std::string event, EventHandler handler) {
    return impl_->listeners.listen(std::move(event), std::move(handler));
}

void Application::unlisten(ListenerId id) { impl_->listeners.unlisten(id); }

std::optional<std::string> Application::current_deep_link() const {
    std::lock_guard lock(impl_->link_mutex);
    return impl_->current_link;
}

void fatal_exit(std::string_view message) {
    std::cerr << message << std::endl;
    std::exit(101);
}

std::optional<std::string> deep_link_in(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& schemes) {
    if (arguments.size() != 2) return std::nullopt;
    detail::Handle<GUri, g_uri_unref> uri(g_uri_parse(arguments[1].c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri) return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri.get());
    bool listed = false;
    for (auto& wanted : schemes) listed = listed || g_ascii_strcasecmp(wanted.c_str(), scheme) == 0;
    if (!listed) return std::nullopt;
    detail::CString text(g_uri_to_string(uri.get()));
    return std::string(text.get());
}

}  // namespace shell
