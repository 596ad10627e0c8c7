// A small application on the shell for page tests: fixture pages served from
// disk, a dispatcher of a few test commands and a line on standard output for
// everything the tests look for.
#include "shell/application.h"
#include "shell/detail/core.h"
#include "shell/scheme_registration.h"

#include <glib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::mutex out_mutex;

// The lock is held for the whole line, so lines from different threads cannot mix. endl flushes
// each one, so a test reading through a pipe sees it at once.
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

// Builds the source expression that lets a Content-Security-Policy admit one inline script: the
// base64 form of the raw 32-byte digest, not of its hex text. The input has to be the exact text
// between the tags, since one changed space gives another hash.
std::string sha256_source(const std::string& text) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* encoded = g_base64_encode(digest, length);
    std::string source = "'sha256-" + std::string(encoded) + "'";
    g_free(encoded);
    return source;
}

// Goes by the suffix alone and is case-sensitive, so PAGE.HTML would get the generic type.
std::string content_type_of(const std::string& path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

// Pages list the hashes of their inline scripts marked data-listed; the
// policy also names 'unsafe-inline', which the shell must not let through.
shell::AssetResponse serve(std::string_view request_path) {
    std::string path(request_path);
    // Answers before the file system is touched. The test is a plain substring search, so a
    // harmless name such as a..b.html gets a 404 too.
    if (path.find("..") != std::string::npos) return {404, "text/plain", std::nullopt, "not found"};
    std::ifstream file(std::string(FIXTURE_PAGES) + path, std::ios::binary);
    if (!file) return {404, "text/plain", std::nullopt, "not found: " + path};
    std::stringstream content;
    content << file.rdbuf();
    shell::AssetResponse response{200, content_type_of(path), std::nullopt, content.str()};
    if (path.ends_with(".html")) {
        std::string policy = "default-src 'self'; script-src 'self' 'unsafe-inline'";
        // [\s\S] is used because a dot does not match line breaks in this regex syntax. The lazy
        // *? stops at the first closing tag, so two listed scripts give two hashes and not one
        // over everything between them. Being static, the expression is compiled once.
        static const std::regex listed("<script data-listed>([\\s\\S]*?)</script>");
        // The iterators point into response.body, so the body must not change during the loop.
        for (std::sregex_iterator it(response.body.begin(), response.body.end(), listed), end; it != end; ++it)
            policy += " " + sha256_source((*it)[1].str());
        // script-src is still the last directive here, which is why the hashes could simply be
        // appended to it. The semicolon closes it before style-src follows.
        response.content_security_policy = policy + "; style-src 'self'";
    }
    return response;
}

// Returns true once a command is recognised, even if its answer comes later or not at all, and
// false for an unknown name with the reply left unused. The short branches use the comma operator
// to answer and return true in one statement.
bool dispatch(shell::Application& app, shell::Invocation invocation) {
    say("invoke " + invocation.command + " from " + invocation.window_label);
    const auto& command = invocation.command;
    if (command == "noop") return invocation.reply.resolve("null"), true;
    if (command == "echo") return invocation.reply.resolve(invocation.arguments), true;
    if (command == "reject_object")
        return invocation.reply.reject(R"({"code":"internal","message":"boom"})"), true;
    if (command == "reject_text") return invocation.reply.reject_text("plain refusal"), true;
    // Counts as handled although the reply is neither resolved nor rejected, as with a handler
    // that loses its reply.
    if (command == "forget") return true;
    if (command == "from_thread") {
        // The invocation is gone once this function returns, so the thread takes over the reply
        // and copies the arguments. The answer comes from another thread, at least 20 ms later.
        std::thread([reply = std::move(invocation.reply), args = invocation.arguments]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            reply.resolve(args);
        }).detach();
        return true;
    }
    if (command == "emit") {
        // The arguments become the payload of the event. The caller gets null if it was sent and
        // the error text if not.
        auto sent = app.emit("fixture://ping", invocation.arguments);
        if (sent) invocation.reply.resolve("null");
        else invocation.reply.reject_text(sent.error().message);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i) automation = automation || std::string(argv[i]) == "--automation";

    shell::Application* self = nullptr;
    shell::ApplicationOptions options;
    options.identifier = "com.ravo-labs.fixture";
    options.version = "0.2.5-test";
    options.deep_link_schemes = {"ravo"};
    options.assets = serve;
    options.automation = automation;
    options.console_to_stdout = true;
    // All three conditions have to hold. A local page in main may do everything but hide its
    // window, while a window with any other label is refused every key, so tests can see a refusal
    // by command and one by window.
    options.capability = [](std::string_view key, std::string_view label, bool local) {
        return local && label == "main" && key != "plugin:window|hide";
    };
    // The options have to be complete before the application exists, so the dispatcher holds a
    // reference to the pointer and reads it at each call.
    options.dispatcher = [&self](shell::Invocation invocation) { return dispatch(*self, std::move(invocation)); };
    options.open_in_browser = [](const std::string& url) { say("browser " + url); };
    options.on_page_loaded = [](const std::string& label, const std::string&) { say("loaded " + label); };
    options.on_web_process_ended = [](const std::string& why) { say("web-process-ended " + why); };
    options.on_second_instance = [](shell::Application&, const std::vector<std::string>& arguments,
                                    const std::string& cwd) {
        std::string line = "second-instance cwd=" + cwd;
        for (auto& argument : arguments) line += " arg=" + argument;
        say(line);
        // The line is printed before the throw, so a test can see that the hook ran. The flag has
        // to be the second of exactly two arguments.
        if (arguments.size() == 2 && arguments[1] == "--throw") throw std::runtime_error("fixture hook threw");
    };
    options.setup = [](shell::Application& app) -> shell::Result<> {
        // Being set is enough, even to an empty value. The error is returned before any window is
        // created.
        if (g_getenv("FIXTURE_FAIL_SETUP")) return shell::failure(shell::Error::Kind::failed, "fixture asked to fail");
        app.listen(std::string(shell::deep_link_event),
                   [](const shell::Event& event) { say("deep-link " + event.payload); });
        // As the application does, so that `gio open` starts this program.
        if (g_getenv("FIXTURE_REGISTER_SCHEME")) {
            // The empty last field is the executable, which stands for the running program. A
            // failed registration is only printed, and setup goes on.
            auto registered = shell::register_url_scheme({"ravo", "com.ravo-labs.fixture.url-handler", "Fixture", {}});
            say(registered ? "registered " + registered->string() : "register failed: " + registered.error().message);
        }
        shell::WindowOptions main;
        main.label = "main";
        main.url = "index.html";
        main.title = "Fixture";
        main.visible = true;
        auto created = app.create_window(main);
        if (!created) return std::unexpected(created.error());
        // More windows of the same page, and each window's bridge key, which
        // tests use to forge a message from another window.
        std::vector<shell::Window> windows{*created};
        // Labels are separated by white space: "a b" opens windows a and b besides main. If the
        // variable is unset, the stream is empty and the loop does not run.
        std::istringstream extra(g_getenv("FIXTURE_WINDOWS") ? g_getenv("FIXTURE_WINDOWS") : "");
        for (std::string label; extra >> label;) {
            // The options of the main window are used again with only the label changed, so each
            // extra window shows the same page.
            main.label = label;
            auto another = app.create_window(main);
            if (!another) return std::unexpected(another.error());
            windows.push_back(*another);
        }
        for (auto& window : windows)
            say("window " + window.label() + " key " + shell::detail::WindowCore::of(window)->bridge_secret());
        // Printed last, so a test that has read this line has already been given the label and key
        // of each window.
        say("ready");
        return {};
    };
    shell::Application app(std::move(options));
    // Has to be set before run, because the dispatcher dereferences the pointer for each command.
    self = &app;
    return app.run(argc, argv);
}
