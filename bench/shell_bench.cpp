// Page-to-native round trip of a no-op command through the shell's bridge,
// against a bare WebKit script-message round trip in the same run; start to
// first page loaded; resident memory of the main and web processes.
// Latency is taken on the native side, since pages see a coarsened clock.
#include "shell/application.h"

#include <sys/stat.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Both pages make 1101 calls, which is warm_up + measured + 1. A change here must be carried into
// their loops by hand.
constexpr int warm_up = 100;
constexpr int measured = 1000;
// Taken before main runs. When main re-executes itself under xvfb-run, the new process takes a
// fresh time, so starting the X server and the bus is not counted in first_page_ms.
const Clock::time_point started = Clock::now();

const char* bench_page = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><script src="bench.js"></script></body></html>)";
// Each invoke is awaited, so a call leaves only after the one before it was answered. That is what
// makes the gap between two arrivals one round trip.
const char* bench_script = R"((async () => {
  await nativeBridge.invoke('loaded');
  for (let i = 0; i < )" "1101" R"(; i++) await nativeBridge.invoke('noop');
  await nativeBridge.invoke('bridge_done');
})();)";
// Numbers are the timed calls and the one string ends the run; the handler in start_bare tells
// them apart by type.
const char* bare_page = R"(<!doctype html><html><body><script>
(async () => {
  const h = window.webkit.messageHandlers.bare;
  for (let i = 0; i < 1101; i++) await h.postMessage(i);
  h.postMessage('done');
})();
</script></body></html>)";

struct Series {
    std::vector<Clock::time_point> arrivals;
    void arrive() { arrivals.push_back(Clock::now()); }
    // Intervals between consecutive arrivals after the warm-up, in ms: each
    // is one full round trip of a sequential caller.
    std::vector<double> round_trips() const {
        std::vector<double> out;
        // Each step looks back one arrival, so with 1101 of them i runs from 101 to 1100 and gives
        // 1000 intervals. With 101 arrivals or fewer the result is empty.
        for (std::size_t i = warm_up + 1; i < arrivals.size(); ++i)
            out.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
        std::sort(out.begin(), out.end());
        return out;
    }
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // With 1000 samples, 0.5 picks index 500 and 0.99 picks index 990. The min keeps p = 1 on the
    // last element instead of one past it.
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

long rss_kib(const std::string& status_path) {
    std::ifstream status(status_path);
    // The line has the form "VmRSS:  1234 kB". The number follows the 6 bytes of the label; strtol
    // skips the blanks and stops at the unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    // A process that ended before its file could be opened also counts as 0.
    return 0;
}

// Finds the web processes by going through /proc for direct children of this process; a grandchild
// is not printed.
void print_memory() {
    std::printf("resident memory: main process %.1f MB\n", rss_kib("/proc/self/status") / 1024.0);
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (auto* entry = readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The name in parentheses may itself contain blanks or ')', so the last ')' ends it. A
        // process that has just ended leaves the text empty and is skipped.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        auto open = text.find('(');
        std::string name = text.substr(open + 1, close - open - 1);
        // In "42 (web) S 7" the parent's pid, 7, starts 4 bytes after the ')': past a blank, the
        // state letter and another blank.
        long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
        if (parent != getpid()) continue;
        std::printf("resident memory: %s (pid %s) %.1f MB\n", name.c_str(), pid.c_str(),
                    rss_kib("/proc/" + pid + "/status") / 1024.0);
    }
    closedir(proc);
}

// Lives in main and is reached by the dispatcher and, as a raw pointer, by the bare view's signal
// handler, so it must outlive app.run. The two series do not overlap: bridge_done starts the bare
// one, whose closing string prints the report and ends the application.
struct Bench {
    shell::Application* app = nullptr;
    Series bridge;
    Series bare;
    double first_page_ms = 0;

    void report() {
        auto b = bridge.round_trips();
        auto r = bare.round_trips();
        double bm = percentile(b, 0.5), rm = percentile(r, 0.5);
        std::printf("bridge round trip (no-op command, %zu sequential calls): median %.3f ms, p99 %.3f ms\n", b.size(),
                    bm, percentile(b, 0.99));
        std::printf("bare script-message round trip (%zu sequential calls): median %.3f ms, p99 %.3f ms\n", r.size(),
                    rm, percentile(r, 0.99));
        // Without bare intervals rm is 0, and the ratio prints as 0.00 instead of dividing by
        // zero.
        std::printf("bridge / bare, median: %.2fx (goal: at most 1.3x)\n", rm > 0 ? bm / rm : 0.0);
        std::printf("start to first page loaded: %.0f ms\n", first_page_ms);
        print_memory();
        std::fflush(stdout);
    }

    // The bare round trip: a second view whose handler answers at once.
    void start_bare() {
        auto* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
        // The detail after "::" must equal the name registered above, or the handler is not called
        // for this page's messages.
        g_signal_connect(content, "script-message-with-reply-received::bare",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                        gpointer data) -> gboolean {
                             auto* self = static_cast<Bench*>(data);
                             if (jsc_value_is_string(message)) {
                                 self->report();
                                 self->app->exit(0);
                                 return FALSE;
                             }
                             // Stamped before the answer is made, as the dispatcher stamps noop
                             // before it resolves, so both series measure the same span.
                             self->bare.arrive();
                             JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "0null");
                             webkit_script_message_reply_return_value(reply, value);
                             g_object_unref(value);
                             return TRUE;
                         }),
                         this);
        auto* view = webkit_web_view_new_with_user_content_manager(content);
        // The view keeps its own reference to the manager, so the one from the constructor can go.
        g_object_unref(content);
        auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show_all(window);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), bare_page, "about:blank");
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The marker variable stops an inner run that still has no DISPLAY from starting xvfb-run over
    // and over.
    if (!g_getenv("DISPLAY") && !g_getenv("SHELL_BENCH_INNER")) {
        // Headless machines: run inside a private X server and session bus.
        setenv("SHELL_BENCH_INNER", "1", 1);
        // A private bus whose only service directory is empty, so no
        // installed service (the accessibility bus) is started for the run.
        char dir[] = "/tmp/ravo-shell-bench-XXXXXX";
        if (!mkdtemp(dir)) return 1;
        std::string services = std::string(dir) + "/services", config = std::string(dir) + "/bus.conf";
        mkdir(services.c_str(), 0700);
        if (FILE* f = std::fopen(config.c_str(), "w")) {
            std::fprintf(f,
                         "<busconfig><type>session</type><listen>unix:tmpdir=%s</listen>"
                         "<servicedir>%s</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                         dir, services.c_str());
            std::fclose(f);
        }
        setenv("NO_AT_BRIDGE", "1", 0);
        std::string config_arg = "--config-file=" + config;
        // On success this does not return, and main starts afresh inside the X server. Reaching
        // perror means that xvfb-run could not be started.
        execlp("xvfb-run", "xvfb-run", "-a", "dbus-run-session", config_arg.c_str(), "--", argv[0],
               static_cast<char*>(nullptr));
        std::perror("xvfb-run");
        return 1;
    }
    // Declared before app and so destroyed after it, since the dispatcher that app receives refers
    // to it.
    Bench bench;
    shell::ApplicationOptions options;
    options.identifier = "com.ravo-labs.bench";
    options.version = "0";
    // The page's policy refuses inline scripts, which is why bench.js is an asset of its own.
    options.assets = [](std::string_view path) -> shell::AssetResponse {
        if (path == "/bench.html") return {200, "text/html", "default-src 'self'", bench_page};
        if (path == "/bench.js") return {200, "text/javascript", std::nullopt, bench_script};
        return {404, "text/plain", std::nullopt, "not found"};
    };
    options.capability = [](std::string_view, std::string_view, bool local) { return local; };
    options.dispatcher = [&bench](shell::Invocation invocation) {
        if (invocation.command == "noop") {
            bench.bridge.arrive();
        } else if (invocation.command == "loaded") {
            // Taken when the page's first command arrives, so it includes fetching bench.js and
            // one hop from page to native.
            bench.first_page_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        } else if (invocation.command == "bridge_done") {
            bench.start_bare();
        } else {
            // An unknown command is left without a reply here; the three known ones all resolve
            // below.
            return false;
        }
        invocation.reply.resolve("null");
        return true;
    };
    options.setup = [](shell::Application& app) -> shell::Result<> {
        shell::WindowOptions window;
        window.label = "bench";
        window.url = "bench.html";
        window.visible = true;
        if (auto created = app.create_window(window); !created) return std::unexpected(created.error());
        return {};
    };
    shell::Application app(std::move(options));
    // Must be set before run, because the bare handler ends the application through this pointer.
    bench.app = &app;
    (void)argc;
    char* plain_argv[] = {argv[0], nullptr};
    return app.run(1, plain_argv);
}
