// One get_status round trip through the daemon client, against a bare libcurl
// GET on one reused handle to the same URL with the same token.
// The server is the stand-in ravo-daemon next to this executable, started with
// its own HOME; without it, an in-process loopback server answers instead.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "bench/ratio_reporter.h"
#include "core/text.h"
#include "desktop/ipc_client.h"
#include "tests/client/loopback_server.h"

namespace fs = std::filesystem;
using namespace ravo_desktop;

namespace {

constexpr std::string_view status_json =
    R"({"ipc_version":"1","daemon_version":"0.2.5","uptime_secs":5,"api_key_configured":true,)"
    R"("upstream_base":"https://up.example","listen_port":7878,"proxy_state":"running"})";

// The server both benchmarks talk to, with the token the client will find.
struct Target {
    std::string base_url;
    std::string token;
    pid_t daemon = -1;
    std::unique_ptr<test_support::LoopbackServer> fallback;
    fs::path home;

    ~Target() {
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            ::waitpid(daemon, nullptr, 0);
        }
        if (!home.empty()) fs::remove_all(home);
    }
};

fs::path own_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Reads the daemon's one ready line, "listening on 127.0.0.1:<port>".
std::string read_ready_line(int fd) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

bool start_daemon(Target& t) {
    fs::path exe = own_directory() / "ravo-daemon";
    if (!fs::exists(exe)) return false;
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // one log line per request would drown the figures
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(exe.c_str(), "ravo-daemon", "--port", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line = read_ready_line(out[0]);
    ::close(out[0]);
    constexpr std::string_view prefix = "listening on 127.0.0.1:";
    if (pid < 0 || line.rfind(prefix, 0) != 0) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        return false;
    }
    t.daemon = pid;
    t.base_url = "http://127.0.0.1:" + line.substr(prefix.size());
    std::ifstream in(t.home / ".ravo" / "socket-token");
    std::stringstream text;
    text << in.rdbuf();
    t.token = std::string(ravo_core::trim_unicode_space(text.str()));
    return true;
}

Target& target() {
    static Target t;
    static bool ready = [] {
        char pattern[] = "/tmp/ravo-client-bench-XXXXXX";
        t.home = ::mkdtemp(pattern);
        ::setenv("HOME", t.home.c_str(), 1);
        if (start_daemon(t)) {
            std::printf("server: stand-in ravo-daemon at %s\n", t.base_url.c_str());
            return true;
        }
        t.token = "bench-token";
        fs::create_directories(t.home / ".ravo");
        std::ofstream(t.home / ".ravo" / "socket-token") << t.token << "\n";
        t.fallback = std::make_unique<test_support::LoopbackServer>(
            [](const test_support::RawRequest&) { return test_support::answer(200, status_json); });
        t.base_url = t.fallback->base_url();
        std::printf("server: no ravo-daemon beside this executable; in-process loopback server at %s\n",
                    t.base_url.c_str());
        return true;
    }();
    (void)ready;
    return t;
}

void GetStatus_IpcClient(benchmark::State& state) {
    IpcClient client(target().base_url);
    for (auto _ : state) {
        auto status = ipc_client::get_status(client);
        if (!status) {
            state.SkipWithError(ravo_core::display_ipc_error(status.error()).c_str());
            break;
        }
        benchmark::DoNotOptimize(status);
    }
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void GetStatus_BareCurl(benchmark::State& state) {
    std::string url = target().base_url + "/api/status";
    std::string header = "Authorization: Bearer " + target().token;
    std::string body;
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        body.clear();
        long status = 0;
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

BENCHMARK(GetStatus_IpcClient)->UseRealTime();
BENCHMARK(GetStatus_BareCurl)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ipc_client::init_process();
    target();
    auto reporter = run_benchmarks(argc, argv);
    reporter.print_ratio("get_status round trip (client / bare curl)", "GetStatus_IpcClient/real_time",
                         "GetStatus_BareCurl/real_time", 1.2);
}
