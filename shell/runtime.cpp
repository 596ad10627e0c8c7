#include "shell/runtime.h"

#include <glib.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <thread>

namespace shell {

// Workers are detached and share this state, so a worker can retire on its
// own; the pool's destructor waits until the last one has left.
struct TaskPool::State {
    PoolOptions options;
    mutable std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable all_gone;
    std::deque<Task> queue;
    std::size_t workers = 0;
    // Workers inside the wait. One that was notified still counts until it has the mutex again, so
    // post weighs this number against the queue length.
    std::size_t idle = 0;
    std::size_t retiring = 0;  // idle workers asked to end
    bool stopping = false;
};

void TaskPool::run_worker(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
        if (!state->queue.empty()) {
            Task task = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "shell: task ended with an exception: %s\n", e.what());
            } catch (...) {
                std::fputs("shell: task ended with an unknown exception\n", stderr);
            }
            task = nullptr;  // its captures go before the lock is taken again
            lock.lock();
            continue;
        }
        ++state->idle;
        bool woken = state->work_ready.wait_for(lock, state->options.idle_timeout, [&] {
            return state->stopping || !state->queue.empty() || state->retiring > 0;
        });
        --state->idle;
        if (!woken) break;
        // A queued task goes before retirement: post may have counted on this very worker and
        // started no other, so leaving now could strand the task.
        if (state->queue.empty() && state->retiring > 0) {
            --state->retiring;
            break;
        }
    }
    // The worker's own shared_ptr keeps State alive until its lock is released, even if the pool's
    // destructor has already returned.
    if (--state->workers == 0) state->all_gone.notify_all();
}

TaskPool::TaskPool(PoolOptions options) : state_(std::make_shared<State>()) {
    state_->options = options;
    if (state_->options.max_workers == 0) state_->options.max_workers = 1;
}

TaskPool::~TaskPool() {
    // Declared before lock so that the dropped tasks are destroyed after the mutex is released;
    // destroying their captures runs foreign code that could need it.
    std::deque<Task> dropped;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->work_ready.notify_all();
    // There is no time limit: a task that does not return holds the destructor, and so would
    // destroying the pool from one of its own workers.
    state_->all_gone.wait(lock, [&] { return state_->workers == 0; });
    lock.unlock();
}

bool TaskPool::post(Task task) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    // With one idle worker, a first post makes the queue 1 and wakes it; a second post before it
    // wakes makes 2, more than idle, so another thread is started.
    if (state_->queue.size() <= state_->idle) {
        state_->work_ready.notify_one();
        return true;
    }
    if (state_->workers >= state_->options.max_workers) return true;  // waits for a worker
    try {
        // The new thread blocks on the mutex held here, so it is counted before it can subtract
        // itself.
        std::thread(run_worker, state_).detach();
        ++state_->workers;
    } catch (const std::system_error&) {
        // No thread to be had: a running worker takes it later, or nobody can.
        if (state_->workers == 0) {
            // The mutex has been held since the push, so the last entry is still this task.
            state_->queue.pop_back();
            return false;
        }
    }
    return true;
}

std::size_t TaskPool::worker_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->workers;
}

std::size_t TaskPool::idle_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

void TaskPool::retire_idle() {
    std::lock_guard lock(state_->mutex);
    // Set rather than added to, so repeated calls do not ask for more workers than are idle.
    state_->retiring = state_->idle;
    state_->work_ready.notify_all();
}

bool sleep_until(Clock::time_point t, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    while (Clock::now() < t) {
        // The predicate is constantly false, so a spurious wake-up goes on waiting; the time or a
        // stop ends it.
        never.wait_until(lock, stop, t, [] { return false; });
        if (stop.stop_requested()) return false;
    }
    return !stop.stop_requested();
}

bool sleep_for(Clock::duration d, std::stop_token stop) {
    return sleep_until(Clock::now() + d, std::move(stop));
}

Interval::Interval(Clock::duration period) : period_(period), next_(Clock::now()) {}

bool Interval::tick(std::stop_token stop) {
    if (!sleep_until(next_, std::move(stop))) return false;
    // Counted from the planned time, not from now, so delays do not add up. With a period of 10 s
    // and a caller busy until 35, the ticks for 10, 20 and 30 return at once and the next waits
    // for 40.
    next_ += period_;
    return true;
}

void WakeSignal::notify() {
    {
        std::lock_guard lock(mutex_);
        permit_ = true;
    }
    // Every waiter wakes, but the first to take the mutex consumes the permit; the others find it
    // gone and keep waiting.
    changed_.notify_all();
}

WakeSignal::Wake WakeSignal::wait_for(Clock::duration timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, stop, timeout, [&] { return permit_; });
    // The permit is looked at before the stop request, so a notification that arrives together
    // with a stop is still reported.
    if (permit_) {
        permit_ = false;
        return Wake::notified;
    }
    return stop.stop_requested() ? Wake::stopped : Wake::timed_out;
}

std::string exception_text(const std::exception_ptr& error) {
    if (!error) return "no exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is no std::exception";
    }
}

namespace {

// The text of what fn threw; nothing when it returned.
std::optional<std::string> run_caught(std::move_only_function<void()>& fn) {
    try {
        fn();
        return std::nullopt;
    } catch (...) {
        return exception_text(std::current_exception());
    }
}

}  // namespace

void Runtime::detach_on(TaskPool& pool, std::string name, std::move_only_function<void()> fn,
                        std::optional<Clock::duration> restart_gap) {
    auto task = [this, name, fn = std::move(fn), restart_gap]() mutable {
        for (;;) {
            auto started = Clock::now();
            auto error = run_caught(fn);
            if (!error) return;
            bool restarts = restart_gap && !stop_.stop_requested();
            report({name, *error, restarts});
            if (!restarts || !shell::sleep_until(started + *restart_gap, stop_token())) return;
        }
    };
    if (!pool.post(std::move(task))) report({name, "no thread could be started for it", false});
}

void Runtime::detach(std::string name, std::move_only_function<void()> fn, std::optional<Clock::duration> restart_gap) {
    detach_on(workers_, std::move(name), std::move(fn), restart_gap);
}

void Runtime::detach_blocking(std::string name, std::move_only_function<void()> fn) {
    detach_on(blocking_, std::move(name), std::move(fn), std::nullopt);
}

void Runtime::set_fault_reporter(TaskFaultReporter reporter) {
    auto shared = reporter ? std::make_shared<const TaskFaultReporter>(std::move(reporter)) : nullptr;
    std::lock_guard lock(reporter_mutex_);
    reporter_ = std::move(shared);
}

void Runtime::report(const TaskFault& fault) const {
    std::shared_ptr<const TaskFaultReporter> reporter;
    {
        std::lock_guard lock(reporter_mutex_);
        reporter = reporter_;
    }
    try {
        if (reporter) return (*reporter)(fault);
    } catch (...) {
        g_warning("the task fault reporter failed: %s", exception_text(std::current_exception()).c_str());
    }
    g_warning("task \"%.*s\" ended by an exception%s: %.*s", static_cast<int>(fault.task.size()), fault.task.data(),
              fault.restarts ? " (it starts again)" : "", static_cast<int>(fault.error.size()), fault.error.data());
}

Runtime::Runtime() : Runtime(Options{}) {}

void Runtime::retire_idle_threads() {
    workers_.retire_idle();
    blocking_.retire_idle();
    // GLib's task threads then end half a second after their last task
    // instead of waiting in the unused pool for fifteen.
    g_thread_pool_set_max_unused_threads(0);
    g_thread_pool_stop_unused_threads();
}

Runtime::Runtime(Options options) : workers_(options.workers), blocking_(options.blocking) {}

Runtime& runtime() {
    static Runtime* const instance = new Runtime();
    return *instance;
}

}  // namespace shell
