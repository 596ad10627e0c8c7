/*
 * Checks that registering a URL scheme writes a desktop entry and then makes it the default
 * handler through xdg-mime. The fixture points HOME and the XDG directories into a temporary root
 * and restores the environment afterwards; xdg-mime is a recording script, absent or the installed
 * one, depending on the test. Results are judged from outside: GIO parses and launches the entry,
 * the script's record shows how it was called, and mimeapps.list shows the default. The
 * environment belongs to the whole process, so these tests cannot run side by side in one process.
 */
#include "shell/scheme_registration.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using shell::Error;

namespace {

// Gives an empty string when the file cannot be opened, so a missing file fails the comparison
// that follows.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing, so it must not stay open.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

// Waits for a file written by a child that runs on its own; the child
// renames it into place once whole.
std::string wait_for_file(const fs::path& path) {
    // Waits at most 2000 times 10 ms, about 20 seconds, then reads anyway: a file that never came
    // gives an empty string and a failed check, not a hang.
    for (int i = 0; i < 2000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_file(path);
}

// A temporary home with its own data and config directories; the variables
// the registration reads are put back afterwards.
class SchemeRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/scheme-test-XXXXXX";
        root_ = mkdtemp(pattern);
        for (const char* name : {"PATH", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                 "XDG_CURRENT_DESKTOP", "RECORD"}) {
            // The value is copied because a later setenv may invalidate the pointer. An unset
            // variable is kept as nullopt, apart from one set to an empty string, so that TearDown
            // can unset it again.
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        // xdg-mime looks at this variable to detect the desktop, which would tie the result to the
        // session the tests run in.
        unsetenv("XDG_CURRENT_DESKTOP");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        fs::remove_all(root_);
    }
    // PATH with only a recording xdg-mime in front of the system's tools.
    fs::path install_fake_xdg_mime() {
        const fs::path bin = root_ / "bin";
        // Records the name of the calling process, then each argument on its own line, so a shell
        // in between or a wrongly split argument would show. A test that lets the script run sets
        // RECORD first.
        write_script(bin / "xdg-mime",
                     "{ cat /proc/$PPID/comm; printf '%s\\n' \"$@\"; } > \"$RECORD.xdg-mime\"");
        // The fake comes first so that it is found before an installed xdg-mime. The system
        // directories stay because the scripts use cat and mv.
        setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        return bin;
    }
    fs::path applications() const { return root_ / "data" / "applications"; }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(QuoteExecArgument, QuotesReservedCharactersAndDoublesPercent) {
    // An argument is quoted only if it is empty or holds a reserved character. Inside the quotes a
    // double quote, a backtick, a dollar sign and a backslash each get a backslash. A percent sign
    // needs no quotes but is doubled, since it starts a field code: /x %u becomes "/x %%u".
    const struct {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"/usr/bin/ravo-desktop", "/usr/bin/ravo-desktop"},
        {"/opt/Ravo App/ravo", "\"/opt/Ravo App/ravo\""},
        {"/tmp/100%/ravo", "/tmp/100%%/ravo"},
        {"/a\"b", "\"/a\\\"b\""},
        {"/a$b`c\\d", "\"/a\\$b\\`c\\\\d\""},
        {"/it's;here", "\"/it's;here\""},
        {"/x %u", "\"/x %%u\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::quote_exec_argument(c.argument), c.quoted) << c.argument;
}

TEST_F(SchemeRegistrationTest, DesktopStartsTheExecutableWithTheUrl) {
    install_fake_xdg_mime();
    const fs::path record = root_ / "record";
    // Both scripts read this from the environment they inherit, so it is set before anything is
    // started.
    setenv("RECORD", record.c_str(), 1);
    // The characters the Exec quoting must get through, in one path. ('%' is
    // left to the table above: GIO checks the program before undoing "%%".)
    const fs::path handler = root_ / "it's \"odd\" $HOME `x` \\back;(1)" / "handler";
    write_script(handler, "printf '%s\\n' \"$@\" > \"$RECORD.part\" && mv \"$RECORD.part\" \"$RECORD\"");
    fs::create_directories(applications());
    // An older entry is already in place and has to be replaced, or the launch below would look
    // for /stale.
    std::ofstream(applications() / "ravo-handler.desktop") << "[Desktop Entry]\nExec=/stale %u\n";

    auto written = shell::register_url_scheme(
        {.scheme = "ravo", .desktop_id = "ravo-handler", .app_name = "Ravo", .executable = handler});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, applications() / "ravo-handler.desktop");

    // Read back as the desktop reads it.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(written->c_str());
    // GIO returns null for an entry it cannot use, for instance when the program in Exec is not
    // found, so this already tests part of the quoting.
    ASSERT_NE(info, nullptr) << read_file(*written);
    EXPECT_TRUE(g_desktop_app_info_get_nodisplay(info));
    EXPECT_STREQ(g_desktop_app_info_get_string(info, "MimeType"), "x-scheme-handler/ravo;");
    // The space must not split the URL and %20 must not be decoded. The handler prints one line
    // per argument, so a single line equal to the URL proves that it arrived whole and alone.
    const std::string url = "ravo://auth?token=a%20b&state=x y";
    // A one-element list on the stack, borrowed by the launch call, so there is nothing to free.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    GError* error = nullptr;
    // Returns once the handler has been started, not when it has finished, which is why its record
    // is awaited below.
    ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error))
        << (error ? error->message : "") << "\n" << read_file(*written);
    g_object_unref(info);
    EXPECT_EQ(wait_for_file(record), url + "\n");

    // xdg-mime got its arguments one by one, straight from this process.
    std::ifstream comm("/proc/self/comm");
    std::string own_name;
    std::getline(comm, own_name);
    // The first recorded line is the name of the script's parent process. It equals this process's
    // own name only if no shell was started in between.
    EXPECT_EQ(read_file(record.string() + ".xdg-mime"),
              own_name + "\ndefault\nravo-handler.desktop\nx-scheme-handler/ravo\n");
}

TEST_F(SchemeRegistrationTest, MissingXdgMimeIsAnErrorAfterTheEntryIsWritten) {
    // PATH holds nothing but an empty directory, so the search for xdg-mime has to fail.
    const fs::path empty_bin = root_ / "empty";
    fs::create_directories(empty_bin);
    setenv("PATH", empty_bin.c_str(), 1);
    auto written = shell::register_url_scheme(
        {.scheme = "ravo", .desktop_id = "ravo-handler", .app_name = "Ravo", .executable = "/usr/bin/true"});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, Error::Kind::spawn);
    EXPECT_EQ(written.error().message.rfind("xdg-mime: ", 0), 0u) << written.error().message;
    // The entry stays on disk although the call failed, so a caller that gets this error must not
    // assume that nothing was written.
    EXPECT_NE(read_file(applications() / "ravo-handler.desktop").find("Exec=/usr/bin/true %u\n"),
              std::string::npos);
}

TEST_F(SchemeRegistrationTest, RealXdgMimeMakesItTheDefaultHandler) {
    if (!fs::exists("/usr/bin/xdg-mime")) GTEST_SKIP() << "xdg-mime is not installed";
    setenv("PATH", "/usr/bin:/bin", 1);
    auto written = shell::register_url_scheme({.scheme = "ravo", .desktop_id = "ravo-handler",
                                               .app_name = "Ravo", .executable = {}});
    ASSERT_TRUE(written) << written.error().message;
    // The entry starts the running executable.
    EXPECT_NE(read_file(*written).find("Exec=" + fs::read_symlink("/proc/self/exe").string() + " %u\n"),
              std::string::npos)
        << read_file(*written);
    // xdg-mime stores the default below XDG_CONFIG_HOME, which SetUp has pointed into the
    // temporary root.
    EXPECT_NE(read_file(root_ / "config" / "mimeapps.list")
                  .find("x-scheme-handler/ravo=ravo-handler.desktop"),
              std::string::npos);
}

TEST_F(SchemeRegistrationTest, BadInputIsRefusedAndWritesNothing) {
    // Should a case be accepted by mistake, it would run this script and not the installed tool.
    install_fake_xdg_mime();
    // A scheme has to start with a letter and cannot contain a space. The id becomes a file name,
    // so ../escape would leave the applications directory. The executable has to be an absolute
    // path in valid UTF-8.
    const shell::SchemeRegistration cases[] = {
        {.scheme = "", .desktop_id = "ravo-handler", .app_name = "Ravo", .executable = "/bin/true"},
        {.scheme = "1ravo", .desktop_id = "ravo-handler", .app_name = "Ravo", .executable = "/bin/true"},
        {.scheme = "ra vo", .desktop_id = "ravo-handler", .app_name = "Ravo", .executable = "/bin/true"},
        {.scheme = "ravo", .desktop_id = "../escape", .app_name = "Ravo", .executable = "/bin/true"},
        {.scheme = "ravo", .desktop_id = "", .app_name = "Ravo", .executable = "/bin/true"},
        {.scheme = "ravo", .desktop_id = "ravo-handler", .app_name = "Ravo", .executable = "bin/true"},
        {.scheme = "ravo", .desktop_id = "ravo-handler", .app_name = "Ravo", .executable = "/bin/\xff"},
    };
    for (const auto& c : cases) {
        auto written = shell::register_url_scheme(c);
        ASSERT_FALSE(written) << c.scheme << " " << c.desktop_id << " " << c.executable;
        EXPECT_EQ(written.error().kind, Error::Kind::invalid_input) << written.error().message;
    }
    // SetUp only names this directory and does not create it, so its absence shows that the input
    // is checked before any directory or file is made.
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(SchemeRegistrationTest, ApplicationsDirFollowsXdgDataHome) {
    EXPECT_EQ(shell::user_applications_dir().value(), applications());
    // A relative value is invalid and falls back to the home directory.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(shell::user_applications_dir().value(), root_ / ".local/share/applications");
    // An unset variable leads to the same default as a relative one: .local/share below HOME,
    // which is the temporary root here.
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(shell::user_applications_dir().value(), root_ / ".local/share/applications");
}
