// The command layer through the shell's own dispatch: argument readers, reply
// forms, the dispatcher, the synchronous commands against fake openers, and
// the status commands against the stand-in daemon on an ephemeral port.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ipc.h"
#include "desktop/commands/commands.h"
#include "tests/support/free_port.h"
#include "tests/support/standin_daemon.h"
#include "desktop/client/ipc_client.h"
#include "command_fixture.h"
#include "log_capture.h"
#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/state.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace json = ravo_core::json;
using namespace ravo_desktop;
using namespace ravo_desktop::client;
using namespace ravo_desktop::commands;
using ravo_desktop::commands::Reply;
using Clock = std::chrono::steady_clock;
using namespace command_test;

// ---------------------------------------------------------------- argument readers

template <typename T>
std::string required_as_text(const Arguments& args, std::string_view key) {
    // Both outcomes become one string, so a table row can state either. A refusal starts with
    // "error: ", while a value is JSON text, where a string keeps its quotes, so the two can't be
    // confused.
    auto value = args.required<T>(key);
    if (!value) return "error: " + value.error();
    // The write result is dereferenced unchecked, so a row may only use values the JSON writer
    // accepts.
    return *json::write(*value);
}

// Here the value inside the result is itself optional. A key that is missing and a key that is
// null both come out as the text "null", while a value of the wrong type still takes the error
// path.
template <typename T>
std::string optional_as_text(const Arguments& args, std::string_view key) {
    auto value = args.optional<T>(key);
    if (!value) return "error: " + value.error();
    return *json::write(*value);
}

// One payload, the reader to run on it and the exact text it must give. Holding the reader as a
// function pointer lets rows for different value types share one table.
struct ArgumentCase {
    std::string arguments;
    // True marks the payload as raw content. Both readers then refuse it without looking at the
    // bytes: even "{}" read as an optional key is an error, not "null".
    bool raw;
    // An instantiation of one of the two templates above, so the row picks the value type as well
    // as required or optional.
    std::string (*read)(const Arguments&, std::string_view);
    std::string key;
    std::string expected;
};

// Besides types, the rows fix some lookup rules: a repeated key gives its last value, an unrelated
// key is ignored, an empty string counts as given, and an array, a bare string or empty text acts
// like an object without the key. Broken JSON is an error even for an optional key.
TEST(CommandArguments, ReadByTypeAndKey) {
    // The literal stops just after an opening backtick, so each row continues with the key name
    // and the closing backtick.
    const std::string invalid = "error: invalid argument `";
    const ArgumentCase cases[] = {
        // unsigned 32-bit: the whole range, nothing outside it
        {R"({"lines":0})", false, required_as_text<std::uint32_t>, "lines", "0"},
        {R"({"lines":4294967295})", false, required_as_text<std::uint32_t>, "lines", "4294967295"},
        {R"({"lines":-1})", false, required_as_text<std::uint32_t>, "lines",
         invalid + "lines` for command `cmd`: invalid value: integer `-1`, expected u32"},
        {R"({"lines":4294967296})", false, required_as_text<std::uint32_t>, "lines",
         invalid + "lines` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
        {R"({"lines":1.5})", false, required_as_text<std::uint32_t>, "lines",
         invalid + "lines` for command `cmd`: invalid type: floating point `1.5`, expected u32"},
        {R"({"lines":null})", false, required_as_text<std::uint32_t>, "lines",
         invalid + "lines` for command `cmd`: invalid type: null, expected u32"},
        {R"({})", false, required_as_text<std::uint32_t>, "lines", "error: command `cmd` is missing the required key `lines`"},
        {R"({"limit":null})", false, optional_as_text<std::uint32_t>, "limit", "null"},
        // booleans: missing and null are "not given", a string is no boolean
        {R"({})", false, optional_as_text<bool>, "forceRefresh", "null"},
        {R"({"forceRefresh":null})", false, optional_as_text<bool>, "forceRefresh", "null"},
        {R"({"forceRefresh":false})", false, optional_as_text<bool>, "forceRefresh", "false"},
        {R"({"forceRefresh":"true"})", false, optional_as_text<bool>, "forceRefresh",
         invalid + "forceRefresh` for command `cmd`: invalid type: string, expected a boolean"},
        // keys are never converted from snake_case
        {R"({"unread_only":true})", false, optional_as_text<bool>, "unreadOnly", "null"},
        {R"({"tool_id":"codex"})", false, required_as_text<std::string>, "toolId",
         "error: command `cmd` is missing the required key `toolId`"},
        // strings, numbers, lists and records
        {R"({"toolId":"","other":[1]})", false, required_as_text<std::string>, "toolId", R"("")"},
        {R"({"url":5})", false, required_as_text<std::string>, "url",
         invalid + "url` for command `cmd`: invalid type: integer `5`, expected a string"},
        {R"({"usdPerDay":5})", false, required_as_text<double>, "usdPerDay", "5.0"},
        {R"({"usdPerDay":2.5})", false, required_as_text<double>, "usdPerDay", "2.5"},
        {R"({"usdPerDay":null})", false, required_as_text<double>, "usdPerDay",
         invalid + "usdPerDay` for command `cmd`: invalid type: null, expected f64"},
        {R"({"ids":["a","b","a"]})", false, required_as_text<std::vector<std::string>>, "ids", R"(["a","b","a"])"},
        {R"({"ids":"a"})", false, required_as_text<std::vector<std::string>>, "ids",
         invalid + "ids` for command `cmd`: invalid type: string, expected a sequence"},
        {R"({"req":{"prompt":"hi"}})", false, required_as_text<ravo_core::RoutingPreviewRequest>, "req",
         R"({"prompt":"hi","system_prompt":null,"tier_hint":null})"},
        {R"({"req":{}})", false, required_as_text<ravo_core::RoutingPreviewRequest>, "req",
         invalid + "req` for command `cmd`: missing field `prompt`"},
        {R"({"lines":1,"lines":2})", false, required_as_text<std::uint32_t>, "lines", "2"},
        // payloads that are not an argument object
        {R"([1,2])", false, required_as_text<std::string>, "url", "error: command `cmd` is missing the required key `url`"},
        {R"("text")", false, optional_as_text<bool>, "unreadOnly", "null"},
        {"", false, optional_as_text<bool>, "unreadOnly", "null"},
        {"\x01\x02", true, required_as_text<std::string>, "url",
         "error: command `cmd` expected a value for key `url` but received raw content"},
        {"{}", true, optional_as_text<bool>, "unreadOnly",
         "error: command `cmd` expected a value for key `unreadOnly` but received raw content"},
        {R"({"url":)", false, optional_as_text<std::string>, "url",
         invalid + "url` for command `cmd`: EOF while parsing a value at line 1 column 8"},
    };
    for (const auto& c : cases) {
        // The name "cmd" has to reappear in the error texts, because a refusal names both the
        // command and the key.
        Arguments args("cmd", c.arguments, c.raw);
        EXPECT_EQ(c.read(args, c.key), c.expected) << c.arguments << " key " << c.key;
    }
}

// ---------------------------------------------------------------- reply forms

TEST(CommandReplies, WireForms) {
    // The fields are set by position, so a field added to or moved within DaemonStatus shifts
    // these values. The expected JSON below has them in the same order.
    ravo_core::DaemonStatus status{"1", "0.9.0", 42, true, "https://up", 7878, ravo_core::ProxyState::running};
    // The byte 0xFF can't occur in UTF-8, so this path has no JSON string form. It is kept out of
    // the table and used for the refusal at the end.
    ravo_core::ToolDescriptor bad_path{{"codex"}, "Codex", std::nullopt, fs::path("/tmp/\xff"), {}};
    // Each pair is the reply built and the reply wanted, as a resolved flag and JSON text. Two
    // failure forms differ: reply_error gives an object with code and message, while
    // reply_rejection gives a bare JSON string with its inner quotes escaped.
    const std::pair<Reply, Reply> cases[] = {
        {reply_value(status),
         {true, R"({"ipc_version":"1","daemon_version":"0.9.0","uptime_secs":42,"api_key_configured":true,)"
                R"("upstream_base":"https://up","listen_port":7878,"proxy_state":"running"})"}},
        {reply_value(ravo_core::ProxyState::restarting), {true, R"("restarting")"}},
        {reply_value(std::vector<ravo_core::TierInfo>{}), {true, "[]"}},
        {reply_null(), {true, "null"}},
        {reply_error({ravo_core::ErrorCode::unauthorized, "bad token"}),
         {false, R"({"code":"unauthorized","message":"bad token"})"}},
        {reply_rejection(R"(say "no")"), {false, R"("say \"no\"")"}},
        {reply_launch_agent(LaunchAgentStatus::Unsupported), {true, R"("Unsupported")"}},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

    // A value the writer refuses is the shell's refusal, not an error record.
    auto refused = reply_value(bad_path);
    // Only the shape is checked: unresolved, and a leading quote, which tells a JSON string from
    // the brace of an error record. The wording of the refusal is left open.
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.json.front(), '"') << refused.json;
}

// ---------------------------------------------------------------- fake desktop

class CommandsTest : public ::testing::Test {
protected:
    // Built anew for each test, so no state is managed at the start. The tests of the "not
    // managed" refusals depend on that.
    shell::Application app{shell::ApplicationOptions{}};
    FakeDesktop desktop;
    std::optional<bool> known;  // what the dispatcher returned for the last call
    // Keeps the handler's result as well as passing it on. With it a test can tell a name that
    // matched no command (false) from a known command that was refused (true).
    shell::Dispatcher dispatcher = [this](shell::Invocation i) {
        known = invoke_handler(app, std::move(i), desktop.actions);
        return *known;
    };
};

// ---------------------------------------------------------------- dispatcher

// The shown tail of a key: its last four scalar values, a stray byte one each.
TEST(CommandReplies, KeyTail) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"rv-abcdef", "cdef"},
        {"ab", "ab"},
        {"", ""},
        {"rv-\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x99\x82z", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x99\x82z"},
        {"rv-x\xFF\xFE" "ab", "\xEF\xBF\xBD\xEF\xBF\xBD" "ab"},
        {"rv-abc\xE2\x82", "bc\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [key, tail] : cases) EXPECT_EQ(key_tail(key), tail) << key;
}

// Case, surrounding spaces, hyphens for underscores and the empty name must each miss. A miss is
// still answered, with a rejection that quotes the name as it was given.
TEST_F(CommandsTest, NamesMatchExactly) {
    for (std::string name : {"Daemon_status", "daemon_status ", "daemon-status", " open_wizard", "OPEN_WIZARD",
                             "Begin_auth", "List_tools", "set-telemetry", ""}) {
        EXPECT_EQ(invoke(dispatcher, name), rejected("command " + name + " not found")) << name;
        EXPECT_EQ(known, false) << name;
    }
    // The list isn't cleared inside the loop, so this one check covers every name tried.
    EXPECT_TRUE(desktop.calls.empty());
}

// Without AppState a command ends before it reads an argument or calls anything.
TEST_F(CommandsTest, DaemonCommandsNeedAppState) {
    // Counts the rows really tested, so the loop can't pass by matching nothing. Adding or
    // removing a command that needs AppState means changing the total below.
    int checked = 0;
    for (const auto& row : command_table()) {
        if (row.managed != Managed::app_state) continue;
        std::string name(row.name);
        // "[]" holds no keys, so a command that read a required argument first would complain of
        // the missing key. Getting the "not managed" text instead shows that the state is looked
        // up before the arguments.
        EXPECT_EQ(invoke(dispatcher, name, "[]"), rejected(shell::StateRegistry::not_managed_text(name, "state"))) << name;
        EXPECT_EQ(known, true) << name;
        ++checked;
    }
    EXPECT_EQ(checked, 26);
    EXPECT_TRUE(desktop.store.calls.empty());
}

// begin_auth leaves a fresh nonce pending in AuthFlow, replacing the last.
TEST_F(CommandsTest, BeginAuthLeavesOneFreshNoncePending) {
    // Run before anything is managed: the command is known but is refused, and the text names
    // "flow" where the daemon commands name "state".
    EXPECT_EQ(invoke(dispatcher, "begin_auth"), rejected(shell::StateRegistry::not_managed_text("begin_auth", "flow")));
    auto flow = std::make_shared<onboarding::AuthFlow>();
    // The test keeps its own pointer to the same AuthFlow, so it can look at what the command
    // leaves in it.
    app.state().manage(flow);
    std::string previous;
    // Two rounds are needed to see a replacement: in the second, the pending state must equal the
    // new nonce, and that nonce must differ from the first. In round one `previous` is empty, so
    // the inequality holds trivially.
    for (int call = 0; call < 2; ++call) {
        Reply reply = invoke(dispatcher, "begin_auth");
        ASSERT_TRUE(reply.resolved) << reply.json;
        auto nonce = json::read<std::string>(reply.json);
        ASSERT_TRUE(nonce);
        // 64 lower-case hex digits, the text form of 32 bytes.
        EXPECT_EQ(nonce->size(), 64u);
        EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
        // Fatal on failure, because the next checks dereference the pending entry.
        ASSERT_TRUE(flow->pending);
        EXPECT_EQ(flow->pending->state, *nonce);
        // The creation time must be set by this call. Five seconds leaves room for a slow machine.
        EXPECT_LE(Clock::now() - flow->pending->created, std::chrono::seconds(5));
        EXPECT_NE(*nonce, previous);
        previous = *nonce;
    }
}

// A body that throws still answers once, with a text naming the command.
TEST_F(CommandsTest, ThrowingBodyRepliesOnce) {
    // The same body appears under both kinds, so the synchronous path and the asynchronous path
    // must each turn the exception into a reply.
    static const Command throwing[] = {
        {"boom_sync", Kind::sync, Managed::none, {}, [](Call&) -> std::optional<Reply> { throw std::runtime_error("kaput"); }},
        {"boom_async", Kind::async, Managed::none, {}, [](Call&) -> std::optional<Reply> { throw std::runtime_error("kaput"); }},
    };
    // Goes to dispatch with its own command table, since invoke_handler takes no table.
    shell::Dispatcher d = [this](shell::Invocation i) { return dispatch(throwing, app, desktop.actions, std::move(i)); };
    EXPECT_EQ(invoke(d, "boom_sync"), rejected("command `boom_sync` failed: kaput"));
    EXPECT_EQ(invoke(d, "boom_async"), rejected("command `boom_async` failed: kaput"));
}

// A body that answered through the channel it moved out and still returns a
// reply is a fault: the page sees the first answer only, and the log says so.
TEST_F(CommandsTest, ABodyAnswersOnce) {
    static const Command both[] = {
        {"both", Kind::sync, Managed::none, {}, [](Call& call) -> std::optional<Reply> {
             // Moving the channel out makes the body responsible for the answer. The resolve below
             // is that answer, so the reply returned afterwards is one too many.
             shell::ReplyChannel kept = std::move(call.reply);
             kept.resolve("1");
             return reply_null();
         }},
    };
    shell::Dispatcher d = [this](shell::Invocation i) { return dispatch(both, app, desktop.actions, std::move(i)); };
    // Throws away what was logged before, so the text read after the call belongs to this command
    // alone.
    test_support::take_log();
    // In a debug build the statement must die with this message. With NDEBUG it simply runs, so
    // the inner comparison counts and the log checks below apply. The parentheses around Reply
    // keep the comma in its braces from splitting the macro's arguments.
    EXPECT_DEBUG_DEATH(EXPECT_EQ(invoke(d, "both"), (Reply{true, "1"})), "answered twice");
#ifdef NDEBUG
    auto line = test_support::take_log();
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    EXPECT_NE(line.find("moved its reply channel out and also returned a reply"), std::string::npos) << line;
    EXPECT_NE(line.find("command=both"), std::string::npos) << line;
#endif
}

// The GUI thread hands an async command over and returns before it ends.
TEST_F(CommandsTest, AsyncCommandDoesNotHoldTheCaller) {
    // The test holds the promise and the command body holds its future, so the body can't finish
    // before the test lets it.
    auto release = std::make_shared<std::promise<void>>();
    const std::vector<Command> slow{
        {"slow", Kind::async, Managed::none, {}, [released = release->get_future().share()](Call&) -> std::optional<Reply> {
             // bounded, so a dispatcher that runs the body inline fails instead of hanging
             if (released.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
                 return reply_rejection("never released");
             return reply_null();
         }},
    };
    // Comes before the g_main_context_iteration calls below, which run the default main context on
    // this thread.
    own_gui_context();
    // The callback holds its own pointer to the slot, so a reply that arrives after the test has
    // given up still writes to live memory.
    auto answered = std::make_shared<std::optional<Reply>>();
    auto start = Clock::now();
    shell::dispatch_invocation([this, &slow](shell::Invocation i) { return dispatch(slow, app, desktop.actions, std::move(i)); },
                               "slow", "{}", false, "main",
                               [answered](bool resolved, std::string text) { *answered = Reply{resolved, text}; });
    // A body run inline would hold the caller for its full five-second wait, so a limit of one
    // second separates the two cases clearly.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // Runs whatever is already queued on the main context. An early reply would be delivered here,
    // which gives the empty slot on the next line its meaning.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_FALSE(*answered);
    release->set_value();
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // The iteration doesn't block, so the deadline is checked on every turn. The short sleep
    // happens only when nothing was ready.
    while (!*answered && Clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Compares the optional itself, so a reply that never came is a failed check and not a
    // dereference of an empty value.
    EXPECT_EQ(*answered, reply_null());
}

// ---------------------------------------------------------------- synchronous commands

struct SyncCase {
    std::string command;
    std::string arguments;
    // Copied to the fake before the call: a text makes the opener fail with it, and an empty value
    // lets it succeed.
    std::optional<std::string> failure;
    // The exact desktop calls wanted, in order. An empty list means the command must finish
    // without touching the desktop.
    std::vector<std::string> calls;
    Reply reply;
};

// One row per command and outcome. An opener's failure text comes back as an internal error
// prefixed "window: ", so "no display" becomes "window: no display", and the call is still listed
// because it was attempted.
TEST_F(CommandsTest, SynchronousCommands) {
    // Registering and unregistering both end in this error, while the status query still resolves
    // to "Unsupported" and opening the settings resolves to null without any desktop call.
    const std::string unavailable = "launch_agent: XDG autostart is unavailable (launch at login is not wired on Linux)";
    const std::string only_web = "failed to open url: only http(s) URLs are allowed";
    // The javascript row uses the delimiter R"j( because its text contains a parenthesis followed
    // by a quote, which would end a plain raw string early.
    const SyncCase cases[] = {
        {"open_wizard", "{}", {}, {"open wizard"}, reply_null()},
        {"open_wizard", "{}", "no display", {"open wizard"}, internal("window: no display")},
        {"close_wizard", "{}", {}, {"close wizard"}, reply_null()},
        {"close_wizard", "{}", "gone", {"close wizard"}, internal("window: gone")},
        {"open_wizard_sheet", "{}", {}, {"open wizard sheet"}, {true, "true"}},
        {"open_wizard_sheet", "{}", "no display", {"open wizard sheet"}, internal("window: no display")},
        {"close_wizard_sheet", "{}", {}, {"close wizard sheet"}, reply_null()},
        {"open_diagnostics", "{}", {}, {"open diagnostics"}, reply_null()},
        {"open_routing_inspector", "{}", "no display", {"open inspector"}, internal("window: no display")},
        {"open_drift_modal", R"({"toolId":"codex"})", {}, {"open drift- codex"}, reply_null()},
        {"open_drift_modal", R"({"toolId":""})", {}, {"open drift- "}, reply_null()},
        {"open_drift_modal", R"({"tool_id":"codex"})", {}, {},
         rejected("command `open_drift_modal` is missing the required key `toolId`")},
        {"open_settings", "{}", {}, {"open settings"}, reply_null()},
        {"open_logs", "{}", {}, {"open logs"}, reply_null()},
        {"open_logs", "{}", "no display", {"open logs"}, internal("window: no display")},
        {"quit_app", "{}", {}, {"exit 0"}, reply_null()},
        {"launch_agent_status", "{}", {}, {}, {true, R"("Unsupported")"}},
        {"launch_agent_register", "{}", {}, {}, internal(unavailable)},
        {"launch_agent_unregister", "{}", {}, {}, internal(unavailable)},
        {"launch_agent_open_settings", "{}", {}, {}, reply_null()},
        {"open_url", R"j({"url":"javascript:alert(1)"})j", {}, {}, internal(only_web)},
        {"open_url", R"({"url":"file:///etc/passwd"})", {}, {}, internal(only_web)},
        {"open_url", R"({"url":"HTTPS://example.com"})", {}, {}, internal(only_web)},
        {"open_url", R"({"url":7})", {}, {},
         rejected("invalid argument `url` for command `open_url`: invalid type: integer `7`, expected a string")},
    };
    for (const auto& c : cases) {
        // All rows share one fake, so its record and its failure are set again each time.
        // Otherwise a row would see the calls of the row before.
        desktop.calls.clear();
        desktop.failure = c.failure;
        EXPECT_EQ(invoke(dispatcher, c.command, c.arguments), c.reply) << c.command << " " << c.arguments;
        EXPECT_EQ(known, true) << c.command;
        EXPECT_EQ(desktop.calls, c.calls) << c.command << " " << c.arguments;
    }
}

// open_url answers only once the opener reports that xdg-open has exited.
TEST_F(CommandsTest, OpenUrlRepliesWhenTheOpenerReports) {
    // The space, query and fragment must reach the opener exactly as the page sent them.
    const std::string url = "https://example.com/a b?c=d#e";
    // First a clean finish, then an error. The opener's error text is appended to "failed to open
    // url: " in the reply.
    for (auto outcome : {std::expected<void, std::string>{},
                         std::expected<void, std::string>{std::unexpect, "No such file or directory"}}) {
        own_gui_context();
        desktop.calls.clear();
        auto answered = std::make_shared<std::optional<Reply>>();
        shell::dispatch_invocation(dispatcher, "open_url", R"({"url":"https://example.com/a b?c=d#e"})", false, "main",
                                   [answered](bool resolved, std::string text) { *answered = Reply{resolved, text}; });
        while (g_main_context_iteration(nullptr, FALSE)) {}
        // The queue is drained and the opener hasn't reported yet, so a reply at this point would
        // be too early.
        EXPECT_FALSE(*answered);
        // Fatal on failure, so a finish is reported only after the opener was asked exactly once
        // for this URL.
        ASSERT_EQ(desktop.calls, std::vector<std::string>{"browser " + url});
        // The report comes from a second thread, not from the one that runs the main context. The
        // join makes sure it has been made before the loop below drains the context, and keeps the
        // captured references valid.
        std::thread([&] { desktop.browser_done(outcome); }).join();
        while (g_main_context_iteration(nullptr, FALSE)) {}
        EXPECT_EQ(*answered, outcome ? reply_null() : internal("failed to open url: No such file or directory"));
    }
}

TEST_F(CommandsTest, LogFrontendWritesOneEventAtTheGivenLevel) {
    test_support::take_log();
    // Level names are matched exactly: "error" and "warn" keep their level, while "WARN",
    // "warning", "debug" and the empty string are all logged as INFO.
    const std::pair<std::string, std::string> levels[] = {
        {"error", "ERROR"}, {"warn", "WARN"}, {"WARN", "INFO"}, {"warning", "INFO"}, {"debug", "INFO"}, {"", "INFO"},
    };
    for (const auto& [level, shown] : levels) {
        // The level is pasted into the JSON unescaped, so the names in the table must contain no
        // quotes or backslashes.
        EXPECT_EQ(invoke(dispatcher, "log_frontend", R"({"level":")" + level + R"(","message":"boom  "})"), reply_null());
        auto line = test_support::take_log();
        EXPECT_NE(line.find(shown), std::string::npos) << level << ": " << line;
        EXPECT_NE(line.find("ravo_desktop::commands"), std::string::npos) << line;
        // The newline right after the two spaces shows that trailing blanks are kept and nothing
        // is added behind the message.
        EXPECT_NE(line.find("[frontend] boom  \n"), std::string::npos) << line;
    }

    // In the raw string \n is a JSON escape, so the command receives a real line break. The log
    // must show it as a backslash and an n, keeping one event on one line.
    EXPECT_EQ(invoke(dispatcher, "log_frontend", R"({"level":"error","message":"first\nsecond"})"), reply_null());
    EXPECT_NE(test_support::take_log().find("[frontend] first\\nsecond"), std::string::npos);

    EXPECT_EQ(invoke(dispatcher, "log_frontend", R"({"level":"error"})"),
              rejected("command `log_frontend` is missing the required key `message`"));
    // A refused call must log nothing, not even an event with an empty message.
    EXPECT_EQ(test_support::take_log(), "");
}

// ---------------------------------------------------------------- status commands

class CommandStatusTest : public ::testing::Test {
protected:
    // One daemon serves the whole suite, so scripts or settings left on it would be seen by the
    // next test.
    static void SetUpTestSuite() { daemon = new StandInDaemon(); }
    static void TearDownTestSuite() { delete daemon; }
    void SetUp() override {
        // A failed assertion in SetUp makes gtest skip the test body, so no command runs against a
        // daemon without a port.
        ASSERT_GT(daemon->port(), 0);
        // Points the client at the shared daemon. Without this state the daemon commands would be
        // refused before sending a request.
        app.state().manage(std::make_shared<app::AppState>(app::AppState{IpcClient(daemon->base_url())}));
    }
    // Removes scripted answers even when a test stopped early at a fatal check.
    void TearDown() override { daemon->clear_scripts(); }

    static StandInDaemon* daemon;
    shell::Application app{shell::ApplicationOptions{}};
    FakeDesktop desktop;
    shell::Dispatcher dispatcher = [this](shell::Invocation i) {
        return invoke_handler(app, std::move(i), desktop.actions);
    };
};
StandInDaemon* CommandStatusTest::daemon = nullptr;

// True for a resolved reply whose text parses as T. It checks the record's form, not its values.
template <typename T>
bool reads_as(const Reply& reply) {
    return reply.resolved && json::read<T>(reply.json).has_value();
}

TEST_F(CommandStatusTest, ResultsAreTheDaemonsRecords) {
    // Sets the account's email to null on the daemon, which the menu check further down looks for.
    daemon->poke("/__test/account", R"({"email":null})");
    // The command takes no such key, and the extra argument must not make it fail.
    auto status = invoke(dispatcher, "daemon_status", R"({"unexpected":[1,2]})");
    ASSERT_TRUE(reads_as<ravo_core::DaemonStatus>(status)) << status.json;
    // The daemon has an ephemeral port, so finding that number in the reply shows the record came
    // from this daemon.
    EXPECT_EQ(json::read<ravo_core::DaemonStatus>(status.json)->listen_port, daemon->port());

    EXPECT_EQ(invoke(dispatcher, "start_proxy"), (Reply{true, R"("running")"}));

    auto menu = invoke(dispatcher, "get_menu");
    ASSERT_TRUE(reads_as<ravo_core::MenuViewModel>(menu)) << menu.json;
    // An absent email must be written as an explicit null, not left out of the object.
    EXPECT_NE(menu.json.find(R"("account_email":null)"), std::string::npos) << menu.json;

    auto metrics = invoke(dispatcher, "daemon_metrics");
    EXPECT_TRUE(reads_as<ravo_core::DaemonMetrics>(metrics)) << metrics.json;

    auto tiers = invoke(dispatcher, "list_tiers");
    EXPECT_TRUE(reads_as<std::vector<ravo_core::TierInfo>>(tiers)) << tiers.json;
    EXPECT_EQ(tiers.json.front(), '[');
}

// Daemon errors keep their code and message; everything else is "internal".
TEST_F(CommandStatusTest, FailuresBecomeErrorRecords) {
    // The first four fields after the command script one HTTP answer of the daemon, and `reply` is
    // what the page must get for it.
    struct Case {
        std::string command, method, path;
        int status;
        std::string body;
        Reply reply;
    };
    // A 401 or 409 carrying a record passes through with its own code. A 500 with an empty body
    // has no record, so the status line becomes the message, and a 200 whose body doesn't read as
    // metrics becomes a decoding error. An empty tier list is a normal result.
    const Case cases[] = {
        {"daemon_status", "GET", "/api/status", 401, R"({"code":"unauthorized","message":"token mismatch"})",
         {false, R"({"code":"unauthorized","message":"token mismatch"})"}},
        {"daemon_status", "GET", "/api/status", 500, "", internal("daemon returned HTTP 500 Internal Server Error")},
        {"daemon_metrics", "GET", "/api/metrics", 200,
         R"({"requests_total":1,"requests_ok":1,"requests_err":0,"bytes_in":1,"bytes_out":1})",
         internal("error decoding response body")},
        {"list_tiers", "GET", "/api/tiers", 200, "[]", {true, "[]"}},
        {"start_proxy", "POST", "/api/proxy/start", 409, R"({"code":"busy","message":"restarting"})",
         {false, R"({"code":"busy","message":"restarting"})"}},
    };
    for (const auto& c : cases) {
        daemon->script(c.method, c.path, c.status, c.body);
        EXPECT_EQ(invoke(dispatcher, c.command), c.reply) << c.command << " " << c.status;
        // Two rows script the same route, so each answer is removed before the next is set.
        daemon->clear_scripts();
    }
}

TEST(CommandStatusOffline, NothingListeningFailsAtOnce) {

    shell::Application app{shell::ApplicationOptions{}};
    // The state is managed but its client points at a loopback port with no listener, so the
    // failure comes from the connection and not from a missing AppState.
    app.state().manage(std::make_shared<app::AppState>(app::AppState{IpcClient(ravo_test::unused_loopback_url())}));
    FakeDesktop desktop;
    auto start = Clock::now();
    auto reply = invoke([&](shell::Invocation i) { return invoke_handler(app, std::move(i), desktop.actions); },
                        "daemon_status");
    // The limit catches a client that retries or waits for a timeout instead of passing on the
    // refused connection.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(reply.resolved);
    // Only the code and the start of the record are fixed, since the rest of the message is the
    // transport's own wording.
    EXPECT_TRUE(reply.json.starts_with(R"({"code":"internal","message":")")) << reply.json;
}

}  // namespace
