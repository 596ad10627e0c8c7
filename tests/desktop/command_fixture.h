// What the command tests share: one page call through the shell's dispatch,
// fake openers and a fake key store, and the stand-in daemon with its test
// controls (scripts, request journal, state pokes) on an ephemeral port.
#pragma once

#include <stdlib.h>

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ipc.h"
#include "desktop/client/ipc_client.h"
#include "desktop/commands/commands.h"
#include "shell/application.h"
#include "shell/bridge.h"
#include "tests/support/standin_daemon.h"
#include "tests/support/temp_home.h"

namespace ravo_desktop::commands {
inline void PrintTo(const Reply& reply, std::ostream* out) {
    *out << (reply.resolved ? "resolved " : "rejected ") << reply.json;
}
}  // namespace ravo_desktop::commands

namespace command_test {

namespace fs = std::filesystem;
using namespace ravo_desktop;
using ravo_desktop::commands::Reply;
using Clock = std::chrono::steady_clock;
using ravo_core::IpcError;
namespace keychain = ravo_desktop::onboarding::keychain;

// The test thread plays the GUI thread: replies are posted to the default
// main context and pumped here.
inline void own_gui_context() {
    static const bool owned = g_main_context_acquire(nullptr);
    ASSERT_TRUE(owned);
}

// One page call through the shell's dispatch, waiting for its reply.
inline Reply invoke(const shell::Dispatcher& dispatcher, std::string command, std::string arguments = "{}",
                    bool raw = false) {
    own_gui_context();
    auto got = std::make_shared<std::optional<Reply>>();
    auto count = std::make_shared<int>(0);
    shell::dispatch_invocation(dispatcher, command, std::move(arguments), raw, "main",
                               [got, count](bool resolved, std::string text) {
                                   ++*count;
                                   *got = Reply{resolved, std::move(text)};
                               });
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!*got && Clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_EQ(*count, 1) << command;
    return got->value_or(Reply{false, "<no reply>"});
}

inline Reply rejected(std::string_view text) { return {false, shell::json_string(text)}; }
inline Reply internal(std::string message) {
    return {false, ravo_core::ipc_error_to_json(IpcError::internal(std::move(message)))};
}

// A credential store answering as told and noting each call ("get",
// "set <key>", "remove").
struct FakeKeyStore : keychain::Store {
    keychain::StoreReply get_reply{keychain::StoreOutcome::NoEntry, {}, {}};
    keychain::StoreReply set_reply{keychain::StoreOutcome::Success, {}, {}};
    keychain::StoreReply remove_reply{keychain::StoreOutcome::Success, {}, {}};
    std::vector<std::string> calls;

    keychain::StoreReply get() override {
        calls.push_back("get");
        return get_reply;
    }
    keychain::StoreReply set(std::string_view key) override {
        calls.push_back("set " + std::string(key));
        return set_reply;
    }
    keychain::StoreReply remove() override {
        calls.push_back("remove");
        return remove_reply;
    }
};

// Records every opener call; `failure` makes the openers fail with that text.
struct FakeDesktop {
    std::vector<std::string> calls;
    std::optional<std::string> failure;
    bool sheet_allowed = true;
    std::function<void(std::expected<void, std::string>)> browser_done;
    FakeKeyStore store;
    commands::DesktopActions actions;

    FakeDesktop() {
        auto record = [this](std::string what) -> commands::OpenResult {
            calls.push_back(std::move(what));
            if (failure) return std::unexpected(*failure);
            return {};
        };
        actions.open = [record](shell::Application&, std::string_view label, std::optional<std::string> argument) {
            return record("open " + std::string(label) + (argument ? " " + *argument : ""));
        };
        actions.close = [record](shell::Application&, std::string_view label) {
            return record("close " + std::string(label));
        };
        actions.open_wizard_sheet = [this, record](shell::Application&) -> std::expected<bool, std::string> {
            if (auto recorded = record("open wizard sheet"); !recorded) return std::unexpected(recorded.error());
            return sheet_allowed;
        };
        actions.close_wizard_sheet = [this] { calls.push_back("close wizard sheet"); };
        actions.open_url = [this](std::string url, std::function<void(std::expected<void, std::string>)> done) {
            calls.push_back("browser " + url);
            browser_done = std::move(done);
        };
        actions.exit = [this](shell::Application&, int status) { calls.push_back("exit " + std::to_string(status)); };
        actions.key_store = [this]() -> keychain::Store& { return store; };
    }
};

// A stand-in daemon with its own HOME on an ephemeral port; this process
// uses the same HOME, so the client finds the daemon's token.
class StandInDaemon {
public:
    StandInDaemon() : daemon_(RAVO_DAEMON_PATH, home_.path()), control_(daemon_.base_url()) {}
    ~StandInDaemon() { daemon_.stop(); }
    int port() const { return daemon_.port(); }
    std::string base_url() const { return daemon_.base_url(); }
    const std::string& token() const { return daemon_.token(); }
    const fs::path& home() const { return home_.path(); }

    // A test control: `method` `path` with a JSON body, answered 2xx; the reply's body.
    std::string control(const std::string& method, const std::string& path, const std::string& body = "") const {
        const auto& client = control_;  // one client, so its connection is reused
        auto request = client::add_auth_header(
            client::start_request(client.client, method, client::join_url(client.base_url, path)));
        if (!body.empty()) {
            request.body = body;
            request.headers.push_back({"Content-Type", "application/json"});
        }
        auto reply = client::send(request);
        EXPECT_TRUE(reply && reply->status / 100 == 2) << method << " " << path << " " << body;
        return reply ? reply->body : std::string();
    }
    void poke(const std::string& path, const std::string& body) const { control("POST", path, body); }

    void script(const std::string& method, const std::string& path, int status, const std::string& body) const {
        poke("/__test/scripts", R"({"method":")" + method + R"(","path":")" + path + R"(","action":"respond","status":)" +
                                    std::to_string(status) + R"(,"body":)" + shell::json_string(body) + "}");
    }
    void delay(const std::string& method, const std::string& path, int ms) const {
        poke("/__test/scripts", R"({"method":")" + method + R"(","path":")" + path + R"(","action":"delay","ms":)" +
                                    std::to_string(ms) + "}");
    }
    void clear_scripts() const { control("DELETE", "/__test/scripts"); }

    // What reached the daemon since the last call: "METHOD target[ body]".
    std::vector<std::string> take_requests() const {
        struct Entry {
            std::string method, target, body;
        };
        std::vector<std::string> out;
        auto listed = control("GET", "/__test/requests");
        control("DELETE", "/__test/requests");
        ravo_core::json::Reader r(listed);
        std::string scratch;
        std::string_view key;
        if (!r.begin_array()) return {"<unreadable journal>"};
        while (r.next_element()) {
            Entry e;
            if (!r.begin_object()) return {"<unreadable journal>"};
            while (r.next_member(key, scratch)) {
                std::string k(key);
                std::string_view value;
                std::string value_scratch;
                r.read_string(value, value_scratch);
                (k == "method" ? e.method : k == "target" ? e.target : e.body) = std::string(value);
            }
            out.push_back(e.method + " " + e.target + (e.body.empty() ? "" : " " + e.body));
        }
        return out;
    }

private:
    ravo_test::TempHome home_{"ravo-commands-test"};
    ravo_test::StandInDaemon daemon_;
    client::IpcClient control_;
};

}  // namespace command_test
