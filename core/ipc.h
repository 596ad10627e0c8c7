// The records of the daemon's JSON API, its error record and error codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/timestamp.h"

namespace ravo_core {

// Where the daemon listens: loopback only, one fixed port.
inline constexpr std::string_view daemon_origin = "http://127.0.0.1:7878";
// "127.0.0.1:7878"
inline constexpr std::string_view daemon_address = daemon_origin.substr(std::string_view("http://").size());

using Path = std::filesystem::path;

// A string in a type of its own, so that a plain string variable does not pass for a tool id by
// accident. In JSON it is the bare string and not an object, through the Codec further down.
struct ToolId {
    std::string value;
    bool operator==(const ToolId&) const = default;
};

std::string display_tool_id(const ToolId& id);

// ---------------------------------------------------------------- errors

enum class ErrorCode {
    // The values run from 0 without gaps because display_error_code uses them as array indexes. A
    // new code must go to the same position in EnumNames<ErrorCode>, and the size of that array
    // must grow with it.
    tool_not_found,
    invalid_api_key,
    backup_missing,
    drift,
    manifest_corrupt,
    internal,
    bad_request,
    unauthorized,
    busy,
};

// A code to branch on and a message to show; display_ipc_error joins them as "busy: text". The
// code starts as internal, so an error built without one names no more specific cause.
struct IpcError {
    ErrorCode code = ErrorCode::internal;
    std::string message;
    bool operator==(const IpcError&) const = default;

    // Shares its name with the enumerator; the scoped enum keeps the two apart. The message is
    // taken by value and moved on, so a caller that passes a temporary pays for no copy.
    static IpcError internal(std::string message) { return {ErrorCode::internal, std::move(message)}; }
};

std::string display_error_code(ErrorCode code);
std::string display_ipc_error(const IpcError& error);
// The value a failing command hands to the page: {"code":...,"message":...}.
std::string ipc_error_to_json(const IpcError& error);

// ---------------------------------------------------------------- status, proxy, key

enum class ProxyState { running, stopped, restarting };

// A default-built status describes a stopped proxy with no key and port 0, so a field that was not
// filled in does not look like a running service.
struct DaemonStatus {
    std::string ipc_version;
    std::string daemon_version;
    std::uint64_t uptime_secs = 0;
    bool api_key_configured = false;
    std::string upstream_base;
    // Sixteen bits cover exactly the TCP port range, 0 to 65535.
    std::uint16_t listen_port = 0;
    ProxyState proxy_state = ProxyState::stopped;
    bool operator==(const DaemonStatus&) const = default;
};

// Carries whether a key is configured and an optional piece of text about it. The two members are
// independent: the type itself does not prevent a tail beside configured == false.
struct KeyStatus {
    bool configured = false;
    std::optional<std::string> key_tail;
    bool operator==(const KeyStatus&) const = default;
};

// Holds the key as plain text, so a copy of this record or its JSON is as sensitive as the key. It
// has no operator==, unlike the status records.
struct SetKeyRequest {
    std::string api_key;
};

// ---------------------------------------------------------------- tools

enum class WiringStatus { unconfigured, routed, drifted, disconnected, orphaned };

// An absent version is kept apart from an empty one by the optional. The config path is a single
// required member, while further paths go into a list that may be empty.
struct ToolDescriptor {
    ToolId id;
    std::string name;
    std::optional<std::string> version;
    Path config_path;
    std::vector<Path> extra_paths;
    bool operator==(const ToolDescriptor&) const = default;
};

// Keeps together what belongs to one installation: the tool, its configuration file, the backup
// directory, the proxy base and a hash held as text. Nothing here checks that the paths exist or
// that the hash still matches; the record stores what it is given.
struct InstallReceipt {
    ToolId tool;
    std::string managed_hash;
    Path config_path;
    Path backup_dir;
    std::string proxy_base;
    // Has no initialiser here, so a default-built receipt gets whatever value Timestamp gives
    // itself.
    Timestamp installed_at;
    bool operator==(const InstallReceipt&) const = default;
};

// The id stands beside the optional descriptor, so an entry without a descriptor still names its
// tool. When a descriptor is there, its own id is a second copy that the type does not keep equal
// to this one.
struct ToolWiring {
    std::optional<ToolDescriptor> descriptor;
    ToolId id;
    // The status is stored and not worked out from the receipt, so code that adds or clears a
    // receipt has to set the status as well.
    WiringStatus status = WiringStatus::unconfigured;
    std::optional<InstallReceipt> receipt;
    bool operator==(const ToolWiring&) const = default;
};

// The flag starts false, so a restore from backup is reported when someone sets it and not by
// default.
struct DisconnectResult {
    ToolId tool;
    bool restored_from_backup = false;
    bool operator==(const DisconnectResult&) const = default;
};

// Has the same members as BatchInstallFailure but is a separate type, so the compiler refuses to
// mix the failures of a reset with those of a batch install.
struct ResetFailure {
    ToolId tool;
    std::string reason;
    bool operator==(const ResetFailure&) const = default;
};

// Two lists let a reset report partial success: with three tools, two can stand in `disconnected`
// and one in `failed`. An empty `failed` list is the sign that no failure was recorded.
struct ResetSummary {
    std::vector<DisconnectResult> disconnected;
    std::vector<ResetFailure> failed;
    bool operator==(const ResetSummary&) const = default;
};

struct BatchInstallFailure {
    ToolId tool;
    std::string reason;
    bool operator==(const BatchInstallFailure&) const = default;
};

// There is room for one failed installation but for several failed rollbacks, so `failed` is an
// optional and `rollback_failures` a list. A reader has to look at both: an empty
// `rollback_failures` says nothing about whether the batch itself succeeded.
struct ConnectBatchResult {
    std::vector<InstallReceipt> installed;
    std::optional<BatchInstallFailure> failed;
    // Plain strings where the neighbouring members use ToolId; comparing the two needs the
    // ToolId's value.
    std::vector<std::string> rolled_back;
    std::vector<BatchInstallFailure> rollback_failures;
    Path preflight_path;
    bool operator==(const ConnectBatchResult&) const = default;
};

// The ids arrive as plain strings, and the record accepts an empty list or the same id twice.
// Checking for either is left to the code that handles the request.
struct ConnectBatchRequest {
    std::vector<std::string> tool_ids;
};

// ---------------------------------------------------------------- activity, spend, tiers

struct ActivityEntrySummary {
    std::string id;
    // An absent id is distinct from an empty one. This is a plain string and not a ToolId, so the
    // conversion is up to the user of the record.
    std::optional<std::string> tool_id;
    std::string model_used;
    std::string tier_used;
    // The defaulted operator== compares amounts exactly: two costs that differ in the last bit
    // make the entries unequal, and a NaN makes an entry unequal even to itself.
    double cost_usd = 0;
    // Thirty-two bits of milliseconds reach 4,294,967,295, about 49 days; a longer value has to be
    // limited before it is stored.
    std::uint32_t latency_ms = 0;
    Timestamp ts;
    bool operator==(const ActivityEntrySummary&) const = default;
};

// Contains the summary as a member and does not derive from it, so the id is reached as
// `summary.id`. MenuViewModel carries the summary alone, without tokens or status code.
struct ActivityEntry {
    ActivityEntrySummary summary;
    std::uint32_t tokens_in = 0;
    std::uint32_t tokens_out = 0;
    std::uint16_t status_code = 0;
    std::optional<std::string> error_message;
    bool operator==(const ActivityEntry&) const = default;
};

// The outermost of three nested layers: detail holds entry, and entry holds summary. The timestamp
// of a detail is therefore `entry.summary.ts`, with the same nesting in the JSON.
struct ActivityDetail {
    ActivityEntry entry;
    // Category and confidence are two separate optionals, so code that reads one must not take the
    // other for granted.
    std::optional<std::string> classifier_category;
    std::optional<double> classifier_confidence;
    std::vector<std::string> engines_applied;
    std::vector<std::string> candidates_considered;
    std::optional<std::string> rationale;
    // Not optional, so 0 can mean either no difference or a value never filled in. The baseline
    // model below can be absent.
    double cost_vs_flagship_usd = 0;
    std::optional<std::string> baseline_flagship_model;
    bool operator==(const ActivityDetail&) const = default;
};

// The fraction is a stored member, not derived from count or spend. Changing either of them leaves
// it stale until it is set again, and nothing here limits it to the range 0 to 1.
struct TierSlice {
    std::string tier;
    std::uint64_t count = 0;
    double spend_usd = 0;
    double fraction = 0;
    bool operator==(const TierSlice&) const = default;
};

// Day and month figures are separate members, and no code here ties them together. The split by
// tier exists for today alone, so monthly figures cannot be broken down from this record.
struct SpendSummary {
    double today_usd = 0;
    double month_usd = 0;
    std::uint64_t today_count = 0;
    std::uint64_t month_count = 0;
    double savings_today_usd = 0;
    double savings_month_usd = 0;
    std::vector<TierSlice> by_tier_today;
    bool operator==(const SpendSummary&) const = default;
};

struct TierInfo {
    std::string id;
    std::string label;
    std::string description;
    bool recommended = false;
    bool operator==(const TierInfo&) const = default;
};

// The prompt is a plain string that may be empty, while the system prompt and the tier hint can be
// absent. An absent hint is therefore not the same as a hint of "".
struct RoutingPreviewRequest {
    std::string prompt;
    std::optional<std::string> system_prompt;
    std::optional<std::string> tier_hint;
    bool operator==(const RoutingPreviewRequest&) const = default;
};

// Tier, model and rationale are plain strings, so an unfilled preview shows them as empty text and
// not as absent. The classifier results and the cost can be missing outright.
struct RoutingPreview {
    std::string would_route_to_tier;
    std::string would_route_to_model;
    std::optional<std::string> classifier_category;
    std::optional<double> classifier_confidence;
    // Being optional keeps "no estimate" apart from an estimate of 0; reading it with value_or(0)
    // would lose that difference.
    std::optional<double> estimated_cost_usd;
    std::string rationale;
    bool fallback_used = false;
    bool operator==(const RoutingPreview&) const = default;
};

// ---------------------------------------------------------------- logs, diagnostics, metrics

struct LogLine {
    // Text and not a Timestamp, unlike the times in the other records, so a line with an odd or
    // missing time can still be carried. Sorting by it compares characters.
    std::string ts;
    std::string level;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

// The flag is separate because the list alone cannot show that lines were left out. It starts
// false, so code that cuts the list must set it.
struct LogTail {
    std::vector<LogLine> lines;
    bool truncated = false;
    bool operator==(const LogTail&) const = default;
};

// Wiring and drift are independent flags, so the type permits a row with drift and no wiring. The
// time and outcome of the last request are absent in a default-built row.
struct ToolHealthRow {
    ToolId tool;
    bool wired = false;
    bool drift_detected = false;
    std::optional<Timestamp> last_request_ts;
    std::optional<std::string> last_request_outcome;
    bool operator==(const ToolHealthRow&) const = default;
};

struct DiagnosticsReport {
    std::uint64_t daemon_uptime_secs = 0;
    bool upstream_reachable = false;
    std::optional<std::uint32_t> upstream_latency_ms;
    // Three states: true, false and not known. Testing the optional itself tells whether there is
    // an answer, not what it is: `if (upstream_tls_valid)` holds even when the stored answer is
    // false, so the value must be read with `*`.
    std::optional<bool> upstream_tls_valid;
    std::vector<ToolHealthRow> tools_health;
    std::vector<LogLine> recent_errors;
    Timestamp generated_at;
    bool operator==(const DiagnosticsReport&) const = default;
};

// The total is a counter of its own and not the sum of ok and err, so code that counts a request
// has to update each number it affects. These are plain integers: sharing one instance between
// threads needs outside locking.
struct DaemonMetrics {
    std::uint64_t requests_total = 0;
    std::uint64_t requests_ok = 0;
    std::uint64_t requests_err = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint32_t in_flight = 0;
    bool operator==(const DaemonMetrics&) const = default;
};

// ---------------------------------------------------------------- notifications

enum class NotificationKind { drift_detected, budget_warning, update_available, savings_milestone, info, error };

// The variant name that log lines show ("DriftDetected").
std::string_view notification_kind_name(NotificationKind kind);

// A new entry starts unread and of kind info. The deep link is optional, so the user of an entry
// has to test it before following it.
struct NotificationEntry {
    std::string id;
    NotificationKind kind = NotificationKind::info;
    std::string title;
    std::string body;
    Timestamp created_at;
    bool read = false;
    std::optional<std::string> deep_link;
    bool operator==(const NotificationEntry&) const = default;
};

// The single number sits in an object, so the JSON can gain members later without changing its
// outer shape.
struct AckAllResult {
    std::uint32_t acknowledged = 0;
    bool operator==(const AckAllResult&) const = default;
};

// ---------------------------------------------------------------- menu

struct MenuViewModel {
    // The parts are held by value, so the model is a snapshot: later changes to the status, the
    // tools or the last route do not reach it. built_at is one time for the whole model.
    DaemonStatus status;
    std::optional<std::string> account_email;
    double spend_today_usd = 0;
    double savings_today_usd = 0;
    std::vector<ToolWiring> tools;
    std::optional<ActivityEntrySummary> last_route;
    std::uint32_t unread_notifications = 0;
    Timestamp built_at;
    bool operator==(const MenuViewModel&) const = default;
};

// Indented writers of the support bundle's entries.
json::Result<std::string> serialize_log_tail_pretty(const LogTail& tail);
// Declared here, but defined in ipc.cpp, because the writers need the Record tables that follow. A
// specialisation must be declared before the first use that would instantiate the template.
json::Result<std::string> serialize_diagnostics_pretty(const DiagnosticsReport& report);
json::Result<std::string> serialize_activity_list_pretty(const std::vector<ActivityEntry>& entries);

}  // namespace ravo_core

// ---------------------------------------------------------------- field tables

namespace ravo_core::json {

using namespace ravo_core;

// Makes a tool id look like a string in JSON: the ToolId "abc" is written as "abc" and not as
// {"value":"abc"}. The specialisations have to follow the structs, since they take pointers to
// their members.
template <>
struct Codec<ToolId> {
    static constexpr std::string_view expected = "a string";
    // Reading goes straight to the string codec, so this accepts what a string accepts. An id of
    // no known tool passes and has to be caught later.
    static bool read(Reader& r, ToolId& out) { return Codec<std::string>::read(r, out.value); }
    static void write(Writer& w, const ToolId& v) { w.string(v.value); }
};

// Names stand in the order of the enumerators. A tenth name without a larger size does not
// compile, but a missing one does: the last slot is then an empty name.
template <> struct EnumNames<ErrorCode> {
    static constexpr std::string_view name = "ErrorCode";
    static constexpr std::array<std::string_view, 9> values = {
        "tool_not_found", "invalid_api_key", "backup_missing", "drift", "manifest_corrupt",
        "internal", "bad_request", "unauthorized", "busy"};
};
// The array is tied to ProxyState by position alone, so swapping two entries would compile and
// report the wrong state.
template <> struct EnumNames<ProxyState> {
    static constexpr std::string_view name = "ProxyState";
    static constexpr std::array<std::string_view, 3> values = {"running", "stopped", "restarting"};
};
// Position again decides: drifted has the value 2 and takes the third name. Reordering the enum
// without this array would change the meaning of the JSON.
template <> struct EnumNames<WiringStatus> {
    static constexpr std::string_view name = "WiringStatus";
    static constexpr std::array<std::string_view, 5> values = {"unconfigured", "routed", "drifted",
                                                               "disconnected", "orphaned"};
};
// The JSON names of the kinds; notification_kind_name keeps a second array for logs. A new kind
// therefore needs three matching changes: the enum, this array and that one.
template <> struct EnumNames<NotificationKind> {
    static constexpr std::string_view name = "NotificationKind";
    static constexpr std::array<std::string_view, 6> values = {
        "drift_detected", "budget_warning", "update_available", "savings_milestone", "info", "error"};
};

// Pairs each JSON key with a pointer to its member, here and in the tables below. Renaming a
// member in C++ leaves the JSON alone, while changing a quoted key changes the API. A member added
// to a struct but not to its table is unknown to the table. The tuple is needed because the member
// pointers have different types.
template <> struct Record<IpcError> {
    static constexpr std::string_view name = "IpcError";
    static constexpr auto fields = std::tuple{field("code", &IpcError::code), field("message", &IpcError::message)};
};

// Members of text, integer, boolean and enum type stand side by side; the pointer's type tells the
// templates what each key holds, so a member's type can change without touching this table.
template <> struct Record<DaemonStatus> {
    static constexpr std::string_view name = "DaemonStatus";
    static constexpr auto fields = std::tuple{
        field("ipc_version", &DaemonStatus::ipc_version),
        field("daemon_version", &DaemonStatus::daemon_version),
        field("uptime_secs", &DaemonStatus::uptime_secs),
        field("api_key_configured", &DaemonStatus::api_key_configured),
        field("upstream_base", &DaemonStatus::upstream_base),
        field("listen_port", &DaemonStatus::listen_port),
        field("proxy_state", &DaemonStatus::proxy_state)};
};

template <> struct Record<KeyStatus> {
    static constexpr std::string_view name = "KeyStatus";
    static constexpr auto fields = std::tuple{field("configured", &KeyStatus::configured),
                                              field("key_tail", &KeyStatus::key_tail)};
};

// The key is an ordinary field here: the table does not mark it as secret or mask it.
template <> struct Record<SetKeyRequest> {
    static constexpr std::string_view name = "SetKeyRequest";
    static constexpr auto fields = std::tuple{field("api_key", &SetKeyRequest::api_key)};
};

// The last entry uses defaulted where the others use field, so it must not be turned into a plain
// field without checking what the two do differently.
template <> struct Record<ToolDescriptor> {
    static constexpr std::string_view name = "ToolDescriptor";
    static constexpr auto fields = std::tuple{
        field("id", &ToolDescriptor::id),
        field("name", &ToolDescriptor::name),
        field("version", &ToolDescriptor::version),
        field("config_path", &ToolDescriptor::config_path),
        defaulted("extra_paths", &ToolDescriptor::extra_paths)};
};

template <> struct Record<InstallReceipt> {
    static constexpr std::string_view name = "InstallReceipt";
    static constexpr auto fields = std::tuple{
        field("tool", &InstallReceipt::tool),
        field("managed_hash", &InstallReceipt::managed_hash),
        field("config_path", &InstallReceipt::config_path),
        field("backup_dir", &InstallReceipt::backup_dir),
        field("proxy_base", &InstallReceipt::proxy_base),
        field("installed_at", &InstallReceipt::installed_at)};
};

// Descriptor and receipt are records themselves, so their keys come from their own tables; a
// change to InstallReceipt's table also changes the JSON of a wiring.
template <> struct Record<ToolWiring> {
    static constexpr std::string_view name = "ToolWiring";
    static constexpr auto fields = std::tuple{
        field("descriptor", &ToolWiring::descriptor),
        field("id", &ToolWiring::id),
        field("status", &ToolWiring::status),
        field("receipt", &ToolWiring::receipt)};
};

template <> struct Record<DisconnectResult> {
    static constexpr std::string_view name = "DisconnectResult";
    static constexpr auto fields = std::tuple{field("tool", &DisconnectResult::tool),
                                              field("restored_from_backup", &DisconnectResult::restored_from_backup)};
};

template <> struct Record<ResetFailure> {
    static constexpr std::string_view name = "ResetFailure";
    static constexpr auto fields = std::tuple{field("tool", &ResetFailure::tool),
                                              field("reason", &ResetFailure::reason)};
};

// Both entries are lists of records, each element described by the table of its own type above.
template <> struct Record<ResetSummary> {
    static constexpr std::string_view name = "ResetSummary";
    static constexpr auto fields = std::tuple{field("disconnected", &ResetSummary::disconnected),
                                              field("failed", &ResetSummary::failed)};
};

template <> struct Record<BatchInstallFailure> {
    static constexpr std::string_view name = "BatchInstallFailure";
    static constexpr auto fields = std::tuple{field("tool", &BatchInstallFailure::tool),
                                              field("reason", &BatchInstallFailure::reason)};
};

// rollback_failures is the second and last member registered with defaulted; the other four go
// through field, the optional `failed` among them.
template <> struct Record<ConnectBatchResult> {
    static constexpr std::string_view name = "ConnectBatchResult";
    static constexpr auto fields = std::tuple{
        field("installed", &ConnectBatchResult::installed),
        field("failed", &ConnectBatchResult::failed),
        field("rolled_back", &ConnectBatchResult::rolled_back),
        defaulted("rollback_failures", &ConnectBatchResult::rollback_failures),
        field("preflight_path", &ConnectBatchResult::preflight_path)};
};

template <> struct Record<ConnectBatchRequest> {
    static constexpr std::string_view name = "ConnectBatchRequest";
    static constexpr auto fields = std::tuple{field("tool_ids", &ConnectBatchRequest::tool_ids)};
};

// The keys match the member names, units included, so cost_usd and latency_ms tell a JSON reader
// the unit. Changing a unit calls for a new key.
template <> struct Record<ActivityEntrySummary> {
    static constexpr std::string_view name = "ActivityEntrySummary";
    static constexpr auto fields = std::tuple{
        field("id", &ActivityEntrySummary::id),
        field("tool_id", &ActivityEntrySummary::tool_id),
        field("model_used", &ActivityEntrySummary::model_used),
        field("tier_used", &ActivityEntrySummary::tier_used),
        field("cost_usd", &ActivityEntrySummary::cost_usd),
        field("latency_ms", &ActivityEntrySummary::latency_ms),
        field("ts", &ActivityEntrySummary::ts)};
};

// The summary keeps its own key, so its members are not spread into this object: the cost is found
// at summary.cost_usd.
template <> struct Record<ActivityEntry> {
    static constexpr std::string_view name = "ActivityEntry";
    static constexpr auto fields = std::tuple{
        field("summary", &ActivityEntry::summary),
        field("tokens_in", &ActivityEntry::tokens_in),
        field("tokens_out", &ActivityEntry::tokens_out),
        field("status_code", &ActivityEntry::status_code),
        field("error_message", &ActivityEntry::error_message)};
};

// One level deeper than ActivityEntry: the cost of a detail stands at entry.summary.cost_usd,
// while the comparison with the flagship is at the top.
template <> struct Record<ActivityDetail> {
    static constexpr std::string_view name = "ActivityDetail";
    static constexpr auto fields = std::tuple{
        field("entry", &ActivityDetail::entry),
        field("classifier_category", &ActivityDetail::classifier_category),
        field("classifier_confidence", &ActivityDetail::classifier_confidence),
        field("engines_applied", &ActivityDetail::engines_applied),
        field("candidates_considered", &ActivityDetail::candidates_considered),
        field("rationale", &ActivityDetail::rationale),
        field("cost_vs_flagship_usd", &ActivityDetail::cost_vs_flagship_usd),
        field("baseline_flagship_model", &ActivityDetail::baseline_flagship_model)};
};

template <> struct Record<TierSlice> {
    static constexpr std::string_view name = "TierSlice";
    static constexpr auto fields = std::tuple{
        field("tier", &TierSlice::tier), field("count", &TierSlice::count),
        field("spend_usd", &TierSlice::spend_usd), field("fraction", &TierSlice::fraction)};
};

// The 64-bit counts can pass 2^53, beyond which a JavaScript reader that turns JSON numbers into
// doubles loses exactness.
template <> struct Record<SpendSummary> {
    static constexpr std::string_view name = "SpendSummary";
    static constexpr auto fields = std::tuple{
        field("today_usd", &SpendSummary::today_usd),
        field("month_usd", &SpendSummary::month_usd),
        field("today_count", &SpendSummary::today_count),
        field("month_count", &SpendSummary::month_count),
        field("savings_today_usd", &SpendSummary::savings_today_usd),
        field("savings_month_usd", &SpendSummary::savings_month_usd),
        field("by_tier_today", &SpendSummary::by_tier_today)};
};

template <> struct Record<TierInfo> {
    static constexpr std::string_view name = "TierInfo";
    static constexpr auto fields = std::tuple{
        field("id", &TierInfo::id), field("label", &TierInfo::label),
        field("description", &TierInfo::description), field("recommended", &TierInfo::recommended)};
};

template <> struct Record<RoutingPreviewRequest> {
    static constexpr std::string_view name = "RoutingPreviewRequest";
    static constexpr auto fields = std::tuple{
        field("prompt", &RoutingPreviewRequest::prompt),
        field("system_prompt", &RoutingPreviewRequest::system_prompt),
        field("tier_hint", &RoutingPreviewRequest::tier_hint)};
};

// Optional members are listed with field just like required ones; the difference lies in the
// member's type and not in this table.
template <> struct Record<RoutingPreview> {
    static constexpr std::string_view name = "RoutingPreview";
    static constexpr auto fields = std::tuple{
        field("would_route_to_tier", &RoutingPreview::would_route_to_tier),
        field("would_route_to_model", &RoutingPreview::would_route_to_model),
        field("classifier_category", &RoutingPreview::classifier_category),
        field("classifier_confidence", &RoutingPreview::classifier_confidence),
        field("estimated_cost_usd", &RoutingPreview::estimated_cost_usd),
        field("rationale", &RoutingPreview::rationale),
        field("fallback_used", &RoutingPreview::fallback_used)};
};

template <> struct Record<LogLine> {
    static constexpr std::string_view name = "LogLine";
    static constexpr auto fields = std::tuple{
        field("ts", &LogLine::ts), field("level", &LogLine::level), field("message", &LogLine::message)};
};

template <> struct Record<LogTail> {
    static constexpr std::string_view name = "LogTail";
    static constexpr auto fields = std::tuple{field("lines", &LogTail::lines),
                                              field("truncated", &LogTail::truncated)};
};

// Uses the key "tool" for the id, as the receipt does, whereas ToolWiring uses "id". Page code
// cannot share one key for both.
template <> struct Record<ToolHealthRow> {
    static constexpr std::string_view name = "ToolHealthRow";
    static constexpr auto fields = std::tuple{
        field("tool", &ToolHealthRow::tool),
        field("wired", &ToolHealthRow::wired),
        field("drift_detected", &ToolHealthRow::drift_detected),
        field("last_request_ts", &ToolHealthRow::last_request_ts),
        field("last_request_outcome", &ToolHealthRow::last_request_outcome)};
};

// Takes in the tables of ToolHealthRow and LogLine through its two lists.
// serialize_diagnostics_pretty writes this same table with indentation, so a key changed here
// changes the support bundle too.
template <> struct Record<DiagnosticsReport> {
    static constexpr std::string_view name = "DiagnosticsReport";
    static constexpr auto fields = std::tuple{
        field("daemon_uptime_secs", &DiagnosticsReport::daemon_uptime_secs),
        field("upstream_reachable", &DiagnosticsReport::upstream_reachable),
        field("upstream_latency_ms", &DiagnosticsReport::upstream_latency_ms),
        field("upstream_tls_valid", &DiagnosticsReport::upstream_tls_valid),
        field("tools_health", &DiagnosticsReport::tools_health),
        field("recent_errors", &DiagnosticsReport::recent_errors),
        field("generated_at", &DiagnosticsReport::generated_at)};
};

template <> struct Record<DaemonMetrics> {
    static constexpr std::string_view name = "DaemonMetrics";
    static constexpr auto fields = std::tuple{
        field("requests_total", &DaemonMetrics::requests_total),
        field("requests_ok", &DaemonMetrics::requests_ok),
        field("requests_err", &DaemonMetrics::requests_err),
        field("bytes_in", &DaemonMetrics::bytes_in),
        field("bytes_out", &DaemonMetrics::bytes_out),
        field("in_flight", &DaemonMetrics::in_flight)};
};

// `kind` goes out under its snake-case name, such as "budget_warning", not under the log name
// "BudgetWarning".
template <> struct Record<NotificationEntry> {
    static constexpr std::string_view name = "NotificationEntry";
    static constexpr auto fields = std::tuple{
        field("id", &NotificationEntry::id),
        field("kind", &NotificationEntry::kind),
        field("title", &NotificationEntry::title),
        field("body", &NotificationEntry::body),
        field("created_at", &NotificationEntry::created_at),
        field("read", &NotificationEntry::read),
        field("deep_link", &NotificationEntry::deep_link)};
};

template <> struct Record<AckAllResult> {
    static constexpr std::string_view name = "AckAllResult";
    static constexpr auto fields = std::tuple{field("acknowledged", &AckAllResult::acknowledged)};
};

// The widest table: through status, tools and last_route it draws in those of DaemonStatus,
// ToolWiring and ActivityEntrySummary. A key changed in one of these changes the menu's JSON as
// well.
template <> struct Record<MenuViewModel> {
    static constexpr std::string_view name = "MenuViewModel";
    static constexpr auto fields = std::tuple{
        field("status", &MenuViewModel::status),
        field("account_email", &MenuViewModel::account_email),
        field("spend_today_usd", &MenuViewModel::spend_today_usd),
        field("savings_today_usd", &MenuViewModel::savings_today_usd),
        field("tools", &MenuViewModel::tools),
        field("last_route", &MenuViewModel::last_route),
        field("unread_notifications", &MenuViewModel::unread_notifications),
        field("built_at", &MenuViewModel::built_at)};
};

}  // namespace ravo_core::json
