// Key storage against a real Secret Service (gnome-keyring on a private bus)
// and against a bus without one; with_secret_service.sh sets the scene.
#include "desktop/onboarding/keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/desktop/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

using ravo_test::put;
using ravo_test::slurp;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// bits: st_mode 0100600 comes back as 0600. A path that can't be examined gives 0, which matches
// none of the modes the tests expect.
mode_t mode_of(const fs::path& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Looks the entry up the way any other Secret Service client would: by its
// two attributes, whatever schema wrote it.
std::optional<std::string> lookup_by_attributes() {
    // Built once, on the first call. Zero-initialising s matters: libsecret reads attributes up to
    // the first one without a name, so the entry after "account" has to stay null.
    static const SecretSchema generic = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        // Without this flag libsecret adds the schema name to the search, and an entry written
        // under another name would not be found.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the last nullptr ends them. A null
    // result without an error means that nothing matched.
    gchar* value = secret_password_lookup_sync(&generic, nullptr, &error, "service", RAVO_APP_ID, "account",
                                               "ravo_api_key", nullptr);
    // An error also returns nullopt, the same as a missing entry. Recording a failure here keeps a
    // test that expects nullopt from passing because the lookup broke.
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    if (!value) return std::nullopt;
    // Copied first, because secret_password_free wipes the memory as well as releasing it.
    std::string out(value);
    secret_password_free(value);
    return out;
}

class Home : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no key operation runs in the
    // wrong environment.
    void SetUp() override {
        // Outside the wrapper this would write to the developer's own keyring.
        ASSERT_NE(std::getenv("RAVO_TEST_WORK"), nullptr) << "run through with_secret_service.sh";
        ASSERT_EQ(std::getenv("DISPLAY"), nullptr) << "a keyring prompt could block forever";
        temp_.emplace("ravo-keystore");
        home_ = temp_->path();
        // Drops whatever was logged earlier, since the tests compare or count the whole log.
        test_support::take_log();
    }
    // Has to name the same file that the keychain code derives from the home directory; the tests
    // plant and inspect the fallback key through it.
    fs::path key_path() const { return home_ / ".ravo" / "key"; }

    // Optional so that the temporary home is made only after the environment checks in SetUp have
    // passed.
    std::optional<ravo_test::TempHome> temp_;
    fs::path home_;
};

using SecretService = Home;

TEST_F(SecretService, WriteStoresEntryUnchangedAndRemovesStaleFile) {
    put(key_path(), "rv-stale-file-key");
    // The spaces show that the keyring path keeps the key byte for byte, unlike a read from the
    // file, which trims.
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::write_key("  rv-real-key-0001  "));
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_EQ(lookup_by_attributes(), "  rv-real-key-0001  ");

    // The result has two layers: the outer one tells success from error, the inner optional tells
    // a key from no key.
    auto read = ravo_desktop::onboarding::keychain::read_key();
    ASSERT_TRUE(read) << ravo_desktop::onboarding::keychain::display(read.error());
    EXPECT_EQ(*read, "  rv-real-key-0001  ");

    // A second write has to replace the first entry, as the lookup by the same attributes must now
    // give the new value.
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::write_key("rv-real-key-0002"));
    EXPECT_EQ(lookup_by_attributes(), "rv-real-key-0002");
    EXPECT_EQ(test_support::take_log(), "");
}

TEST_F(SecretService, AStaleFileThatCannotGoLeavesTheKeyStored) {
    put(key_path() / "inside", "x");  // a directory: unlink fails, for root too
    auto written = ravo_desktop::onboarding::keychain::write_key("rv-real-key-0010");
    ASSERT_TRUE(written) << ravo_desktop::onboarding::keychain::display(written.error());
    EXPECT_EQ(lookup_by_attributes(), "rv-real-key-0010");
    std::string log = test_support::take_log();
    // One newline means one log entry, so the warning about the file is all that this write may
    // log.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(" WARN ravo_desktop::keychain: stale key file could not be removed "), std::string::npos)
        << log;
    fs::remove_all(key_path());
}

TEST_F(SecretService, DeleteClearsEntryAndFile) {
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::write_key("rv-real-key-0003"));
    // Planted after the write, because a successful write removes the file and delete_key would
    // then have nothing to clear.
    put(key_path(), "rv-fallback-0003");
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::delete_key());
    EXPECT_EQ(lookup_by_attributes(), std::nullopt);
    EXPECT_FALSE(fs::exists(key_path()));

    auto read = ravo_desktop::onboarding::keychain::read_key();
    ASSERT_TRUE(read) << ravo_desktop::onboarding::keychain::display(read.error());
    // Success with an empty optional: having no key is a normal answer, not an error.
    EXPECT_EQ(*read, std::nullopt);
    EXPECT_TRUE(ravo_desktop::onboarding::keychain::delete_key()) << "deleting nothing succeeds";
    EXPECT_EQ(test_support::take_log(), "");
}

TEST_F(SecretService, ReadWithoutEntryFallsBackToFileSilently) {
    // The entry lives in the keyring and not in the temporary home, so one left by an earlier test
    // would be returned instead of the file's key.
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::delete_key());
    put(key_path(), "  rv-fallback-0004\n");
    auto read = ravo_desktop::onboarding::keychain::read_key();
    ASSERT_TRUE(read) << ravo_desktop::onboarding::keychain::display(read.error());
    EXPECT_EQ(*read, "rv-fallback-0004");
    EXPECT_EQ(test_support::take_log(), "");
}

// Expects exactly one log line with the given message. The text after "error=" is left open
// because it comes from the real service or bus; the key must not appear anywhere in the line.
void expect_one_warning(const std::string& log, const std::string& message, const std::string& key) {
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(" WARN ravo_desktop::keychain: " + message + " error="), std::string::npos) << log;
    EXPECT_EQ(log.find(key), std::string::npos) << "the key reached the log: " << log;
}

// gnome-keyring before its first unlock: the service answers, but its
// default alias leads nowhere and a store there would ask for a password.
using NoLoginCollection = Home;

TEST_F(NoLoginCollection, WriteGoesToPrivateFileAndReadsBack) {
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::write_key("rv-fallback-0011"));
    EXPECT_EQ(slurp(key_path()), "rv-fallback-0011");
    EXPECT_EQ(mode_of(key_path()), 0600u);
    // The log is taken before the read below, so only the write's warning is counted.
    expect_one_warning(test_support::take_log(), "keyring unavailable for write — using ~/.ravo/key fallback",
                       "rv-fallback-0011");

    // The read has to end at the same file as the write, although the service does answer on this
    // bus.
    auto read = ravo_desktop::onboarding::keychain::read_key();
    ASSERT_TRUE(read) << ravo_desktop::onboarding::keychain::display(read.error());
    EXPECT_EQ(*read, "rv-fallback-0011");
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::delete_key());
    EXPECT_FALSE(fs::exists(key_path()));
}

using NoSecretService = Home;

TEST_F(NoSecretService, ReadFallsBackToFileWithWarning) {
    put(key_path(), "  rv-fallback-0005\n");
    auto read = ravo_desktop::onboarding::keychain::read_key();
    ASSERT_TRUE(read) << ravo_desktop::onboarding::keychain::display(read.error());
    EXPECT_EQ(*read, "rv-fallback-0005");
    expect_one_warning(test_support::take_log(), "keyring unavailable for read — using ~/.ravo/key fallback",
                       "rv-fallback-0005");
}

TEST_F(NoSecretService, WriteGoesToPrivateFile) {
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::write_key("rv-fallback-0006"));
    EXPECT_EQ(slurp(key_path()), "rv-fallback-0006");
    EXPECT_EQ(mode_of(key_path()), 0600u);
    // The directory did not exist before, so this is the mode it was created with.
    EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
    expect_one_warning(test_support::take_log(), "keyring unavailable for write — using ~/.ravo/key fallback",
                       "rv-fallback-0006");

    // An existing file that others could read is replaced by a private one.
    chmod(key_path().c_str(), 0644);
    // Both modes are widened so that the next write has to tighten what is already there; setting
    // modes only on creation would fail the checks below.
    chmod(key_path().parent_path().c_str(), 0755);
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::write_key("rv-fallback-0007"));
    EXPECT_EQ(slurp(key_path()), "rv-fallback-0007");
    EXPECT_EQ(mode_of(key_path()), 0600u);
    EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
    std::vector<std::string> left;
    // The whole directory is compared, so a leftover under any name fails the test.
    for (const auto& entry : fs::directory_iterator(key_path().parent_path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"key"}) << "no temporary file may stay behind";
}

TEST_F(NoSecretService, WriteDoesNotFollowSymlink) {
    const fs::path elsewhere = home_ / "elsewhere";
    put(elsewhere, "not yours");
    fs::create_directories(key_path().parent_path());
    fs::create_symlink(elsewhere, key_path());

    // Opening the path for writing in the usual way would follow the link and overwrite the other
    // file. The link itself has to give way to a regular file.
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::write_key("rv-fallback-0008"));
    EXPECT_EQ(slurp(elsewhere), "not yours");
    EXPECT_FALSE(fs::is_symlink(key_path()));
    EXPECT_EQ(slurp(key_path()), "rv-fallback-0008");
    EXPECT_EQ(mode_of(key_path()), 0600u);
}

TEST_F(NoSecretService, DeleteClearsFileWithWarning) {
    put(key_path(), "rv-fallback-0009");
    // Reports success although the keyring could not be reached: clearing the file is enough, and
    // the warning tells of the rest.
    ASSERT_TRUE(ravo_desktop::onboarding::keychain::delete_key());
    EXPECT_FALSE(fs::exists(key_path()));
    expect_one_warning(test_support::take_log(), "keyring unavailable for delete — clearing ~/.ravo/key fallback",
                       "rv-fallback-0009");
}

}  // namespace
