// One get_status round trip through the daemon client, against a bare libcurl
// GET on one reused handle to the same URL with the same token.
// The server is the stand-in ravo-daemon next to this executable.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/ratio_reporter.h"
#include "desktop/client/ipc_client.h"
#include "tests/support/standin_daemon.h"

namespace fs = std::filesystem;
using namespace ravo_desktop;
using namespace ravo_desktop::client;

namespace {

// The stand-in daemon both benchmarks talk to, with its own HOME, which the
// client shares so that it finds the daemon's token.
struct Target {
    // Declared before daemon because the daemon is built on this path. It stays empty until
    // target() has made the directory.
    fs::path home;
    std::unique_ptr<ravo_test::StandInDaemon> daemon;

    ~Target() {
        // The daemon object goes first, since it was started with home as its HOME and must not
        // lose that directory while it is in use.
        daemon.reset();
        // The check skips the delete when no directory was made. The whole temporary tree goes,
        // token included.
        if (!home.empty()) fs::remove_all(home);
    }
};

Target& target() {
    static Target t;
    // A function-local static runs this lambda once, on the first call. Because t is already
    // constructed by then, the exit below still runs its destructor and removes the directory.
    static bool started = [] {
        char pattern[] = "/tmp/ravo-client-bench-XXXXXX";
        t.home = ::mkdtemp(pattern);
        ::setenv("HOME", t.home.c_str(), 1);
        // The link gives the path of the running executable, so the daemon is found whatever the
        // working directory is.
        fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "ravo-daemon";
        t.daemon = std::make_unique<ravo_test::StandInDaemon>(exe, t.home, std::vector<std::string>{"--port", "0"});
        if (!t.daemon->ready()) {
            std::fprintf(stderr, "the stand-in ravo-daemon beside this benchmark did not start\n");
            std::exit(1);
        }
        std::printf("server: stand-in ravo-daemon at %s\n", t.daemon->base_url().c_str());
        return true;
    }();
    (void)started;
    return t;
}

void GetStatus_IpcClient(benchmark::State& state) {
    // Built outside the loop, so that the loop times get_status alone.
    IpcClient client(target().daemon->base_url());
    for (auto _ : state) {
        auto status = client::get_status(client);
        if (!status) {
            state.SkipWithError(ravo_core::display_ipc_error(status.error()).c_str());
            break;
        }
        benchmark::DoNotOptimize(status);
    }
}

// libcurl may hand over one response body in several pieces, so this appends. Returning any other
// number than the bytes offered would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void GetStatus_BareCurl(benchmark::State& state) {
    std::string url = target().daemon->base_url() + "/api/status";
    std::string header = "Authorization: Bearer " + target().daemon->token();
    std::string body;
    // One handle serves the whole run, which lets libcurl keep the connection open between
    // requests.
    CURL* easy = curl_easy_init();
    // libcurl keeps a pointer to this list and does not copy it, so it is freed only after the
    // last transfer.
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        // Without this the string would grow by one response on each pass.
        body.clear();
        long status = 0;
        // The status is read only after a transfer that succeeded. Demanding 200 keeps a quick
        // error reply from being timed as a result.
        if (curl_easy_perform(easy) != CURLE_OK ||
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
            state.SkipWithError("bare GET failed");
            break;
        }
        benchmark::DoNotOptimize(body);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

// Wall time is needed because the daemon's share of the work is in another process. It also adds
// "/real_time" to the names, which the lookup in main must spell out.
BENCHMARK(GetStatus_IpcClient)->UseRealTime();
BENCHMARK(GetStatus_BareCurl)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    client::init_process();
    // Starts the daemon up front, so a failed start ends the program before anything is measured.
    target();
    auto reporter = run_benchmarks(argc, argv);
    // For example, 230 us against 200 us prints 1.15x and meets the goal. A missed goal only
    // changes the text, not the exit status.
    reporter.print_ratio("get_status round trip (client / bare curl)", "GetStatus_IpcClient/real_time",
                         "GetStatus_BareCurl/real_time", 1.2);
}
