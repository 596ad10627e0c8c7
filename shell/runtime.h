// The task runtime: a worker pool for tasks, a separate pool for blocking work,
// stoppable sleeps and intervals, and the one-permit wake-up signal.
// Tasks are plain threads: a task may block in a request for minutes, so a pool
// grows whenever no worker is idle instead of queueing behind busy ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

namespace shell {

using Clock = std::chrono::steady_clock;

struct PoolOptions {
    std::size_t max_workers = 128;
    // A worker with nothing to do for this long ends.
    std::chrono::milliseconds idle_timeout{10'000};
};

class TaskPool {
public:
    using Task = std::move_only_function<void()>;

    explicit TaskPool(PoolOptions options = {});
    // Takes no new tasks, drops the queued ones (their futures report a broken
    // promise) and waits for the running ones to end.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Any thread. Runs task on an idle worker, on a new one when none is idle,
    // or queues it when the pool is at its cap. False once the pool is stopping.
    bool post(Task task);

    // Any thread. The future carries fn's result, or what it threw.
    template <typename F>
    std::future<std::invoke_result_t<std::decay_t<F>>> submit(F&& fn) {
        using R = std::invoke_result_t<std::decay_t<F>>;
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto result = task.get_future();
        post([task = std::move(task)]() mutable { task(); });
        return result;
    }

    std::size_t worker_count() const;
    std::size_t idle_count() const;
    // Any thread. The workers idle now end at once; busy ones carry on.
    void retire_idle();

private:
    struct State;
    static void run_worker(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Sleeps for d or until stop is requested; true when the full time passed.
bool sleep_for(Clock::duration d, std::stop_token stop = {});
bool sleep_until(Clock::time_point t, std::stop_token stop = {});

// A fixed-rate schedule: the first tick is due at once, tick n at start + n *
// period. Ticks missed while the caller was busy fire back to back.
class Interval {
public:
    explicit Interval(Clock::duration period);
    // Waits for the next tick; false when stop was requested first.
    bool tick(std::stop_token stop = {});

private:
    Clock::duration period_;
    Clock::time_point next_;
};

// A wake-up that keeps at most one pending permit: notify() while nobody waits
// makes the next wait end at once, and several notifies count as one.
class WakeSignal {
public:
    enum class Wake { notified, timed_out, stopped };

    void notify();
    // Ends at the first of a permit (consumed), the time-out or a stop request.
    Wake wait_for(Clock::duration timeout, std::stop_token stop = {});

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool permit_ = false;
};

// A task nobody waits for that ended by an exception.
struct TaskFault {
    std::string_view task;   // the name it was detached under
    std::string_view error;  // what it threw
    bool restarts = false;   // it starts again once its restart gap has passed
};

// Hears of every detached task that ends by an exception, on that task's
// thread. The application points it at its own log.
using TaskFaultReporter = std::function<void(const TaskFault&)>;

// What an exception says, for a log line.
std::string exception_text(const std::exception_ptr& error);

class Runtime {
public:
    struct Options {
        PoolOptions workers{.max_workers = 128};
        // Blocking jobs are few and far between (start-up probes, the scheme
        // registration, a key read): their threads end with the job.
        PoolOptions blocking{.max_workers = 512, .idle_timeout = std::chrono::milliseconds{0}};
    };

    Runtime();
    explicit Runtime(Options options);
    // Stops first, so tasks sleeping on stop_token() let the pools drain.
    ~Runtime() { request_stop(); }

    // Any thread: a task on the worker pool. Its failure lives in the
    // future only: a task nobody waits for goes through detach.
    template <typename F>
    [[nodiscard]] auto spawn(F&& fn) {
        return workers_.submit(std::forward<F>(fn));
    }
    // Any thread: blocking work (credential store, files) on its own pool, so
    // it never takes a worker from the tasks.
    template <typename F>
    [[nodiscard]] auto spawn_blocking(F&& fn) {
        return blocking_.submit(std::forward<F>(fn));
    }

    // Any thread: fn as a task nobody waits for. If it ends by an exception
    // the fault reporter hears of it under `name`; with a `restart_gap` it
    // then runs again, no sooner than that after its previous start, until
    // it returns or stop is requested.
    void detach(std::string name, std::move_only_function<void()> fn,
                std::optional<Clock::duration> restart_gap = std::nullopt);
    // Any thread: the same, once, on the blocking pool.
    void detach_blocking(std::string name, std::move_only_function<void()> fn);
    // Any thread: who hears of failed detached tasks; GLib's warning until set.
    void set_fault_reporter(TaskFaultReporter reporter);

    // Cuts short every sleep, tick and wait that was given stop_token().
    void request_stop() { stop_.request_stop(); }
    std::stop_token stop_token() const { return stop_.get_token(); }
    bool sleep_for(Clock::duration d) const { return shell::sleep_for(d, stop_token()); }

    // Ends the threads idle now in both pools, and GLib's idle task threads
    // from now on, which would otherwise linger for seconds after start-up.
    void retire_idle_threads();

    TaskPool& workers() { return workers_; }
    TaskPool& blocking() { return blocking_; }

private:
    void detach_on(TaskPool& pool, std::string name, std::move_only_function<void()> fn,
                   std::optional<Clock::duration> restart_gap);
    void report(const TaskFault& fault) const;

    // Declared before the pools, whose destruction waits for the tasks that use them.
    std::stop_source stop_;
    mutable std::mutex reporter_mutex_;
    std::shared_ptr<const TaskFaultReporter> reporter_;
    TaskPool workers_;
    TaskPool blocking_;
};

// The process-wide runtime, created on first use. It is never destroyed, so a
// task still blocked in a request cannot hold up the exit of the process.
Runtime& runtime();

template <typename F>
[[nodiscard]] auto spawn(F&& fn) {
    return runtime().spawn(std::forward<F>(fn));
}

template <typename F>
[[nodiscard]] auto spawn_blocking(F&& fn) {
    return runtime().spawn_blocking(std::forward<F>(fn));
}

inline void detach(std::string name, std::move_only_function<void()> fn,
                   std::optional<Clock::duration> restart_gap = std::nullopt) {
    runtime().detach(std::move(name), std::move(fn), restart_gap);
}

inline void detach_blocking(std::string name, std::move_only_function<void()> fn) {
    runtime().detach_blocking(std::move(name), std::move(fn));
}

inline void set_task_fault_reporter(TaskFaultReporter reporter) { runtime().set_fault_reporter(std::move(reporter)); }

}  // namespace shell
