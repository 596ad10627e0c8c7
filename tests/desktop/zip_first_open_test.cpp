// Two exports at once must both succeed even when they are the first archives
// a process builds. Each round is a fresh process (a fork of this one, which
// never builds an archive itself), where several threads start a bundle at
// the same instant; any export that fails fails the run.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/commands/support_bundle.h"

namespace {

namespace fs = std::filesystem;
using namespace ravo_desktop::commands;

constexpr int rounds = 300;
constexpr int threads_per_round = 8;

// One round, in the child: the number of exports that failed.
int race_first_exports(const fs::path& directory) {
    const std::vector<BundleEntry> entries{{"manifest.json", "{}"}, {"logs.json", "[]"}};
    std::atomic<int> ready = 0;
    std::atomic<int> failed = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_per_round; ++t)
        threads.emplace_back([&, t] {
            // Spinning, not sleeping: the threads leave the gate together.
            ready.fetch_add(1);
            while (ready.load() < threads_per_round) {
            }
            auto written = write_bundle(directory, entries, ravo_core::Timestamp::from_unix(1'800'000'000 + t));
            if (!written) {
                std::fprintf(stderr, "export failed: %s\n", written.error().message.c_str());
                failed.fetch_add(1);
            }
        });
    for (auto& thread : threads) thread.join();
    return failed.load();
}

}  // namespace

int main() {
    char pattern[] = "/tmp/ravo-zip-first-open-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    int failed_rounds = 0;
    for (int round = 0; round < rounds; ++round) {
        fs::path directory = root / std::to_string(round);
        fs::create_directory(directory);
        pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) ::_exit(race_first_exports(directory) == 0 ? 0 : 1);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_rounds;
        fs::remove_all(directory);
    }
    fs::remove_all(root);
    if (failed_rounds) std::fprintf(stderr, "%d of %d rounds had a failed export\n", failed_rounds, rounds);
    return failed_rounds == 0 ? 0 : 1;
}
