// Key storage over a scripted credential store: which outcome leads where,
// the fallback file's reading rules and the missing home directory.
#include "desktop/onboarding/keychain.h"

#include <gio/gio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/desktop/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using ravo_desktop::onboarding::keychain::KeychainError;
using ravo_desktop::onboarding::keychain::StoreOutcome;
using ravo_desktop::onboarding::keychain::StoreReply;

// Appears in each reply that is not a success, so the tests can follow it into display() and into
// the error field of the log.
constexpr const char* store_error_text = "fake store: boom";

// Answers every operation with the one outcome set at that moment, which a test may change between
// calls. It is a script and not a working store: set() records the key but leaves value alone, so
// a later get() does not return what was written.
struct FakeStore final : ravo_desktop::onboarding::keychain::Store {
    StoreOutcome outcome = StoreOutcome::Success;
    std::string value;
    // Keys handed to set(), in call order, including those from calls that reported a failure.
    std::vector<std::string> set_keys;

    // NoEntry carries the error text too, which matters for a write, where that outcome is
    // reported as a store error.
    StoreReply reply(std::string secret = {}) const {
        return {outcome, std::move(secret), outcome == StoreOutcome::Success ? "" : store_error_text};
    }
    // Gives the value out only on success, so a key returned after any other outcome must have
    // come from the file.
    StoreReply get() override { return reply(outcome == StoreOutcome::Success ? value : ""); }
    StoreReply set(std::string_view key) override {
        set_keys.emplace_back(key);
        return reply();
    }
    StoreReply remove() override { return reply(); }
};

using ravo_test::put;
using ravo_test::slurp;

// Needs no bus or keyring, because the store is passed in by each test or not used at all. Only
// the temporary home and the captured log are real, and SetUp empties the log so that each test
// counts its own lines.
class Keychain : public ::testing::Test {
protected:
    void SetUp() override { test_support::take_log(); }
    fs::path key_path() const { return home_ / ".ravo" / "key"; }

    // Must stay above home_, which is a reference to its path: members are initialised in the
    // order they are declared.
    ravo_test::TempHome temp_{"ravo-keychain"};
    const fs::path& home_ = temp_.path();
};

// Each row gives an operation, the store's outcome and the file beforehand, then the expected
// result, file and warning. In short, Success and NoEntry are final or silent, Unavailable moves
// on to the file with a warning, and Failure returns an error without touching the file. A write
// is the exception, as NoEntry is an error there.
TEST_F(Keychain, StoreOutcomeDecidesWhereTheKeyGoes) {
    enum class Op { Read, Write, Delete };
    const std::string new_key = "rv-new-9K";
    // Searched for in every row's log. They are written without padding or tails, so "rv-old-5M"
    // also catches the longer file content that starts with it.
    const std::vector<std::string> secrets = {"rv-stored-7Q", "rv-file-3Z", new_key, "rv-old-5M"};
    struct Case {
        const char* name;
        Op op;
        StoreOutcome outcome;
        // Here and in file_after, nullopt means that there is no file.
        std::optional<std::string> file_before;
        bool ok;
        std::optional<std::string> read;  // what a successful read returns
        std::optional<std::string> file_after;
        const char* warn;  // the one WARN message expected, or none
    };
    using O = StoreOutcome;
    // The row with the longer file guards against overwriting in place: the new key has 9 bytes
    // and the old content 33, so without truncation or replacement 24 old bytes would remain
    // behind the key.
    const Case cases[] = {
        {"read: stored value, untrimmed, file ignored", Op::Read, O::Success, "rv-file-3Z", true, "  rv-stored-7Q  ",
         "rv-file-3Z", nullptr},
        {"read: empty stored value is an empty key", Op::Read, O::Success, std::nullopt, true, "", std::nullopt, nullptr},
        {"read: no entry reads the file silently", Op::Read, O::NoEntry, "  rv-file-3Z\n", true, "rv-file-3Z",
         "  rv-file-3Z\n", nullptr},
        {"read: no entry and no file", Op::Read, O::NoEntry, std::nullopt, true, std::nullopt, std::nullopt, nullptr},
        {"read: blank file is no key", Op::Read, O::NoEntry, " \t\r\n", true, std::nullopt, " \t\r\n", nullptr},
        {"read: unavailable warns, reads the file", Op::Read, O::Unavailable, "  rv-file-3Z\n", true, "rv-file-3Z",
         "  rv-file-3Z\n", "keyring unavailable for read — using ~/.ravo/key fallback"},
        {"read: other failure leaves the file alone", Op::Read, O::Failure, "rv-file-3Z", false, std::nullopt,
         "rv-file-3Z", "keyring read failed"},
        {"write: stored, stale file removed", Op::Write, O::Success, "rv-old-5M", true, std::nullopt, std::nullopt,
         nullptr},
        {"write: stored, no file made", Op::Write, O::Success, std::nullopt, true, std::nullopt, std::nullopt, nullptr},
        {"write: unavailable writes the exact bytes", Op::Write, O::Unavailable, std::nullopt, true, std::nullopt,
         new_key, "keyring unavailable for write — using ~/.ravo/key fallback"},
        {"write: unavailable replaces a longer file whole", Op::Write, O::Unavailable,
         "rv-old-5M-and-a-much-longer-tail\n", true, std::nullopt, new_key,
         "keyring unavailable for write — using ~/.ravo/key fallback"},
        {"write: no entry is a store error", Op::Write, O::NoEntry, std::nullopt, false, std::nullopt, std::nullopt,
         "keyring write failed"},
        {"write: other failure keeps the file", Op::Write, O::Failure, "rv-old-5M", false, std::nullopt, "rv-old-5M",
         "keyring write failed"},
        {"delete: removed, file removed", Op::Delete, O::Success, "rv-old-5M", true, std::nullopt, std::nullopt,
         nullptr},
        {"delete: nothing anywhere", Op::Delete, O::NoEntry, std::nullopt, true, std::nullopt, std::nullopt, nullptr},
        {"delete: unavailable warns, file removed", Op::Delete, O::Unavailable, "rv-old-5M", true, std::nullopt,
         std::nullopt, "keyring unavailable for delete — clearing ~/.ravo/key fallback"},
        {"delete: other failure keeps the file", Op::Delete, O::Failure, "rv-old-5M", false, std::nullopt,
         "rv-old-5M", "keyring delete failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one home directory, so each starts by removing what the last one left.
        fs::remove_all(home_ / ".ravo");
        if (c.file_before) put(key_path(), *c.file_before);
        FakeStore store;
        store.outcome = c.outcome;
        // Filled from the expected result even where the outcome is not Success. get() withholds
        // it then, so a correct "rv-file-3Z" still proves that the file was read.
        store.value = c.read.value_or("");

        // The three operations return different types. Their results are folded into these two,
        // where no error means success and read stays empty for writes and deletes.
        std::optional<KeychainError> error;
        std::optional<std::string> read;
        switch (c.op) {
            case Op::Read: {
                auto r = ravo_desktop::onboarding::keychain::read_key(store);
                if (r) read = *r; else error = r.error();
                break;
            }
            case Op::Write: {
                auto r = ravo_desktop::onboarding::keychain::write_key(store, new_key);
                if (!r) error = r.error();
                // The store must be asked exactly once and with the unchanged key, also in the
                // rows where the key ends up in the file or the write fails.
                EXPECT_EQ(store.set_keys, std::vector<std::string>{new_key});
                break;
            }
            case Op::Delete: {
                auto r = ravo_desktop::onboarding::keychain::delete_key(store);
                if (!r) error = r.error();
                break;
            }
        }
        EXPECT_EQ(!error, c.ok) << (error ? ravo_desktop::onboarding::keychain::display(*error) : "");
        // Also tests error itself, since the check above does not stop the test and an empty
        // optional must not be dereferenced.
        if (!c.ok && error) {
            EXPECT_EQ(ravo_desktop::onboarding::keychain::display(*error), std::string("keyring backend error: ") + store_error_text);
        }
        if (c.op == Op::Read && c.ok) {
            EXPECT_EQ(read, c.read);
        }
        // Checked for reads as well: they must leave the file as it was, padding and line end
        // included.
        EXPECT_EQ(slurp(key_path()), c.file_after);

        // Taken once per row, so the count below covers this row alone.
        std::string log = test_support::take_log();
        if (c.warn) {
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            // The newline is part of the match, so the error has to be the last field: a failed
            // read ends in keyring read failed error="fake store: boom".
            EXPECT_NE(log.find(std::string(" WARN ravo_desktop::keychain: ") + c.warn + " error=\"" + store_error_text + "\"\n"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log, "");
        }
        for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
}

TEST_F(Keychain, AStaleFileThatCannotGoDoesNotFailAStoredWrite) {
    // A non-empty directory at the path: unlink fails, for root too.
    put(key_path() / "inside", "x");
    // The default outcome is Success, so the key is already stored when removing the file fails.
    // Reporting an error then would tell the caller that the write was lost.
    FakeStore store;
    auto written = ravo_desktop::onboarding::keychain::write_key(store, "rv-new-9K");
    EXPECT_TRUE(written) << ravo_desktop::onboarding::keychain::display(written.error());
    std::string log = test_support::take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The text is the system's message for unlinking a directory. This warning also carries the
    // path, which shows the user which file to remove.
    EXPECT_NE(log.find(" WARN ravo_desktop::keychain: stale key file could not be removed error=\"io error on fallback "
                       "store: Is a directory\" path=" + key_path().string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("rv-new-9K"), std::string::npos) << log;
}

// Follows one store through an outage, a recovery and a second outage, then checks the counter of
// changes. The steps build on each other, because the keychain code remembers between calls
// whether the keyring was reachable.
TEST_F(Keychain, AnOutageIsLoggedOnceAndWritesCountAsChanges) {
    namespace keychain = ravo_desktop::onboarding::keychain;
    const std::string warning = "WARN ravo_desktop::keychain: keyring unavailable for read";
    FakeStore store;
    store.outcome = StoreOutcome::Unavailable;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(keychain::read_key(store));
    std::string log = test_support::take_log();
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // The first and the last match are at the same position, so three failed reads gave one
    // warning.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;

    // NoEntry counts as recovery: the service answered, even though it holds no key.
    store.outcome = StoreOutcome::NoEntry;
    EXPECT_TRUE(keychain::read_key(store));
    EXPECT_TRUE(keychain::read_key(store));
    log = test_support::take_log();
    EXPECT_NE(log.find("INFO ravo_desktop::keychain: keyring available again for read"), std::string::npos) << log;
    // If the recovery had not reset the remembered state, this outage would pass without a
    // warning.
    store.outcome = StoreOutcome::Unavailable;
    EXPECT_TRUE(keychain::read_key(store));
    EXPECT_NE(test_support::take_log().find(warning), std::string::npos) << "a new outage";

    // Compared with a starting value and not with a fixed number, because the counter belongs to
    // no particular store and other tests in the process move it too.
    auto before = keychain::store_generation();
    store.outcome = StoreOutcome::Failure;
    EXPECT_FALSE(keychain::write_key(store, "rv-k"));
    EXPECT_EQ(keychain::store_generation(), before) << "a failed write changes nothing";
    store.outcome = StoreOutcome::Success;
    EXPECT_TRUE(keychain::write_key(store, "rv-k"));
    EXPECT_TRUE(keychain::delete_key(store));
    // One step for the write and one for the delete; the failed write before them added none.
    EXPECT_EQ(keychain::store_generation(), before + 2);
}

// Calls the file reader directly, without a store. It has three answers to keep apart: a key,
// success without a key for a blank or missing file, and an error for content or a file type it
// refuses.
TEST_F(Keychain, FallbackFileReadingRules) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: a directory stands at the path
        bool ok;
        std::optional<std::string> key;
        std::string error_prefix;
    };
    // The second row has three white space characters on each side, 7 bytes in front and 7 behind.
    // Trimming has to work on whole code points, since a trim that knows only ASCII blanks would
    // leave most of them in the key. The blank inside the key stays.
    const Case cases[] = {
        {"surrounding spaces and line end", "  rv-key-1\n", true, "rv-key-1", ""},
        {"unicode white space, inner blank kept", "\u3000\u00a0\u0085rv key\u2029\v\u202f", true, "rv key", ""},
        {"only unicode white space", "\u2003\r\n", true, std::nullopt, ""},
        {"not UTF-8", "rv-\xff\xfe", false, std::nullopt,
         "io error on fallback store: stream did not contain valid UTF-8"},
        {"unreadable", std::nullopt, false, std::nullopt, "io error on fallback store: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ / ".ravo");
        if (c.content)
            put(key_path(), *c.content);
        else
            fs::create_directories(key_path());
        auto got = ravo_desktop::onboarding::keychain::read_fallback_key(key_path());
        // An ASSERT, because the lines below use the value or the error and reading the wrong one
        // is not valid.
        ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : ravo_desktop::onboarding::keychain::display(got.error()));
        if (c.ok) {
            EXPECT_EQ(*got, c.key);
        } else {
            // rfind from position 0 matches only at the start, so the message may go on after the
            // expected prefix.
            EXPECT_EQ(ravo_desktop::onboarding::keychain::display(got.error()).rfind(c.error_prefix, 0), 0u) << ravo_desktop::onboarding::keychain::display(got.error());
        }
    }
    // Planted in place of the file: neither hangs the reader nor reads without end.
    const std::pair<ravo_test::Planted, std::string> planted[] = {
        {ravo_test::Planted::fifo, "io error on fallback store: not a regular file"},
        {ravo_test::Planted::link_to_dev_zero, "io error on fallback store: Too many levels of symbolic links"},
    };
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never reaches
    // an end. The link's error text is what the system gives when an open refuses to follow a
    // symlink, so the device behind it is never read.
    for (const auto& [what, error] : planted) {
        SCOPED_TRACE(error);
        ravo_test::plant(key_path(), what);
        // The time limit turns a blocked read into an empty result. The path is captured by value,
        // so the reader does not depend on the fixture if it is still running when the limit is
        // up.
        auto got = ravo_test::within(std::chrono::seconds(5), [path = key_path()] {
            return ravo_desktop::onboarding::keychain::read_fallback_key(path);
        });
        ASSERT_TRUE(got) << "the read did not return";
        // The outer optional says whether the read returned in time, the inner result what it
        // returned.
        ASSERT_FALSE(*got);
        EXPECT_EQ(ravo_desktop::onboarding::keychain::display(got->error()), error);
    }
    // The last planted item is the symlink. remove() takes away the link itself; with it still
    // there, put() could write through it to the device.
    fs::remove(key_path());
    // 65537 bytes, one more than 64 KiB. The reader has to refuse such a file and not return its
    // first part as a key.
    put(key_path(), std::string(64 * 1024 + 1, 'k'));
    auto large = ravo_desktop::onboarding::keychain::read_fallback_key(key_path());
    ASSERT_FALSE(large);
    EXPECT_EQ(ravo_desktop::onboarding::keychain::display(large.error()),
              "io error on fallback store: file is larger than allowed");

    fs::remove_all(home_ / ".ravo");
    // A missing file is success without a key, so a first start does not look like a fault.
    auto missing = ravo_desktop::onboarding::keychain::read_fallback_key(key_path());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(Keychain, FallbackPathComesFromHomeAndCreatesNothing) {
    auto path = ravo_desktop::onboarding::keychain::fallback_key_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, home_ / ".ravo" / "key");
    // Asking for the path must not create the directory; only a write may do that.
    EXPECT_FALSE(fs::exists(home_ / ".ravo"));

    // An empty HOME counts as not set, so the path has to come from the user's password entry.
    setenv("HOME", "", 1);
    const passwd* entry = getpwuid(getuid());
    path = ravo_desktop::onboarding::keychain::fallback_key_path();
    // The result depends on the account that runs the test, so both cases are covered: with no
    // usable directory in the entry there is no path either.
    if (entry && entry->pw_dir && *entry->pw_dir) {
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, fs::path(entry->pw_dir) / ".ravo" / "key");
    } else {
        EXPECT_FALSE(path);
    }
}

// Runs in a forked child: gives up root for a uid without a password entry.
int check_without_home() {
    // Removes the first source of a home directory; the uid change below removes the second. The
    // return value becomes the exit code: 0 when all checks hold, 1 when one fails and 2 when the
    // privileges could not be dropped.
    setenv("HOME", "", 1);
    if (getpwuid(getuid())) {
        // A starting point only: the loop counts up to the first uid without a password entry.
        uid_t uid = 54321;
        while (getpwuid(uid)) ++uid;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 2;
    }
    int failures = 0;
    // Gets the error of one operation, or nullopt if it succeeded, which is wrong here. It prints
    // and counts instead of using EXPECT, because the parent sees only the child's exit code.
    auto expect_no_home = [&](const char* what, const std::optional<KeychainError>& error) {
        if (error && *error == KeychainError::no_home() &&
            ravo_desktop::onboarding::keychain::display(*error) == "home directory could not be determined")
            return;
        std::fprintf(stderr, "%s: %s\n", what, error ? ravo_desktop::onboarding::keychain::display(*error).c_str() : "succeeded");
        ++failures;
    };
    // Unavailable sends each operation on to the file, the step that needs a home directory.
    FakeStore unavailable;
    unavailable.outcome = StoreOutcome::Unavailable;
    auto read = ravo_desktop::onboarding::keychain::read_key(unavailable);
    expect_no_home("read", read ? std::nullopt : std::optional(read.error()));
    auto write = ravo_desktop::onboarding::keychain::write_key(unavailable, "rv-new-9K");
    expect_no_home("write", write ? std::nullopt : std::optional(write.error()));
    auto del = ravo_desktop::onboarding::keychain::delete_key(unavailable);
    expect_no_home("delete", del ? std::nullopt : std::optional(del.error()));
    auto path = ravo_desktop::onboarding::keychain::fallback_key_path();
    expect_no_home("path", path ? std::nullopt : std::optional(path.error()));

    FakeStore working;  // a store that answers needs no home directory
    if (!ravo_desktop::onboarding::keychain::write_key(working, "rv-new-9K")) {
        std::fprintf(stderr, "write to a working store failed\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

TEST_F(Keychain, WithoutHomeDirectoryEveryFileStepFails) {
    // Another user can't switch to a different uid, so the test runs only as root or where the
    // current uid already has no entry.
    if (geteuid() != 0 && getpwuid(getuid())) GTEST_SKIP() << "needs root or a uid without a password entry";
    // The check runs in a child process, so the emptied HOME and the dropped privileges end with
    // it and don't affect later tests.
    EXPECT_EXIT(std::exit(check_without_home()), ::testing::ExitedWithCode(0), "");
}

TEST(KeychainClassify, StoreErrorsThatMeanUnavailable) {
    struct Case {
        GQuark domain;
        int code;
        StoreOutcome want;
    };
    // Error codes are unique only within their domain, so both parts are needed: G_DBUS_ERROR and
    // SECRET_ERROR occur with either result. The difference decides whether a key goes to the
    // fallback file or the operation fails, so moving a code from one group to the other changes
    // where keys are stored.
    const Case cases[] = {
        {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, StoreOutcome::Unavailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, StoreOutcome::Unavailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, StoreOutcome::Unavailable},
        {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, StoreOutcome::Unavailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, StoreOutcome::Failure},
        {SECRET_ERROR, SECRET_ERROR_PROTOCOL, StoreOutcome::Failure},
        {G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, StoreOutcome::Failure},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ravo_desktop::onboarding::keychain::classify_store_error(c.domain, c.code), c.want)
            << g_quark_to_string(c.domain) << " " << c.code;
}

// These texts are also matched by the tests above, in returned errors and in log lines, so a
// change of wording has to be made in both places.
TEST(KeychainDisplay, Texts) {
    EXPECT_EQ(ravo_desktop::onboarding::keychain::display(KeychainError::credential_store("no reply")), "keyring backend error: no reply");
    EXPECT_EQ(ravo_desktop::onboarding::keychain::display(KeychainError::io("Permission denied")),
              "io error on fallback store: Permission denied");
    EXPECT_EQ(ravo_desktop::onboarding::keychain::display(KeychainError::no_home()), "home directory could not be determined");
}

}  // namespace
