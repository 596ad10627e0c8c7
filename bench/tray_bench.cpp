// The tray's menu installs at 10 to 1000 tools: the longest the GUI thread is
// held (a heartbeat on it measures the gaps) and the CPU of a pass whose only
// change is today's spend, as a share of one core at the refresh cadence.
// Run by tray_bench.py, which gives it a session bus and a tray host.
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/tray/menu_state.h"
#include "desktop/tray/tray.h"
#include "shell/gui_thread.h"
#include "shell/tray.h"

namespace {

using namespace ravo_core;
using Clock = std::chrono::steady_clock;
using ravo_desktop::tray::build_full_tray_menu;

constexpr double pass_seconds = ravo_desktop::tray::online_wait.count();
constexpr int label_passes = 20;

MenuViewModel model(int tools, double spend) {
    MenuViewModel m;
    m.status = {"1", "0.9.1", 120, true, "https://api.example", 7878, ProxyState::running};
    m.spend_today_usd = spend;
    m.savings_today_usd = spend / 4;
    for (int i = 0; i < tools; ++i) {
        ToolWiring t;
        t.id = {"tool-" + std::to_string(i)};
        t.status = i % 2 ? WiringStatus::unconfigured : WiringStatus::routed;
        t.descriptor = ToolDescriptor{t.id, "Tool " + std::to_string(i), "1.0", "/home/u/.tool", {}};
        m.tools.push_back(std::move(t));
    }
    return m;
}

// The longest gap between beats of a 2 ms timer on the GUI thread.
struct Heartbeat {
    std::atomic<std::int64_t> last_ns{0};
    std::atomic<std::int64_t> worst_ns{0};

    static std::int64_t now() { return Clock::now().time_since_epoch().count(); }
    void reset() {
        last_ns = now();
        worst_ns = 0;
    }
    static gboolean beat(gpointer self) {
        auto* h = static_cast<Heartbeat*>(self);
        std::int64_t t = now();
        h->worst_ns = std::max<std::int64_t>(h->worst_ns, t - h->last_ns);
        h->last_ns = t;
        return G_SOURCE_CONTINUE;
    }
    double worst_ms() const { return double(worst_ns) / 1e6; }
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Lets the GUI thread finish what an install left for later (the old menu's
// teardown, the exported menu's idle updates) and returns the worst gap.
double settle(Heartbeat& beat) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    shell::run_on_gui([] { return 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return beat.worst_ms();
}

struct Figures {
    int tools;
    double first_ms, relabel_ms, relabel_cpu_ms, replace_ms;
};

Figures measure(shell::Tray& tray, Heartbeat& beat, int tools) {
    Figures f{tools, 0, 0, 0, 0};
    beat.reset();
    (void)tray.set_menu(build_full_tray_menu(model(tools, 1.0)));
    f.first_ms = settle(beat);

    // What the heartbeat and the settling cost alone, taken off each pass.
    double idle0 = cpu_seconds();
    (void)settle(beat);
    double idle_cpu = cpu_seconds() - idle0;

    double worst = 0, cpu = 0;
    for (int i = 1; i <= label_passes; ++i) {
        auto menu = build_full_tray_menu(model(tools, 1.0 + 0.01 * i));
        beat.reset();
        double c0 = cpu_seconds();
        (void)tray.set_menu(std::move(menu));
        worst = std::max(worst, settle(beat));
        cpu += std::max(0.0, cpu_seconds() - c0 - idle_cpu);
    }
    f.relabel_ms = worst;
    f.relabel_cpu_ms = 1000 * cpu / label_passes;

    beat.reset();
    (void)tray.set_menu(build_full_tray_menu(model(tools + 1, 2.0)));
    f.replace_ms = settle(beat);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // --host-reads: a host reads the layout too, so the gaps are not the edits' alone.
    bool host_reads = false;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--host-reads")
            host_reads = true;
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {10, 100, 1000};
    auto tray = shell::ui_create_tray({.id = "bench-tray", .icon_path = "application-x-executable",
                                       .title = "Bench", .menu = ravo_desktop::tray::build_initial_tray_menu(),
                                       .on_click = {}});
    if (!tray || !(*tray)->shown()) {
        std::fprintf(stderr, "tray_bench: no tray: %s\n", tray ? "no AppIndicator" : tray.error().message.c_str());
        return 1;
    }
    Heartbeat beat;
    g_timeout_add(2, Heartbeat::beat, &beat);
    int status = 0;
    std::thread driver([&] {
        std::vector<Figures> all;
        for (int n : sizes) {
            // Each size starts from a small menu, as the application does.
            (void)(*tray)->set_menu(ravo_desktop::tray::build_initial_tray_menu());
            all.push_back(measure(**tray, beat, n));
        }
        std::printf("%-6s %14s %18s %22s %16s %14s\n", "tools", "first (ms)", "label pass (ms)",
                    "label pass CPU (ms)", "share of core", "replace (ms)");
        for (const Figures& f : all)
            std::printf("%-6d %14.1f %18.1f %22.2f %15.3f%% %14.1f\n", f.tools, f.first_ms, f.relabel_ms,
                        f.relabel_cpu_ms, 100 * f.relabel_cpu_ms / 1000 / pass_seconds, f.replace_ms);
        std::printf("longest GUI-thread hold: the largest of first, label pass and replace\n");
        for (const Figures& f : all) {
            double worst = std::max({f.first_ms, f.relabel_ms, f.replace_ms});
            bool big = f.tools >= 1000 && !host_reads;
            std::printf("%d tools: longest hold %.1f ms%s\n", f.tools, worst,
                        big ? (worst <= 50 ? "  goal <= 50 ms met" : "  goal <= 50 ms MISSED") : "");
            if (f.tools == 10) {
                double share = 100 * f.relabel_cpu_ms / 1000 / pass_seconds;
                std::printf("10 tools: label pass %.3f%% of a core  goal < 0.3%% %s\n", share,
                            share < 0.3 ? "met" : "MISSED");
            }
        }
        std::fflush(stdout);
        shell::post_to_gui([] { gtk_main_quit(); });
    });
    gtk_main();
    driver.join();
    return status;
}
