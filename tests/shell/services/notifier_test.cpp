// Runs on a private session bus (see CMakeLists.txt); the notification server
// is a fake that records each call.
#include "shell/notifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef FAKE_NOTIFICATIONS
#error "FAKE_NOTIFICATIONS must name the fake server script"
#endif

namespace {

// The fake server as a child, ended by its pid.
class FakeServer {
public:
    // Runs the script in a child whose standard output is a pipe back to the test. If the pipe or
    // the fork fails, ready() returns false and the destructor has no child to end.
    explicit FakeServer(const std::string& record) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            // The full path as argv[0] too: from a bare name Python finds its
            // prefix through PATH, which may lead it to another installation.
            execl("/usr/bin/python3", "/usr/bin/python3", FAKE_NOTIFICATIONS, record.c_str(), nullptr);
            // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers
            // that the child copied from the test process.
            _exit(127);
        }
        // The parent has to drop its write end, or a child that dies before printing would leave
        // fgets in ready() waiting forever for the end of the file.
        close(out[1]);
        ready_stream_ = fdopen(out[0], "r");
    }
    ~FakeServer() {
        // The check matters because kill with a pid of -1 would signal every process the user may
        // signal. waitpid returns once the child is gone, so a later server does not run beside
        // this one.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (ready_stream_) fclose(ready_stream_);
    }
    // True once the server owns its bus name.
    bool ready() {
        // Blocks until the child prints a line or closes the pipe. The line is used up, so call
        // this once per server.
        char line[64] = {};
        return ready_stream_ && fgets(line, sizeof line, ready_stream_) &&
               std::string(line) == "serving\n";
    }

private:
    pid_t pid_ = -1;
    FILE* ready_stream_ = nullptr;
};

// Gives an empty string for a file that cannot be opened, so a missing record shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Depends on no server being left on the bus. ServiceUnknown is the D-Bus error for calling a name
// that nobody owns and that the bus cannot start.
TEST(Notifier, NoServerOnTheBusIsReported) {
    auto sent = shell::Notifier("Ravo").send_blocking({"Drift detected", "codex changed"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, shell::Error::Kind::no_server) << sent.error().message;
    EXPECT_NE(sent.error().message.find("ServiceUnknown"), std::string::npos) << sent.error().message;
}

TEST(Notifier, ServerReceivesTitleAndBodyAndAnswersWithItsId) {
    const auto record = std::filesystem::temp_directory_path() /
                        ("notify-record-" + std::to_string(getpid()) + ".jsonl");
    // The whole file is compared below, so a record left by an earlier process with the same pid
    // has to go first.
    std::filesystem::remove(record);
    FakeServer server(record);
    ASSERT_TRUE(server.ready());

    shell::Notifier notifier("Ravo");
    auto first = notifier.send_blocking({"Budget warning \u26a0", "80% of $5.00 \"today\""});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, 42u);
    // The non-blocking form goes through the blocking pool to the same server.
    auto second = notifier.send({"Savings", "line one\nline two"}).get();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, 43u);

    // One JSON line per call, in call order. The quotes and the line break are escaped only by
    // JSON; the text itself arrives unchanged. Without an identity the icon and the hints stay
    // empty.
    EXPECT_EQ(read_file(record),
              "{\"app_name\": \"Ravo\", \"replaces_id\": 0, \"icon\": \"\", "
              "\"summary\": \"Budget warning \u26a0\", \"body\": \"80% of $5.00 \\\"today\\\"\", "
              "\"actions\": [], \"hints\": [], \"timeout\": -1}\n"
              "{\"app_name\": \"Ravo\", \"replaces_id\": 0, \"icon\": \"\", "
              "\"summary\": \"Savings\", \"body\": \"line one\\nline two\", "
              "\"actions\": [], \"hints\": [], \"timeout\": -1}\n");
    std::filesystem::remove(record);
}

TEST(Notifier, BodyMarkupIsWhatTheServerLists) {
    // Tests whether there is an answer, not the bool inside it: no server is an error, which
    // differs from a server that lists no markup.
    EXPECT_FALSE(shell::Notifier("Ravo").body_markup_blocking()) << "no server";
    const auto record = std::filesystem::temp_directory_path() /
                        ("notify-caps-" + std::to_string(getpid()) + ".jsonl");
    for (const char* caps : {"body", "body,body-markup,actions"}) {
        SCOPED_TRACE(caps);
        // Has to be set before the server is forked, because the child inherits the environment at
        // that point.
        setenv("FAKE_NOTIFICATION_CAPS", caps, 1);
        FakeServer server(record);
        ASSERT_TRUE(server.ready());
        auto markup = shell::Notifier("Ravo").body_markup_blocking();
        ASSERT_TRUE(markup) << markup.error().message;
        EXPECT_EQ(*markup, std::string_view(caps).find("body-markup") != std::string_view::npos);
    }
    // Servers started by later tests in this process would inherit the variable too.
    unsetenv("FAKE_NOTIFICATION_CAPS");
    std::filesystem::remove(record);
}

TEST(Notifier, IdentityTravelsAsTheIconAndTheDesktopEntryHint) {
    const auto record = std::filesystem::temp_directory_path() /
                        ("notify-identity-" + std::to_string(getpid()) + ".jsonl");
    std::filesystem::remove(record);
    FakeServer server(record);
    ASSERT_TRUE(server.ready());

    // The second argument changes two things against the record of a notifier without it: the icon
    // holds the path, and desktop-entry appears as a hint with the id as its value.
    shell::Notifier notifier("Ravo", {"com.example.app", "/run/user/1000/com.example.app/app.png"});
    auto sent = notifier.send_blocking({"Savings", "body"});
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(read_file(record),
              "{\"app_name\": \"Ravo\", \"replaces_id\": 0, \"icon\": \"/run/user/1000/com.example.app/app.png\", "
              "\"summary\": \"Savings\", \"body\": \"body\", \"actions\": [], \"hints\": [\"desktop-entry\"], "
              "\"timeout\": -1, \"string_hints\": {\"desktop-entry\": \"com.example.app\"}}\n");
    std::filesystem::remove(record);
}

TEST(Notifier, TextThatIsNotUtf8IsRefusedBeforeTheBus) {
    // No server runs here, so a message that got as far as the bus would fail with no_server, not
    // with invalid_input.
    auto sent = shell::Notifier("Ravo").send_blocking({"bad \xff title", "body"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, shell::Error::Kind::invalid_input);
}
