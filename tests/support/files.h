// Reading and writing whole files in tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <string_view>

namespace ravo_test {

// The file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes `content`, creating missing parent directories.
inline void put(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// What may stand at a path instead of a small regular file.
enum class Planted { fifo, link_to_dev_zero };

inline void plant(const std::filesystem::path& path, Planted what) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    if (what == Planted::fifo) ::mkfifo(path.c_str(), 0600);
    else std::filesystem::create_symlink("/dev/zero", path);
}

// fn's result, or nothing when it did not return within `limit`: a read that
// hangs on a FIFO then fails the test instead of the whole run. The thread
// left behind does not hold up the process's exit.
template <typename F>
auto within(std::chrono::milliseconds limit, F fn) -> std::optional<decltype(fn())> {
    auto promise = std::make_shared<std::promise<decltype(fn())>>();
    auto future = promise->get_future();
    std::thread([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace ravo_test
