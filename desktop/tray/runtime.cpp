/*
 * Creates the tray icon, carries out menu clicks and runs the loop that keeps the menu in step
 * with the daemon. Each pass fetches the daemon's state, lets plan_pass decide, then stores the
 * state, logs, installs the menu and pushes the key where the plan says so. Clicks that need more
 * than a quit or a browser run in a detached task, which reads the shared MenuState and can wake
 * the loop after a daemon call. Apart from this, a watch on the tray host creates the icon again,
 * up to a limit, when the host does not list it.
 */
#include "desktop/tray/runtime.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/data_dir.h"
#include "desktop/app/app_state.h"
#include "desktop/config/app_context.h"
#include "desktop/config/window_icon.h"
#include "desktop/log/log.h"
#include "desktop/windows/windows.h"
#include "shell/icon.h"
#include "shell/runtime.h"
#include "shell/tray.h"

namespace ravo_desktop::tray {

namespace {

constexpr std::string_view log_target = "ravo_desktop::tray";
constexpr std::string_view loop_target = "ravo_desktop";
constexpr std::string_view heal_target = "ravo_desktop::menu_state";

void log_warning(const Warning& warning) {
    std::vector<log::Field> fields;
    for (const auto& [key, value] : warning.fields) fields.emplace_back(key, value);
    log::log(log::Level::Warn, log_target, warning.message, fields);
}

// The built-in tray glyph as a private runtime file (AppIndicator takes a
// path, not pixels); the theme's generic icon if it cannot be written.
std::string tray_icon_path() {
    shell::IconPixels pixels{config::tray_icon_size, config::tray_icon_size, config::tray_icon_rgba};
    auto file = shell::icon_file(pixels, config::app_identifier(), "tray");
    if (file) return file->string();
    log::warn(log_target, "tray icon file could not be written", {{"error", file.error().message}});
    return "application-x-executable";
}

// GUI thread only: what the tray host watch has seen and done.
struct HostWatch {
    // Empty until the watch makes its first report.
    std::optional<bool> known;
    std::chrono::milliseconds registration_wait{tray_registration_wait};
    guint check = 0;  // the armed registration check, 0 when none
    // Counts over the whole run; an icon that registers does not set it back.
    int recreations = 0;
    // Once set, no further check is armed.
    bool gave_up = false;
};

HostWatch& host_watch() {
    static HostWatch watch;
    return watch;
}

gboolean ui_check_registration(gpointer);

void ui_arm_registration_check(HostWatch& watch) {
    // One check at a time: a second timer would overwrite the id of the first, which could then no
    // longer be cancelled.
    if (watch.check || watch.gave_up) return;
    // Scaling can cut the wait down to 0 ms, hence the lower bound of 1.
    watch.check = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(1, watch.registration_wait.count())),
                                ui_check_registration, nullptr);
}

gboolean ui_check_registration(gpointer) {
    HostWatch& watch = host_watch();
    // GLib drops this source on return, so its id is cleared first; left in place it would block
    // the next check and be passed to g_source_remove after its source had gone.
    watch.check = 0;
    auto tray = shell::find_tray(tray_icon_id);
    if (!tray) return G_SOURCE_REMOVE;
    tray->ui_ask_registered([tray](bool registered) {
        HostWatch& watch = host_watch();
        if (registered) {
            log::debug(log_target, "the tray host lists the tray icon");
            return;
        }
        // The host may have gone meanwhile; it takes the icon in when it is back.
        if (watch.known != true || watch.gave_up) return;
        // Tested before creating the icon again: with a limit of 2, two icons are made and the
        // third failed check gives up.
        if (watch.recreations >= tray_recreation_limit) {
            watch.gave_up = true;
            log::warn(log_target, msg_tray_never_registered, {{"times", static_cast<long>(watch.recreations)}});
            return;
        }
        // Counted before the attempt, so one that fails uses up the limit too. After such a
        // failure the next check comes only when the host is reported present again.
        ++watch.recreations;
        log::warn(log_target, msg_tray_not_registered);
        if (auto made = tray->ui_recreate(); !made) {
            log::warn(log_target, "tray icon could not be created again", {{"error", made.error().message}});
            return;
        }
        // The new icon can meet the same fault: it is checked in its turn.
        ui_arm_registration_check(watch);
    });
    return G_SOURCE_REMOVE;
}

void ui_on_tray_host(bool present) {
    HostWatch& watch = host_watch();
    // Needs the previous state, so it runs before `known` is overwritten.
    auto notice = tray_host_notice(watch.known, present);
    watch.known = present;
    if (present) ui_arm_registration_check(watch);
    // Without a host a check could tell nothing about the icon; the next report of a host arms a
    // new one.
    if (!present && watch.check) {
        g_source_remove(watch.check);
        watch.check = 0;
    }
    if (!notice) return;
    using enum TrayHostNotice::Level;
    auto level = notice->level == warn ? log::Level::Warn : notice->level == info ? log::Level::Info : log::Level::Debug;
    log::log(level, log_target, notice->message);
}

// One daemon action on the client: the error text on failure.
using ActionCall = std::optional<std::string> (*)(const client::IpcClient&, const std::string& tool);

// Each client function becomes an instantiation with the one ActionCall signature, so that
// functions with and without a tool argument fit the same constant table.
template <auto operation>
std::optional<std::string> call(const client::IpcClient& client, const std::string& tool) {
    auto result = [&] {
        // Only the branch that fits is compiled; an operation that takes no tool ignores the
        // argument.
        if constexpr (std::is_invocable_v<decltype(operation), const client::IpcClient&, std::string_view>)
            return operation(client, tool);
        else
            return operation(client);
    }();
    if (!result) return ravo_core::display_ipc_error(result.error());
    return std::nullopt;
}

struct ActionRow {
    DaemonAction action;
    ActionCall run;
    bool names_tool;  // a failure is logged with the `tool` field
};

constexpr ActionRow action_rows[] = {
    {DaemonAction::start_proxy, call<client::start_proxy>, false},
    {DaemonAction::stop_proxy, call<client::stop_proxy>, false},
    {DaemonAction::detect_tools, call<client::detect_tools>, false},
    {DaemonAction::connect_tool, call<client::connect_tool>, true},
    {DaemonAction::disconnect_tool, call<client::disconnect_tool>, true},
};

// Null for an action without a row; the click then ends without a daemon call.
const ActionRow* action_row(DaemonAction action) {
    for (const ActionRow& row : action_rows)
        if (row.action == action) return &row;
    return nullptr;
}

}  // namespace

shell::Result<> ui_build_initial_tray(shell::Application& app, double time_scale) {
    shell::Tray::Options options;
    options.id = std::string(tray_icon_id);
    options.icon_path = tray_icon_path();
    options.title = std::string(tray_title);
    options.menu = build_initial_tray_menu();
    // Holds the application by reference, so it must outlive the tray.
    options.on_click = [&app](const std::string& id) { ui_on_tray_menu_event(app, id); };
    auto tray = shell::ui_create_tray(std::move(options));
    if (!tray) return std::unexpected(tray.error());
    // Set before the host watch starts, since the watch's first report may arm a check with this
    // wait. Computed in floating point and cut to whole milliseconds: 2 s at a scale of 0.25
    // becomes 500 ms.
    host_watch().registration_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>(tray_registration_wait) * time_scale);
    shell::ui_watch_tray_host(ui_on_tray_host);
    return {};
}

void ui_on_tray_menu_event(shell::Application& app, const std::string& id) {
    MenuEventRoute route = route_menu_event(id);
    switch (route.kind) {
        case MenuEventRoute::Kind::exit_app:
            log::info(log_target, "quit chosen from the tray menu");
            app.exit(route.exit_code);
            return;
        case MenuEventRoute::Kind::open_url:
            // The callback captures copies instead of a reference to `route`, which is gone once
            // this function returns.
            windows::open_in_browser(route.url, [url = route.url, message = route.failure_message](auto opened) {
                if (opened) return;
                // Wrapped as an IpcError so that the logged text has the same form as a failed
                // daemon call.
                ravo_core::IpcError error{ravo_core::ErrorCode::internal, "failed to open url: " + opened.error()};
                log::warn(log_target, message, {{"error", ravo_core::display_ipc_error(error)}, {"url", url}});
            });
            return;
        case MenuEventRoute::Kind::start_click_task:
            // The task gets its own copy of the id but only a reference to the application, which
            // must outlive it.
            shell::detach("tray click " + id, [&app, id] { handle_tray_click(app, id); });
            return;
    }
}

void handle_tray_click(shell::Application& app, const std::string& id) {
    using Effect = ClickDecision::Effect;
    auto runtime = app.state().get<AppRuntime>();
    // The runtime state may not be there; decide_click is told so and chooses the effect with that
    // in mind.
    std::shared_ptr<MenuState> menu = runtime ? runtime->menu : nullptr;
    ClickDecision decision = decide_click(id, menu != nullptr, menu ? menu->last() : std::nullopt);
    switch (decision.effect) {
        case Effect::nothing:
            return;
        case Effect::warn:
            if (decision.warning) log_warning(*decision.warning);
            return;
        case Effect::open_shell:
            if (auto opened = windows::open(app, "shell", decision.view); !opened)
                log::warn(log_target, decision.failure_message, {{"error", opened.error()}});
            return;
        case Effect::open_drift:
            if (auto opened = windows::open(app, "drift-", decision.tool); !opened)
                log::warn(log_target, decision.failure_message,
                               {{"error", opened.error()}, {"tool", decision.tool}});
            return;
        case Effect::daemon_call: {
            const ActionRow* row = decision.action ? action_row(*decision.action) : nullptr;
            if (!row) return;
            // Uses `menu` without a test, so decide_click must choose a daemon call only when it
            // was told that the state exists.
            auto failure = row->run(menu->ipc(), decision.tool);
            if (failure && row->names_tool)
                log::warn(log_target, decision.failure_message, {{"error", *failure}, {"tool", decision.tool}});
            else if (failure)
                log::warn(log_target, decision.failure_message, {{"error", *failure}});
            // Comes after the call, so the woken pass fetches the state the call left behind, and
            // comes after a failure too.
            if (decision.wakes_refresh) menu->refresh().notify();
            return;
        }
    }
}

// Reads the stored key and posts it, unless it is the refused one. Returning {refused} keeps the
// earlier refusal and asks for no early retry, {.failed = true} makes the next pass read and push
// again, and {fingerprint} records a new refusal.
KeyPush self_heal_key(MenuState& menu, const KeyReader& read_key, std::optional<std::uint64_t> refused) {
    // Relies on run_pass having stored this pass's model already, so the answer about the key is
    // the current one.
    auto last = menu.last();
    if (!last || last->status.api_key_configured) return {refused};
    onboarding::keychain::Result<onboarding::keychain::StoredKey> stored;
    try {
        // An empty reader stands for the real keychain.
        KeyReader reader = read_key ? read_key : KeyReader([] { return onboarding::keychain::read_key(); });
        // The read runs on the blocking pool, but get() still waits for it here and rethrows
        // whatever the job threw.
        stored = shell::spawn_blocking(std::move(reader)).get();
    } catch (...) {
        // The blocking job itself failed: as good as no key, and said so.
        log::warn(heal_target, msg_key_read_fault, {{"error", shell::exception_text(std::current_exception())}});
        return {refused};
    }
    // Covers both a read that failed and a store without a key. Neither counts as a failed push,
    // so the store is left alone until something changes or the reread interval is over.
    if (!stored || !*stored) return {refused};
    std::uint64_t fingerprint = key_fingerprint(**stored);
    // An empty `refused` equals no fingerprint, so without a refusal the key is sent.
    if (refused == fingerprint) {
        log::debug(heal_target, msg_key_refused_before);
        return {refused};
    }
    auto sent = client::set_key(menu.ipc(), **stored);
    if (sent) {
        log::info(heal_target, msg_key_repushed);
        // Also clears the refusal, as refused_key stays empty.
        return {.taken = true};
    }
    log::warn(heal_target, msg_key_repush_failed, {{"error", ravo_core::display_ipc_error(sent.error())}});
    // Only the daemon's word that the key is invalid holds it back; a push
    // that failed otherwise is made again at the next pass.
    if (sent.error().code == ravo_core::ErrorCode::invalid_api_key) return {fingerprint};
    return {.failed = true};
}

PassOutcome run_pass(MenuState& menu, const LoopMemory& memory, const KeyReader& read_key,
                     std::optional<KeyStoreClock> key_clock) {
    FetchResult fetch = client::get_menu(menu.ipc());
    // Taken before the key is read: a write counted later raises the generation above this one,
    // and the next pass reads the store again.
    if (!key_clock) key_clock = KeyStoreClock{shell::Clock::now(), onboarding::keychain::store_generation()};
    // Must see the state before set_fetched below, or the first pass could not be told from later
    // ones.
    PassPlan plan = plan_pass(MenuData{menu.last(), menu.fetched()}, memory, fetch, *key_clock);
    menu.set_fetched();
    // Stores the model with its repeated tools removed, the same one the menu is built from. An
    // offline pass leaves the last model in place for the offline menu and for clicks.
    if (plan.online) menu.set_last(*plan.data.last);
    if (plan.offline_warning) log::warn(loop_target, msg_refresh_offline, {{"error", *plan.offline_warning}});
    for (const std::string& id : plan.new_repeats) log::warn(loop_target, msg_repeated_tool, {{"tool", id}});
    switch (plan.arrival) {
        case PassPlan::Arrival::none: break;
        case PassPlan::Arrival::first_pass: log::debug(loop_target, msg_daemon_online); break;
        case PassPlan::Arrival::after_failure: log::info(loop_target, msg_daemon_online); break;
        case PassPlan::Arrival::back: log::info(loop_target, msg_daemon_back); break;
    }

    bool installed = false;
    if (plan.install) {
        // No icon yet (or any more): nothing to install, and the fingerprint
        // stays, so the menu goes in once there is one.
        if (auto icon = shell::find_tray(tray::tray_icon_id)) {
            if (auto set = icon->set_menu(plan.install->menu); set)
                installed = true;
            else
                log::warn(loop_target, msg_rebuild_failed, {{"error", set.error().message}});
        }
    }
    // Without a push this carries the plan's refusal on.
    KeyPush push{plan.refused_key};
    if (plan.repush_key) push = self_heal_key(menu, read_key, plan.refused_key);
    // The new memory is returned, not written in place, so an exception anywhere above leaves the
    // caller's memory as it was.
    return {after_pass(memory, plan, installed, push), plan.wait};
}

namespace {

// Its first requests may find the port closed. It writes its token before it
// listens, so nothing is asked before the token is there: a request read
// without it just as the daemon writes it and binds would only be refused.
void await_started_daemon(const MenuState& menu, shell::Clock::time_point until, std::stop_token stop) {
    // Reaching the deadline is no error: the first pass then finds the daemon offline in the usual
    // way.
    while (!stop.stop_requested() && shell::Clock::now() < until) {
        auto token_path = ravo_core::socket_token_path();
        // Evaluated left to right, so the request goes out only once a token can be read. The
        // model it returns is dropped; the first pass fetches its own.
        if (token_path && ravo_core::read_socket_token(*token_path) && client::get_menu(menu.ipc())) return;
        (void)shell::sleep_for(started_daemon_retry, stop);
    }
}

}  // namespace

void tray_refresh_loop(std::shared_ptr<MenuState> menu, std::stop_token stop, LoopOptions options) {
    // With a time_scale of 0.1 the offline wait of 30 s becomes 3 s.
    auto scaled = [&options](std::chrono::seconds wait) {
        return std::chrono::duration_cast<shell::Clock::duration>(wait * options.time_scale);
    };
    if (options.started_daemon_until) await_started_daemon(*menu, *options.started_daemon_until, stop);
    LoopMemory memory;
    bool started_up = false;
    while (!stop.stop_requested()) {
        // Stays empty when the pass throws, which selects the fault pause below.
        std::optional<std::chrono::seconds> wait;
        try {
            PassOutcome outcome = options.pass(*menu, memory, options.read_key);
            // Reached only when the pass returned, so a fault keeps the old memory and the next
            // pass plans from it.
            memory = outcome.memory;
            wait = outcome.wait;
        } catch (...) {
            log::error(loop_target, msg_pass_fault);
        }
        // With the first full menu in the tray the start-up is over: the
        // threads it used end now, not idle seconds later.
        if (!started_up && memory.ever_online && memory.last_fingerprint) {
            started_up = true;
            shell::runtime().retire_idle_threads();
        }
        // After a completed pass a notify, such as one from a click, ends the wait early. After a
        // fault the plain sleep ignores it, so a run of clicks cannot repeat a failing pass
        // without a pause. Both end on a stop request, which the loop condition then sees.
        if (wait)
            (void)menu->refresh().wait_for(scaled(*wait), stop);
        else
            (void)shell::sleep_for(scaled(fault_pause), stop);
    }
}

}  // namespace ravo_desktop::tray
