// A scriptable HTTP/1.1 server on 127.0.0.1 for client tests: it records
// every raw request and answers each with scripted raw bytes, or delays,
// closes without answering, holds the connection, or sends a head and stalls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct RawRequest {
    std::string bytes;  // head and body exactly as received
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The comparison ignores ASCII case and the first match wins when a header is repeated. The
    // pointer refers into headers, so it lasts only as long as this request stays alive and
    // unmodified; nullptr means the header is absent.
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
        return nullptr;
    }
};

// The delay runs before the action, so it also postpones a close. For close and hold, reply is
// ignored.
struct Script {
    enum class Action { answer, close, hold, head_then_stall };
    Action action = Action::answer;
    std::string reply;  // raw bytes; for head_then_stall only the head is sent
    std::chrono::milliseconds delay{0};
};

// Each line in extra_headers must carry its own trailing CRLF, because the CRLF added after them
// is the blank line that ends the head. For example, status 200 with body "ok" gives
// Content-Length: 2, a blank line, then the two bytes.
inline std::string http_reply(int status, std::string_view body, std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

inline Script answer(int status, std::string_view body) { return {Script::Action::answer, http_reply(status, body), {}}; }

class LoopbackServer {
public:
    using Handler = std::function<Script(const RawRequest&)>;

    // The port is left at 0 so the kernel picks a free one, and getsockname reads it back. The
    // acceptor thread starts last because it uses the listening socket at once.
    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 128) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        char c = 1;
        (void)!::write(stop_pipe_[1], &c, 1);
        // The acceptor must be joined first: it fills workers_ as it exits, so reading the vector
        // earlier would race. The descriptors are closed only once no thread can still poll them.
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }

    // Returns a copy taken under the lock, so callers can inspect it while workers keep appending.
    std::vector<RawRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Waits for `fd` to become readable; false when the server stops or the time runs out.
    bool wait_readable(int fd, int timeout_ms = -1) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, timeout_ms);
        // A stop wins even if fd is readable too. Hang-up and error count as readable so that the
        // following recv reports them.
        return n > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
    }

    bool stopped() const {
        pollfd fd{stop_pipe_[0], POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }

    void accept_loop() {
        std::vector<std::thread> workers;
        while (wait_readable(listen_fd_)) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            workers.emplace_back([this, fd] { serve(fd); });
        }
        // Only the acceptor touches the list until here, and the destructor reads it after joining
        // this thread, so no lock is needed.
        workers_ = std::move(workers);
    }

    // send may take only part of the data, so the loop drops what was sent and retries.
    // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE
    // that would kill the test process.
    void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Runs on one thread per connection and loops to support keep-alive. The buffer lives outside
    // the loop because a read may already hold the start of the next request.
    void serve(int fd) {
        std::string buffer;
        for (;;) {
            RawRequest request;
            if (!read_request(fd, buffer, request)) break;
            {
                // Recording comes before the reply, so a client that has its answer will find the
                // request in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // Called without the lock and possibly from several workers at once, so a handler with
            // shared state must synchronise it itself.
            Script script = handler_(request);
            if (script.delay.count() > 0 && wait_readable(stop_pipe_[0], static_cast<int>(script.delay.count())))
                break;
            // A stop during the delay wakes the wait early, and this check then drops the reply.
            if (stopped()) break;
            if (script.action == Script::Action::close) break;
            if (script.action == Script::Action::hold) {
                wait_readable(stop_pipe_[0]);
                break;
            }
            if (script.action == Script::Action::head_then_stall) {
                // The + 4 keeps the blank line: if it is found at offset 40, 44 bytes go out. The
                // reply must contain one.
                send_all(fd, script.reply.substr(0, script.reply.find("\r\n\r\n") + 4));
                wait_readable(stop_pipe_[0]);
                break;
            }
            send_all(fd, script.reply);
        }
        ::close(fd);
    }

    // Returns false if the connection ends or the server stops before a whole request has arrived;
    // the partial one is not recorded.
    bool read_request(int fd, std::string& buffer, RawRequest& out) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(fd, buffer)) return false;
        std::string head = buffer.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
        out.method = request_line.substr(0, sp1);
        // For "POST /v1 HTTP/1.1" the spaces are at 4 and 8, so the target is the 3 characters
        // from offset 5.
        out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(pos, next - pos);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (::strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
            out.headers.emplace_back(std::move(name), std::move(value));
            pos = next + 2;
        }
        // With head_end 50 and Content-Length 5, total is 59. Without that header length stays 0
        // and the body is empty.
        std::size_t total = head_end + 4 + length;
        while (buffer.size() < total)
            if (!read_more(fd, buffer)) return false;
        out.bytes = buffer.substr(0, total);
        out.body = buffer.substr(head_end + 4, length);
        // Removes just this request, leaving any bytes of the next one for the following call.
        buffer.erase(0, total);
        return true;
    }

    bool read_more(int fd, std::string& buffer) {
        if (!wait_readable(fd)) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    Handler handler_;
    int listen_fd_ = -1;
    // The byte written at shutdown is never read, so the read end stays readable and wakes every
    // polling thread.
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    // Counts accepted connections, not requests, so a client that reuses one connection adds only
    // 1.
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
};

}  // namespace test_support
