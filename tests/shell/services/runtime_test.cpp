/*
 * Runs the task pool, the runtime, the interval, the wake signal and detached tasks on real
 * threads and in real time. Most pool tests hold tasks at a std::latch to fix the pool in a known
 * state, look at its counts, then open the latch and collect the futures. State that changes on
 * other threads is polled through eventually(), because a finished task does not mean its worker's
 * count has changed yet. The Detach tests install a FaultReports reporter before they start a
 * task, so no fault goes unseen.
 */
#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using shell::Clock;

namespace {

// Polls until pred holds or a generous deadline passes.
template <typename Pred>
bool eventually(Pred pred, Clock::duration limit = 5s) {
    // The end is fixed before the first poll, so a slow pred uses up the limit instead of
    // extending it.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look: if this thread was held up past the deadline, a condition that came true
    // meanwhile still counts. With a limit of zero this is the only check.
    return pred();
}

}  // namespace

TEST(TaskPool, GrowsSoBlockedTasksNeverStarveNewOnes) {
    shell::TaskPool pool;
    // A pool that stopped growing at fewer than 40 threads would leave started below 40 for good,
    // as no task can end before the latch opens.
    constexpr int blocked = 40;
    std::latch release(1);
    std::atomic<int> started = 0;
    std::vector<std::future<int>> results;
    for (int i = 0; i < blocked; ++i)
        results.push_back(pool.submit([&, i] {
            // Counted before the wait, so started == 40 means that 40 tasks are inside their
            // bodies at the same time.
            ++started;
            release.wait();
            return i;
        }));
    // Every task runs at once although all earlier ones are still blocked.
    ASSERT_TRUE(eventually([&] { return started == blocked; }));
    EXPECT_EQ(pool.worker_count(), std::size_t(blocked));

    // All 40 workers are still blocked here, so this task can only finish on a 41st. The latch
    // must stay closed until that has been checked.
    auto late = pool.submit([] { return 7; });
    EXPECT_EQ(late.wait_for(2s), std::future_status::ready);
    release.count_down();
    for (int i = 0; i < blocked; ++i) EXPECT_EQ(results[i].get(), i);
}

TEST(TaskPool, QueuesAtItsCapAndReusesIdleWorkers) {
    // The long idle timeout keeps workers from retiring during the test, so a count of 2 at the
    // end means the same two are still there.
    shell::TaskPool pool({.max_workers = 2, .idle_timeout = 60s});
    std::latch release(1);
    auto a = pool.submit([&] { release.wait(); });
    auto b = pool.submit([&] { release.wait(); });
    std::atomic<bool> third_ran = false;
    auto c = pool.submit([&] { third_ran = true; });
    // That something does not happen can only be checked by giving it time: a third worker, if
    // there were one, would run c within this pause.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third_ran);
    EXPECT_EQ(pool.worker_count(), 2u);
    release.count_down();
    EXPECT_EQ(c.wait_for(2s), std::future_status::ready);

    // A ready future does not show that its worker is idle again, so the idle count is polled
    // before the reuse loop starts.
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == 2; }));
    for (int i = 0; i < 5; ++i) pool.submit([] {}).get();
    EXPECT_EQ(pool.worker_count(), 2u);
}

TEST(TaskPool, IdleWorkersRetire) {
    shell::TaskPool pool({.max_workers = 8, .idle_timeout = 50ms});
    std::latch release(1);
    std::vector<std::future<void>> running;
    for (int i = 0; i < 4; ++i) running.push_back(pool.submit([&] { release.wait(); }));
    // Waits for the rise to 4 first; otherwise the zero checked below could be the count from
    // before the workers started.
    ASSERT_TRUE(eventually([&] { return pool.worker_count() == 4; }));
    release.count_down();
    EXPECT_TRUE(eventually([&] { return pool.worker_count() == 0; }));
    // The pool is empty now, so this submit has to start a new worker.
    EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(TaskPool, RetiringEndsOnlyTheIdleWorkersAndThePoolGoesOn) {
    shell::TaskPool pool({.max_workers = 8, .idle_timeout = 60s});
    std::latch release(1);
    auto busy = pool.submit([&] { release.wait(); });
    // The three short tasks may share one worker or get up to three, so the condition below asks
    // for at least two workers with all but one idle, not for an exact count.
    for (int i = 0; i < 3; ++i) pool.post([] {});
    // Every worker but the busy one has gone idle.
    ASSERT_TRUE(eventually([&] { return pool.worker_count() >= 2 && pool.idle_count() + 1 == pool.worker_count(); }));
    // With an idle timeout of 60 s, only this call can explain a drop to one worker within the 5 s
    // that eventually() allows.
    pool.retire_idle();
    EXPECT_TRUE(eventually([&] { return pool.worker_count() == 1; })) << pool.worker_count() << " workers";
    release.count_down();
    busy.get();
    EXPECT_EQ(pool.submit([] { return 3; }).get(), 3);
}

TEST(Runtime, BlockingThreadsEndWithTheirJob) {
    shell::Runtime runtime;
    EXPECT_EQ(runtime.spawn_blocking([] { return 4; }).get(), 4);
    EXPECT_TRUE(eventually([&] { return runtime.blocking().worker_count() == 0; }));
}

TEST(TaskPool, FutureCarriesWhatTheTaskThrew) {
    shell::TaskPool pool;
    auto failed = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    // get() rethrows the task's exception on this thread. The submit after it shows that the throw
    // did not cost the pool its ability to run tasks.
    EXPECT_THROW(failed.get(), std::runtime_error);
    EXPECT_EQ(pool.submit([] { return 2; }).get(), 2);
}

TEST(TaskPool, DestructionDropsQueuedTasksAndWaitsForRunningOnes) {
    std::atomic<bool> running_finished = false;
    std::atomic<bool> queued_ran = false;
    // Declared outside the block so that it outlives the pool and can tell what became of the
    // dropped task.
    std::future<void> queued;
    {
        shell::TaskPool pool({.max_workers = 1});
        std::latch started(1);
        pool.post([&] {
            started.count_down();
            std::this_thread::sleep_for(100ms);
            running_finished = true;
        });
        // Without this wait the pool could be destroyed while the first task was itself still
        // queued, and it would be dropped too.
        started.wait();
        queued = pool.submit([&] { queued_ran = true; });
    }
    EXPECT_TRUE(running_finished);
    EXPECT_FALSE(queued_ran);
    // EXPECT_THROW would compare only the exception's type; the catch also checks the error code.
    try {
        queued.get();
        ADD_FAILURE() << "a dropped task reported success";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(Runtime, BlockingPoolIsSeparateFromTheWorkers) {
    // One thread on each side: if both kinds of work shared a pool, hog would occupy it and the
    // task could not start.
    shell::Runtime rt({.workers = {.max_workers = 1}, .blocking = {.max_workers = 1}});
    std::latch release(1);
    auto hog = rt.spawn_blocking([&] { release.wait(); });
    // A full blocking pool does not hold up tasks, and a task can wait for
    // blocking work of its own.
    auto task = rt.spawn([&] {
        auto file_read = rt.spawn_blocking([] { return 5; });
        // Must come before get(): hog holds the only blocking thread, so file_read stays queued
        // until the latch opens, and waiting first would never end.
        release.count_down();
        return file_read.get() + 1;
    });
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(task.get(), 6);
}

TEST(Runtime, StopCutsSleepsShort) {
    shell::Runtime rt;
    const auto begin = Clock::now();
    // The task returns what sleep_for returns: false when a stop cut the sleep short, true when it
    // ran its full time.
    auto sleeper = rt.spawn([&] { return rt.sleep_for(60s); });
    std::this_thread::sleep_for(20ms);
    rt.request_stop();
    ASSERT_EQ(sleeper.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sleeper.get());
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_TRUE(shell::sleep_for(10ms));
}

TEST(Interval, FixedRateWithMissedTicksBackToBack) {
    shell::Interval every(200ms);
    const auto start = Clock::now();
    ASSERT_TRUE(every.tick());  // the first tick is due at once
    EXPECT_LT(Clock::now() - start, 100ms);
    // At 450 ms two ticks are overdue, so the next two calls return at once. The third waits about
    // 150 ms for the tick at 600 ms; a schedule restarted from the late call would drift.
    std::this_thread::sleep_for(450ms);  // busy across the ticks at 200 and 400 ms
    const auto caught_up = Clock::now();
    ASSERT_TRUE(every.tick());
    ASSERT_TRUE(every.tick());
    EXPECT_LT(Clock::now() - caught_up, 100ms);
    ASSERT_TRUE(every.tick());  // back on the schedule: start + 600 ms
    EXPECT_GE(Clock::now() - start, 600ms);

    std::stop_source stop;
    stop.request_stop();
    // The stop is already requested, so tick returns false instead of waiting for the next due
    // time.
    EXPECT_FALSE(every.tick(stop.get_token()));
}

TEST(WakeSignal, KeepsOnePermit) {
    using Wake = shell::WakeSignal::Wake;
    shell::WakeSignal signal;
    // Three wake-ups while nobody waits: the next wait ends at once, the one
    // after it waits its full time.
    signal.notify();
    signal.notify();
    signal.notify();
    auto begin = Clock::now();
    EXPECT_EQ(signal.wait_for(10s), Wake::notified);
    EXPECT_LT(Clock::now() - begin, 1s);
    begin = Clock::now();
    EXPECT_EQ(signal.wait_for(60ms), Wake::timed_out);
    EXPECT_GE(Clock::now() - begin, 60ms);
}

TEST(WakeSignal, WakesAWaiterEarlyOrStops) {
    using Wake = shell::WakeSignal::Wake;
    shell::WakeSignal signal;
    auto begin = Clock::now();
    std::jthread waker([&] {
        std::this_thread::sleep_for(30ms);
        signal.notify();
    });
    EXPECT_EQ(signal.wait_for(10s), Wake::notified);
    EXPECT_LT(Clock::now() - begin, 5s);
    waker.join();

    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(30ms);
        stop.request_stop();
    });
    begin = Clock::now();
    // The first wait used up the only permit, so nothing but the stop can end this one early.
    EXPECT_EQ(signal.wait_for(10s, stop.get_token()), Wake::stopped);
    EXPECT_LT(Clock::now() - begin, 5s);
}

namespace {

// The runtime's fault reports as (task, error, restarts).
struct FaultReports {
    using Report = std::tuple<std::string, std::string, bool>;
    // Reports are added on the threads of the failing tasks while the test polls list(), so both
    // sides take the lock.
    std::mutex mutex;
    std::vector<Report> seen;

    // The returned function keeps a pointer to this object, so the object must stay in place as
    // long as a task may report.
    shell::TaskFaultReporter reporter() {
        return [this](const shell::TaskFault& fault) {
            std::lock_guard lock(mutex);
            seen.emplace_back(fault.task, fault.error, fault.restarts);
        };
    }
    std::vector<Report> list() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

}  // namespace

TEST(Detach, AFailureReachesTheReporterUnderTheTasksName) {
    shell::Runtime rt;
    FaultReports reports;
    rt.set_fault_reporter(reports.reporter());
    std::atomic<int> returned = 0;
    rt.detach("returns", [&] { ++returned; });
    rt.detach("throws", [] { throw std::runtime_error("boom"); });
    rt.detach_blocking("throws off the workers", [] { throw std::invalid_argument("bad input"); });
    rt.detach("throws no std::exception", [] { throw 7; });
    ASSERT_TRUE(eventually([&] { return reports.list().size() == 3 && returned == 1; }));
    auto seen = reports.list();
    // The tasks fail on different threads and report in no fixed order. Tuples compare by task
    // name first, which gives the order expected below.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<FaultReports::Report>{
                        {"throws", "boom", false},
                        {"throws no std::exception", "an exception that is no std::exception", false},
                        {"throws off the workers", "bad input", false},
                    }));
}

// A restarting task runs again no sooner than its gap after its previous
// start, and is done once a run returns.
TEST(Detach, ARestartingTaskRunsAgainAfterItsGapUntilARunReturns) {
    shell::Runtime rt;
    FaultReports reports;
    rt.set_fault_reporter(reports.reporter());
    constexpr auto gap = 150ms;
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    rt.detach(
        "loop",
        [&] {
            std::size_t run;
            {
                std::lock_guard lock(mutex);
                starts.push_back(Clock::now());
                // Runs 1 and 2 throw and run 3 returns, so two reports are expected, both with
                // restarts set.
                run = starts.size();
            }
            if (run < 3) throw std::runtime_error("run " + std::to_string(run));
        },
        gap);
    auto runs = [&] {
        std::lock_guard lock(mutex);
        return starts.size();
    };
    ASSERT_TRUE(eventually([&] { return runs() == 3; }, 10s));
    std::this_thread::sleep_for(2 * gap);  // a fourth run would have come by now
    EXPECT_EQ(runs(), 3u);
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], gap) << "run " << i + 1;
    EXPECT_EQ(reports.list(), (std::vector<FaultReports::Report>{{"loop", "run 1", true}, {"loop", "run 2", true}}));
}

// A stop ends a restarting task in its gap, and a fault after the stop is
// reported as final.
TEST(Detach, StopEndsARestartingTask) {
    // Held by pointer so that the test can destroy the runtime at a chosen moment and time it.
    auto rt = std::make_unique<shell::Runtime>();
    FaultReports reports;
    rt->set_fault_reporter(reports.reporter());
    std::atomic<int> runs = 0;
    rt->detach(
        "waiting out its gap",
        [&] {
            ++runs;
            throw std::runtime_error("again");
        },
        60s);
    std::latch release(1);
    rt->detach(
        "failing after the stop",
        [&] {
            release.wait();
            throw std::runtime_error("late");
        },
        60s);
    // No early return: the second task waits for its release.
    EXPECT_TRUE(eventually([&] { return reports.list().size() == 1; }));
    // The stop comes before the release, so "late" is certainly thrown after it and is reported
    // with restarts false despite the 60 s gap.
    rt->request_stop();
    release.count_down();
    EXPECT_TRUE(eventually([&] { return reports.list().size() == 2; }));
    const auto begun = Clock::now();
    rt.reset();  // waits for both tasks, so neither sleeps out its minute
    EXPECT_LT(Clock::now() - begun, 5s);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(reports.list(), (std::vector<FaultReports::Report>{{"waiting out its gap", "again", true},
                                                                 {"failing after the stop", "late", false}}));
}
