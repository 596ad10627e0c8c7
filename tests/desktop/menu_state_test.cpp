/*
 * Checks how the tray menu decides what to show and when to replace it, using plain values with no
 * tray and no daemon. A fetched model becomes a full or an offline snapshot, the snapshot is
 * hashed to a fingerprint, and a menu is planned only when that differs from the last one
 * installed. The refresh tests feed scripted fetch results through plan_pass and after_pass,
 * carrying MenuData and LoopMemory from one pass to the next as the loop must. Their steps
 * therefore depend on the ones before and can't be reordered freely.
 */
#include "desktop/tray/menu_state.h"

#include <functional>

#include <gtest/gtest.h>

#include "tray_fixture.h"

namespace {

using namespace ravo_desktop::tray;
namespace tray = ravo_desktop::tray;
using namespace tray_fixture;
using namespace std::chrono_literals;

// Unwraps the hash for tests whose models can always be hashed. A failure is recorded and 0 is
// returned, so the test goes on; the error text is read only when the check fails.
std::uint64_t fingerprint(const TraySnapshot& s) {
    auto f = snapshot_fingerprint(s);
    EXPECT_TRUE(f.has_value()) << f.error();
    return f.value_or(0);
}

TEST(Fingerprint, SipHash13ReferenceVectors) {
    // Key 00..0f, message 00..n-1; outputs as the little-endian bytes of the reference vectors.
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    // The length is given explicitly because the message starts with a zero byte, at which a plain
    // literal would end.
    const std::string message("\x00\x01\x02", 3);
    const std::uint64_t expected[] = {0xabac0158050fc4dcull, 0xc9f49bf37d57ca93ull, 0x82cb9b024dc7d44dull};
    // n is the length of the message prefix, so the three vectors belong to inputs of 0, 1 and 2
    // bytes.
    for (std::size_t n = 0; n < 3; ++n) {
        auto h = siphash13(k0, k1, std::string_view(message.data(), n));
        ASSERT_TRUE(h) << h.error();
        EXPECT_EQ(*h, expected[n]) << "length " << n;
    }
}

// The hashed stream is a tag byte, 0 for full and 1 for offline, then the JSON, then 0xFF. Keys
// are sorted, so the order of the struct's fields doesn't matter. An offline snapshot without a
// model is just the bytes 01 00.
TEST(Fingerprint, StreamIsSortedJsonWithoutBuiltAtOrUptime) {
    MenuViewModel m = empty_model();
    auto full = fingerprint_input(FullSnapshot{m});
    ASSERT_TRUE(full) << full.error();
    const std::string json =
        R"({"account_email":null,"last_route":null,"savings_today_usd":0.25,"spend_today_usd":1.5,)"
        R"("status":{"api_key_configured":true,"daemon_version":"0.9.1","ipc_version":"1","listen_port":7878,)"
        R"("proxy_state":"running","upstream_base":"https://api.example"},"tools":[],"unread_notifications":0})";
    // The tag is built as a one-character string, since a literal starting with a zero byte would
    // convert to an empty string.
    EXPECT_EQ(*full, std::string(1, '\x00') + json + "\xFF");

    auto offline = fingerprint_input(OfflineSnapshot{m});
    ASSERT_TRUE(offline);
    EXPECT_EQ(*offline, std::string(1, '\x01') + json + "\xFF");
    EXPECT_EQ(fingerprint_input(OfflineSnapshot{}).value_or("?"), std::string("\x01\x00", 2));

    // Sorting must reach nested objects too: "descriptor" precedes "id", "receipt" and "status",
    // and the descriptor's own keys are in order as well.
    m.tools = {tool("codex", WiringStatus::routed, "Codex", "1.0")};
    auto nested = fingerprint_input(FullSnapshot{m});
    ASSERT_TRUE(nested);
    EXPECT_NE(nested->find(R"("tools":[{"descriptor":{"config_path":"/home/u/.config/codex","extra_paths":[],)"
                           R"("id":"codex","name":"Codex","version":"1.0"},"id":"codex","receipt":null,)"
                           R"("status":"routed"}])"),
              std::string::npos)
        << *nested;
}

TEST(Fingerprint, HiddenFieldsDoNotCountShownOnesDo) {
    struct Case {
        const char* name;
        std::function<void(MenuViewModel&)> change;
        // True where the change must leave the fingerprint alone, which holds only for the build
        // time and the uptime. If either counted, the menu would be replaced at nearly every pass.
        bool same;
    };
    const std::vector<Case> cases = {
        {"built_at", [](auto& m) { m.built_at = Timestamp::from_unix(1'800'000'000); }, true},
        {"uptime", [](auto& m) { m.status.uptime_secs += 3; }, true},
        {"proxy state", [](auto& m) { m.status.proxy_state = ProxyState::stopped; }, false},
        {"key configured", [](auto& m) { m.status.api_key_configured = false; }, false},
        {"daemon version", [](auto& m) { m.status.daemon_version = "0.9.2"; }, false},
        {"email", [](auto& m) { m.account_email = "a@b"; }, false},
        {"spend", [](auto& m) { m.spend_today_usd = 1.51; }, false},
        {"savings", [](auto& m) { m.savings_today_usd = 0; }, false},
        {"tool added", [](auto& m) { m.tools.push_back(tool("codex", WiringStatus::routed)); }, false},
        {"last route", [](auto& m) { m.last_route = route("codex", 0.01, 5); }, false},
        {"unread", [](auto& m) { m.unread_notifications = 1; }, false},
    };
    const MenuViewModel base = empty_model();
    const std::uint64_t before = fingerprint(FullSnapshot{base});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every change starts from a fresh copy of the base, so a row tests its own field and
        // nothing left by earlier rows.
        MenuViewModel m = base;
        c.change(m);
        EXPECT_EQ(fingerprint(FullSnapshot{m}) == before, c.same);
    }

    // The table only adds a tool. Here the list keeps its length and just one tool's wiring status
    // moves, which must count as well.
    MenuViewModel with_tool = base;
    with_tool.tools = {tool("codex", WiringStatus::routed)};
    MenuViewModel drifted = with_tool;
    drifted.tools[0].status = WiringStatus::drifted;
    EXPECT_NE(fingerprint(FullSnapshot{with_tool}), fingerprint(FullSnapshot{drifted}));

    // The same model must hash differently when the daemon is away, or going offline would not
    // replace the menu. Having a last-seen model or none must differ too.
    EXPECT_NE(fingerprint(FullSnapshot{base}), fingerprint(OfflineSnapshot{base}));
    EXPECT_NE(fingerprint(OfflineSnapshot{base}), fingerprint(OfflineSnapshot{}));
}

// Nothing is chosen until a fetch has finished, whatever the online flag says. After that, a
// failed fetch gives an offline snapshot carrying the last model if there is one.
TEST(Rebuild, SnapshotChoice) {
    const std::optional<MenuViewModel> model = empty_model();
    const std::optional<MenuViewModel> none;
    struct Case {
        const char* name;
        std::optional<MenuViewModel> last;
        bool online, fetched;
        std::optional<TraySnapshot> expected;
    };
    const std::vector<Case> cases = {
        {"fetched model", model, true, true, FullSnapshot{*model}},
        {"model, fetch failed", model, false, true, OfflineSnapshot{model}},
        {"nothing yet", none, false, false, std::nullopt},
        {"nothing yet, online flag", none, true, false, std::nullopt},
        {"failed before any success", none, false, true, OfflineSnapshot{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = choose_snapshot(c.last, c.online, c.fetched);
        ASSERT_EQ(s.has_value(), c.expected.has_value());
        if (!s) continue;
        // The alternatives must match before std::get is used below, since it throws when the
        // variant holds the other one.
        ASSERT_EQ(s->index(), c.expected->index());
        if (auto* full = std::get_if<FullSnapshot>(&*s)) {
            EXPECT_EQ(full->model, std::get<FullSnapshot>(*c.expected).model);
        } else {
            EXPECT_EQ(std::get<OfflineSnapshot>(*s).last_seen, std::get<OfflineSnapshot>(*c.expected).last_seen);
        }
    }
}

// The last argument is the fingerprint of the installed menu. plan_rebuild returns nothing when
// the new snapshot hashes to the same value, and otherwise a menu with the fingerprint to
// remember.
TEST(Rebuild, InstallsOnlyWhenTheFingerprintChanges) {
    MenuViewModel m = empty_model();
    auto first = plan_rebuild(m, true, true, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->fingerprint);
    EXPECT_EQ(first->menu, tray::build_full_tray_menu(m));

    EXPECT_FALSE(plan_rebuild(m, true, true, first->fingerprint));
    MenuViewModel later = m;
    later.built_at = Timestamp::from_unix(1'700'000'003);
    later.status.uptime_secs += 3;
    EXPECT_FALSE(plan_rebuild(later, true, true, first->fingerprint));

    // The model is unchanged but the daemon is away, so the offline menu is planned. Its figures
    // are the model's spend of 1.5 and savings of 0.25.
    auto offline = plan_rebuild(m, false, true, first->fingerprint);
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->menu, tray::build_offline_tray_menu(tray::LastSeen{1.5, 0.25}));
    // Compared with the offline fingerprint, the old model counts as a change again, so the full
    // menu comes back.
    auto back = plan_rebuild(m, true, true, offline->fingerprint);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->menu, first->menu);

    // Before the first fetch ends there is nothing to install. Once one has failed, an offline
    // menu without figures is.
    EXPECT_FALSE(plan_rebuild(std::nullopt, false, false, std::nullopt));
    auto blank = plan_rebuild(std::nullopt, false, true, std::nullopt);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->menu, tray::build_offline_tray_menu(std::nullopt));
}

TEST(Rebuild, UnhashableModelStillInstallsEveryPass) {
    MenuViewModel m = empty_model();
    m.tools = {tool("codex", WiringStatus::routed, "Codex")};
    // The byte 0xFF is not valid UTF-8, so the model has no JSON form and no fingerprint can be
    // made.
    m.tools[0].descriptor->config_path = std::string("/bad/\xFF");
    auto plan = plan_rebuild(m, true, true, std::nullopt);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->fingerprint);
    EXPECT_EQ(plan->menu, tray::build_full_tray_menu(m));
    // Passing the missing fingerprint back must not count as "unchanged". The menu is planned
    // again, so the tray stays current at the price of an install each pass.
    EXPECT_TRUE(plan_rebuild(m, true, true, plan->fingerprint));
}

// The loop's passes over a daemon that is down, comes up, restarts and goes away.
TEST(RefreshPass, ScriptedRun) {
    // What a step expects to be installed: nothing, the full menu, the offline menu with the last
    // figures, or the offline menu without any.
    enum class Menu { none, full, offline_seen, offline_blank };
    MenuViewModel up = empty_model();
    MenuViewModel no_key = up;
    no_key.status.api_key_configured = false;
    MenuViewModel ticked = up;
    ticked.built_at = Timestamp::from_unix(1'700'000'003);
    ticked.status.uptime_secs += 3;
    const IpcError down = IpcError::internal("error sending request");

    struct Step {
        const char* name;
        FetchResult fetch;
        bool installed;  // what the installer reports back
        std::optional<std::string> warning;
        Menu menu;
        bool repush;
        std::chrono::seconds wait;
    };
    // In "key taken" the installer reports failure, so the next pass must plan the same menu
    // again. The warning appears only on the step from online to offline, not at "down from start"
    // or "stays away". The key is pushed again on the first answer without one, and not at "still
    // no key".
    const std::vector<Step> steps = {
        {"down from start", std::unexpected(down), true, std::nullopt, Menu::offline_blank, false, offline_wait},
        {"still down", std::unexpected(down), true, std::nullopt, Menu::none, false, offline_wait},
        {"up without key", no_key, true, std::nullopt, Menu::full, true, online_wait},
        {"still no key", no_key, true, std::nullopt, Menu::none, false, online_wait},
        {"key taken", up, false, std::nullopt, Menu::full, false, online_wait},
        {"install retried", up, true, std::nullopt, Menu::full, false, online_wait},
        {"only time moved", ticked, true, std::nullopt, Menu::none, false, online_wait},
        {"goes away", std::unexpected(down), true, "internal: error sending request", Menu::offline_seen, false,
         offline_wait},
        {"stays away", std::unexpected(down), true, std::nullopt, Menu::none, false, offline_wait},
        {"back", ticked, true, std::nullopt, Menu::full, false, online_wait},
        {"away again", std::unexpected(down), true, "internal: error sending request", Menu::offline_seen, false,
         offline_wait},
    };
    MenuData data;
    LoopMemory memory;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        PassPlan plan = plan_pass(data, memory, s.fetch);
        EXPECT_TRUE(plan.data.fetched);
        EXPECT_EQ(plan.online, s.fetch.has_value());
        // `data` still holds the result of the previous pass here, and a failed fetch must keep
        // that model unchanged.
        EXPECT_EQ(plan.data.last, s.fetch ? std::optional(*s.fetch) : data.last);
        EXPECT_EQ(plan.offline_warning, s.warning);
        EXPECT_EQ(plan.repush_key, s.repush);
        EXPECT_EQ(plan.wait, s.wait);
        switch (s.menu) {
            case Menu::none: EXPECT_FALSE(plan.install); break;
            case Menu::full:
                ASSERT_TRUE(plan.install);
                EXPECT_EQ(plan.install->menu, tray::build_full_tray_menu(*s.fetch));
                break;
            case Menu::offline_seen:
                ASSERT_TRUE(plan.install);
                EXPECT_EQ(plan.install->menu, tray::build_offline_tray_menu(tray::LastSeen{1.5, 0.25}));
                break;
            case Menu::offline_blank:
                ASSERT_TRUE(plan.install);
                EXPECT_EQ(plan.install->menu, tray::build_offline_tray_menu(std::nullopt));
                break;
        }
        data = plan.data;
        // The memory takes in whether the install worked, so a fingerprint counts as installed
        // only if the menu really went in.
        memory = after_pass(memory, plan, s.installed);
        EXPECT_EQ(memory.was_online, plan.online);
    }
}

// When a pass reads the key store for the re-push, and which refused key it
// keeps from sending again.
TEST(RefreshPass, KeyStoreIsReadAgainOnlyAfterAChangeOrAWhile) {
    MenuViewModel holding = empty_model();
    MenuViewModel without = holding;
    without.status.api_key_configured = false;
    const IpcError down = IpcError::internal("error sending request");
    const shell::Clock::time_point start{};
    // The value itself means nothing to the test. It only has to come back unchanged as the
    // refused key.
    constexpr std::uint64_t bad = 77;

    struct Step {
        const char* name;
        FetchResult fetch;
        std::chrono::seconds at;  // since the first pass
        // Rises when the key store is written. A change makes the next pass without a key read the
        // store at once, however recent the last read was.
        std::uint64_t generation;
        std::optional<std::uint64_t> refused_now;  // what the push reports back
        bool reads;
        std::optional<std::uint64_t> refused_in_plan;
    };
    // The store is read at 0 s, not at 290 s, and again at 300 s. The write seen at 306 s causes a
    // read after only 6 s and drops the refused key. Losing the key at 312 s and the daemon's
    // return at 348 s cause one too, although the generation stays at 1.
    const std::vector<Step> steps = {
        {"first answer, no key", without, 0s, 0, bad, true, std::nullopt},
        {"no change", without, 3s, 0, std::nullopt, false, bad},
        {"still none", without, 290s, 0, std::nullopt, false, bad},
        {"a while later", without, 300s, 0, bad, true, bad},
        {"quiet again", without, 303s, 0, std::nullopt, false, bad},
        {"the store was written", without, 306s, 1, std::nullopt, true, std::nullopt},
        {"accepted", holding, 309s, 1, std::nullopt, false, std::nullopt},
        {"daemon lost its key", without, 312s, 1, bad, true, std::nullopt},
        {"refused again", without, 315s, 1, std::nullopt, false, bad},
        {"daemon goes away", std::unexpected(down), 318s, 1, std::nullopt, false, bad},
        {"and comes back", without, 348s, 1, std::nullopt, true, std::nullopt},
    };
    MenuData data;
    LoopMemory memory;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        PassPlan plan = plan_pass(data, memory, s.fetch, KeyStoreClock{start + s.at, s.generation});
        EXPECT_EQ(plan.repush_key, s.reads);
        EXPECT_EQ(plan.refused_key, s.refused_in_plan);
        data = plan.data;
        // A pass that read the store records what the push reported. Any other pass carries the
        // plan's refused key on, or the refusal would be forgotten after one quiet pass.
        memory = after_pass(memory, plan, true, KeyPush{plan.repush_key ? s.refused_now : plan.refused_key});
    }
    // Equal keys must give equal fingerprints and these two must differ, so that a refused key can
    // be recognised again by its number.
    EXPECT_NE(key_fingerprint("rv-one"), key_fingerprint("rv-two"));
    EXPECT_EQ(key_fingerprint("rv-one"), key_fingerprint("rv-one"));
}

// A tool listed twice shows once, as the first of its entries, and each
// repeated id is warned of once a run, not at every pass.
TEST(RefreshPass, RepeatedToolIdsKeepTheFirstAndWarnOncePerId) {
    // "codex" is listed three times and "cursor" twice, with different states, so the result shows
    // which entry was kept: codex as routed and cursor as drifted.
    MenuViewModel repeats = empty_model();
    repeats.tools = {tool("codex", WiringStatus::routed, "Codex"), tool("cursor", WiringStatus::drifted),
                     tool("codex", WiringStatus::unconfigured), tool("cursor", WiringStatus::routed),
                     tool("codex", WiringStatus::orphaned)};
    MenuViewModel distinct = empty_model();
    distinct.tools = {repeats.tools[0], repeats.tools[1]};
    MenuViewModel more = repeats;
    more.tools.push_back(tool("claude", WiringStatus::unconfigured));
    more.tools.push_back(tool("claude", WiringStatus::routed));
    MenuViewModel more_distinct = distinct;
    // Index 5 is the first "claude" entry, after the five tools copied from `repeats`.
    more_distinct.tools.push_back(more.tools[5]);

    struct Step {
        const char* name;
        FetchResult fetch;
        std::vector<std::string> warned;
        std::optional<MenuViewModel> shown;
    };
    // "codex" repeats twice but is named once in the warning. The failed fetch in between must not
    // clear the list of ids already warned of, so the return names only "claude".
    const std::vector<Step> steps = {
        {"first pass", repeats, {"codex", "cursor"}, distinct},
        {"the same again", repeats, {}, std::nullopt},
        {"daemon away", std::unexpected(IpcError::internal("down")), {}, std::nullopt},
        {"back, one more repeated", more, {"claude"}, more_distinct},
        {"all known", more, {}, std::nullopt},
    };
    MenuData data;
    LoopMemory memory;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        PassPlan plan = plan_pass(data, memory, s.fetch);
        EXPECT_EQ(plan.new_repeats, s.warned);
        if (s.shown) {
            // The stored model is the one without repeats, so later passes and the offline menu
            // work from the same list that is shown.
            EXPECT_EQ(plan.data.last, s.shown);
            ASSERT_TRUE(plan.install);
            EXPECT_EQ(plan.install->menu, tray::build_full_tray_menu(*s.shown));
        } else if (s.fetch) {
            EXPECT_FALSE(plan.install) << "an unchanged model is not installed again";
        }
        data = plan.data;
        memory = after_pass(memory, plan, true);
    }
}

TEST(RefreshPass, LogTexts) {
    EXPECT_EQ(msg_refresh_offline, "menu refresh failed \u2014 daemon offline");
    // An online daemon is asked again after 3 seconds, an offline one only after 30.
    EXPECT_EQ(refresh_wait(true), std::chrono::seconds(3));
    EXPECT_EQ(refresh_wait(false), std::chrono::seconds(30));
}

}  // namespace
