/*
 * Checks how icon pixels become a PNG under the runtime directory, and when an installed theme
 * icon is used by name instead. Each test runs in a fixture that points the XDG variables at a
 * scratch tree, so lookups and writes stay off the user's own directories. The expected paths are
 * built from that same root, which ties the assertions to the directories set up beforehand.
 */
#include "shell/icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A scratch runtime and data directory; the variables are put back after.
class IconTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ravo-icon-test-" + std::to_string(getpid()));
        // A tree left by an earlier process with the same id would otherwise supply stale icons.
        fs::remove_all(root_);
        fs::create_directories(root_ / "run");
        fs::create_directories(root_ / "data");
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
            const char* old = std::getenv(name);
            // An unset variable is kept as nullopt, apart from an empty one, so TearDown can unset
            // it again.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        fs::remove_all(root_);
    }
    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<std::uint8_t> square(std::uint8_t red) {
    // 4 by 4 pixels of 4 bytes make 64 bytes; the loop sets bytes 0, 4, up to 60, leaving the
    // other channels at 0xff.
    std::vector<std::uint8_t> rgba(4 * 4 * 4, 0xff);
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = red;
    return rgba;
}

}  // namespace

TEST_F(IconTest, PixelsBecomeAPrivatePngFileRewrittenOnlyWhenTheyChange) {
    auto red = square(0xff);
    auto path = shell::icon_file({4, 4, red}, "com.example.app", "tray");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, root_ / "run" / "com.example.app" / "tray.png");
    EXPECT_EQ(read_file(*path).substr(0, 8), "\x89PNG\r\n\x1a\n");
    struct stat info{};
    ASSERT_EQ(stat(path->parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The same pixels leave the file alone; others replace it.
    auto written = fs::last_write_time(*path);
    // Backdating by an hour makes a rewrite visible even where file times are coarse.
    fs::last_write_time(*path, written - std::chrono::hours(1));
    ASSERT_TRUE(shell::icon_file({4, 4, red}, "com.example.app", "tray"));
    EXPECT_EQ(fs::last_write_time(*path), written - std::chrono::hours(1));
    auto before = read_file(*path);
    ASSERT_TRUE(shell::icon_file({4, 4, square(0x10)}, "com.example.app", "tray"));
    EXPECT_NE(read_file(*path), before);
    // A single entry shows that replacing the icon left no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1);
}

TEST_F(IconTest, PixelsThatDoNotMatchTheirSizeAreRefused) {
    auto red = square(0xff);
    // 5 by 4 needs 80 bytes and gets 64; the next case has matching sizes, both zero, and is still
    // refused.
    EXPECT_FALSE(shell::icon_file({5, 4, red}, "com.example.app", "tray"));
    EXPECT_FALSE(shell::icon_file({0, 0, {}}, "com.example.app", "tray"));
}

TEST_F(IconTest, TheInstalledThemeIconWinsOverTheBuiltInPixels) {
    auto red = square(0xff);
    // No theme icon exists yet, so the result is the path of the written file.
    EXPECT_EQ(shell::desktop_icon("com.example.app", {4, 4, red}, "com.example.app", "app"),
              (root_ / "run" / "com.example.app" / "app.png").string());
    for (auto base : {root_ / "data", root_ / "system"}) {
        auto icon = base / "icons" / "hicolor" / "128x128" / "apps" / "com.example.app.png";
        fs::create_directories(icon.parent_path());
        std::ofstream(icon) << "png";
        EXPECT_EQ(shell::desktop_icon("com.example.app", {4, 4, red}, "com.example.app", "app"), "com.example.app")
            << base;
        // Without this, the icon in the data directory would also satisfy the system directory's
        // pass.
        fs::remove(icon);
    }
}
