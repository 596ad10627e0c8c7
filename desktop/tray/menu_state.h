// The tray refresh loop's decisions as pure functions: which menu a snapshot
// of the daemon's state calls for, its fingerprint, whether a pass installs
// anything, and what a pass does with its fetch result. The loop's runtime
// (tasks, mutexes, the wake-up signal, the tray calls) sits on top of these.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include "core/ipc.h"
#include "desktop/client/ipc_client.h"
#include "desktop/tray/tray.h"
#include "shell/runtime.h"

namespace ravo_desktop::tray {

// The tray's shared state: written by the refresh loop, read by the rebuild
// and the click tasks. Each mutex is held only to copy a value in or out.
class MenuState {
public:
    explicit MenuState(client::IpcClient ipc) : ipc_(std::move(ipc)) {}

    const client::IpcClient& ipc() const { return ipc_; }

    std::optional<ravo_core::MenuViewModel> last() const {
        std::lock_guard lock(last_mutex_);
        return last_;
    }
    void set_last(ravo_core::MenuViewModel model) {
        std::lock_guard lock(last_mutex_);
        last_ = std::move(model);
    }

    bool fetched() const {
        std::lock_guard lock(fetched_mutex_);
        return fetched_;
    }
    void set_fetched() {
        std::lock_guard lock(fetched_mutex_);
        fetched_ = true;
    }

    // Wakes the refresh loop; one pending wake-up is kept.
    shell::WakeSignal& refresh() { return refresh_; }

private:
    client::IpcClient ipc_;
    mutable std::mutex last_mutex_;
    std::optional<ravo_core::MenuViewModel> last_;
    mutable std::mutex fetched_mutex_;
    bool fetched_ = false;
    shell::WakeSignal refresh_;
};

// The managed state of the tray, shared with its refresh loop.
struct AppRuntime {
    std::shared_ptr<MenuState> menu;
};


using ravo_core::IpcError;
using ravo_core::MenuViewModel;

inline constexpr std::chrono::seconds online_wait{3};
inline constexpr std::chrono::seconds offline_wait{30};
// After a fault escaped a pass; a wake-up does not shorten it.
inline constexpr std::chrono::seconds fault_pause{5};
// A daemon this process has just started is asked this often, for at most
// this long, before the first pass: until it has bound its port and written
// its token it is starting, not offline.
inline constexpr std::chrono::milliseconds started_daemon_retry{100};
inline constexpr std::chrono::seconds started_daemon_grace{10};

// The wait after a completed pass.
std::chrono::seconds refresh_wait(bool online);

// ---------------------------------------------------------------- snapshot

// A model whose tools each have an id of their own: of tools listed under
// one id only the first stays, since their menu items would share ids.
struct DistinctTools {
    MenuViewModel model;
    std::vector<std::string> repeated;  // ids listed more than once, first seen first
};
DistinctTools keep_first_tools(MenuViewModel model);

// The daemon answered: the model it gave.
struct FullSnapshot {
    MenuViewModel model;
};

// The daemon did not answer: the last model held, if any.
struct OfflineSnapshot {
    std::optional<MenuViewModel> last_seen;
};

using TraySnapshot = std::variant<FullSnapshot, OfflineSnapshot>;

// No value means the initial menu stays: nothing was fetched and no fetch
// attempt has completed yet.
std::optional<TraySnapshot> choose_snapshot(const std::optional<MenuViewModel>& last, bool online, bool fetched);

// The menu a snapshot shows.
tray::MenuSpec menu_for(const TraySnapshot& snapshot);

// ---------------------------------------------------------------- fingerprint

// SipHash-1-3 with a 128-bit key given as two little-endian halves.
std::expected<std::uint64_t, std::string> siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The bytes the fingerprint hashes: a kind byte (0 full, 1 offline), then the
// model as compact JSON with every object's keys sorted followed by 0xFF, or
// a single 0x00 without a model. `built_at` and `status.uptime_secs` are left
// out: neither is shown, and both change on every fetch.
std::expected<std::string, std::string> fingerprint_input(const TraySnapshot& snapshot);

// SipHash-1-3 with both keys zero over fingerprint_input.
std::expected<std::uint64_t, std::string> snapshot_fingerprint(const TraySnapshot& snapshot);

// ---------------------------------------------------------------- rebuild

struct MenuInstall {
    tray::MenuSpec menu;
    // Stored by the caller once the menu is installed. Absent when it could
    // not be computed: the next pass then installs again rather than sticking.
    std::optional<std::uint64_t> fingerprint;
};

// No value: leave the installed menu alone (initial menu still due, or the
// fingerprint equals the one installed last).
std::optional<MenuInstall> plan_rebuild(const std::optional<MenuViewModel>& last, bool online, bool fetched,
                                        std::optional<std::uint64_t> installed_fingerprint);

// ---------------------------------------------------------------- one pass

// The values the tray's shared state guards: the newest model fetched and
// whether any fetch attempt has completed.
struct MenuData {
    std::optional<MenuViewModel> last;
    bool fetched = false;
};

// The key store as a pass sees it: the time, and how many times this
// process has written or removed the stored key so far.
struct KeyStoreClock {
    shell::Clock::time_point now{};
    std::uint64_t generation = 0;
};

// The key re-push: a daemon that answers holding no account key is handed
// the stored one. The store is read again only when it or the daemon changed
// since the last read (the daemon was away, or held a key then), the last push
// did not reach the daemon's verdict, or that read is key_reread_interval old:
// each read is a round trip to the Secret Service, maybe an unlock prompt. A
// key the daemon refused as invalid is not sent again until the store or the
// daemon changes; one it failed to take (busy, an error, no reply) is sent
// again at the next pass.
inline constexpr std::chrono::minutes key_reread_interval{5};

// What the re-push remembers from pass to pass.
struct KeyMemory {
    bool daemon_had_key = false;  // at the last pass it answered
    std::optional<shell::Clock::time_point> read_at;  // the store's last read
    std::uint64_t generation = 0;  // the store's generation at that read
    std::optional<std::uint64_t> refused;  // fingerprint of the key refused
    bool push_failed = false;  // the last push got no verdict on the key
};

// What the loop keeps to itself from pass to pass.
struct LoopMemory {
    bool was_online = false;
    bool ever_online = false;
    std::optional<std::uint64_t> last_fingerprint;
    KeyMemory key;
    std::set<std::string> warned_repeats;  // tool ids whose repetition was logged
};

// What the pass's key re-push did, for the next pass to remember.
struct KeyPush {
    std::optional<std::uint64_t> refused_key{};
    bool failed = false;
    bool taken = false;  // the daemon holds the key from now on
};

// The fingerprint LoopMemory keeps of a key; the key itself is never kept.
std::uint64_t key_fingerprint(std::string_view key);

using FetchResult = std::expected<MenuViewModel, IpcError>;

struct PassPlan {
    MenuData data;  // the shared state after this pass's fetch, its tools distinct
    bool online = false;
    // Tool ids the daemon listed more than once, for one WARN each per run.
    std::vector<std::string> new_repeats;
    // Set on the first failure after an answering pass: the `error` field of
    // the "menu refresh failed" warning.
    std::optional<std::string> offline_warning;
    // The daemon answered after failed passes (INFO), or answered the run's
    // first pass (DEBUG).
    enum class Arrival { none, first_pass, after_failure, back } arrival = Arrival::none;
    std::optional<MenuInstall> install;
    // Read the stored key and post it: the daemon answered holding none, and
    // the store or the daemon changed since the last read, the last push
    // failed, or that read is older than key_reread_interval.
    bool repush_key = false;
    // A key the daemon refused and that is not to be sent again.
    std::optional<std::uint64_t> refused_key{};
    KeyStoreClock key_clock;
    std::chrono::seconds wait = offline_wait;
};

// One pass given its fetch result: the shared state to store, the offline
// warning, the menu to install (if any), the key re-push and the wait after.
PassPlan plan_pass(const MenuData& before, const LoopMemory& memory, const FetchResult& fetch,
                   const KeyStoreClock& key_clock = {});

// The memory for the next pass. `installed`: the plan's menu reached the tray
// (a missing tray icon or a failed install keeps the old fingerprint). A pass
// that a fault escaped keeps the old memory and skips this.
LoopMemory after_pass(const LoopMemory& memory, const PassPlan& plan, bool installed, const KeyPush& push = {});

// Log texts of the loop.
inline constexpr std::string_view msg_refresh_offline = "menu refresh failed \u2014 daemon offline";
inline constexpr std::string_view msg_rebuild_failed = "tray rebuild failed";
inline constexpr std::string_view msg_key_repushed = "re-pushed account key to daemon (self-heal after restart)";
inline constexpr std::string_view msg_key_repush_failed = "failed to re-push account key to daemon";
inline constexpr std::string_view msg_key_read_fault =
    "reading the stored account key failed \u2014 not re-pushed this pass";
inline constexpr std::string_view msg_key_refused_before =
    "stored account key was refused before; not re-pushed until the key store or the daemon changes";
inline constexpr std::string_view msg_repeated_tool = "daemon listed a tool more than once; the tray shows the first";
inline constexpr std::string_view msg_daemon_online = "daemon online";
inline constexpr std::string_view msg_daemon_back = "daemon back online";
inline constexpr std::string_view msg_pass_fault =
    "tray refresh loop iteration panicked \u2014 swallowed to keep the tray alive";

}  // namespace ravo_desktop::tray
