// A private temporary directory, and one that stands in as HOME for as long
// as it lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravo_test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ravo-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// HOME points here until this ends; then it is what it was before.
class TempHome {
public:
    explicit TempHome(std::string_view prefix = "ravo-home") : dir_(prefix) {
        if (const char* home = ::getenv("HOME")) saved_ = home;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~TempHome() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<std::string> saved_;
};

}  // namespace ravo_test
