// One daemon-backed page command (list_activity, 50 entries) through the
// whole dispatcher (task hand-over, argument reading, JSON reply, hop back to
// the GUI thread) against the bare client call in the same run; and the
// support-bundle export of a realistic daemon state (500 log lines, 100
// activity entries). The server is the stand-in ravo-daemon next to this executable.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "bench/ratio_reporter.h"
#include "desktop/app/app_state.h"
#include "desktop/client/ipc_client.h"
#include "desktop/commands/commands.h"
#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/runtime.h"
#include "tests/support/files.h"
#include "tests/support/standin_daemon.h"

namespace fs = std::filesystem;
using namespace ravo_desktop;

namespace {

// What the benchmarks here share: a temporary home, the daemon running on it, and an application
// whose managed state holds a client for that daemon. Teardown runs against the order of set-up:
// first the application that uses the daemon, then the daemon that uses the directory, and the
// directory last.
struct Target {
    fs::path home;
    std::unique_ptr<ravo_test::StandInDaemon> daemon;
    std::unique_ptr<shell::Application> app;

    ~Target() {
        app.reset();
        daemon.reset();
        if (!home.empty()) fs::remove_all(home);
    }
};

// Posts a JSON body to one of the daemon's test endpoints, with the client's own request helpers
// and auth header. Any failure ends the program, because the figures would mean nothing without
// the intended daemon state.
void control(const client::IpcClient& c, const std::string& path, const std::string& body) {
    auto request = client::add_auth_header(client::start_request(c.client, "POST", client::join_url(c.base_url, path)));
    request.body = body;
    request.headers.push_back({"Content-Type", "application/json"});
    auto reply = client::send(request);
    if (!reply || reply->status != 200) {
        std::fprintf(stderr, "test control %s failed\n", path.c_str());
        std::exit(1);
    }
}

Target& target() {
    static Target t;
    // The steps depend on each other: the environment is set before the daemon and the application
    // exist, the daemon must be ready before it is sent requests, and its state is filled before
    // anything is timed.
    static bool started = [] {
        char pattern[] = "/tmp/ravo-commands-bench-XXXXXX";
        t.home = ::mkdtemp(pattern);
        ::setenv("HOME", t.home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (t.home / ".config").c_str(), 1);
        // Points the XDG download directory into the temporary home, so exported bundles land
        // there and not in the user's real downloads.
        ravo_test::put(t.home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        // ExportSupportBundle lists this directory, and a directory_iterator throws if it is
        // missing.
        fs::create_directories(t.home / "Downloads");
        fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "ravo-daemon";
        t.daemon = std::make_unique<ravo_test::StandInDaemon>(exe, t.home);
        if (!t.daemon->ready()) {
            std::fprintf(stderr, "the stand-in ravo-daemon beside this benchmark did not start\n");
            std::exit(1);
        }
        client::IpcClient c(t.daemon->base_url());
        // A still state with 500 routed requests: 500 activity entries and log lines.
        control(c, "/__test/demo", R"({"ticking":false})");
        control(c, "/__test/traffic", R"({"requests":500})");
        t.app = std::make_unique<shell::Application>(shell::ApplicationOptions{});
        // Commands and benchmarks look this state up by its type, app::AppState. The client in it
        // carries the same URL as the one that set up the daemon.
        t.app->state().manage(std::make_shared<app::AppState>(app::AppState{c}));
        std::printf("server: stand-in ravo-daemon at %s\n", t.daemon->base_url().c_str());
        return true;
    }();
    (void)started;
    return t;
}

// One page call; this thread plays the GUI thread and pumps until the reply.
std::optional<commands::Reply> invoke(const std::string& command, const std::string& arguments) {
    // The reply callback writes to this local by reference, so the function must not return before
    // the callback has run. The loop below ensures that. Its TRUE argument makes each iteration
    // sleep until a source is ready instead of spinning, and if no reply came it would wait for
    // ever.
    std::optional<commands::Reply> reply;
    shell::dispatch_invocation(
        [](shell::Invocation i) { return commands::invoke_handler(*target().app, std::move(i)); }, command, arguments,
        false, "main", [&reply](bool resolved, std::string json) { reply = commands::Reply{resolved, std::move(json)}; });
    while (!reply) g_main_context_iteration(nullptr, TRUE);
    return reply;
}

void ListActivity_Dispatcher(benchmark::State& state) {
    for (auto _ : state) {
        // The limit matches the 50 that both client benchmarks ask for, so the ratios compare
        // equal work.
        auto reply = invoke("list_activity", R"({"limit":50})");
        if (!reply->resolved) {
            // For a call that did not resolve, json holds the error, which becomes the benchmark's
            // message.
            state.SkipWithError(reply->json.c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void ListActivity_IpcClient(benchmark::State& state) {
    const auto& client = target().app->state().get<app::AppState>()->client;
    for (auto _ : state) {
        auto entries = client::list_activity(client, 50);
        // The size check guards the baseline: a shorter list would be faster to fetch and would
        // make the dispatcher look worse.
        if (!entries || entries->size() != 50) {
            state.SkipWithError("list_activity did not give 50 entries");
            break;
        }
        benchmark::DoNotOptimize(entries);
    }
}

// The same call run as a task on a runtime worker, waited for by this
// thread: what the hand-over to another thread costs by itself.
void ListActivity_OnWorker(benchmark::State& state) {
    const auto& client = target().app->state().get<app::AppState>()->client;
    for (auto _ : state) {
        // The lambda may capture by reference because get() blocks until the task is done, so
        // client outlives its use.
        auto entries = shell::spawn([&] { return client::list_activity(client, 50); }).get();
        if (!entries) {
            state.SkipWithError("list_activity failed");
            break;
        }
        benchmark::DoNotOptimize(entries);
    }
}

void ExportSupportBundle(benchmark::State& state) {
    for (auto _ : state) {
        auto reply = invoke("export_support_bundle", "{}");
        if (!reply->resolved) {
            state.SkipWithError(reply->json.c_str());
            break;
        }
        // The clean-up is left out of the timing. It keeps the directory from filling with one
        // bundle after another over the run.
        state.PauseTiming();
        for (const auto& entry : fs::directory_iterator(target().home / "Downloads")) fs::remove(entry.path());
        state.ResumeTiming();
    }
}

BENCHMARK(ListActivity_Dispatcher)->UseRealTime();
BENCHMARK(ListActivity_IpcClient)->UseRealTime();
BENCHMARK(ListActivity_OnWorker)->UseRealTime();
// The unit changes only the console table; real_seconds still returns seconds.
BENCHMARK(ExportSupportBundle)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    client::init_process();
    // This thread has to own the default main context to iterate it in invoke. Holding it for the
    // whole run keeps another thread from taking it between calls.
    if (!g_main_context_acquire(nullptr)) return 1;
    target();
    auto reporter = run_benchmarks(argc, argv);
    reporter.print_ratio("list_activity, 50 entries (dispatcher / client)", "ListActivity_Dispatcher/real_time",
                         "ListActivity_IpcClient/real_time", 1.2);
    // Both ratios share one baseline, so they can be set against each other. With 1.15x for the
    // dispatcher and 1.10x for the worker, about 0.05 of a client call is left for the
    // dispatcher's other steps.
    reporter.print_ratio("list_activity on a worker (worker / client)", "ListActivity_OnWorker/real_time",
                         "ListActivity_IpcClient/real_time", 1.2);
    // Empty if the benchmark was filtered out on the command line, and then nothing is printed.
    // Otherwise 0.0125 s comes out as 12.5 ms.
    if (auto seconds = reporter.real_seconds("ExportSupportBundle/real_time"))
        std::printf("export_support_bundle, 500 log lines and 100 activity entries: %.1f ms\n", *seconds * 1e3);
}
