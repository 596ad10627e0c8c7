// The application's real pages on the shell, without the application: the
// embedded asset table and the capability are the real ones; the dispatcher
// answers get_menu from a file the test rewrites between cases, the shell's
// wizard-sheet questions as an application without a wizard window would, and
// any other command from a file of canned replies. With --stand-in-views the
// view slots hold small stand-in views so the shell page is tested on its own. With
// --window LABEL the one window is that row of the window table (its label,
// page, size and frame) instead of the shell window. With --time-scale S
// (0 < S <= 1) the pages' pauses and polls and the canned replies' delays take
// S of their time.
// Every observation the tests make is one line on standard output.
#include "core/ipc.h"
#include "core/record.h"
#include "desktop/config/app_context.h"
#include "desktop/config/capability.h"
#include "desktop/config/web_assets.h"
#include "desktop/config/window_table.h"
#include "shell/application.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// View directories whose fragment, module and style sheet the harness
// supplies; `diagnostics` is withheld, to stand for a view not built yet.
constexpr std::array<std::string_view, 5> stand_in_views = {"connected-tools", "inspector", "logs", "settings",
                                                            "wizard"};
constexpr std::string_view withheld_view = "diagnostics";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each stand-in records its mounts and unmounts in window.__standIns.
std::optional<shell::AssetResponse> stand_in(std::string_view path) {
    for (std::string_view view : stand_in_views) {
        std::string dir = "/" + std::string(view) + "/";
        if (!path.starts_with(dir)) continue;
        std::string_view file = path.substr(dir.size());
        if (file == "view.html")
            return shell::AssetResponse{200, "text/html", std::nullopt,
                replace_all(R"(<section class="view-root stand-in" data-stand-in="@"><div class="view-head"><h1>@</h1></div></section>)",
                            "@", view)};
        if (file == "main.js")
            return shell::AssetResponse{200, "text/javascript", std::nullopt,
                replace_all("const log = (window.__standIns = window.__standIns || []);\n"
                            "export function mount(root) { log.push('mount @:' + root.dataset.standIn); }\n"
                            "export function unmount() { log.push('unmount @'); }\n",
                            "@", view)};
        if (file == "styles.css")
            return shell::AssetResponse{200, "text/css", std::nullopt, ".stand-in { padding: 8px; }\n"};
    }
    return std::nullopt;
}

shell::AssetResponse from_table(const ravo_desktop::config::WebResponse& served) {
    return {served.status, served.content_type, served.content_security_policy,
            std::string(served.body.begin(), served.body.end())};
}

// The pages read their time scale from this module; the harness serves it
// with the test's scale in place of the application's.
constexpr std::string_view time_scale_path = "/time-scale.js";
constexpr std::string_view time_scale_line = "const TIME_SCALE = 1;";

shell::AssetResponse serve(const ravo_desktop::config::WebAssetTable& table, std::string_view path, bool stand_ins,
                           const std::string& time_scale) {
    if (stand_ins) {
        if (path.starts_with("/" + std::string(withheld_view) + "/"))
            return {500, "text/plain", std::nullopt, "asset not found: " + std::string(path.substr(1))};
        if (auto stood_in = stand_in(path)) return *stood_in;
    }
    // Fixture pages get the policy of a page without inline scripts; their
    // modules are served as scripts.
    constexpr std::string_view fixture_prefix = "/__pages/";
    if (path.starts_with(fixture_prefix) && path.find("..") == std::string_view::npos) {
        std::string body = read_file(std::string(PAGES_FIXTURE) + "/" + std::string(path.substr(fixture_prefix.size())));
        if (body.empty()) return {404, "text/plain", std::nullopt, "no fixture " + std::string(path)};
        if (path.ends_with(".js")) return {200, "text/javascript", std::nullopt, std::move(body)};
        auto hashes = table.page_hashes(path);
        return {200, "text/html", ravo_desktop::config::page_policy(ravo_desktop::config::content_security_policy, hashes),
                std::move(body)};
    }
    auto served = from_table(ravo_desktop::config::serve_web_asset(table, ravo_desktop::config::content_security_policy, path));
    if (path == time_scale_path)
        served.body = replace_all(served.body, time_scale_line, "const TIME_SCALE = " + time_scale + ";");
    return served;
}

// The canned MenuViewModel, read afresh for every call; the word "offline"
// makes the call fail as a dead daemon would.
void answer_get_menu(const std::string& menu_file, shell::ReplyChannel& reply) {
    std::string text = read_file(menu_file);
    if (text.starts_with("offline")) {
        reply.reject(ravo_core::ipc_error_to_json({ravo_core::ErrorCode::internal, "daemon unreachable"}));
        return;
    }
    auto model = ravo_core::json::read<ravo_core::MenuViewModel>(text);
    if (!model) {
        reply.reject_text("harness: the canned menu is no MenuViewModel: " + model.error().text());
        return;
    }
    auto written = ravo_core::json::write(*model);
    if (written) reply.resolve(*written);
    else reply.reject_text("harness: " + written.error().text());
}

// Canned answers kept back until the test releases them, in call order.
struct HeldReply {
    std::string command;
    std::function<void()> answer;
};

// The replies file is a JSON object from command name to its canned answer:
// {"resolve": value} or {"reject": value}, optionally with "delay_ms", or with
// "hold": true to wait for harness_release. It is read afresh for every call,
// so a test rewrites it between cases.
bool answer_canned(const std::string& replies_file, double time_scale, shell::Invocation& invocation,
                   std::vector<HeldReply>& held) {
    if (replies_file.empty()) return false;
    auto replies = ravo_core::json::read<std::map<std::string, ravo_core::json::RawJson>>(read_file(replies_file));
    if (!replies) return false;
    auto found = replies->find(invocation.command);
    if (found == replies->end()) return false;
    struct Canned {
        std::optional<ravo_core::json::RawJson> resolve;
        std::optional<ravo_core::json::RawJson> reject;
        std::optional<std::uint32_t> delay_ms;
    };
    auto canned = ravo_core::json::read<std::map<std::string, ravo_core::json::RawJson>>(found->second.text);
    if (!canned) {
        invocation.reply.reject_text("harness: canned reply of " + invocation.command + " is no object");
        return true;
    }
    auto member = [&](std::string_view key) -> std::optional<std::string> {
        auto at = canned->find(std::string(key));
        if (at == canned->end()) return std::nullopt;
        return at->second.text;
    };
    std::chrono::duration<double, std::milli> delay{0};
    if (auto text = member("delay_ms")) delay = decltype(delay)(std::strtod(text->c_str(), nullptr) * time_scale);
    auto resolve = member("resolve");
    auto reject = member("reject");
    auto reply = std::make_shared<shell::ReplyChannel>(std::move(invocation.reply));
    auto answer = [reply, resolve, reject] {
        if (resolve) reply->resolve(*resolve);
        else reply->reject(reject ? *reject : "null");
    };
    if (member("hold") == "true") {
        say("held " + invocation.command);
        held.push_back({invocation.command, std::move(answer)});
        return true;
    }
    if (delay.count() <= 0) {
        answer();
        return true;
    }
    std::thread([delay, answer = std::move(answer)] {
        std::this_thread::sleep_for(delay);
        answer();
    }).detach();
    return true;
}

// Runs before the page's own scripts, as the application's error forwarder
// does: what the page reports and what its policy refused, for the tests.
constexpr std::string_view page_recorder = R"js((() => {
  const record = { errors: [], warnings: [], violations: [] };
  Object.defineProperty(window, '__pageRecord', { value: record });
  const text = (args) => args.map((a) => (typeof a === 'string' ? a : String(a && a.stack || a))).join(' ');
  const error = console.error.bind(console);
  const warn = console.warn.bind(console);
  console.error = (...args) => { record.errors.push(text(args)); error(...args); };
  console.warn = (...args) => { record.warnings.push(text(args)); warn(...args); };
  window.addEventListener('error', (e) => record.errors.push('uncaught: ' + e.message));
  window.addEventListener('unhandledrejection', (e) => record.errors.push('unhandledrejection: ' + String(e.reason)));
  document.addEventListener('securitypolicyviolation',
    (e) => record.violations.push(e.effectiveDirective + ' ' + e.blockedURI));
})();)js";

// harness_release {"command": NAME} answers every held call of NAME and
// resolves with their number.
void release_held(std::vector<HeldReply>& held, shell::Invocation& invocation) {
    auto members = ravo_core::json::read<std::map<std::string, ravo_core::json::RawJson>>(invocation.arguments);
    std::optional<std::string> command;
    if (members && members->contains("command"))
        if (auto name = ravo_core::json::read<std::string>(members->at("command").text)) command = *name;
    if (!command) {
        invocation.reply.reject_text("harness_release takes {command}");
        return;
    }
    std::vector<HeldReply> released;
    std::erase_if(held, [&](HeldReply& h) {
        if (h.command != *command) return false;
        released.push_back(std::move(h));
        return true;
    });
    for (auto& h : released) h.answer();
    invocation.reply.resolve(std::to_string(released.size()));
}

void emit_event(shell::Application& app, shell::Invocation& invocation) {
    auto members = ravo_core::json::read<std::map<std::string, ravo_core::json::RawJson>>(invocation.arguments);
    if (!members || !members->contains("event") || !members->contains("payload")) {
        invocation.reply.reject_text("harness_emit takes {event, payload}");
        return;
    }
    auto name = ravo_core::json::read<std::string>(members->at("event").text);
    if (!name) {
        invocation.reply.reject_text("harness_emit: the event name is no text");
        return;
    }
    auto sent = app.emit(*name, members->at("payload").text);
    if (sent) invocation.reply.resolve("null");
    else invocation.reply.reject_text(sent.error().message);
}

}  // namespace

int main(int argc, char** argv) {
    bool automation = false;
    bool stand_ins = false;
    std::string menu_file;
    std::string replies_file;
    std::string window_label = "shell";
    std::string time_scale = "1";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--automation") automation = true;
        else if (arg == "--stand-in-views") stand_ins = true;
        else if (arg == "--menu" && i + 1 < argc) menu_file = argv[++i];
        else if (arg == "--replies" && i + 1 < argc) replies_file = argv[++i];
        else if (arg == "--window" && i + 1 < argc) window_label = argv[++i];
        else if (arg == "--time-scale" && i + 1 < argc) time_scale = argv[++i];
    }
    char* scale_end = nullptr;
    const double scale = std::strtod(time_scale.c_str(), &scale_end);
    if (*scale_end != '\0' || !(scale > 0 && scale <= 1)) {
        std::cerr << "pages_harness: --time-scale takes a number in (0, 1], not " << time_scale << "\n";
        return 2;
    }
    const ravo_desktop::config::WindowRow* row = ravo_desktop::config::find_window(window_label);
    if (!row) {
        std::cerr << "pages_harness: no window " << window_label << " in the window table\n";
        return 2;
    }

    const auto table = ravo_desktop::config::embedded::app_web_assets();
    const auto capability = ravo_desktop::config::app_capability();
    auto clock = ravo_desktop::config::serve_web_asset(table, ravo_desktop::config::content_security_policy, time_scale_path);
    if (std::string(clock.body.begin(), clock.body.end()).find(time_scale_line) == std::string::npos) {
        std::cerr << "pages_harness: " << time_scale_path << " has no `" << time_scale_line << "` to scale\n";
        return 2;
    }
    shell::Application* self = nullptr;
    std::vector<HeldReply> held;  // the dispatcher runs on the GUI thread only

    shell::ApplicationOptions options;
    options.identifier = "com.ravo-labs.pages-harness";
    options.version = "0.2.5";
    options.deep_link_schemes = {"ravo"};
    options.automation = automation;
    options.dark = true;
    options.assets = [table, stand_ins, time_scale](std::string_view path) {
        return serve(table, path, stand_ins, time_scale);
    };
    options.capability = [&capability](std::string_view key, std::string_view label, bool local) {
        bool allowed = ravo_desktop::config::builtin_allowed(capability, key, label, local);
        say("builtin " + std::string(key) + " from " + std::string(label) + (allowed ? " allowed" : " refused"));
        return allowed;
    };
    options.dispatcher = [&self, &held, menu_file, replies_file, scale](shell::Invocation invocation) {
        say("invoke " + invocation.command + " from " + invocation.window_label);
        say("args " + invocation.command + " " + (invocation.raw_arguments ? "raw" : invocation.arguments));
        if (invocation.command == "harness_release") {
            release_held(held, invocation);
            return true;
        }
        if (answer_canned(replies_file, scale, invocation, held)) return true;
        if (invocation.command == "get_menu") {
            answer_get_menu(menu_file, invocation.reply);
            return true;
        }
        // No wizard window here: the shell page may always open its sheet.
        if (invocation.command == "open_wizard_sheet" || invocation.command == "close_wizard_sheet") {
            invocation.reply.resolve(invocation.command == "open_wizard_sheet" ? "true" : "null");
            return true;
        }
        // The test's stand-in for the shell opener: the arguments are the payload.
        if (invocation.command == "harness_navigate") {
            auto sent = self->emit("shell://navigate", invocation.arguments);
            if (sent) invocation.reply.resolve("null");
            else invocation.reply.reject_text(sent.error().message);
            return true;
        }
        // Any event from the native side, as {event, payload}, to every page.
        if (invocation.command == "harness_emit") {
            emit_event(*self, invocation);
            return true;
        }
        return false;
    };
    options.setup = [row](shell::Application& app) -> shell::Result<> {
        shell::WindowOptions window;
        window.label = std::string(row->label);
        window.url = std::string(row->page);
        window.title = std::string(row->title);
        window.inner_size = {row->size.width, row->size.height};
        window.decorations = row->framed;
        window.resizable = row->resizable;
        window.minimizable = row->minimizable;
        window.maximizable = row->maximizable;
        window.visible = true;
        window.initialization_script = std::string(page_recorder);
        auto created = app.create_window(window);
        if (!created) return std::unexpected(created.error());
        // The window stays, so a test may press its close button.
        auto hooked = created->on_close_requested([](const shell::Window& w) {
            say("close requested " + w.label());
            return shell::CloseAction::keep_open;
        });
        if (!hooked) return std::unexpected(hooked.error());
        say("ready");
        return {};
    };
    shell::Application app(std::move(options));
    self = &app;
    return app.run(argc, argv);
}
