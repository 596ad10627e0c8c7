// The application's runtime decisions that the pure tray core does not make:
// the daemon probe and launch, the browser opener, drift labels, the
// notification delivery rule and refresh passes against the stand-in daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "core/json.h"
#include "tests/support/standin_daemon.h"
#include "desktop/app/app.h"
#include "desktop/app/app_state.h"
#include "desktop/notifications/poller.h"
#include "desktop/tray/runtime.h"
#include "desktop/windows/windows.h"
#include "log_capture.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace ravo_desktop;
using namespace ravo_desktop::client;
using test_support::take_log;

using ravo_test::TempDir;

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// descriptor closed before the mode is set. That matters for the scripts the tests run: Linux
// refuses to execute a file that is still open for writing. Setting the mode explicitly also makes
// it independent of the umask.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// A path that cannot be opened gives an empty string, so a missing file and an empty one look
// alike here. Tests that care about the difference ask fs::exists instead.
std::string read_file(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// A loopback listener on an ephemeral port; the kernel completes handshakes
// without anyone calling accept.
struct Listener {
    // Close-on-exec keeps a daemon script started by a test from inheriting the socket, which
    // would hold the port open after this object has closed it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Listener() {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        // sin_port stays zero from the value initialisation, which asks the kernel to pick a free
        // port. The number is known only after bind, so getsockname reads it back into the same
        // structure.
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof in;
        ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
        ::listen(fd, 8);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
        // The kernel reports the port in network byte order, so it is converted before it goes
        // into the decimal text of address().
        port = ntohs(in.sin_port);
    }
    ~Listener() { ::close(fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// An address where nothing listens: a port that was just given up.
std::string closed_address() { return Listener().address(); }

// A listener whose accept queue is full and stays so: the kernel drops every
// further connection attempt without an answer, as a firewall would.
struct DroppingListener {
    // As a member, the listener outlives the destructor's body: the client sockets are closed
    // first, then the listening one.
    Listener listener;
    std::vector<int> clients;
    // Calling listen again on the same socket lowers its backlog from 8 to 0. Up to eight clients
    // then connect one after another until one gets no answer, which shows that the queue is full.
    // Nobody accepts, so it stays full while the object lives.
    DroppingListener() {
        ::listen(listener.fd, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(static_cast<std::uint16_t>(listener.port));
        // Queued connections until one is left waiting for the handshake.
        for (int i = 0; i < 8; ++i) {
            // Non-blocking, because a blocking connect against the full queue would hang in the
            // constructor for as long as the kernel keeps retrying.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            clients.push_back(fd);
            // Zero means the connection was established at once and took a place in the queue. A
            // non-blocking connect normally returns -1 while the handshake is still under way, and
            // poll then decides.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0) continue;
            pollfd out{fd, POLLOUT, 0};
            // poll returns 0 when 200 ms pass without the socket becoming writable, so this
            // handshake was not answered and later ones will not be either. The socket is already
            // in `clients` and is closed with the others.
            if (::poll(&out, 1, 200) == 0) break;
        }
    }
    ~DroppingListener() {
        for (int fd : clients) ::close(fd);
    }
    std::string address() const { return listener.address(); }
};

// ---------------------------------------------------------------- probe and launch

TEST(DaemonProbe, AnswersOnlyForAListener) {
    Listener listener;
    EXPECT_TRUE(app::accepts_connections(listener.address(), app::daemon_probe_timeout));
    EXPECT_FALSE(app::accepts_connections(closed_address(), app::daemon_probe_timeout));
    // Malformed addresses count as "not listening" and must not throw: no port separator, an empty
    // port, a host name in place of an IPv4 literal, a port above 65535, and digits followed by a
    // letter.
    for (std::string bad : {"", "127.0.0.1", "127.0.0.1:", "localhost:80", "127.0.0.1:99999", "127.0.0.1:8x"})
        EXPECT_FALSE(app::accepts_connections(bad, app::daemon_probe_timeout)) << bad;
}

TEST(DaemonLaunch, APortThatDropsAttemptsIsGivenUpAfterThreeTenthsOfASecond) {
    TempDir dir;
    // The script does nothing and exits at once. It is there so that the launch succeeds and its
    // log line shows that the probe had judged the port dead.
    write_file(dir.path() / "ravo-daemon", "#!/bin/sh\n", fs::perms::owner_all);
    DroppingListener dropping;
    // take_log hands out what was captured since the previous call. Calling it here and ignoring
    // the result drops earlier lines, so the next call returns what the launch itself logged.
    take_log();
    auto began = std::chrono::steady_clock::now();
    app::ensure_daemon_running(dropping.address(), dir.path());
    auto took = std::chrono::steady_clock::now() - began;
    std::string log = take_log();
    EXPECT_NE(log.find("started bundled ravo-daemon pid="), std::string::npos) << log;
    // The lower bound shows that the probe really waited out its timeout, since a refused
    // connection would return almost at once. The upper bound is far looser, to leave room for
    // starting the process on a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(DaemonLaunch, AListeningDaemonIsLeftAlone) {
    TempDir dir;
    // $0 is the script's own path, so the marker appears beside it as ravo-daemon.ran if the
    // script is ever run.
    write_file(dir.path() / "ravo-daemon", "#!/bin/sh\ntouch \"$0.ran\"\n", fs::perms::owner_all);
    Listener listener;
    take_log();
    app::ensure_daemon_running(listener.address(), dir.path());
    std::string log = take_log();
    EXPECT_NE(log.find("daemon already listening on " + listener.address()), std::string::npos) << log;
    // The expected message says "daemon" without the prefix, so the full executable name turning
    // up in the log would mean a launch or a launch warning.
    EXPECT_EQ(log.find("ravo-daemon"), std::string::npos) << log;
    ::usleep(200'000);
    // A script started by mistake runs in its own process. The 200 ms pause above gives it time to
    // create the marker before its absence is checked.
    EXPECT_FALSE(fs::exists(dir.path() / "ravo-daemon.ran"));
}

// Returns once the child whose pid the launch logged has ended (reaped here,
// or already by GLib's child watch); the launch itself never waits for it.
pid_t await_started_child(const std::string& log) {
    auto at = log.find("started bundled ravo-daemon pid=");
    // Zero is never a child's pid, so callers that assert a result above 0 fail here when the
    // launch logged no start.
    if (at == std::string::npos) return 0;
    // std::stol stops at the first character that is not a digit, so whatever follows the pid on
    // the log line does no harm: "pid=4711 x" gives 4711.
    pid_t pid = static_cast<pid_t>(std::stol(log.substr(at + std::strlen("started bundled ravo-daemon pid="))));
    int status = 0;
    // Only an interrupted wait is repeated. If the child was already reaped elsewhere, waitpid
    // fails with ECHILD, the loop ends, and the pid is still returned because the child is gone
    // either way.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return pid;
}

TEST(DaemonLaunch, StartsTheExecutableBesideUsWithoutArguments) {
    // The launch directs the child's output to .ravo/daemon.log under HOME, so a temporary HOME
    // keeps the test away from the user's real file.
    ravo_test::TempHome home;
    TempDir dir;
    // Records its arguments, so a stray argument or a shell in between shows.
    write_file(dir.path() / "ravo-daemon", "#!/bin/sh\necho \"$#:$*\" > \"$0.part\" && mv \"$0.part\" \"$0.ran\"\n",
               fs::perms::owner_all);
    take_log();
    app::ensure_daemon_running(closed_address(), dir.path());
    std::string log = take_log();
    EXPECT_NE(log.find("started bundled ravo-daemon pid="), std::string::npos) << log;
    EXPECT_NE(log.find("path=" + (dir.path() / "ravo-daemon").string()), std::string::npos) << log;
    // The script must have ended before its record is read. It writes to a .part file and renames
    // it, so ravo-daemon.ran is complete whenever it exists.
    ASSERT_GT(await_started_child(log), 0) << log;
    // The part before the colon is the argument count and the part after it the joined arguments.
    // "0:" therefore means that the script was run with no arguments at all.
    EXPECT_EQ(read_file(dir.path() / "ravo-daemon.ran"), "0:\n");
}

TEST(DaemonLaunch, TheDaemonsOutputGoesToItsOwnFileNotOurs) {
    ravo_test::TempHome home;
    TempDir dir;
    // $$ is the pid of the shell running the script. It can match the logged pid only if that
    // shell is the process the launch started, not a child of some shell in between.
    write_file(dir.path() / "ravo-daemon", "#!/bin/sh\necho out-$$\necho err-$$ >&2\n", fs::perms::owner_all);
    fs::path output = home.path() / ".ravo" / "daemon.log";
    // (what is at the path before the start, whether the file keeps it)
    struct Case {
        const char* name;
        std::string before;
        bool kept;
    };
    // The last case is a single byte over the limit, so it pins the edge at which the old content
    // is dropped instead of appended to.
    for (const Case& c : {Case{"no file", "", false}, Case{"an earlier start's lines", "earlier\n", true},
                          Case{"a file past its limit", std::string(app::daemon_output_limit + 1, 'x'), false}}) {
        // For the case without earlier content nothing is planted, so the launch has to create the
        // file itself.
        if (!c.before.empty()) {
            fs::create_directories(output.parent_path());
            // Planted readable by group and others on purpose: the permission check below then
            // shows that an existing file is narrowed to its owner too, not just a newly created
            // one.
            write_file(output, c.before, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
        }
        take_log();
        app::ensure_daemon_running(closed_address(), dir.path());
        std::string log = take_log();
        std::string pid = std::to_string(await_started_child(log));
        // Both streams must land in the one file, in the order written. With pid 4711 and the kept
        // text, the file reads "earlier", "out-4711", "err-4711", one to a line; where the old
        // text is not kept, the first of these is absent.
        std::string expected = (c.kept ? c.before : "") + "out-" + pid + "\nerr-" + pid + "\n";
        EXPECT_EQ(read_file(output), expected) << c.name;
        EXPECT_EQ(fs::status(output).permissions(), fs::perms::owner_read | fs::perms::owner_write) << c.name;
        // The cases share one HOME, so the file has to go or the next case would start with this
        // one's output.
        fs::remove(output);
    }
}

// Whatever someone put at ~/.ravo/daemon.log in place of a file: nothing is
// written through it and the start does not wait on it; the daemon still
// starts, its output going nowhere, and one warning says why.
TEST(DaemonLaunch, AnythingButAFileAtTheOutputPathIsLeftAloneAndTheDaemonStarts) {
    ravo_test::TempHome home;
    // The link target lives in a directory outside the temporary HOME, so anything written or
    // created through the link can be told apart from what the launch does at the output path.
    TempDir dir, elsewhere;
    write_file(dir.path() / "ravo-daemon", "#!/bin/sh\necho out-$$\necho err-$$ >&2\ntouch \"$0.ran\"\n",
               fs::perms::owner_all);
    const fs::path output = home.path() / ".ravo" / "daemon.log";
    const fs::path target = elsewhere.path() / "precious";
    const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read;
    // `plant` puts the obstacle at the output path, and `error` is the text the warning must give
    // for it.
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error;
    };
    int reader = -1;  // the read end of a FIFO, held open by the test
    // Three of the texts are the system's own: ELOOP for a link that is not followed, ENXIO for a
    // non-blocking write-only open of a FIFO without a reader, and EISDIR for opening a directory
    // for writing. With a reader present the FIFO can be opened, so that case has to be caught by
    // looking at the file's type.
    const Case cases[] = {
        {"a link to a file elsewhere",
         [&] {
             // Known content and mode are planted so that both can be compared afterwards; a
             // launch that followed the link could append to the file or change its permissions.
             write_file(target, "precious\n", readable);
             fs::create_symlink(target, output);
         },
         "Too many levels of symbolic links"},
        {"a link to where no file is yet", [&] { fs::create_symlink(target, output); },
         "Too many levels of symbolic links"},
        {"a FIFO no one reads", [&] { ::mkfifo(output.c_str(), 0600); }, "No such device or address"},
        {"a FIFO someone reads",
         [&] {
             ::mkfifo(output.c_str(), 0600);
             // Opened non-blocking because a plain read-only open of a FIFO would wait for a
             // writer. Holding this end open is what lets a write-only open succeed, so the launch
             // cannot rely on ENXIO here.
             reader = ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         "not a regular file"},
        {"a directory", [&] { fs::create_directories(output / "inside"); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(output.parent_path());
        c.plant();
        // symlink_status describes the object at the path itself. Plain status would follow the
        // link and report its target, or nothing for a link that leads nowhere.
        const fs::file_type planted = fs::symlink_status(output).type();
        take_log();
        // The launch runs under a time limit, so an open that blocks on the FIFO becomes a failed
        // assertion instead of a test that never ends.
        auto launched = ravo_test::within(std::chrono::seconds(10), [&dir] {
            app::ensure_daemon_running(closed_address(), dir.path());
            return true;
        });
        // A reader lets an open held on the FIFO go on, so its thread ends.
        if (!launched) ::close(::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(launched) << "the start waited on what is at " << output;
        std::string log = take_log();
        // The text runs to the end of the line, so the path must be the last field and nothing may
        // follow it.
        EXPECT_NE(log.find(" WARN ravo_desktop: ravo-daemon output discarded error=\"" + c.error + "\" path=" +
                           output.string() + "\n"),
                  std::string::npos)
            << log;
        ASSERT_GT(await_started_child(log), 0) << log;
        // The script creates the marker after both echoes, so its presence shows that the daemon
        // ran to its end although its output was discarded.
        EXPECT_TRUE(fs::exists(dir.path() / "ravo-daemon.ran"));

        // All left as it was planted.
        EXPECT_EQ(fs::symlink_status(output).type(), planted);
        if (c.name == std::string("a link to a file elsewhere")) {
            EXPECT_EQ(read_file(target), "precious\n");
            EXPECT_EQ(fs::status(target).permissions(), readable);
        } else {
            // In these cases the target was never created by the test. For the link that leads
            // nowhere, this shows that the launch did not create a file through it.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        // Applies to the case that holds a reader on the FIFO; in the others `reader` is -1.
        if (reader >= 0) {
            char buffer[64];
            // Both possible results mean that nothing arrived: 0 is end of file with no writer
            // left, and -1 is a non-blocking read with nothing to return. Bytes written by the
            // daemon would give a positive count.
            EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "the daemon's output went into the FIFO";
            ::close(reader);
            // Reset so that the next case neither reads from nor closes a descriptor that is
            // already closed.
            reader = -1;
        }
        // remove_all deletes a link itself and not what it points to, and it also clears the
        // directory case together with its contents. The target is therefore removed separately,
        // which is no error when it does not exist.
        fs::remove_all(output);
        fs::remove(target);
        // A marker left behind would let the next case pass without its daemon ever having run.
        fs::remove(dir.path() / "ravo-daemon.ran");
    }
}

TEST(DaemonLaunch, MissingOrUnrunnableExecutableIsOneWarning) {
    struct Case {
        const char* name;
        bool present;
        std::string expected;
    };
    // Each expected text ends in "path=", so the check below appends the executable's path and
    // compares message and path as one piece.
    for (const Case& c : {Case{"missing", false, "WARN ravo_desktop: bundled ravo-daemon not found; daemon will not start path="},
                          Case{"not executable", true, "WARN ravo_desktop: failed to start ravo-daemon error=\"Permission denied\" path="}}) {
        ravo_test::TempHome home;
        TempDir dir;
        // Readable and writable but not executable: the file is found, and the failure comes from
        // running it, with the system's text for EACCES.
        if (c.present) write_file(dir.path() / "ravo-daemon", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
        take_log();
        app::ensure_daemon_running(closed_address(), dir.path());
        std::string log = take_log();
        EXPECT_NE(log.find(c.expected + (dir.path() / "ravo-daemon").string()), std::string::npos) << c.name << ": " << log;
        // Counting newlines shows that the warning stands alone, with no start line or second
        // complaint beside it.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
    }
}

// ---------------------------------------------------------------- browser

using Opened = std::expected<void, std::string>;

// Turns the opener's callback into a return value. If no callback has come after ten seconds the
// result is the error "no answer", so a lost callback fails an expectation and does not hang the
// test.
Opened open_and_wait(const std::string& url) {
    std::promise<Opened> result;
    auto done = result.get_future();
    windows::open_in_browser(url, [&result](Opened opened) { result.set_value(std::move(opened)); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return done.get();
}

struct FakeBrowserPath {
    TempDir dir;
    // Member initialisers run before the constructor's body, so this reads PATH before it is
    // replaced. The destructor puts the saved value back.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The fake opener sleeps 0.3 s before it writes its arguments, so an answer given before it
    // exits would find no file. It prints the argument count and then each argument, every one
    // followed by a bar. The system directories stay on PATH because the script needs `sleep`.
    explicit FakeBrowserPath(bool with_opener) {
        if (with_opener)
            write_file(dir.path() / "xdg-open",
                       "#!/bin/sh\nsleep 0.3\nprintf '%s|' \"$#\" \"$@\" > \"" + (dir.path() / "args").string() + "\"\n",
                       fs::perms::owner_all);
        ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
        // The search path is then one empty directory. Keeping /usr/bin here could let a real
        // xdg-open be found on the machine running the test.
        if (!with_opener) ::setenv("PATH", dir.path().c_str(), 1);
    }
    ~FakeBrowserPath() { ::setenv("PATH", saved.c_str(), 1); }
};

TEST(Browser, OnlyHttpAndHttpsAddressesReachTheOpener) {
    FakeBrowserPath path(true);
    // The scheme must match exactly: upper case, a single slash, a leading space and the empty
    // string are refused just like foreign schemes.
    for (std::string url : {"HTTP://example.com", "Https://example.com", "ftp://example.com", "http:/example.com",
                            "javascript:alert(1)", "file:///etc/passwd", " https://example.com", ""}) {
        auto opened = open_and_wait(url);
        ASSERT_FALSE(opened) << url;
        EXPECT_EQ(opened.error(), "only http(s) URLs are allowed") << url;
    }
    // The fake opener writes this file when it runs, so its absence shows that none of the refused
    // addresses got as far as starting it.
    EXPECT_FALSE(fs::exists(path.dir.path() / "args"));
}

TEST(Browser, ReportsAfterTheOpenerExitedWithTheUrlAsItsOneArgument) {
    FakeBrowserPath path(true);
    // Spaces, a semicolon, backquotes and a command substitution: a shell on the way would split
    // the address or run parts of it, and the recorded argument would then differ from the URL.
    const std::string url = "https://example.com/a b?q=$(touch x);rm -rf / `id`&r=1";
    ASSERT_TRUE(open_and_wait(url));
    // Written just before the opener exits: present once the answer came.
    EXPECT_EQ(read_file(path.dir.path() / "args"), "1|" + url + "|");
    // The rule looks at the scheme prefix alone, so an address without a host is still handed to
    // the opener.
    EXPECT_TRUE(open_and_wait("http://"));
}

TEST(Browser, MissingOpenerIsTheSystemsText) {
    FakeBrowserPath path(false);
    auto opened = open_and_wait("https://example.com");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "No such file or directory");
}

// ---------------------------------------------------------------- drift labels

// Distinct tools get distinct drift windows: what the label alphabet cannot
// hold is written as '_' and hex, and '_' itself doubled.
TEST(DriftLabel, DistinctToolsGetDistinctLabels) {
    struct Case {
        std::string tool;
        std::string label;
    };
    // Escaping works on bytes: a space is 0x20 and becomes "_20", and the euro sign is the bytes
    // e2 82 ac and becomes "_e2_82_ac", while the accented letter and the Chinese characters are
    // kept. Doubling the underscore keeps "a.b" (drift-a_2eb) apart from a tool really called
    // "a_2eb" (drift-a__2eb). Bytes that are not valid UTF-8 are escaped one by one too.
    const Case cases[] = {
        {"codex", "drift-codex"},
        {"a b", "drift-a_20b"},
        {"a.b", "drift-a_2eb"},
        {"a-b", "drift-a-b"},
        {"a_b", "drift-a__b"},
        {"a_2eb", "drift-a__2eb"},
        {"x/y:z", "drift-x/y:z"},
        {"", "drift-"},
        {"caf\u00E9", "drift-caf\u00E9"},
        {"\u4E2D\u6587", "drift-\u4E2D\u6587"},
        {"a\u20ACb", "drift-a_e2_82_acb"},
        {"a\xFF\xC3", "drift-a_ff_c3"},
        {"a&b=c#d", "drift-a_26b_3dc_23d"},
    };
    std::set<std::string> labels;
    for (const Case& c : cases) {
        std::string label = windows::drift_label(c.tool);
        EXPECT_EQ(label, c.label) << c.tool;
        // The window layer has its own rule for labels, so the escaped result is checked against
        // that as well as against the table.
        EXPECT_TRUE(shell::valid_window_label(label)) << c.tool;
        EXPECT_TRUE(label.starts_with("drift-"));
        labels.insert(label);
    }
    // The set drops duplicates, so its size equals the number of cases only if no two tools share
    // a label.
    EXPECT_EQ(labels.size(), std::size(cases));
}

TEST(DriftWindow, TheToolIdIsOneQueryValue) {
    struct Case {
        std::string tool;
        std::string label;
        std::string url;
    };
    // The window table is searched by the label prefix, and the result is dereferenced straight
    // away, so the table must keep a row for "drift-".
    const auto& row = *ravo_desktop::config::find_window("drift-");
    // Label and query escape the same id differently. In "a b&view=x#y" the space is "_20" in the
    // label but "+" in the query, and the ampersand is "_26" against "%26"; left bare, it would
    // start a second parameter. A dot needs escaping in the label only.
    for (const Case& c : {Case{"codex", "drift-codex", "drift/index.html?tool=codex"},
                          Case{"a b&view=x#y", "drift-a_20b_26view_3dx_23y", "drift/index.html?tool=a+b%26view%3Dx%23y"},
                          Case{"caf\u00E9.v2", "drift-caf\u00E9_2ev2", "drift/index.html?tool=caf%C3%A9.v2"}}) {
        auto target = windows::target_of(row, c.tool);
        EXPECT_EQ(target.label, c.label) << c.tool;
        EXPECT_EQ(target.page, c.url) << c.tool;
    }
}

// ---------------------------------------------------------------- command line

TEST(CommandLine, HelpVersionAndUnknownOptions) {
    using ravo_desktop::app::EarlyAction;
    using Kind = EarlyAction::Kind;
    struct Case {
        std::vector<std::string_view> arguments;
        EarlyAction action;
    };
    // Arguments are read from left to right and the first decisive one wins: "--version --help" is
    // version, and "--help --bogus" never reaches the unknown option. "--" ends the options, while
    // a lone "-" and plain addresses are passed over. Names must match in full, so "--helpme" and
    // "--automation=1" are unknown, and short options cannot be joined as in "-hV".
    const Case cases[] = {
        {{}, {}},
        {{"--automation"}, {}},
        {{"ravo://auth/callback?code=x"}, {}},
        {{"https://example.com", "-"}, {}},
        {{"--help"}, {Kind::help}},
        {{"-h"}, {Kind::help}},
        {{"--version"}, {Kind::version}},
        {{"--automation", "-V"}, {Kind::version}},
        {{"--version", "--help"}, {Kind::version}},
        {{"--", "--help", "--bogus"}, {}},
        {{"--helpme", "-v"}, {Kind::unknown_option, "--helpme"}},
        {{"ravo://x", "--bogus", "--help"}, {Kind::unknown_option, "--bogus"}},
        {{"--help", "--bogus"}, {Kind::help}},
        {{"--automation=1"}, {Kind::unknown_option, "--automation=1"}},
        {{"-hV"}, {Kind::unknown_option, "-hV"}},
    };
    for (const Case& c : cases) {
        // The arguments joined by spaces, used just to identify the case in a failure message.
        std::string shown;
        for (auto a : c.arguments) shown += std::string(a) + " ";
        EXPECT_EQ(ravo_desktop::app::early_action(c.arguments), c.action) << shown;
    }
    EXPECT_TRUE(ravo_desktop::app::version_text().starts_with("ravo-desktop 0."));
    EXPECT_TRUE(ravo_desktop::app::version_text().ends_with("\n"));
    std::string help = ravo_desktop::app::help_text();
    EXPECT_NE(help.find("--version"), std::string::npos);
    EXPECT_EQ(help.find("--automation"), std::string::npos) << "an option for tests is listed";
    // One line naming the option, control bytes and all made visible, then the usage.
    std::string refused = ravo_desktop::app::unknown_option_text("--\x1b]0;x\x07\xff");
    // The escape byte and the bell each become "?", and 0xff, which is not valid UTF-8, becomes
    // the replacement character. Printed raw, the same bytes could have retitled the user's
    // terminal.
    EXPECT_TRUE(refused.starts_with("ravo-desktop: unknown option '--?]0;x?\uFFFD'\nUsage: ravo-desktop ")) << refused;
    EXPECT_NE(refused.find("  -V, --version "), std::string::npos) << refused;
}

// ---------------------------------------------------------------- notifications

TEST(NotificationDelivery, AcknowledgedOnlyWhenTheDesktopTookIt) {
    // `shown` is what the fake desktop returns for the notification, and `acks` is how many
    // acknowledgements must follow from that.
    struct Case {
        const char* name;
        shell::Result<std::uint32_t> shown;
        std::string logged;
        int acks;
    };
    const Case cases[] = {
        {"accepted", 7u, "INFO ravo_desktop::notifications: OS notification shown id=n-1 kind=BudgetWarning", 1},
        {"no server", std::unexpected(shell::Error{shell::Error::Kind::no_server, "no notification server: gone"}),
         "WARN ravo_desktop::notifications: OS notification not shown; left unread id=n-1 error=\"no notification server: gone\"", 0},
    };
    ravo_core::NotificationEntry entry;
    entry.id = "n-1";
    entry.kind = ravo_core::NotificationKind::budget_warning;
    entry.title = "Budget";
    entry.body = "80% of today's cap";
    entry.deep_link = "ravo://settings";
    for (const Case& c : cases) {
        std::vector<shell::Notification> shown;
        std::vector<std::string> acked;
        take_log();
        // Both collaborators are replaced: the first stands for the desktop and returns the case's
        // result, the second records acknowledgements. With the result 7 one id is recorded; with
        // the error none is, so the daemon still holds the notification as unread.
        notifications::deliver(entry, {[&](const shell::Notification& n) { shown.push_back(n); return c.shown; },
                                       [&](const std::string& id) { acked.push_back(id); }});
        std::string log = take_log();
        ASSERT_EQ(shown.size(), 1u) << c.name;
        EXPECT_EQ(shown[0].title, "Budget");
        EXPECT_EQ(shown[0].body, "80% of today's cap");
        EXPECT_EQ(acked.size(), static_cast<std::size_t>(c.acks)) << c.name;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    }
}

TEST(NotificationDelivery, DaemonTextIsEscapedForServersThatReadMarkup) {
    ravo_core::NotificationEntry entry;
    entry.id = "n-2";
    entry.title = "Drift <b>codex</b>";
    entry.body = "<b>bold</b> & <a href=\"https://x.example\">link</a> <img src=\"file:///etc/passwd\"/> &amp;";
    // The flag says whether the notification server reads markup. If it does, &, < and > in the
    // body are escaped, so text that already reads "&amp;" becomes "&amp;amp;" and is displayed as
    // the daemon wrote it. If not, the body must pass unchanged, or users would see the entities.
    const std::pair<bool, std::string> cases[] = {
        {true,
         "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=\"https://x.example\"&gt;link&lt;/a&gt; "
         "&lt;img src=\"file:///etc/passwd\"/&gt; &amp;amp;"},
        {false, entry.body},
    };
    for (const auto& [markup, body] : cases) {
        std::vector<shell::Notification> shown;
        notifications::deliver(entry, {[&](const shell::Notification& n) { shown.push_back(n); return 1u; },
                                       [](const std::string&) {}, [markup = markup] { return markup; }});
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].body, body) << markup;
        EXPECT_EQ(shown[0].title, entry.title) << "the summary is plain text on every server";
    }
    // Drops the lines these deliveries logged, so that they do not turn up in a later test.
    take_log();
}

// A delivery that throws is an ERROR, and the deliveries after it still run.
TEST(NotificationDelivery, AFailedDeliveryIsLoggedAndTheNextOneGoesOn) {
    take_log();
    std::promise<void> next_ran;
    // The test relies on deliveries running in the order they were queued: once the second has
    // fulfilled the promise, the first has already thrown and been logged.
    notifications::queue_delivery([] { throw std::runtime_error("no desktop"); });
    notifications::queue_delivery([&next_ran] { next_ran.set_value(); });
    ASSERT_EQ(next_ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string log = take_log();
    EXPECT_NE(log.find("ERROR ravo_desktop::notifications: " + std::string(notifications::msg_delivery_fault) +
                       " error=\"no desktop\"\n"),
              std::string::npos)
        << log;
}

// ---------------------------------------------------------------- refresh passes

// The stand-in daemon with its own HOME on an ephemeral port; this process
// uses the same HOME, so the client finds the daemon's token.
class Daemon : public ravo_test::StandInDaemon {
public:
    // Port 0 lets the system choose a port. A test that needs the daemon back at its old address
    // passes the earlier port instead.
    explicit Daemon(const fs::path& home, int port = 0)
        : StandInDaemon(RAVO_DAEMON_PATH, home, {"--port", std::to_string(port), "--test-control"}) {}

    // Sends one authorised request through the application's own client code. True means a 2xx
    // status, by integer division: 204 / 100 is 2, 500 / 100 is 5. A failed connection gives false
    // as well, so an assertion on the result covers both.
    bool request(const std::string& method, const std::string& path, std::string body = "") const {
        IpcClient client(base_url());
        auto request = client::add_auth_header(
            client::start_request(client.client, method, client::join_url(client.base_url, path)));
        if (!body.empty()) {
            request.body = std::move(body);
            request.headers.push_back({"Content-Type", "application/json"});
        }
        auto reply = client::send(request);
        return reply && reply->status / 100 == 2;
    }

};

class RefreshPass : public ::testing::Test {
protected:
    // The order counts: HOME must point to the temporary directory before the client is used,
    // because it looks for the token there, and the daemon must be up before its address can be
    // given to the menu state. The log is drained last, so tests start without the lines of the
    // setup.
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        daemon = std::make_unique<Daemon>(home.path());
        ASSERT_GT(daemon->port(), 0);
        menu = std::make_shared<tray::MenuState>(IpcClient(daemon->base_url()));
        take_log();
    }

    // A pass at `clock`: the test's own time and key-store generation.
    ravo_desktop::tray::PassOutcome pass(const ravo_desktop::tray::KeyReader& reader = no_key) {
        // What one pass remembers is handed to the next, as the real loop would do. The clock is
        // moved by hand, so successive passes lie one online wait apart without any sleeping.
        auto outcome = ravo_desktop::tray::run_pass(*menu, memory, reader, clock);
        memory = outcome.memory;
        clock.now += ravo_desktop::tray::online_wait;
        return outcome;
    }

    // A successful read that found nothing, which is different from a store that could not be
    // read.
    static ravo_desktop::onboarding::keychain::Result<ravo_desktop::onboarding::keychain::StoredKey> no_key() { return ravo_desktop::onboarding::keychain::StoredKey{}; }

    // Declared before the daemon and therefore destroyed after it, so the directory outlives the
    // process that works in it.
    TempDir home;
    std::unique_ptr<Daemon> daemon;
    std::shared_ptr<tray::MenuState> menu;
    ravo_desktop::tray::LoopMemory memory;
    // The generation stands for writes to the key store: a test raises it to say that the stored
    // key may have changed.
    ravo_desktop::tray::KeyStoreClock clock{shell::Clock::now(), 0};
};

TEST_F(RefreshPass, OneWarningPerOutageAndTheWaitFollowsTheDaemon) {
    EXPECT_EQ(pass().wait, ravo_desktop::tray::online_wait);
    ASSERT_TRUE(menu->fetched());
    ASSERT_TRUE(menu->last());
    auto seen = menu->last();
    // Kept because the menu's client goes on using the old address; the daemon has to come back on
    // this very port to be found again.
    int port = daemon->port();

    daemon.reset();
    EXPECT_EQ(pass().wait, ravo_desktop::tray::offline_wait);
    EXPECT_EQ(pass().wait, ravo_desktop::tray::offline_wait);
    std::string log = take_log();
    const std::string warning = "WARN ravo_desktop: menu refresh failed \u2014 daemon offline error=";
    // If the first and last occurrence are at the same place there is at most one. Two failed
    // searches would compare equal as well, so the next line checks that the warning is there at
    // all.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(menu->last()->built_at, seen->built_at) << "a failed fetch keeps the last model";

    daemon = std::make_unique<Daemon>(home.path(), port);
    ASSERT_EQ(daemon->port(), port);
    EXPECT_EQ(pass().wait, ravo_desktop::tray::online_wait);
    log = take_log();
    EXPECT_NE(log.find("INFO ravo_desktop: daemon back online\n"), std::string::npos) << log;
    EXPECT_EQ(pass().wait, ravo_desktop::tray::online_wait);
    // The return is announced once; a further pass against a healthy daemon logs nothing.
    EXPECT_EQ(take_log(), "");
}

TEST_F(RefreshPass, AMenuThatFoundNoTrayIconIsInstalledByALaterPass) {
    pass();  // this process has no tray icon: nothing took the menu
    pass();
    ASSERT_TRUE(menu->last());
    // The fingerprint records an installed menu. It stays empty after two passes that found no
    // tray icon, and for that reason the plan below still asks for a rebuild although the model
    // did not change.
    EXPECT_EQ(memory.last_fingerprint, std::nullopt);
    EXPECT_TRUE(ravo_desktop::tray::plan_rebuild(menu->last(), true, true, memory.last_fingerprint));
}

TEST_F(RefreshPass, StoredKeyGoesToADaemonWithoutOne) {
    const std::string key = std::string(ravo_core::key_prefix()) + "abcdefghijklmnopqrstuvwxyz";
    int reads = 0;
    // Counts its calls, so the test can tell a pass that read the store from one that relied on
    // what it remembered.
    ravo_desktop::tray::KeyReader stored = [&]() -> ravo_desktop::onboarding::keychain::Result<ravo_desktop::onboarding::keychain::StoredKey> { ++reads; return key; };

    ASSERT_TRUE(daemon->request("DELETE", "/__test/key"));
    pass(no_key);
    EXPECT_EQ(take_log(), "") << "no stored key: nothing sent, nothing logged";
    pass(stored);
    // The previous pass already read the store, found nothing and remembered that. With the same
    // generation and little time gone by, the new reader is not called, even though it would have
    // returned a key.
    EXPECT_EQ(reads, 0) << "nothing changed since the store was read";

    ++clock.generation;  // a key was stored
    pass(stored);
    EXPECT_EQ(reads, 1);
    EXPECT_NE(take_log().find("INFO ravo_desktop::menu_state: re-pushed account key to daemon (self-heal after restart)"),
              std::string::npos);
    // Asks the daemon itself, so the test does not rest on the log line alone.
    auto status = client::get_key_status(menu->ipc());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->configured);

    pass(stored);  // the daemon now reports the key held: the store is not read
    EXPECT_EQ(reads, 1);
}

// Through the real push: a push the daemon could not take is made again at
// the next pass, one it took is not repeated while it holds the key, and a
// daemon that lost the key again gets it again.
TEST_F(RefreshPass, TheStoredKeyIsPushedUntilTheDaemonHoldsIt) {
    const std::string key = std::string(ravo_core::key_prefix()) + "abcdefghijklmnopqrstuvwxyz";
    ravo_desktop::tray::KeyReader stored =
        [&]() -> ravo_desktop::onboarding::keychain::Result<ravo_desktop::onboarding::keychain::StoredKey> {
        return key;
    };
    // Counts the pushes the daemon has logged so far. The space after the path keeps longer paths
    // that begin the same way from being counted.
    auto pushes = [&] {
        std::string log = daemon->log();
        std::size_t count = 0;
        for (auto at = log.find("POST /api/key "); at != std::string::npos; at = log.find("POST /api/key ", at + 1))
            ++count;
        return count;
    };
    const std::string failed = "WARN ravo_desktop::menu_state: failed to re-push account key to daemon";
    const std::string pushed = "INFO ravo_desktop::menu_state: re-pushed account key to daemon (self-heal after restart)";
    // How the daemon fails the first push.
    const std::string failures[] = {
        R"({"method":"POST","path":"/api/key","action":"respond","status":500,"times":1,)"
        R"("body":"{\"code\":\"internal\",\"message\":\"store locked\"}"})",
        R"({"method":"POST","path":"/api/key","action":"respond","status":503,"times":1,)"
        R"("body":"{\"code\":\"busy\",\"message\":\"try again\"}"})",
    };
    for (const std::string& failure : failures) {
        SCOPED_TRACE(failure);
        ASSERT_TRUE(daemon->request("DELETE", "/__test/key"));
        ASSERT_TRUE(daemon->request("POST", "/__test/scripts", failure));
        // The daemon's log grows over both rounds, so pushes are counted relative to this point:
        // +1 for the failed push, +2 after the retry, +3 after the key was lost again.
        std::size_t before = pushes();
        pass(stored);
        EXPECT_EQ(pushes(), before + 1);
        EXPECT_NE(take_log().find(failed), std::string::npos);
        pass(stored);
        EXPECT_EQ(pushes(), before + 2) << "made again at the next pass";
        EXPECT_NE(take_log().find(pushed), std::string::npos);
        for (int i = 0; i < 3; ++i) pass(stored);
        EXPECT_EQ(pushes(), before + 2) << "repeated while the daemon holds the key";
        ASSERT_TRUE(daemon->request("DELETE", "/__test/key"));
        pass(stored);
        EXPECT_EQ(pushes(), before + 3) << "not pushed again once the daemon lost the key";
        EXPECT_NE(take_log().find(pushed), std::string::npos);
        auto status = client::get_key_status(menu->ipc());
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->configured);
    }
}

TEST_F(RefreshPass, ARefusedKeyIsNotPushedAgainUntilAChange) {
    int reads = 0;
    ravo_desktop::tray::KeyReader stored =
        [&]() -> ravo_desktop::onboarding::keychain::Result<ravo_desktop::onboarding::keychain::StoredKey> {
        ++reads;
        // The read itself succeeds, so what fails here is the push of an unusable key, not the
        // access to the store.
        return std::string("not-a-key");
    };
    const std::string refused = "WARN ravo_desktop::menu_state: failed to re-push account key to daemon";
    ASSERT_TRUE(daemon->request("DELETE", "/__test/key"));
    pass(stored);
    EXPECT_NE(take_log().find(refused), std::string::npos);
    for (int i = 0; i < 3; ++i) pass(stored);
    // Four passes, one read: after the refusal the remembered result is used until time or a store
    // write calls for a new look.
    EXPECT_EQ(reads, 1);

    // Moving the test's clock makes the remembered read old enough to be repeated. The store still
    // returns the same text, which is why nothing is sent or logged.
    clock.now += ravo_desktop::tray::key_reread_interval;
    pass(stored);
    EXPECT_EQ(reads, 2) << "read again after a while";
    EXPECT_EQ(take_log(), "") << "but the same refused key is not sent";

    ++clock.generation;
    pass(stored);
    EXPECT_EQ(reads, 3);
    EXPECT_NE(take_log().find(refused), std::string::npos) << "a store write makes it worth another try";
}

// The key store's own error is the store's to log; a read that never
// completed is said once, with what ended it.
TEST_F(RefreshPass, AKeyStoreFailureEndsTheSelfHealAndAFailedReadIsAWarning) {
    ASSERT_TRUE(daemon->request("DELETE", "/__test/key"));
    // The store reports an ordinary error as a value. The pass must end the attempt quietly,
    // without a line of its own.
    pass([]() -> ravo_desktop::onboarding::keychain::Result<ravo_desktop::onboarding::keychain::StoredKey> { return std::unexpected(ravo_desktop::onboarding::keychain::KeychainError::no_home()); });
    EXPECT_EQ(take_log(), "");
    // Without a new generation the next pass would rely on the earlier read, and the throwing
    // reader would not be called.
    ++clock.generation;
    pass([]() -> ravo_desktop::onboarding::keychain::Result<ravo_desktop::onboarding::keychain::StoredKey> { throw std::runtime_error("store exploded"); });
    std::string log = take_log();
    EXPECT_NE(log.find("WARN ravo_desktop::menu_state: " + std::string(tray::msg_key_read_fault) + " error=\"store exploded\"\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(tray::msg_key_repushed), std::string::npos) << log;
}


// ---------------------------------------------------------------- refresh loop and poller

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The daemon's request lines ("GET /api/menu 200 0.1ms") as they arrive,
// each stamped with the time it was read: the loops' requests as the daemon
// saw them.
class RequestLog {
public:
    // From the file's present end on.
    explicit RequestLog(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        // Skips what earlier requests left in the file, so a case sees just the requests made
        // after this object was created.
        if (fd_ >= 0) ::lseek(fd_, 0, SEEK_END);
        // Started in the body, once the descriptor is positioned and the other members exist,
        // since the thread uses them from its first moment.
        reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
    }
    ~RequestLog() {
        // Assigning an empty jthread asks the old one to stop and joins it. Only then may the
        // descriptor be closed, because the thread reads from it.
        reader_ = {};
        if (fd_ >= 0) ::close(fd_);
    }

    // When each line that begins with `prefix` arrived, as seconds after `start`.
    std::vector<double> arrivals(std::string_view prefix, Clock::time_point start) const {
        std::lock_guard lock(mutex_);
        std::vector<double> found;
        for (const auto& [at, line] : lines_)
            if (line.starts_with(prefix)) found.push_back(std::chrono::duration<double>(at - start).count());
        return found;
    }

private:
    // Follows the growing file. At its end read returns 0, so the thread sleeps 2 ms and tries
    // again; that is about how late a time stamp can normally be. A file that could not be opened
    // is treated as one without new data.
    void read(std::stop_token stop) {
        std::string partial;
        char buffer[4096];
        while (!stop.stop_requested()) {
            ssize_t n = fd_ < 0 ? 0 : ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            auto now = Clock::now();
            partial.append(buffer, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            // Moves complete lines out of `partial` and leaves an unfinished tail for the next
            // read. After "GET /a 200\nGET /b" the first line is stored and "GET /b" waits for its
            // newline, so a line cut by the buffer's end is never recorded in two pieces.
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
                lines_.emplace_back(now, partial.substr(0, end));
        }
    }

    int fd_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    std::jthread reader_;
};

// The loops run on a faster clock; every expectation is in the loops' own
// seconds, so the shipped constants are what is checked.
struct LoopClock {
    // Real seconds per loop second. At 0.25, at(3) lies 0.75 real seconds after the start, and
    // seconds(0.75) is 3 again.
    double scale;
    Clock::time_point start = Clock::now();

    Clock::time_point at(double seconds) const {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * scale));
    }
    double seconds(double real) const { return real / scale; }
    double now() const { return seconds(std::chrono::duration<double>(Clock::now() - start).count()); }
};

// How far (real seconds) an event may come before its time (none can: timers
// do not fire early) and after it, on a busy machine.
constexpr double early = 0.05;
// Below the 0.25 real seconds that one loop second takes in the refresh loop test, so an event a
// whole loop second late falls outside the window.
constexpr double late = 0.22;

// `times` are real seconds after the clock's start, `expected` the clock's.
void expect_arrivals(const LoopClock& clock, const std::vector<double>& times, const std::vector<double>& expected,
                     const std::string& what) {
    std::string seen;
    for (double t : times) seen += std::to_string(clock.seconds(t)) + " ";
    // The sizes are asserted before the elements are indexed. The assertion leaves this helper
    // only; the calling test goes on, with the failure recorded.
    ASSERT_EQ(times.size(), expected.size()) << what << ": at " << seen;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Together with the next line this gives a window in real seconds: an event expected at 3
        // with scale 0.25 must arrive between 0.70 and 0.97.
        EXPECT_GE(times[i], expected[i] * clock.scale - early) << what << " #" << i << ": at " << seen;
        EXPECT_LE(times[i], expected[i] * clock.scale + late) << what << " #" << i << ": at " << seen;
    }
}

class RefreshLoop : public RefreshPass {};

// A quarter of a real second: a loop second shorter or longer is still seen.
constexpr double loop_scale = 0.25;

// The loop against the stand-in daemon: 3 s after a pass whose fetch
// succeeded, 30 s after one that failed, 5 s after a fault escaped a pass
// (a wake-up does not shorten it and is kept for the next wait), and one
// pending wake-up however many came during a pass.
TEST_F(RefreshLoop, WaitsPausesAndWakeUps) {
    struct Case {
        const char* name;
        bool daemon_fails = false;   // GET /api/menu answers 500
        int faulty_pass = 0;         // this pass (from 1) throws after its fetch
        int first_fetch_delay = 0;   // the first fetch is held this long (ms, loop time)
        std::vector<double> wakes = {};    // loop seconds after the start
        std::vector<double> fetches = {};  // when each GET /api/menu is answered
    };
    // How the times come about. Silent: the fetch at 30 fails too, and the wake-up at 31 cuts the
    // next wait short. Fault: the pass at 0 throws, the pause lasts until 5 despite the wake-up at
    // 2, and the kept wake-up then causes a second pass at 5, followed by a normal one at 8. Wakes
    // during a pass: the held fetch is answered at 1, both wake-ups count as one extra pass at 1,
    // and the next is due at 4.
    const Case cases[] = {
        {.name = "answering", .fetches = {0, 3, 6}},
        {.name = "silent, then woken", .daemon_fails = true, .wakes = {31}, .fetches = {0, 30, 31}},
        {.name = "fault", .faulty_pass = 1, .wakes = {2}, .fetches = {0, 5, 5, 8}},
        {.name = "wakes during a pass", .first_fetch_delay = 1000, .wakes = {0.3, 0.6}, .fetches = {1, 1, 4}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(daemon->request("DELETE", "/__test/scripts"));
        // A fresh state for each case, so neither a pending wake-up nor an old model carries over.
        // The script removal before it does the same on the daemon's side.
        menu = std::make_shared<tray::MenuState>(IpcClient(daemon->base_url()));
        if (c.daemon_fails) {
            ASSERT_TRUE(daemon->request("POST", "/__test/scripts",
                                        R"({"method":"GET","path":"/api/menu","action":"respond","status":500,)"
                                        R"("body":"{\"code\":\"internal\",\"message\":\"down\"}"})"));
        }
        // The script wants real milliseconds: 1000 of loop time at scale 0.25 are 250.
        if (c.first_fetch_delay) {
            ASSERT_TRUE(daemon->request("POST", "/__test/scripts",
                                        R"({"method":"GET","path":"/api/menu","action":"delay","times":1,"ms":)" +
                                            std::to_string(static_cast<int>(c.first_fetch_delay * loop_scale)) + "}"));
        }
        RequestLog requests(home.path() / "daemon.log");
        take_log();

        tray::LoopOptions options{.read_key = no_key, .time_scale = loop_scale};
        // The wrapper counts passes in its own mutable state. The throw comes after the real pass
        // has run, so the faulty pass still shows up as a fetch; `faulty` 0 never matches, since
        // counting starts at 1.
        options.pass = [faulty = c.faulty_pass, passes = 0](tray::MenuState& m, const tray::LoopMemory& memory,
                                                             const tray::KeyReader& read_key) mutable {
            auto outcome = tray::run_pass(m, memory, read_key);
            if (++passes == faulty) throw std::runtime_error("a fault inside the pass");
            return outcome;
        };
        LoopClock clock{loop_scale};
        std::jthread loop([menu = menu, options](std::stop_token stop) { tray::tray_refresh_loop(menu, stop, options); });
        for (double wake : c.wakes) {
            std::this_thread::sleep_until(clock.at(wake));
            menu->refresh().notify();
        }
        // Two loop seconds past the last expected fetch: before any further one is due.
        std::this_thread::sleep_until(clock.at(c.fetches.back() + 2));
        loop.request_stop();
        // Joined before the log is read, so the loop can add neither a line nor a request
        // afterwards.
        loop.join();

        expect_arrivals(clock, requests.arrivals("GET /api/menu ", clock.start), c.fetches, c.name);
        std::string log = take_log();
        std::size_t faults = 0;
        for (auto i = log.find(tray::msg_pass_fault); i != std::string::npos; i = log.find(tray::msg_pass_fault, i + 1))
            ++faults;
        EXPECT_EQ(faults, c.faulty_pass ? 1u : 0u) << c.name << ": " << log;
    }
}

// A daemon this process has just started is starting, not offline: its
// first refusals (port not bound, token not written: 401 here) are asked
// again until it answers or its time is up, before the first pass. A daemon
// found already there, or one that never answers, gets the passes as always.
// A daemon started here writes its token before it listens; until the token
// is there the loop asks nothing, so no request of its start is refused.
TEST_F(RefreshLoop, ADaemonStartedHereIsAskedOnlyOnceItsTokenIsWritten) {
    // The daemon is already running, so moving its token away imitates one that has started but
    // not yet written it.
    const auto token_path = home.path() / ".ravo" / "socket-token";
    const auto aside = home.path() / "token-aside";
    fs::rename(token_path, aside);
    auto refusals = [this] {
        std::string log = daemon->log();
        std::size_t n = 0;
        for (auto at = log.find("GET /api/menu 401"); at != std::string::npos; at = log.find("GET /api/menu 401", at + 1)) ++n;
        return n;
    };
    const auto refused_before = refusals();
    tray::LoopOptions options{.read_key = no_key};
    options.started_daemon_until = Clock::now() + 20s;
    // Held by a shared pointer because the wrapper is copied along with the options, and a promise
    // cannot be copied.
    auto first = std::make_shared<std::promise<bool>>();
    options.pass = [first, passes = 0](tray::MenuState& m, const tray::LoopMemory& memory,
                                       const tray::KeyReader& read_key) mutable {
        auto outcome = tray::run_pass(m, memory, read_key);
        // Set for the first pass only; setting a promise a second time would throw inside the
        // loop.
        if (++passes == 1) first->set_value(outcome.memory.was_online);
        return outcome;
    };
    auto result = first->get_future();
    std::jthread loop([menu = menu, options](std::stop_token stop) { tray::tray_refresh_loop(menu, stop, options); });
    std::this_thread::sleep_for(300ms);  // several of the loop's 100 ms retries
    // A zero wait just asks whether the result is there. After 300 ms no pass may have run, since
    // the token is still missing.
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "a pass ran before the token was written";
    fs::rename(aside, token_path);
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get()) << take_log();
    loop.request_stop();
    loop.join();
    // Compared with the count from before the loop, so this shows that the loop itself sent no
    // request that was refused for want of a token.
    EXPECT_EQ(refusals(), refused_before) << daemon->log();
}

TEST_F(RefreshLoop, TheFirstPassWaitsForADaemonStartedHere) {
    struct Case {
        const char* name;
        std::optional<double> started_until;  // real seconds after the loop's start
        int refusals;                         // GET /api/menu answers 401 this many times
        bool first_pass_online;
    };
    // Found running, the first pass meets the first refusal itself and ends offline. Started here,
    // the two refusals are used up by the retries before that pass. With retries about 100 ms
    // apart, 1000 refusals far outlast half a second, so the last case reaches its deadline
    // without an answer.
    const Case cases[] = {
        {"started here, answers after two refusals", 10.0, 2, true},
        {"found running", std::nullopt, 2, false},
        {"started here, never answers in time", 0.5, 1000, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(daemon->request("DELETE", "/__test/scripts"));
        ASSERT_TRUE(daemon->request("POST", "/__test/scripts",
                                    R"({"method":"GET","path":"/api/menu","action":"respond","status":401,)"
                                    R"("body":"{\"code\":\"unauthorized\",\"message\":\"no token\"}","times":)" +
                                        std::to_string(c.refusals) + "}"));
        menu = std::make_shared<tray::MenuState>(IpcClient(daemon->base_url()));
        tray::LoopOptions options{.read_key = no_key};
        auto start = Clock::now();
        if (c.started_until)
            options.started_daemon_until =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*c.started_until));
        auto first = std::make_shared<std::promise<std::pair<bool, Clock::time_point>>>();
        options.pass = [first, passes = 0](tray::MenuState& m, const tray::LoopMemory& memory,
                                           const tray::KeyReader& read_key) mutable {
            auto outcome = tray::run_pass(m, memory, read_key);
            // Records whether the first pass found the daemon and when it finished; the time is
            // needed for the deadline check below.
            if (++passes == 1) first->set_value({outcome.memory.was_online, Clock::now()});
            return outcome;
        };
        auto result = first->get_future();
        std::jthread loop([menu = menu, options](std::stop_token stop) { tray::tray_refresh_loop(menu, stop, options); });
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << c.name;
        auto [online, at] = result.get();
        loop.request_stop();
        loop.join();
        EXPECT_EQ(online, c.first_pass_online) << c.name << ": " << take_log();
        // Timers never fire early: a daemon that never answers has all its time.
        if (c.started_until && !c.first_pass_online) {
            EXPECT_GE(std::chrono::duration<double>(at - start).count(), *c.started_until) << c.name;
        }
    }
    ASSERT_TRUE(daemon->request("DELETE", "/__test/scripts"));
}

// The effect of a click on the loop: a daemon action wakes it, whether the
// daemon took the action or refused it; nothing else does.
TEST_F(RefreshLoop, OnlyDaemonActionsWakeTheLoop) {
    struct Case {
        const char* id;
        bool wakes;
        std::string request;  // the daemon line the click causes
        std::string refusal = {};  // a route that answers 500 for this click
    };
    // The order matters, since each click acts on the state the previous one left: the header
    // stops the proxy and then, finding it stopped, tries to start it; the tool is connected and
    // then disconnected by the same item.
    const Case cases[] = {
        {"tray.header", true, "POST /api/proxy/stop 200"},
        {"tray.header", true, "POST /api/proxy/start 500", "/api/proxy/start"},
        {"tray.detect", true, "POST /api/tools/detect 200"},
        {"tray.tool.codex", true, "POST /api/tools/codex/connect 200"},
        {"tray.tool.codex", true, "POST /api/tools/codex/disconnect 200"},
        {"tray.tier.codex.autopilot", false, ""},
        {"tray.about", false, ""},
        {"tray.no-such-item", false, ""},
    };
    shell::Application app{shell::ApplicationOptions{}};
    // The click handler takes the menu state from the application's managed state, so the one
    // whose wake-up signal is watched here has to be placed there.
    app.state().manage(std::make_shared<tray::AppRuntime>(tray::AppRuntime{menu}));
    for (const Case& c : cases) {
        if (!c.refusal.empty()) {
            ASSERT_TRUE(daemon->request("POST", "/__test/scripts",
                                        R"({"method":"POST","action":"respond","status":500,"times":1,)"
                                        R"("body":"{\"code\":\"internal\",\"message\":\"refused\"}","path":")" +
                                            c.refusal + "\"}"));
        }
        pass();  // the click decides on the newest model, as the tray's would
        (void)menu->refresh().wait_for(0ms);
        // Marks the end of the daemon's log after the pass, so the search below covers only what
        // the click caused. The wake-up signal was emptied just before for the same reason.
        std::size_t before = daemon->log().size();
        tray::handle_tray_click(app, c.id);
        bool woken = menu->refresh().wait_for(0ms) == shell::WakeSignal::Wake::notified;
        EXPECT_EQ(woken, c.wakes) << c.id << " " << c.request;
        std::string requests = daemon->log().substr(before);
        // An item that is not a daemon action must not send any POST at all, whichever route it
        // would be.
        if (!c.request.empty()) EXPECT_NE(requests.find(c.request), std::string::npos) << c.id << ": " << requests;
        else EXPECT_EQ(requests.find("POST "), std::string::npos) << c.id << ": " << requests;
    }
}

// What was logged until `wanted` appears in it, or a generous deadline passed.
std::string log_until(std::string_view wanted, Clock::duration limit = 20s) {
    // take_log empties the capture, so the pieces are collected here. On a timeout the text is
    // returned without `wanted`, and the caller's own check then fails and shows it.
    std::string log;
    for (auto end = Clock::now() + limit; log.find(wanted) == std::string::npos && Clock::now() < end;) {
        std::this_thread::sleep_for(10ms);
        log += take_log();
    }
    return log;
}

// The application's own entry for a task nobody waits for: an exception that
// ends it is an ERROR naming the task, and says whether it starts again.
TEST(TaskFaults, ATaskThatThrowsIsAnErrorNamingIt) {
    // Installs the handler that writes the lines expected below, so it has to run before the first
    // task is detached.
    app::log_task_faults();
    take_log();
    shell::detach("first-run check", [] { throw std::runtime_error("probe exploded"); });
    std::string log = log_until("first-run check");
    EXPECT_NE(log.find(R"(ERROR ravo_desktop: task ended by an exception task="first-run check" error="probe exploded")"),
              std::string::npos)
        << log;

    std::atomic<int> runs = 0;
    // The delay in the last argument makes this a task that is started again after a fault; the
    // one above was detached without it. The first run throws and the second ends normally.
    shell::detach(std::string(app::refresh_loop_task), [&runs] {
        if (++runs == 1) throw std::runtime_error("loop exploded");
    }, 10ms);
    log = log_until("tray refresh loop");
    EXPECT_NE(log.find(R"(ERROR ravo_desktop: task ended by an exception; it starts again task="tray refresh loop" )"
                       R"(error="loop exploded")"),
              std::string::npos)
        << log;
    for (auto end = Clock::now() + 20s; runs < 2 && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs, 2);
}

class NotificationPoller : public RefreshPass {};

// The poller asks for the unread notifications only, first one period after
// its start and then at a fixed rate, and emits each id once.
TEST_F(NotificationPoller, AsksForTheUnreadOnesEveryThirtySeconds) {
    ASSERT_TRUE(daemon->request("POST", "/__test/demo", R"({"ticking":false})"));
    IpcClient client(daemon->base_url());
    auto all = client::list_notifications(client, false);
    ASSERT_TRUE(all && all->size() >= 2) << (all ? "" : all.error().message);
    // One notification is marked as read beforehand, so a poller that asked for everything would
    // emit it and fail the comparison at the end.
    ASSERT_TRUE(daemon->request("POST", "/api/notifications/" + all->front().id + "/ack"));
    std::vector<std::string> unread;
    // Starts at 1 because `all` was fetched before the acknowledgement, so its first entry still
    // carries the old read flag.
    for (std::size_t i = 1; i < all->size(); ++i)
        if (!(*all)[i].read) unread.push_back((*all)[i].id);
    // Without an unread notification the first poll would have nothing to emit, and its timing
    // would go unchecked.
    ASSERT_FALSE(unread.empty());

    shell::Application app{shell::ApplicationOptions{}};
    app.state().manage(std::make_shared<app::AppState>(app::AppState{IpcClient(daemon->base_url())}));
    // The listener adds entries while the poll loop runs on its own thread, hence the lock. The
    // test reads the list without it, but only after the join.
    std::mutex mutex;
    std::vector<std::pair<double, std::string>> emitted;  // loop seconds, id
    LoopClock clock{1.0 / 30};  // one period a real second
    app.listen(std::string(notifications::notification_pushed_event), [&](const shell::Event& event) {
        auto entry = ravo_core::json::read<ravo_core::NotificationEntry>(event.payload);
        std::lock_guard lock(mutex);
        emitted.emplace_back(clock.now(), entry ? entry->id : "unreadable: " + event.payload);
    });
    RequestLog requests(home.path() / "daemon.log");
    auto seen = std::make_shared<notifications::SeenSet>();
    // Set again directly before the loop starts, so that the time spent on setup does not count as
    // loop time.
    clock.start = Clock::now();
    std::jthread loop([&app, seen, scale = clock.scale](std::stop_token stop) {
        notifications::notification_poll_loop(app, seen, stop, scale);
    });
    // Halfway between the polls at 30 and 60, so the new notification must come with the second
    // poll and not the first.
    std::this_thread::sleep_until(clock.at(45));
    ASSERT_TRUE(daemon->request("POST", "/__test/notifications", R"({"kind":"info","title":"Later","body":"one more"})"));
    // After the poll at 90 and before the one due at 120, which leaves exactly three polls to
    // find.
    std::this_thread::sleep_until(clock.at(100));
    loop.request_stop();
    loop.join();
    // Collected before the test lists the notifications again, so its own request is not counted
    // as a poll.
    auto polls = requests.arrivals("GET /api/notifications 200", clock.start);
    auto later = client::list_notifications(client, false);
    ASSERT_TRUE(later);

    expect_arrivals(clock, polls, {30, 60, 90}, "poll");
    // The expected order is that of emission: the notifications unread from the start, then
    // whatever the daemon has now that was not in the first list.
    std::vector<std::string> expected = unread;
    for (const auto& entry : *later)
        if (std::none_of(all->begin(), all->end(), [&](const auto& old) { return old.id == entry.id; }))
            expected.push_back(entry.id);
    std::vector<std::string> ids;
    std::string when;
    for (const auto& [t, id] : emitted) {
        ids.push_back(id);
        when += id + "@" + std::to_string(t) + " ";
        // The new notification stands last in `expected` and is due with the poll at 60, the
        // others with the one at 30. At this scale the tolerances are 1.5 loop seconds early and
        // 6.6 late.
        double due = id == expected.back() ? 60 : 30;
        EXPECT_GE(t, due - clock.seconds(early)) << when;
        EXPECT_LE(t, due + clock.seconds(late)) << when;
    }
    // Comparing the whole list also shows that no id was emitted twice, although the poller asked
    // three times.
    EXPECT_EQ(ids, expected) << when;
}

// A pass that throws (here its event's listener) is an ERROR naming the
// poller, and the next tick goes on: a notification that comes later is
// still emitted.
TEST_F(NotificationPoller, APassThatThrowsIsAnErrorAndTheNextTickGoesOn) {
    shell::Application app{shell::ApplicationOptions{}};
    app.state().manage(std::make_shared<app::AppState>(app::AppState{IpcClient(daemon->base_url())}));
    std::mutex mutex;
    std::vector<std::string> emitted;
    app.listen(std::string(notifications::notification_pushed_event), [&](const shell::Event& event) {
        auto entry = ravo_core::json::read<ravo_core::NotificationEntry>(event.payload);
        std::lock_guard lock(mutex);
        emitted.push_back(entry ? entry->title : "unreadable");
        // Thrown after the entry was recorded, and just for the first one, so later emissions go
        // through the same listener undisturbed.
        if (emitted.size() == 1) throw std::runtime_error("the listener failed");
    });
    take_log();
    auto seen = std::make_shared<notifications::SeenSet>();
    // At scale 0.01 the 30-second period lasts 0.3 real seconds. The thread is declared after the
    // objects it refers to, so it is stopped and joined before they are destroyed.
    std::jthread loop([&app, seen](std::stop_token stop) { notifications::notification_poll_loop(app, seen, stop, 0.01); });
    std::string log = log_until(notifications::msg_pass_fault);
    EXPECT_NE(log.find("ERROR ravo_desktop::notifications: " + std::string(notifications::msg_pass_fault) +
                       " error=\"the listener failed\"\n"),
              std::string::npos)
        << log;

    // Created only after the fault has been logged, so its emission must come from a later tick.
    ASSERT_TRUE(daemon->request("POST", "/__test/notifications", R"({"kind":"info","title":"Later","body":"b"})"));
    auto later_emitted = [&] {
        std::lock_guard lock(mutex);
        return std::find(emitted.begin(), emitted.end(), "Later") != emitted.end();
    };
    // Waits for the title itself instead of a fixed time, because other notifications may be
    // emitted first; after 20 s the check below reports the failure.
    for (auto end = Clock::now() + 20s; !later_emitted() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(later_emitted());
    loop.request_stop();
}

}  // namespace
