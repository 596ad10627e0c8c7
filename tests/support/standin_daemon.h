// One stand-in ravo-daemon child process for tests and benchmarks: started
// with HOME set to `home`, its ready line read, stopped with SIGTERM when
// destroyed. Its standard error goes to home/daemon.log.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace ravo_test {

// Forks and executes a program with a pipe as its standard output, then blocks until a first line
// arrives, the output closes or ten seconds pass. Port and token are filled in only if that line
// has the expected prefix, so callers check ready() before using them. Stopping and waiting share
// the process id and reap the child once; later calls return the remembered status.
class StandInDaemon {
public:
    StandInDaemon(std::filesystem::path program, std::filesystem::path home,
                  std::vector<std::string> args = {"--port", "0", "--test-control"})
        : home_(std::move(home)) {
        int out[2];
        // Close-on-exec drops the original pipe ends in the child at execv; the copy dup2 makes on
        // descriptor 1 stays open.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", home_.c_str(), 1);
            ::dup2(out[1], 1);
            int log = ::open((home_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(log, 2);
            // The pointers borrow from program and args, which outlive the execv call, and execv
            // needs the closing null.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        first_line_ = read_line(std::chrono::seconds(10));
        const std::string prefix = "listening on 127.0.0.1:";
        if (first_line_.starts_with(prefix)) {
            port_ = std::stoi(first_line_.substr(prefix.size()));
            token_ = read_file(home_ / ".ravo" / "socket-token");
        }
    }
    ~StandInDaemon() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    StandInDaemon(const StandInDaemon&) = delete;
    StandInDaemon& operator=(const StandInDaemon&) = delete;

    // The exit status, after `signal` unless the process already ended.
    int stop(int signal = SIGTERM) {
        // The guard matters: after reaping pid_ is -1, and kill with -1 would signal every process
        // it may reach.
        if (pid_ > 0) ::kill(pid_, signal);
        return wait_exit();
    }
    int wait_exit() {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            // Death by a signal is reported the way shells do: SIGTERM, 15, gives 143.
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return exit_;
    }

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& token() const { return token_; }
    const std::string& first_line() const { return first_line_; }
    std::string log() const { return read_file(home_ / "daemon.log"); }

    static std::string read_file(const std::filesystem::path& p) { return slurp(p).value_or(""); }

private:
    std::string read_line(std::chrono::milliseconds timeout) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // Waiting in 100 ms slices lets the loop recheck its deadline while the child is
            // silent.
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            // Reading single bytes leaves output after the newline in the pipe. End of file ends
            // the loop with whatever was read.
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }

    std::filesystem::path home_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    int exit_ = -1;
    std::string token_, first_line_;
};

}  // namespace ravo_test
