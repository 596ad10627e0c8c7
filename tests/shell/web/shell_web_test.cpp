// The shell's pure decisions and its reply and state rules, without a display.
#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/detail/policy.h"
#include "shell/events.h"
#include "shell/gui_thread.h"
#include "shell/state.h"
#include "shell/window.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using shell::detail::NavigationVerdict;

// What the sink received for one reply: whether it resolved, and its JSON text.
struct Outcome {
    bool resolved;
    std::string json;
};

// Replies reach the sink through the main context; run it until quiet.
void drain() {
    // FALSE means do not block: the loop ends as soon as nothing is ready. Replies from another
    // thread are therefore seen only if that thread has posted them before, which is why callers
    // join first.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(GuiThread, PostingQueuesEvenOnTheGuiThread) {
    // Owning the default main context is what lets this thread run the posted functions in
    // drain(); it is given back at the end of the test.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    ASSERT_TRUE(shell::on_gui_thread());
    std::vector<int> ran;
    shell::post_to_gui([&] {
        ran.push_back(1);
        // Thrown after the push, so a 1 followed by a 2 shows that the first function ran and that
        // its exception did not stop the second.
        throw std::runtime_error("posted work failed");
    });
    shell::post_to_gui([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty()) << "a posted function ran before post_to_gui returned";
    drain();
    // In order, and a throw ends only the function that threw.
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    g_main_context_release(nullptr);
}

TEST(ScriptPolicy, InlineSourceLeavesEveryScriptDirective) {
    // 'unsafe-inline' goes from the script directives in any letter case, while style-src keeps
    // it. A directive left with no source becomes 'none'. default-src is kept as it is, since it
    // also covers styles, and a script-src with its other sources is added. Without either kind of
    // directive the policy stays unchanged.
    struct Case {
        const char* served;
        const char* expected;
    } cases[] = {
        {"default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-abc='; style-src 'self' 'unsafe-inline'",
         "default-src 'self'; script-src 'self' 'sha256-abc='; style-src 'self' 'unsafe-inline'"},
        {"script-src 'UNSAFE-INLINE'", "script-src 'none'"},
        {"script-src-elem 'unsafe-inline' 'self';  script-src-attr 'unsafe-inline'",
         "script-src-elem 'self'; script-src-attr 'none'"},
        {"default-src 'self' 'unsafe-inline'", "default-src 'self' 'unsafe-inline'; script-src 'self'"},
        {"img-src data:", "img-src data:"},
    };
    for (auto& c : cases) EXPECT_EQ(shell::detail::tighten_script_policy(c.served), c.expected) << c.served;
}

TEST(Navigation, OnlyOurSchemeLoadsAndWebPagesGoToTheBrowser) {
    // Our own pages load only from the exact host, without port or user name, and never in a new
    // window. An http or https address goes to the browser if the user started it or it asks for a
    // new window; one of the two flags is enough. Other schemes are refused whatever the flags
    // say.
    struct Case {
        const char* uri;
        bool user_initiated;
        bool new_window;
        NavigationVerdict verdict;
    } cases[] = {
        {"ravo-app://localhost/shell/index.html?view=logs", false, false, NavigationVerdict::load},
        {"RAVO-APP://LOCALHOST/x.html", false, false, NavigationVerdict::load},
        {"ravo-app://localhost/x.html", true, true, NavigationVerdict::refuse},
        {"ravo-app://evil/x.html", false, false, NavigationVerdict::refuse},
        {"ravo-app://localhost:81/x.html", false, false, NavigationVerdict::refuse},
        {"ravo-app://user@localhost/x.html", false, false, NavigationVerdict::refuse},
        {"https://example.com/", true, false, NavigationVerdict::open_in_browser},
        {"HTTP://example.com/", false, true, NavigationVerdict::open_in_browser},
        {"https://example.com/", false, false, NavigationVerdict::refuse},
        {"file:///etc/passwd", true, false, NavigationVerdict::refuse},
        {"javascript:alert(1)", true, true, NavigationVerdict::refuse},
        {"about:blank", false, false, NavigationVerdict::refuse},
        {"not a url", true, false, NavigationVerdict::refuse},
    };
    for (auto& c : cases)
        EXPECT_EQ(shell::detail::judge_navigation(c.uri, c.user_initiated, c.new_window), c.verdict) << c.uri;
}

TEST(ReloadBudget, MoreThanThreeEndsWithinAMinuteStopTheReloads) {
    using namespace std::chrono_literals;
    using Budget = shell::detail::ReloadBudget;
    // Ends at these seconds, and whether the page is loaded again after each.
    struct Case {
        const char* name;
        // Seconds as double, so that a row can sit just inside the window, such as 59.9.
        std::vector<double> ends;
        std::vector<bool> reloads;
    } cases[] = {
        {"four in a minute", {0, 1, 2, 3}, {true, true, true, false}},
        {"the first end a minute before the fourth no longer counts", {0, 1, 2, 60}, {true, true, true, true}},
        {"just inside the minute", {0, 20, 40, 59.9}, {true, true, true, false}},
        {"steady ends a little over 20 s apart", {0, 20.1, 40.2, 60.3, 80.4}, {true, true, true, true, true}},
        {"after a stop, a fifth end soon after stops again", {0, 1, 2, 3, 4}, {true, true, true, false, false}},
    };
    for (auto& c : cases) {
        // Three ends within 60 s are allowed. With ends at 0, 1, 2 and 60 the first is exactly 60
        // s old at the fourth and has dropped out, which leaves three and a reload. With 59.9 as
        // the last of four, all of them still count and the reload is refused.
        Budget budget(3, 60s);
        // The times are made up from a fixed start and passed in, so the test covers minutes
        // without sleeping.
        Budget::Clock::time_point start{};
        std::vector<bool> reloads;
        for (double at : c.ends)
            reloads.push_back(budget.reload_after_end(
                start + std::chrono::duration_cast<Budget::Clock::duration>(std::chrono::duration<double>(at))));
        EXPECT_EQ(reloads, c.reloads) << c.name;
    }
    // An open starts the count afresh.
    Budget budget(3, 60s);
    Budget::Clock::time_point start{};
    // Ends at 0, 1, 2 and 3 s use up the budget. Without the reset, the end at 5 s would be
    // refused as well.
    for (int i = 0; i < 4; ++i) (void)budget.reload_after_end(start + i * 1s);
    budget.reset();
    EXPECT_TRUE(budget.reload_after_end(start + 5s));
    // Only the end at 5 s is left in the count.
    EXPECT_EQ(budget.ends(), 1u);
}

TEST(DeepLink, ForwardsExactlyOneLinkOfAListedScheme) {
    const std::vector<std::string> schemes = {"ravo"};
    const std::optional<std::string> none;
    // A marker for the rows that expect an error, as opposed to `none`, which expects success
    // without a link.
    const std::string refused = "refused";
    struct Case {
        std::vector<std::string> arguments;
        // Links are expected in normal form: the scheme in lower case and dot segments resolved,
        // so `/a/./b/../c` becomes `/a/c`. In `ravo:/.//` dropping the dot segment would leave
        // `//`, which reads as the start of a host, and that row expects an error.
        std::optional<std::string> link;  // `refused`: an error
    } cases[] = {
        {{"app", "ravo://auth?token=t&state=s"}, "ravo://auth?token=t&state=s"},
        {{"app", "RAVO://auth?token=t"}, "ravo://auth?token=t"},
        {{"app", "ravo://host/a/./b/../c"}, "ravo://host/a/c"},
        {{"app"}, none},
        {{"app", "ravo://a", "ravo://b"}, none},
        {{"app", "--flag", "ravo://auth"}, none},
        {{"app", "https://example.com"}, none},
        {{"app", "not a url"}, none},
        {{"app", ""}, none},
        {{"app", "ravo:/.//"}, refused},
        {{"app", "ravo:a/..//b"}, refused},
        {{"app", "ravo://auth?token=%zz"}, refused},
        {{"app", "ravo://auth/\xff\xfe"}, refused},
    };
    for (auto& c : cases) {
        auto link = shell::deep_link_in(c.arguments, schemes);
        // An empty optional never equals a string, so the `none` rows take the other branch.
        if (c.link == refused) {
            ASSERT_FALSE(link) << c.arguments.back();
            // In the refused rows the last argument is the link itself. It may carry a token, so
            // the message must not repeat it.
            EXPECT_EQ(link.error().message.find(c.arguments.back()), std::string::npos) << "the link is not quoted";
        } else {
            ASSERT_TRUE(link) << c.arguments.back() << ": " << link.error().message;
            EXPECT_EQ(*link, c.link) << c.arguments.back();
        }
    }
}

TEST(Labels, LettersDigitsAndFourMarks) {
    // Letters are not limited to ASCII, and nothing has to follow the last mark.
    for (const char* good : {"shell", "drift-codex", "drift-a/b:c_d", "drift-é漢", "drift-"})
        EXPECT_TRUE(shell::valid_window_label(good)) << good;
    // Empty text, a dot, a space and a byte that is not valid UTF-8 each make a label invalid.
    for (const char* bad : {"", "drift-a.b", "drift a", "x\xff"}) EXPECT_FALSE(shell::valid_window_label(bad)) << bad;
}

TEST(Events, NamesAndPayloadsAreCheckedBeforeTravel) {
    EXPECT_TRUE(shell::check_event("deep-link://new-url", R"(["ravo://auth"])"));
    // The payload is JSON text, so a string needs its own quotes inside the raw literal.
    EXPECT_TRUE(shell::check_event("shell://navigate", R"("activity")"));
    EXPECT_FALSE(shell::check_event("bad name", "1"));
    // This is not one JSON value; pasted into a script call it would close that call and start
    // another.
    EXPECT_FALSE(shell::check_event("x", "1); alert(1); (1"));
    EXPECT_FALSE(shell::check_event("x", ""));
}

TEST(Events, NativeListenersRunInsideDeliverOnTheCallingThread) {
    shell::EventListeners listeners;
    std::vector<std::string> seen;
    std::thread::id ran_on;
    // Captured by reference, because the first handler is registered before the id it removes
    // exists.
    shell::ListenerId second = 0;
    listeners.listen("a", [&](const shell::Event& e) {
        seen.push_back("first " + e.payload);
        ran_on = std::this_thread::get_id();
        // The removal does not touch the delivery under way: "second 1" is still recorded, and
        // only the next event goes without the second handler.
        listeners.unlisten(second);  // a handler may change the listeners
    });
    second = listeners.listen("a", [&](const shell::Event& e) { seen.push_back("second " + e.payload); });
    listeners.listen("b", [&](const shell::Event&) { seen.push_back("other"); });

    std::thread([&] { listeners.deliver({"a", "1"}); }).join();
    // Checked before the next deliver, which runs on this thread and overwrites ran_on with its
    // id.
    EXPECT_NE(ran_on, std::this_thread::get_id());
    listeners.deliver({"a", "2"});
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "second 1", "first 2"}));
}

TEST(State, OneValuePerTypeAndANamedRejection) {
    struct AppState { int value; };
    struct Missing {};
    shell::StateRegistry registry;
    EXPECT_TRUE(registry.manage(std::make_shared<AppState>(AppState{1})));
    // A second value of the same type is turned down and the first one stays, as the 1 read below
    // shows.
    EXPECT_FALSE(registry.manage(std::make_shared<AppState>(AppState{2})));
    EXPECT_EQ(registry.get<AppState>()->value, 1);
    EXPECT_EQ(registry.get<Missing>(), nullptr);
    // get() answers a missing type with null; require() turns it into an error that names the
    // command and the parameter it was wanted for.
    auto missing = registry.require<Missing>("begin_auth", "flow");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("`flow`"), std::string::npos);
    EXPECT_NE(missing.error().message.find("`begin_auth`"), std::string::npos);
}

class Dispatch : public ::testing::Test {
protected:
    std::vector<Outcome> outcomes;
    shell::ReplyChannel::Sink sink() {
        return [this](bool resolved, std::string json) { outcomes.push_back({resolved, std::move(json)}); };
    }
    // Drains before it returns, so a reply given during the call is already in outcomes. A reply
    // from another thread needs a join and another drain.
    void dispatch(const shell::Dispatcher& dispatcher, std::string command = "cmd") {
        shell::dispatch_invocation(dispatcher, std::move(command), "{}", false, "main", sink());
        drain();
    }
};

TEST_F(Dispatch, EveryCallEndsInExactlyOneReply) {
    struct Case {
        const char* name;
        // The returned bool says whether the command was known. False gives "not found" unless a
        // reply was already sent; true without a reply gives "ended without a reply" once the
        // channel is gone. The first reply wins, so the late reject in the first row has no
        // effect.
        shell::Dispatcher dispatcher;
        Outcome expected;
    } cases[] = {
        {"resolves", [](shell::Invocation i) { i.reply.resolve("[1]"); i.reply.reject_text("late"); return true; },
         {true, "[1]"}},
        {"rejects with a value", [](shell::Invocation i) { return i.reply.reject(R"({"code":"internal"})"); },
         {false, R"({"code":"internal"})"}},
        {"rejects with a text", [](shell::Invocation i) { return i.reply.reject_text("no \"way\""); },
         {false, R"("no \"way\"")"}},
        {"unknown", [](shell::Invocation) { return false; }, {false, R"("command cmd not found")"}},
        {"unknown after replying", [](shell::Invocation i) { i.reply.resolve("1"); return false; }, {true, "1"}},
        {"forgets", [](shell::Invocation) { return true; }, {false, R"("command cmd ended without a reply")"}},
        {"throws", [](shell::Invocation) -> bool { throw std::runtime_error("bad"); },
         {false, R"("command cmd failed: bad")"}},
        {"no dispatcher", nullptr, {false, R"("command cmd not found")"}},
    };
    for (auto& c : cases) {
        outcomes.clear();
        dispatch(c.dispatcher);
        // ASSERT, because the lines below read outcomes[0].
        ASSERT_EQ(outcomes.size(), 1u) << c.name;
        EXPECT_EQ(outcomes[0].resolved, c.expected.resolved) << c.name;
        EXPECT_EQ(outcomes[0].json, c.expected.json) << c.name;
    }
}

TEST_F(Dispatch, AChannelKeptByATaskAnswersFromItsThread) {
    std::vector<std::thread> tasks;
    dispatch([&](shell::Invocation i) {
        // Moving the channel out lets the dispatcher return true with no reply yet: the invocation
        // no longer owns it, so its end does not count as a forgotten reply.
        tasks.emplace_back([reply = std::move(i.reply)]() mutable { reply.resolve("\"later\""); });
        return true;
    });
    dispatch([&](shell::Invocation i) {
        // The closure owns the channel and never uses it, so destroying the closure produces the
        // rejection.
        tasks.emplace_back([reply = std::move(i.reply)]() mutable { /* dropped on the task's thread */ });
        return true;
    });
    // Joining first makes sure both replies have been posted before the drain; the drain does not
    // wait for them.
    for (auto& t : tasks) t.join();
    drain();
    ASSERT_EQ(outcomes.size(), 2u);
    // The two threads answer in no fixed order, so the resolved outcome is sorted to the front.
    std::sort(outcomes.begin(), outcomes.end(), [](auto& a, auto& b) { return a.resolved > b.resolved; });
    EXPECT_TRUE(outcomes[0].resolved);
    EXPECT_EQ(outcomes[0].json, "\"later\"");
    EXPECT_FALSE(outcomes[1].resolved);
    EXPECT_EQ(outcomes[1].json, R"("command cmd ended without a reply")");
}

}  // namespace
