// The stand-in daemon's state: tools and their receipts, the proxy, the
// account key, notifications, and demo traffic that moves with the clock.
// One object behind one mutex; every member may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/ipc.h"
#include "core/manifest.h"

namespace ravo_daemon {

using ravo_core::IpcError;

// An API failure: the error record and the HTTP status it travels with.
struct Failure {
    int status = 500;
    IpcError error;

    static Failure tool_not_found(const std::string& id);
    static Failure not_found(std::string message);  // code bad_request, status 404
    static Failure bad_request(std::string message);
    static Failure invalid_api_key();
    static Failure drift(std::string message);
    static Failure manifest_corrupt(std::string message);
    static Failure internal(std::string message);
};

template <typename T>
using Reply = std::expected<T, Failure>;

struct NewNotification {
    ravo_core::NotificationKind kind = ravo_core::NotificationKind::info;
    std::string title;
    std::string body;
    std::optional<std::string> deep_link;
};

class DemoState {
public:
    // Loads the manifest found in `data_dir`; one that cannot be read is kept
    // untouched and every tool change then fails with "manifest_corrupt".
    DemoState(std::filesystem::path data_dir, std::uint16_t port);

    ravo_core::DaemonStatus status();
    ravo_core::ProxyState start_proxy();
    ravo_core::ProxyState stop_proxy();

    Reply<ravo_core::KeyStatus> set_key(const ravo_core::SetKeyRequest& request);
    ravo_core::KeyStatus key_status();
    ravo_core::KeyStatus delete_key();

    std::vector<ravo_core::ToolDescriptor> detect_tools();
    std::vector<ravo_core::ToolWiring> list_tools();
    Reply<ravo_core::InstallReceipt> connect_tool(const std::string& id);
    Reply<ravo_core::DisconnectResult> disconnect_tool(const std::string& id);
    Reply<ravo_core::ConnectBatchResult> connect_batch(const ravo_core::ConnectBatchRequest& request);
    Reply<ravo_core::ResetSummary> reset_tools();

    std::vector<ravo_core::ActivityEntry> list_activity(std::uint64_t limit);
    Reply<ravo_core::ActivityDetail> activity_detail(const std::string& id);
    ravo_core::SpendSummary spend();
    std::vector<ravo_core::TierInfo> tiers();
    Reply<ravo_core::RoutingPreview> preview_routing(const ravo_core::RoutingPreviewRequest& request);

    ravo_core::LogTail tail_logs(std::uint32_t lines);
    ravo_core::DiagnosticsReport diagnostics(bool run_checks);
    ravo_core::DaemonMetrics metrics();

    std::vector<ravo_core::NotificationEntry> list_notifications(bool unread_only);
    Reply<ravo_core::NotificationEntry> ack_notification(const std::string& id);
    ravo_core::AckAllResult ack_all_notifications();

    ravo_core::MenuViewModel menu();

    // Pokes for end-to-end tests.
    ravo_core::NotificationEntry add_notification(const NewNotification& n);
    Reply<ravo_core::ToolWiring> mark_drifted(const std::string& id);
    // From now on the menu model lists the tool twice, as a faulty daemon might.
    Reply<ravo_core::ToolWiring> list_twice(const std::string& id);
    ravo_core::KeyStatus clear_key();
    void set_account_email(std::optional<std::string> email);
    void set_ticking(bool on);
    // Routes `count` requests at once, each with its activity entry and log line.
    void route_now(std::uint32_t count);

private:
    struct Tool {
        std::optional<ravo_core::ToolDescriptor> descriptor;
        std::string id;
        ravo_core::WiringStatus status = ravo_core::WiringStatus::unconfigured;
        std::optional<ravo_core::InstallReceipt> receipt;
        std::string disk_hash;  // what the configuration hashes to once it drifted
    };

    struct DayTotals {
        std::int64_t key = -1;  // UTC day number, or year*12+month
        std::uint64_t count = 0;
        double spend_usd = 0;
        double savings_usd = 0;
    };

    // Every *_locked member expects `mutex_` held.
    void advance_locked();
    void route_one_locked(ravo_core::Timestamp at);
    void count_locked(const ravo_core::ActivityDetail& detail);
    void log_locked(std::string level, std::string message, std::optional<ravo_core::Timestamp> at = std::nullopt);
    ravo_core::NotificationEntry notify_locked(const NewNotification& n);
    Tool* find_locked(const std::string& id);
    ravo_core::InstallReceipt make_receipt_locked(const Tool& tool);
    Reply<void> commit_tools_locked(std::vector<Tool> next);
    Reply<ravo_core::InstallReceipt> connect_into_locked(std::vector<Tool>& tools, const std::string& id);
    ravo_core::ToolWiring wiring_of(const Tool& tool) const;
    ravo_core::KeyStatus key_status_locked() const;
    ravo_core::DaemonStatus status_locked() const;
    ravo_core::SpendSummary spend_locked() const;

    std::mutex mutex_;
    const std::filesystem::path data_dir_;
    const std::uint16_t port_;
    const std::chrono::steady_clock::time_point started_;
    std::mt19937_64 random_;

    ravo_core::ProxyState proxy_ = ravo_core::ProxyState::running;
    std::optional<std::string> api_key_;
    std::optional<std::string> account_email_;

    std::vector<Tool> tools_;
    std::vector<std::string> listed_twice_;  // ids the menu model repeats
    ravo_core::Manifest manifest_;  // the loaded manifest; its other settings are written back unchanged
    std::optional<std::string> manifest_error_;

    std::vector<ravo_core::NotificationEntry> notifications_;
    std::uint64_t next_notification_ = 1;

    std::deque<ravo_core::ActivityDetail> activity_;  // newest first
    bool ticking_ = true;
    ravo_core::Timestamp next_route_at_;
    DayTotals today_, month_;
    std::vector<ravo_core::TierSlice> tiers_today_;
    std::int64_t budget_warned_day_ = -1;
    ravo_core::DaemonMetrics metrics_;

    std::deque<ravo_core::LogLine> log_;
    bool log_dropped_ = false;

    std::uint32_t upstream_latency_ms_ = 0;
    ravo_core::Timestamp last_check_at_;
};

// The tool ids the stand-in "detects" on every machine.
const std::vector<std::string>& demo_tool_ids();

}  // namespace ravo_daemon
