/*
 * Holds the daemon's state in memory and makes up its traffic. Methods that touch the state take
 * one mutex, and those ending in _locked expect it to be held already. No timer runs: calls that
 * show traffic first run advance_locked(), which routes what has come due, and route_one_locked()
 * feeds the log, the totals and the activity list. Receipt changes are made on a copy of the tools
 * and take effect through commit_tools_locked(), which writes the manifest first. Totals, log,
 * notifications and the API key are gone when the process ends.
 */
#include "daemon/demo_state.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "core/core_error.h"
#include "core/data_dir.h"
#include "daemon/files.h"

namespace ravo_daemon {

using namespace ravo_core;

Failure Failure::tool_not_found(const std::string& id) { return {404, {ErrorCode::tool_not_found, "tool not found: " + id}}; }
// Carries the code bad_request under status 404, so a client has to look at the status to tell it
// from a malformed request.
Failure Failure::not_found(std::string message) { return {404, {ErrorCode::bad_request, std::move(message)}}; }
Failure Failure::bad_request(std::string message) { return {400, {ErrorCode::bad_request, std::move(message)}}; }
// The text is fixed, so the refused key is not repeated in the reply.
Failure Failure::invalid_api_key() { return {400, {ErrorCode::invalid_api_key, "invalid api key"}}; }
Failure Failure::drift(std::string message) { return {409, {ErrorCode::drift, std::move(message)}}; }
Failure Failure::manifest_corrupt(std::string message) { return {500, {ErrorCode::manifest_corrupt, std::move(message)}}; }
Failure Failure::internal(std::string message) { return {500, {ErrorCode::internal, std::move(message)}}; }

namespace {

constexpr double budget_warning_usd = 5.0;
// Beyond this many the oldest entry is dropped, and its id is then no longer found by
// activity_detail().
constexpr std::size_t activity_kept = 500;
constexpr std::size_t log_kept = 2000;
constexpr int seconds_per_day = 86400;

// A row of the built-in tool table. Both paths are joined to the parent of the data directory,
// which serves as the home directory.
struct DemoTool {
    const char* id;
    const char* name;
    const char* version;
    const char* config;  // below the home directory
    const char* extra;   // "" for none
};

constexpr DemoTool demo_tools[] = {
    {"codex", "Codex CLI", "0.46.0", ".codex/config.toml", ".codex/auth.json"},
    {"cursor", "Cursor", "1.7.44", ".config/Cursor/User/settings.json", ""},
    {"claude-code", "Claude Code", "2.0.14", ".claude/settings.json", ".claude.json"},
};

// Prices are in US dollars for one million tokens.
struct ModelPrice {
    const char* tier;
    const char* model;
    double usd_per_mtok_in;
    double usd_per_mtok_out;
};

// Two models per tier, in tier order; the last row is the pinned tier.
constexpr ModelPrice model_prices[] = {
    {"ravo-fast", "claude-haiku-4-5", 1.0, 5.0},
    {"ravo-fast", "gpt-5-mini", 0.25, 2.0},
    {"ravo-standard", "claude-sonnet-4-6", 3.0, 15.0},
    {"ravo-standard", "gpt-5", 1.25, 10.0},
    {"ravo-reasoning", "claude-opus-4-1", 15.0, 75.0},
    {"ravo-reasoning", "o3", 2.0, 8.0},
    {"pinned-claude-sonnet-4-6", "claude-sonnet-4-6", 3.0, 15.0},
};
// Index of the last row of model_prices; it has to follow when rows are added or moved.
constexpr std::size_t pinned_model = 6;
// The model that savings are measured against. It repeats the prices of its row in model_prices,
// so the two must change together.
constexpr ModelPrice flagship = {"", "claude-opus-4-1", 15.0, 75.0};

struct Category {
    const char* name;
    // The tier's second model is taken to be at the next index, so the rows of a tier must stay in
    // pairs.
    std::size_t first_model;  // index into model_prices of the tier's first model
    // Searched in lower-cased text, so a keyword with a capital would never be found.
    const char* keywords[4];  // any of these in a prompt picks the category
    const char* rationale;
};

// Order matters: preview_routing() takes the first category with a hit, so "fix a crash" is
// "debug" through "crash" and never reaches "fix". Its fallbacks also name rows 3 and 5 by index.
constexpr Category categories[] = {
    {"architecture", 4, {"architect", "design", "trade-off", "scal"}, "cross-module design question: worth the reasoning tier"},
    {"debug", 4, {"bug", "crash", "stack trace", "fail"}, "failure with a long trace: needs deeper reasoning"},
    {"refactor", 2, {"refactor", "rename", "clean up", "extract"}, "multi-file change: the balanced tier keeps quality at a lower cost"},
    {"code_edit", 2, {"implement", "add ", "write", "test"}, "code change with moderate context: balanced tier"},
    {"explain", 0, {"explain", "what does", "why", "how does"}, "question about existing code: the fast tier answers it well"},
    {"quick_fix", 0, {"typo", "fix", "format", "lint"}, "short edit with little context: the fast tier is enough"},
};

const TierInfo demo_tiers[] = {
    {"ravo-auto", "Autopilot", "Ravo picks per request", true},
    {"ravo-fast", "Express Lane", "Fastest + cheapest", false},
    {"ravo-standard", "Daily Driver", "Balanced cost/quality", false},
    {"ravo-reasoning", "Deep Thought", "Best quality, slower", false},
};

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Days since the Unix epoch, changing at midnight UTC: second 86399 is day 0 and second 86400 is
// day 1.
std::int64_t day_of(Timestamp t) { return t.unix_seconds / seconds_per_day; }

// Puts year and month into one number, so the same month of two years differs and neighbours are
// one apart: December 2026 is 2026 * 12 + 11 = 24323, January 2027 is 24324.
std::int64_t month_of(Timestamp t) {
    std::time_t s = static_cast<std::time_t>(t.unix_seconds);
    std::tm tm{};
    gmtime_r(&s, &tm);
    return (tm.tm_year + 1900) * 12 + tm.tm_mon;
}

int day_of_month(Timestamp t) {
    std::time_t s = static_cast<std::time_t>(t.unix_seconds);
    std::tm tm{};
    gmtime_r(&s, &tm);
    return tm.tm_mday;
}

// For 10,000 tokens in and 1,000 out at 3 and 15 dollars: (30,000 + 15,000) / 1e6 = 0.045 dollars.
double price(const ModelPrice& m, std::uint32_t tokens_in, std::uint32_t tokens_out) {
    return (tokens_in * m.usd_per_mtok_in + tokens_out * m.usd_per_mtok_out) / 1e6;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7f can have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Timestamp plus_seconds(Timestamp t, std::int64_t seconds) { return Timestamp::from_unix(t.unix_seconds + seconds, t.nanos); }

}  // namespace

const std::vector<std::string>& demo_tool_ids() {
    // Built once on first use and kept for the life of the process, so route_one_locked() can hold
    // a reference to it.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> v;
        for (const auto& t : demo_tools) v.emplace_back(t.id);
        return v;
    }();
    return ids;
}

DemoState::DemoState(std::filesystem::path data_dir, std::uint16_t port)
    : data_dir_(std::move(data_dir)), port_(port), started_(std::chrono::steady_clock::now()),
      random_(std::random_device{}()) {
    // No other thread can know the object yet; the lock keeps to the rule of the _locked methods
    // called below.
    std::lock_guard lock(mutex_);
    const auto home = data_dir_.parent_path();
    for (const auto& t : demo_tools) {
        ToolDescriptor d{ToolId{t.id}, t.name, std::string(t.version), home / t.config, {}};
        if (*t.extra) d.extra_paths.push_back(home / t.extra);
        tools_.push_back(Tool{d, t.id, WiringStatus::unconfigured, std::nullopt, {}});
    }
    auto loaded = load_manifest(data_dir_ / "manifest.json");
    if (!loaded) {
        // While this error is set, the callers of commit_tools_locked() refuse before they reach
        // it, which is what keeps the unreadable file from being overwritten.
        manifest_error_ = "manifest unreadable, left untouched: " + display_core_error(loaded.error());
    } else {
        manifest_ = std::move(*loaded);
        for (const auto& [id, receipt] : manifest_.tools) {
            Tool* tool = find_locked(id);
            if (!tool) {
                // A receipt for a tool outside the built-in table is kept without a descriptor, so
                // later saves still write it. Such a tool can be disconnected but not connected.
                tools_.push_back(Tool{std::nullopt, id, WiringStatus::orphaned, receipt, {}});
                continue;
            }
            tool->status = WiringStatus::routed;
            tool->receipt = receipt;
        }
    }

    // A little history, so that a fresh start already has something to show.
    auto now = Timestamp::now();
    // On the first of the month there are no earlier days to invent. On the 21st, at 100 requests
    // a day, this gives 20 * 100 = 2000 requests, $42 spent and $71.40 saved. The key is set along
    // with the totals, or the first request counted below would start the month anew.
    if (day_of_month(now) > 1) {
        month_.key = month_of(now);
        month_.count = static_cast<std::uint64_t>(day_of_month(now) - 1) * std::uniform_int_distribution<int>(60, 140)(random_);
        month_.spend_usd = month_.count * 0.021;
        month_.savings_usd = month_.spend_usd * 1.7;
    }
    // Starts 45 minutes (2700 s) back. The 14 requests have 13 gaps of at most 190 s between them,
    // 2470 s in all, so none lies in the future.
    auto at = plus_seconds(now, -45 * 60);
    for (int i = 0; i < 14; ++i) {
        route_one_locked(at);
        at = plus_seconds(at, std::uniform_int_distribution<int>(60, 190)(random_));
    }
    next_route_at_ = plus_seconds(now, std::uniform_int_distribution<int>(5, 20)(random_));
    log_locked("INFO", "ravo-daemon (stand-in) listening on 127.0.0.1:" + std::to_string(port_));
    if (manifest_error_) log_locked("ERROR", *manifest_error_);
    // Gives diagnostics() a latency and a check time to report before the first explicit check.
    upstream_latency_ms_ = std::uniform_int_distribution<std::uint32_t>(35, 180)(random_);
    last_check_at_ = now;

    notify_locked({NotificationKind::info, "Ravo is running",
                   "Connect a tool to start routing its requests through Autopilot.", std::nullopt});
    notify_locked({NotificationKind::savings_milestone, "You saved $10 this month",
                   "Autopilot sent routine requests to cheaper models.", std::nullopt});
}

// ---------------------------------------------------------------- demo traffic

void DemoState::advance_locked() {
    // Nothing is routed while the proxy is stopped or ticking is off, and the due time stays where
    // it was.
    if (!ticking_ || proxy_ != ProxyState::running) return;
    auto now = Timestamp::now();
    // After a long pause (suspend, proxy stopped) resume instead of replaying hours.
    if (now.unix_seconds - next_route_at_.unix_seconds > 600) next_route_at_ = now;
    // Each request gets its own due time rather than the present one, so entries are spaced as if
    // they had come in live. Steps are at least 15 s and the backlog at most 600 s, so one call
    // routes 41 requests at most. After a longer pause it routes just one.
    while (next_route_at_ <= now) {
        route_one_locked(next_route_at_);
        next_route_at_ = plus_seconds(next_route_at_, std::uniform_int_distribution<int>(15, 45)(random_));
    }
}

void DemoState::route_one_locked(Timestamp at) {
    // `n` must be at least 1, since n - 1 would wrap around for 0.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; };

    std::vector<std::string> routed;
    // Only routed tools send traffic, so one that drifted or was disconnected falls silent. With
    // none routed the built-in ids are used, so there is activity to show from the start.
    for (const auto& t : tools_)
        if (t.status == WiringStatus::routed) routed.push_back(t.id);
    const auto& pool = routed.empty() ? demo_tool_ids() : routed;

    const Category& category = categories[pick(std::size(categories))];
    bool pinned = chance(0.08);
    // A pinned request ignores the category's tier; any other takes one of that tier's two models
    // at random.
    std::size_t model_index = pinned ? pinned_model : category.first_model + pick(2);
    const ModelPrice& model = model_prices[model_index];

    ActivityDetail d;
    auto& e = d.entry;
    auto& s = e.summary;
    char id[32];
    // The mask leaves at most 12 hex digits, zero-padded, so the id is 16 characters and fits the
    // buffer.
    std::snprintf(id, sizeof id, "req_%012llx", static_cast<unsigned long long>(random_() & 0xffffffffffffULL));
    s.id = id;
    // About one request in twenty has no tool. It is logged as "(unknown)" and counts for no tool
    // in diagnostics().
    if (!chance(0.05)) s.tool_id = pool[pick(pool.size())];
    s.model_used = model.model;
    s.tier_used = model.tier;
    // Index 4 and up are the reasoning and pinned rows, which may take up to 14 s instead of 4.2
    // s.
    s.latency_ms = std::uniform_int_distribution<std::uint32_t>(280, model_index >= 4 ? 14000 : 4200)(random_);
    s.ts = at;
    e.tokens_in = std::uniform_int_distribution<std::uint32_t>(300, 14000)(random_);
    e.tokens_out = std::uniform_int_distribution<std::uint32_t>(40, 2400)(random_);
    e.status_code = 200;
    // The second draw is made only when the first fails, so 502 comes to 3% of the remaining 96%,
    // about 2.9%, and some 93% succeed. Both branches set error_message, which the log call below
    // dereferences for any status but 200.
    if (chance(0.04)) {
        e.status_code = 429;
        e.error_message = "rate limited by upstream";
    } else if (chance(0.03)) {
        e.status_code = 502;
        e.error_message = "upstream connection reset";
    }
    // Has to precede the price: a failed request produces no output but still pays for its input.
    if (e.status_code != 200) e.tokens_out = 0;
    s.cost_usd = price(model, e.tokens_in, e.tokens_out);

    d.classifier_category = category.name;
    d.classifier_confidence = std::uniform_real_distribution<double>(0.55, 0.98)(random_);
    d.engines_applied = {"classifier", "budget_guard"};
    if (pinned) d.engines_applied.push_back("tool_policy");
    for (std::size_t i = category.first_model; i < category.first_model + 2; ++i) d.candidates_considered.push_back(model_prices[i].model);
    d.candidates_considered.push_back(flagship.model);
    d.rationale = pinned ? std::string("tool pinned to ") + model.model : std::string(category.rationale);
    // Positive when the chosen model is cheaper. For 10,000 tokens in and 1,000 out the flagship
    // costs 0.225 and claude-sonnet-4-6 0.045, so 0.18 is saved.
    d.cost_vs_flagship_usd = price(flagship, e.tokens_in, e.tokens_out) - s.cost_usd;
    d.baseline_flagship_model = flagship.model;

    std::string tool = s.tool_id.value_or("(unknown)");
    if (e.status_code == 200)
        log_locked("INFO", "routed " + tool + " → " + s.model_used + " (" + s.tier_used + ") in " + std::to_string(s.latency_ms) +
                               "ms, $" + fixed(s.cost_usd, 4), at);
    else
        log_locked(e.status_code == 429 ? "WARN" : "ERROR",
                   "upstream returned " + std::to_string(e.status_code) + " for " + tool + ": " + *e.error_message, at);
    // Counted before the move below empties `d`. The newest entry goes to the front, which
    // list_activity(), diagnostics() and menu() rely on.
    count_locked(d);
    activity_.push_front(std::move(d));
    if (activity_.size() > activity_kept) activity_.pop_back();
}

void DemoState::count_locked(const ActivityDetail& d) {
    const auto& e = d.entry;
    const auto& s = e.summary;
    // A failed request adds its cost to the spend but nothing to the savings.
    auto saving = e.status_code == 200 ? d.cost_vs_flagship_usd : 0.0;
    // The totals cover a single day, that of the request's own time, so requests replayed across
    // midnight fall on the right side. The tier slices must be cleared together with them, because
    // spend_locked() divides one by the other.
    if (today_.key != day_of(s.ts)) {
        today_ = DayTotals{day_of(s.ts)};
        tiers_today_.clear();
    }
    if (month_.key != month_of(s.ts)) month_ = DayTotals{month_of(s.ts)};
    for (DayTotals* t : {&today_, &month_}) {
        t->count += 1;
        t->spend_usd += s.cost_usd;
        t->savings_usd += saving;
    }
    auto slice = std::find_if(tiers_today_.begin(), tiers_today_.end(), [&](const TierSlice& x) { return x.tier == s.tier_used; });
    // Slices stay in the order in which tiers were first used that day. The fraction is left at 0
    // and worked out in spend_locked().
    if (slice == tiers_today_.end()) slice = tiers_today_.insert(tiers_today_.end(), TierSlice{s.tier_used, 0, 0, 0});
    slice->count += 1;
    slice->spend_usd += s.cost_usd;

    metrics_.requests_total += 1;
    (e.status_code == 200 ? metrics_.requests_ok : metrics_.requests_err) += 1;
    // Counts four bytes a token plus a fixed part: 1000 tokens in add 4420 bytes. The ULL makes
    // the product 64 bits wide, so it cannot wrap.
    metrics_.bytes_in += e.tokens_in * 4ULL + 420;
    metrics_.bytes_out += e.tokens_out * 4ULL + 380;

    // Remembering the day sends the warning once a day, with the request that brings the total to
    // $5.00 or more. The next day has another key and can warn again.
    if (today_.spend_usd >= budget_warning_usd && budget_warned_day_ != today_.key) {
        budget_warned_day_ = today_.key;
        notify_locked({NotificationKind::budget_warning, "Daily spend passed $" + fixed(budget_warning_usd, 2),
                       "Today's routed requests have cost $" + fixed(today_.spend_usd, 2) + " so far.", std::nullopt});
    }
}

void DemoState::log_locked(std::string level, std::string message, std::optional<Timestamp> at) {
    // `at` lets a replayed request be logged at its own time. A time that cannot be formatted
    // becomes an empty string, and the line is kept.
    log_.push_back(LogLine{format_rfc3339(at.value_or(Timestamp::now())).value_or(""), std::move(level), std::move(message)});
    if (log_.size() > log_kept) {
        log_.pop_front();
        // Stays set from then on, so tail_logs() can tell that older lines are gone.
        log_dropped_ = true;
    }
}

NotificationEntry DemoState::notify_locked(const NewNotification& n) {
    // Ids come from a counter that only goes up, so they are unique within a run and start over
    // with the process.
    NotificationEntry entry{"ntf-" + std::to_string(next_notification_++), n.kind, n.title, n.body, Timestamp::now(), false, n.deep_link};
    notifications_.push_back(entry);
    return entry;
}

// ---------------------------------------------------------------- status, proxy, key

DaemonStatus DemoState::status_locked() const {
    // Taken from the steady clock, so setting the system time does not change the uptime.
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    return DaemonStatus{"1", "0.2.5-standin", static_cast<std::uint64_t>(up), api_key_.has_value(), "https://api.ravo.dev", port_, proxy_};
}

DaemonStatus DemoState::status() {
    std::lock_guard lock(mutex_);
    advance_locked();
    return status_locked();
}

ProxyState DemoState::start_proxy() {
    std::lock_guard lock(mutex_);
    // Starting a running proxy changes nothing and logs nothing, so the call can be repeated.
    if (proxy_ != ProxyState::running) log_locked("INFO", "proxy started");
    proxy_ = ProxyState::running;
    return proxy_;
}

ProxyState DemoState::stop_proxy() {
    std::lock_guard lock(mutex_);
    // Requests already due are routed first, because advance_locked() does nothing once the proxy
    // is stopped.
    advance_locked();
    if (proxy_ != ProxyState::stopped) log_locked("INFO", "proxy stopped");
    proxy_ = ProxyState::stopped;
    return proxy_;
}

KeyStatus DemoState::key_status_locked() const {
    if (!api_key_) return KeyStatus{false, std::nullopt};
    const auto& k = *api_key_;
    // Only the end of the key is reported. The size test keeps size() - 4 from wrapping below zero
    // for a shorter one.
    return KeyStatus{true, k.size() <= 4 ? k : k.substr(k.size() - 4)};
}

Reply<KeyStatus> DemoState::set_key(const SetKeyRequest& request) {
    // Needs no lock, as it looks at the request alone. A refused key leaves the earlier one in
    // place.
    if (!check_key_format(request.api_key)) return std::unexpected(Failure::invalid_api_key());
    std::lock_guard lock(mutex_);
    api_key_ = request.api_key;
    // Fills in a sample address only when there is none, so one given through set_account_email()
    // survives a change of key.
    if (!account_email_) account_email_ = "you@example.com";
    log_locked("INFO", "api key configured");
    return key_status_locked();
}

KeyStatus DemoState::key_status() {
    std::lock_guard lock(mutex_);
    return key_status_locked();
}

KeyStatus DemoState::delete_key() {
    std::lock_guard lock(mutex_);
    api_key_.reset();
    // Signs the account out as well, unlike clear_key(), which removes the key alone.
    account_email_.reset();
    log_locked("INFO", "api key removed");
    return key_status_locked();
}

// ---------------------------------------------------------------- tools

DemoState::Tool* DemoState::find_locked(const std::string& id) {
    auto it = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.id == id; });
    return it == tools_.end() ? nullptr : &*it;
}

ToolWiring DemoState::wiring_of(const Tool& tool) const {
    return ToolWiring{tool.descriptor, ToolId{tool.id}, tool.status, tool.receipt};
}

// Only builds the value: the caller stores it in a tool and commits it. The backup path is just a
// name made of the tool id and the current second, and nothing is written there. A tool without a
// descriptor gets an empty configuration path.
InstallReceipt DemoState::make_receipt_locked(const Tool& tool) {
    auto now = Timestamp::now();
    return InstallReceipt{ToolId{tool.id}, generate_hex_token(), tool.descriptor ? tool.descriptor->config_path : Path{},
                          data_dir_ / "backups" / (tool.id + "-" + std::to_string(now.unix_seconds)),
                          "http://127.0.0.1:" + std::to_string(port_) + "/v1", now};
}

// The manifest is written before the new state is taken, so a failed write
// leaves both the file and the daemon as they were.
Reply<void> DemoState::commit_tools_locked(std::vector<Tool> next) {
    // Starts from the current manifest, so fields not set here carry over. Of the tools only
    // receipts are saved, not their status: after a restart a built-in tool with a receipt is
    // routed, drifted or not, and one without is unconfigured.
    Manifest m = manifest_;
    m.schema = manifest_schema;
    m.api_key.clear();  // the key stays in memory only
    m.tools.clear();
    for (const auto& t : next)
        if (t.receipt) m.tools[t.id] = *t.receipt;
    m.updated_at = Timestamp::now();
    auto text = json::write_pretty(m);
    if (!text) return std::unexpected(Failure::internal("cannot encode the manifest: " + text.error().text()));
    if (auto r = replace_file(data_dir_ / "manifest.json", *text + "\n"); !r)
        return std::unexpected(Failure::internal(r.error()));
    manifest_ = std::move(m);
    tools_ = std::move(next);
    return {};
}

// Changes only the vector it is given, not tools_, so a caller can drop the copy to undo
// everything.
Reply<InstallReceipt> DemoState::connect_into_locked(std::vector<Tool>& tools, const std::string& id) {
    auto it = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.id == id; });
    // An orphaned tool has an entry but no descriptor, and is refused like an unknown one.
    if (it == tools.end() || !it->descriptor) return std::unexpected(Failure::tool_not_found(id));
    // The receipt can be dereferenced here because mark_drifted(), which sets this status, makes
    // sure that there is one.
    if (it->status == WiringStatus::drifted)
        return std::unexpected(Failure::drift("drift detected: managed section in " + it->receipt->config_path.string() + " hash " +
                                              it->receipt->managed_hash + " != " + it->disk_hash));
    // Connecting a routed tool again hands back the receipt it has, with the same values as
    // before.
    if (it->status == WiringStatus::routed && it->receipt) return *it->receipt;
    it->receipt = make_receipt_locked(*it);
    it->status = WiringStatus::routed;
    return *it->receipt;
}

std::vector<ToolDescriptor> DemoState::detect_tools() {
    std::lock_guard lock(mutex_);
    std::vector<ToolDescriptor> found;
    // Leaves out orphaned tools, which have no descriptor to report.
    for (const auto& t : tools_)
        if (t.descriptor) found.push_back(*t.descriptor);
    log_locked("INFO", "detected " + std::to_string(found.size()) + " tools");
    return found;
}

std::vector<ToolWiring> DemoState::list_tools() {
    std::lock_guard lock(mutex_);
    std::vector<ToolWiring> out;
    for (const auto& t : tools_) out.push_back(wiring_of(t));
    return out;
}

Reply<InstallReceipt> DemoState::connect_tool(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (manifest_error_) return std::unexpected(Failure::manifest_corrupt(*manifest_error_));
    // The work is done on a copy, so a refusal or a failed write leaves tools_ as it was.
    auto next = tools_;
    auto receipt = connect_into_locked(next, id);
    if (!receipt) {
        log_locked("WARN", "connect " + id + " refused: " + receipt.error().error.message);
        return receipt;
    }
    if (auto r = commit_tools_locked(std::move(next)); !r) return std::unexpected(r.error());
    log_locked("INFO", "connected " + id + " through the proxy");
    return receipt;
}

Reply<DisconnectResult> DemoState::disconnect_tool(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (manifest_error_) return std::unexpected(Failure::manifest_corrupt(*manifest_error_));
    Tool* tool = find_locked(id);
    if (!tool) return std::unexpected(Failure::tool_not_found(id));
    // Having nothing to disconnect is a success with the flag false, and the manifest is not
    // rewritten.
    if (!tool->receipt) return DisconnectResult{ToolId{id}, false};
    auto next = tools_;
    // The copy has the same order as tools_, so the tool's offset there finds it here.
    Tool& t = next[static_cast<std::size_t>(tool - tools_.data())];
    t.receipt.reset();
    t.disk_hash.clear();
    t.status = WiringStatus::disconnected;
    if (auto r = commit_tools_locked(std::move(next)); !r) return std::unexpected(r.error());
    log_locked("INFO", "disconnected " + id + ", configuration restored from backup");
    return DisconnectResult{ToolId{id}, true};
}

Reply<ConnectBatchResult> DemoState::connect_batch(const ConnectBatchRequest& request) {
    std::lock_guard lock(mutex_);
    if (manifest_error_) return std::unexpected(Failure::manifest_corrupt(*manifest_error_));
    ConnectBatchResult out;
    out.preflight_path = data_dir_ / "backups" / ("preflight-" + std::to_string(Timestamp::now().unix_seconds));
    auto next = tools_;
    // Holds only what this call connected. A tool that was routed before appears in `installed`
    // but would not be listed as rolled back.
    std::vector<std::string> connected_here;
    for (const auto& id : request.tool_ids) {
        // An id given twice is handled once, so "codex", "codex" yields one receipt.
        if (std::any_of(out.installed.begin(), out.installed.end(), [&](const InstallReceipt& r) { return r.tool.value == id; })) continue;
        // Looks in tools_, which still shows the state before the batch, not in `next`, where
        // earlier ids are already connected.
        Tool* before = find_locked(id);
        bool was_routed = before && before->status == WiringStatus::routed;
        auto receipt = connect_into_locked(next, id);
        if (!receipt) {
            // Nothing of `next` is kept: every tool connected so far goes back.
            out.installed.clear();
            // A refused tool is reported inside a successful reply, not as an error. For "codex"
            // (not yet connected) and then an unknown "nope", `installed` is empty, `failed` names
            // "nope" and `rolled_back` holds "codex".
            out.failed = BatchInstallFailure{ToolId{id}, receipt.error().error.message};
            out.rolled_back = connected_here;
            log_locked("WARN", "batch connect failed at " + id + "; rolled back " + std::to_string(connected_here.size()) + " tool(s)");
            return out;
        }
        if (!was_routed) connected_here.push_back(id);
        out.installed.push_back(*receipt);
    }
    // One write for the whole batch, so the manifest never holds part of it.
    if (auto r = commit_tools_locked(std::move(next)); !r) return std::unexpected(r.error());
    log_locked("INFO", "batch connected " + std::to_string(out.installed.size()) + " tool(s)");
    return out;
}

Reply<ResetSummary> DemoState::reset_tools() {
    std::lock_guard lock(mutex_);
    if (manifest_error_) return std::unexpected(Failure::manifest_corrupt(*manifest_error_));
    ResetSummary out;
    auto next = tools_;
    for (auto& t : next) {
        // Goes by the receipt, so drifted and orphaned tools are disconnected too, while those
        // without one keep their status.
        if (!t.receipt) continue;
        t.receipt.reset();
        t.disk_hash.clear();
        t.status = WiringStatus::disconnected;
        out.disconnected.push_back(DisconnectResult{ToolId{t.id}, true});
    }
    if (auto r = commit_tools_locked(std::move(next)); !r) return std::unexpected(r.error());
    log_locked("INFO", "reset: disconnected " + std::to_string(out.disconnected.size()) + " tool(s)");
    return out;
}

// ---------------------------------------------------------------- activity, spend, tiers, preview

std::vector<ActivityEntry> DemoState::list_activity(std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    advance_locked();
    std::vector<ActivityEntry> out;
    for (const auto& d : activity_) {
        // Tested before the push, so a limit of 0 gives an empty list and one above the number
        // kept gives them all, newest first.
        if (out.size() >= limit) break;
        out.push_back(d.entry);
    }
    return out;
}

Reply<ActivityDetail> DemoState::activity_detail(const std::string& id) {
    std::lock_guard lock(mutex_);
    advance_locked();
    auto it = std::find_if(activity_.begin(), activity_.end(), [&](const ActivityDetail& d) { return d.entry.summary.id == id; });
    if (it == activity_.end()) return std::unexpected(Failure::not_found("activity not found: " + id));
    return *it;
}

SpendSummary DemoState::spend_locked() const {
    auto now = Timestamp::now();
    // The totals keep the day and month of the last request counted. If a new day began with no
    // request yet, they are stale and the summary stays at its defaults.
    bool today = today_.key == day_of(now);
    bool month = month_.key == month_of(now);
    SpendSummary s;
    if (today) {
        s.today_usd = today_.spend_usd;
        s.today_count = today_.count;
        s.savings_today_usd = today_.savings_usd;
        // Taken by value, so the fraction is set in the copy and the stored slice is untouched. A
        // slice exists only once a request was counted, so the divisor is at least 1: 3 of 12
        // requests give 0.25.
        for (auto slice : tiers_today_) {
            slice.fraction = static_cast<double>(slice.count) / static_cast<double>(today_.count);
            s.by_tier_today.push_back(slice);
        }
    }
    if (month) {
        s.month_usd = month_.spend_usd;
        s.month_count = month_.count;
        s.savings_month_usd = month_.savings_usd;
    }
    return s;
}

SpendSummary DemoState::spend() {
    std::lock_guard lock(mutex_);
    advance_locked();
    return spend_locked();
}

// Reads a constant table, so it takes no lock.
std::vector<TierInfo> DemoState::tiers() { return {std::begin(demo_tiers), std::end(demo_tiers)}; }

// Uses only the request and constant tables, so it needs no lock and leaves activity and totals
// unchanged.
Reply<RoutingPreview> DemoState::preview_routing(const RoutingPreviewRequest& request) {
    if (request.prompt.empty()) return std::unexpected(Failure::bad_request("prompt is empty"));
    std::string text = lower(request.prompt + " " + request.system_prompt.value_or(""));

    const Category* category = nullptr;
    // Keywords match anywhere, inside words too. "Rename this class" has no hit in the first two
    // categories and stops at "refactor" through "rename", which leads to claude-sonnet-4-6 in
    // ravo-standard.
    for (const auto& c : categories) {
        for (const char* k : c.keywords)
            if (k && text.find(k) != std::string::npos) category = &c;
        if (category) break;
    }
    double confidence = category ? 0.86 : 0.62;
    // With no keyword, length decides: under 200 bytes, system prompt included, it is "quick_fix",
    // otherwise "code_edit".
    if (!category) category = text.size() < 200 ? &categories[5] : &categories[3];

    RoutingPreview p;
    const ModelPrice* model = &model_prices[category->first_model];
    p.rationale = category->rationale;
    if (request.tier_hint && *request.tier_hint != "ravo-auto") {
        const auto& hint = *request.tier_hint;
        // Finds the tier's first row, so the hint "ravo-fast" gives claude-haiku-4-5.
        auto known = std::find_if(std::begin(model_prices), std::end(model_prices), [&](const ModelPrice& m) { return m.tier == hint; });
        if (known != std::end(model_prices)) {
            model = &*known;
        } else if (hint.starts_with("pinned-") && hint.size() > 7) {
            p.would_route_to_tier = hint;
            // "pinned-" is 7 characters long and the rest is taken as the model name; the size
            // test above refuses a bare "pinned-".
            p.would_route_to_model = hint.substr(7);
        } else {
            return std::unexpected(Failure::bad_request("unknown tier: " + hint));
        }
        p.rationale = "the caller asked for " + hint;
    }
    // Already filled in when the hint pinned a model outside the table; otherwise the chosen row
    // supplies both.
    if (p.would_route_to_tier.empty()) {
        p.would_route_to_tier = model->tier;
        p.would_route_to_model = model->model;
    }
    p.classifier_category = category->name;
    p.classifier_confidence = confidence;
    // Estimates a token for every four bytes, plus one: "Rename this class" and the joining space
    // are 18 bytes, so 18 / 4 + 1 = 5. The cap keeps the cast within 32 bits. With the 400 output
    // tokens assumed below, at 3 and 15 dollars that costs 0.006015.
    auto tokens_in = static_cast<std::uint32_t>(std::min<std::size_t>(text.size() / 4 + 1, 1u << 30));
    p.estimated_cost_usd = price(*model, tokens_in, 400);
    p.fallback_used = false;
    return p;
}

// ---------------------------------------------------------------- logs, diagnostics, metrics

LogTail DemoState::tail_logs(std::uint32_t lines) {
    std::lock_guard lock(mutex_);
    advance_locked();
    LogTail tail;
    // Capped at what is held, since stepping back further would leave the container.
    std::size_t n = std::min<std::size_t>(lines, log_.size());
    tail.lines.assign(log_.end() - static_cast<std::ptrdiff_t>(n), log_.end());
    // True when held lines were left out, and also when older ones were dropped earlier, even if
    // all that remain are returned.
    tail.truncated = n < log_.size() || log_dropped_;
    return tail;
}

DiagnosticsReport DemoState::diagnostics(bool run_checks) {
    std::lock_guard lock(mutex_);
    advance_locked();
    // A check draws a new latency and logs it, without any network traffic. Without one, the
    // report repeats the latency of the last check.
    if (run_checks) {
        upstream_latency_ms_ = std::uniform_int_distribution<std::uint32_t>(35, 180)(random_);
        last_check_at_ = Timestamp::now();
        log_locked("INFO", "upstream check: reachable in " + std::to_string(upstream_latency_ms_) + "ms");
    }
    DiagnosticsReport r;
    r.daemon_uptime_secs = status_locked().uptime_secs;
    r.upstream_reachable = true;
    r.upstream_latency_ms = upstream_latency_ms_;
    r.upstream_tls_valid = true;
    for (const auto& t : tools_) {
        ToolHealthRow row{ToolId{t.id}, t.receipt.has_value(), t.status == WiringStatus::drifted, std::nullopt, std::nullopt};
        // The newest entry comes first, so the first hit is the tool's last request. With none
        // among the entries kept, both optional columns stay empty.
        auto last = std::find_if(activity_.begin(), activity_.end(), [&](const ActivityDetail& d) { return d.entry.summary.tool_id == t.id; });
        if (last != activity_.end()) {
            row.last_request_ts = last->entry.summary.ts;
            row.last_request_outcome = (last->entry.status_code == 200 ? "ok (" : "error (") + std::to_string(last->entry.status_code) + ")";
        }
        r.tools_health.push_back(std::move(row));
    }
    std::vector<LogLine> errors;
    // Walks back from the newest line to collect the last ten problems, then the assignment below
    // reverses them, so the report reads oldest first.
    for (auto it = log_.rbegin(); it != log_.rend() && errors.size() < 10; ++it)
        if (it->level == "WARN" || it->level == "ERROR") errors.push_back(*it);
    r.recent_errors.assign(errors.rbegin(), errors.rend());
    r.generated_at = run_checks ? last_check_at_ : Timestamp::now();
    return r;
}

DaemonMetrics DemoState::metrics() {
    std::lock_guard lock(mutex_);
    advance_locked();
    DaemonMetrics m = metrics_;
    // Drawn anew for each call and set only in the copy; the stored counters are not touched.
    m.in_flight = proxy_ == ProxyState::running ? std::uniform_int_distribution<std::uint32_t>(0, 3)(random_) : 0;
    return m;
}

// ---------------------------------------------------------------- notifications

std::vector<NotificationEntry> DemoState::list_notifications(bool unread_only) {
    std::lock_guard lock(mutex_);
    advance_locked();
    std::vector<NotificationEntry> out;
    for (const auto& n : notifications_)
        if (!unread_only || !n.read) out.push_back(n);
    return out;
}

Reply<NotificationEntry> DemoState::ack_notification(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(notifications_.begin(), notifications_.end(), [&](const NotificationEntry& n) { return n.id == id; });
    if (it == notifications_.end()) return std::unexpected(Failure::not_found("notification not found: " + id));
    // Acknowledging a read notification again succeeds and changes nothing.
    it->read = true;
    return *it;
}

AckAllResult DemoState::ack_all_notifications() {
    std::lock_guard lock(mutex_);
    AckAllResult r;
    for (auto& n : notifications_) {
        // Skips those already read, so the count covers only what this call changed and a second
        // call returns 0.
        if (n.read) continue;
        n.read = true;
        ++r.acknowledged;
    }
    return r;
}

// ---------------------------------------------------------------- menu

MenuViewModel DemoState::menu() {
    // The view is built under a single lock, so its status, spend, tools and last route belong to
    // the same moment.
    std::lock_guard lock(mutex_);
    advance_locked();
    MenuViewModel m;
    m.status = status_locked();
    m.account_email = account_email_;
    auto s = spend_locked();
    m.spend_today_usd = s.today_usd;
    m.savings_today_usd = s.savings_today_usd;
    for (const auto& t : tools_) m.tools.push_back(wiring_of(t));
    // These tools appear a second time, after the full list and in the order in which they were
    // marked.
    for (const auto& id : listed_twice_)
        if (const Tool* t = find_locked(id)) m.tools.push_back(wiring_of(*t));
    if (!activity_.empty()) m.last_route = activity_.front().entry.summary;
    m.unread_notifications = static_cast<std::uint32_t>(
        std::count_if(notifications_.begin(), notifications_.end(), [](const NotificationEntry& n) { return !n.read; }));
    m.built_at = Timestamp::now();
    return m;
}

// ---------------------------------------------------------------- test pokes

NotificationEntry DemoState::add_notification(const NewNotification& n) {
    std::lock_guard lock(mutex_);
    return notify_locked(n);
}

Reply<ToolWiring> DemoState::mark_drifted(const std::string& id) {
    std::lock_guard lock(mutex_);
    Tool* tool = find_locked(id);
    // An orphaned tool is refused too: the notification below needs the descriptor's name.
    if (!tool || !tool->descriptor) return std::unexpected(Failure::tool_not_found(id));
    // Drift is a receipt that no longer matches the file, so a tool never
    // connected gets the receipt it would have had.
    if (!tool->receipt) {
        if (manifest_error_) return std::unexpected(Failure::manifest_corrupt(*manifest_error_));
        auto next = tools_;
        Tool& t = next[static_cast<std::size_t>(tool - tools_.data())];
        t.receipt = make_receipt_locked(t);
        if (auto r = commit_tools_locked(std::move(next)); !r) return std::unexpected(r.error());
        // The commit replaced the vector, so the earlier pointer no longer holds.
        tool = find_locked(id);
    }
    // Set directly in tools_ without a commit, as the manifest has no place for the status. From
    // here connect_tool() refuses the tool until it is disconnected, which clears the status and
    // the hash.
    tool->status = WiringStatus::drifted;
    tool->disk_hash = generate_hex_token();
    log_locked("WARN", "drift detected in " + tool->receipt->config_path.string());
    notify_locked({NotificationKind::drift_detected, (tool->descriptor->name) + " configuration drifted",
                   "Ravo's managed section in " + tool->receipt->config_path.string() + " was changed outside Ravo.",
                   "ravo://drift?tool=" + id});
    return wiring_of(*tool);
}

Reply<ToolWiring> DemoState::list_twice(const std::string& id) {
    std::lock_guard lock(mutex_);
    Tool* tool = find_locked(id);
    if (!tool) return std::unexpected(Failure::tool_not_found(id));
    // Kept once per id, so marking a tool again does not list it a third time. Only menu() reads
    // this list.
    if (std::find(listed_twice_.begin(), listed_twice_.end(), id) == listed_twice_.end()) listed_twice_.push_back(id);
    return wiring_of(*tool);
}

KeyStatus DemoState::clear_key() {
    std::lock_guard lock(mutex_);
    // Leaves the account address and writes no log line, so the menu can show an account without a
    // key.
    api_key_.reset();
    return key_status_locked();
}

void DemoState::set_account_email(std::optional<std::string> email) {
    std::lock_guard lock(mutex_);
    account_email_ = std::move(email);
}

void DemoState::set_ticking(bool on) {
    std::lock_guard lock(mutex_);
    // Runs under the old setting: switching off still routes what is already due, and time spent
    // switched off is not made up.
    advance_locked();
    ticking_ = on;
    // The next request comes 15 s from now, whatever was scheduled before.
    if (on) next_route_at_ = plus_seconds(Timestamp::now(), 15);
}

void DemoState::route_now(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    auto now = Timestamp::now();
    // Bypasses advance_locked(), so it works with the proxy stopped or ticking off and does not
    // move the schedule. All requests share one time. With a count above 500 the totals include
    // them all, while the activity list keeps the last 500.
    for (std::uint32_t i = 0; i < count; ++i) route_one_locked(now);
}

}  // namespace ravo_daemon
