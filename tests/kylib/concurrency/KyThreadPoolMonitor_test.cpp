/*
 * Tests the pool monitor's scheduling and lifetime, then the reading and applying of per-pool
 * limit overrides. StepClock takes the place of the monitor's sleep, so the test thread decides
 * when each tick ends. FakePool records every dump and refresh into a log the test inspects
 * afterwards. The fixture tests install their clock before registering a pool, since the first
 * registration starts the monitor and unregistering the last pool stops it. The override tests
 * check the apply step case by case, then the read from the store.
 */
#include "kylib/concurrency/KyThreadPoolMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kylib/platforminfo/KYPlatformInfo.h"
#include "tests/support/TempDir.h"

namespace {

// A clock the test moves: the monitor's thread sleeps until the test has advanced time
// to the end of its tick.
class StepClock final : public KyThreadPoolMonitor::Clock {
public:
    // Blocks the monitor's thread until the test moves m_now to m_deadline or wake() is called.
    // m_sleeps grows by one per call, so advanceTo can tell a new sleep from the one before.
    // Returns false only when woken and true when the full time passed. m_woken is cleared so each
    // wake ends a single sleep.
    bool sleepFor(std::uint64_t seconds) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_deadline = m_now + seconds;
        m_waiting = true;
        ++m_sleeps;
        // Lets advanceTo, which waits on m_waiting, see that the monitor has done its work and is
        // asleep again.
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_woken || m_now >= m_deadline; });
        m_waiting = false;
        const bool woken = m_woken;
        m_woken = false;
        m_cond.notify_all();
        return !woken;
    }
    // Ends the current sleep early; sleepFor then returns false to its caller.
    void wake() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
        m_cond.notify_all();
    }

    // Moves time to `target`, one tick at a time, returning once the monitor is asleep
    // again (so everything due up to `target` has been done).
    void advanceTo(std::uint64_t target) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // Each pass waits for the monitor to be asleep; ASSERT_TRUE returns from advanceTo if
            // that takes more than ten seconds.
            ASSERT_TRUE(
                m_cond.wait_for(lock, std::chrono::seconds(10), [this] { return m_waiting; }));
            // A deadline past target is left pending: m_now stops at target without waking the
            // monitor. For example, ticks of 60 and a target of 600 leave the sleep ending at 660
            // in place.
            if (m_deadline > target) {
                m_now = target;
                return;
            }
            // The saved count lets the wait below tell the next sleep from the one just ended.
            // m_waiting alone stays true until the monitor thread actually wakes.
            const std::uint64_t sleeps = m_sleeps;
            m_now = m_deadline;
            m_cond.notify_all();
            ASSERT_TRUE(m_cond.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return m_waiting && m_sleeps > sleeps; }));
        }
    }
    // Seconds left in the pending sleep, clamped at zero. Right after advanceTo to a tick
    // boundary, this is the monitor's full tick length.
    std::uint64_t lastTick() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deadline - (m_now < m_deadline ? m_now : m_deadline);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::uint64_t m_now = 0;
    std::uint64_t m_deadline = 0;
    std::uint64_t m_sleeps = 0;
    bool m_waiting = false;
    bool m_woken = false;
};

// Records what the monitor asked of it, into a log shared by the pools of a test.
class FakePool final : public KyMonitoredPool {
public:
    FakePool(std::string name, std::vector<std::string>* log, std::mutex* logLock)
        : m_name(std::move(name)), m_log(log), m_logLock(logLock) {}
    void monitorDumpStatistics() override {
        ++dumps;
        record("dump ");
    }
    void monitorRefreshParameters() override {
        ++refreshes;
        record("refresh ");
    }

    // Atomic because the monitor's thread writes them while the test thread reads them.
    std::atomic<int> dumps{0};
    std::atomic<int> refreshes{0};

private:
    // Entries read as the action, then the pool name, e.g. "dump p". The shared lock keeps entries
    // from several pools in the order they happened.
    void record(const char* what) {
        std::lock_guard<std::mutex> lock(*m_logLock);
        m_log->push_back(what + m_name);
    }
    std::string m_name;
    std::vector<std::string>* m_log;
    std::mutex* m_logLock;
};

class ThreadPoolMonitorTest : public kytest::StoreTest {
protected:
    // Installed here so that a pool registered by a test starts its monitor on the StepClock.
    void SetUp() override {
        StoreTest::SetUp();
        KyThreadPoolMonitor::setClockForTesting(clock_);
    }
    // Puts the real clock back before the store is torn down.
    void TearDown() override {
        KyThreadPoolMonitor::setClockForTesting(nullptr);
        StoreTest::TearDown();
    }
    // Writes both intervals to the Base section. A failed ASSERT_TRUE returns only from this
    // helper.
    void setIntervals(unsigned long monitor, unsigned long refresh) {
        KYPlatformInfo store;
        ASSERT_TRUE(store.setNumber("Base", "ThreadPoolMonitorIntervalSeconds", monitor));
        ASSERT_TRUE(store.setNumber("Base", "ThreadPoolRefreshIntervalSeconds", refresh));
    }

    // Tests that need time to restart at zero replace this with a fresh clock.
    std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
    std::vector<std::string> log_;
    std::mutex logLock_;
};

// In every row expectTick is the greatest common divisor of the two effective intervals. The
// expected counts are runFor divided by each interval, e.g. 42/7 = 6 dumps and 42/3 = 14
// refreshes.
struct IntervalCase {
    unsigned long monitor;  // as stored; 0 means the default
    unsigned long refresh;
    std::uint64_t runFor;
    std::uint64_t expectTick;
    int expectDumps;
    int expectRefreshes;
};

TEST_F(ThreadPoolMonitorTest, DumpsAndRefreshesFollowTheStoredIntervals) {
    const IntervalCase cases[] = {
        {600, 60, 600, 60, 1, 10},
        {60, 600, 600, 60, 10, 1},
        {0, 0, 1200, 60, 2, 20},  // 0 is the default, not a tick of 0
        {7, 3, 42, 1, 6, 14},
        {45, 30, 180, 15, 4, 6},  // two cycles of 90: elapsed restarts without losing a beat
        {5, 5, 20, 5, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.monitor) + "/" + std::to_string(c.refresh));
        // A fresh clock per case restarts time at zero. It must be installed before registerPool
        // starts the monitor.
        clock_ = std::make_shared<StepClock>();
        KyThreadPoolMonitor::setClockForTesting(clock_);
        setIntervals(c.monitor, c.refresh);
        FakePool pool("p", &log_, &logLock_);
        KyThreadPoolMonitor::registerPool(&pool, KyMonitoredPool::Kind::Pool);
        clock_->advanceTo(c.runFor);
        EXPECT_EQ(clock_->lastTick(), c.expectTick);
        EXPECT_EQ(pool.dumps.load(), c.expectDumps);
        EXPECT_EQ(pool.refreshes.load(), c.expectRefreshes);
        KyThreadPoolMonitor::unregisterPool(&pool);
        // Removing the only pool stops the monitor, so the next case starts a new one that reads
        // the intervals again.
        EXPECT_FALSE(KyThreadPoolMonitor::isRunning());
    }
}

// With no intervals written, the monitor reports 600 and 60 seconds and behaves accordingly.
TEST_F(ThreadPoolMonitorTest, AbsentIntervalsGiveTheDefaults) {
    FakePool pool("p", &log_, &logLock_);
    KyThreadPoolMonitor::registerPool(&pool, KyMonitoredPool::Kind::Pool);
    EXPECT_EQ(KyThreadPoolMonitor::monitorIntervalSeconds(), 600u);
    EXPECT_EQ(KyThreadPoolMonitor::refreshIntervalSeconds(), 60u);
    clock_->advanceTo(600);
    EXPECT_EQ(pool.dumps.load(), 1);
    EXPECT_EQ(pool.refreshes.load(), 10);
    KyThreadPoolMonitor::unregisterPool(&pool);
}

// Pool pools come before Pool2 pools in a walk, whatever the registration order. Pools of one kind
// keep their registration order, and each pool gets its dump before its refresh.
TEST_F(ThreadPoolMonitorTest, FirstKindPoolsAreWalkedBeforeSecondKindOnes) {
    setIntervals(10, 10);
    FakePool second("b", &log_, &logLock_);
    FakePool first("a", &log_, &logLock_);
    FakePool third("c", &log_, &logLock_);
    KyThreadPoolMonitor::registerPool(&second, KyMonitoredPool::Kind::Pool2);
    KyThreadPoolMonitor::registerPool(&first, KyMonitoredPool::Kind::Pool);
    KyThreadPoolMonitor::registerPool(&third, KyMonitoredPool::Kind::Pool);
    KyThreadPoolMonitor::registerPool(&first, KyMonitoredPool::Kind::Pool);  // ignored
    clock_->advanceTo(10);
    {
        std::lock_guard<std::mutex> lock(logLock_);
        // Both intervals are 10, so the single walk at 10 dumps and refreshes every pool. "a"
        // appears once, so the repeated registration added nothing.
        EXPECT_EQ(log_, (std::vector<std::string>{"dump a", "refresh a", "dump c", "refresh c",
                                                  "dump b", "refresh b"}));
    }
    for (auto* pool : {&first, &second, &third}) {
        KyThreadPoolMonitor::unregisterPool(pool);
    }
    EXPECT_FALSE(KyThreadPoolMonitor::isRunning());
}

// Uses the real clock. A pool blocked inside its dump keeps unregisterPool from returning until it
// is released, and no later walk calls it.
TEST_F(ThreadPoolMonitorTest, UnregisteringWaitsForAWalkInProgressAndNothingCallsThePoolAfter) {
    setIntervals(1, 1);
    KyThreadPoolMonitor::setClockForTesting(nullptr);  // real one-second ticks

    struct SlowPool final : KyMonitoredPool {
        std::atomic<bool> inDump{false};
        std::atomic<bool> release{false};
        std::atomic<bool> gone{false};
        std::atomic<bool> calledAfterGone{false};
        void monitorDumpStatistics() override {
            if (gone) {
                calledAfterGone = true;
            }
            inDump = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        void monitorRefreshParameters() override {}
    } pool;
    FakePool other("o", &log_, &logLock_);
    KyThreadPoolMonitor::registerPool(&other, KyMonitoredPool::Kind::Pool);
    // Registered second, so other is walked first and keeps counting dumps after pool is removed.
    KyThreadPoolMonitor::registerPool(&pool, KyMonitoredPool::Kind::Pool);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to ten seconds until the monitor is inside pool's dump.
    while (!pool.inDump && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(pool.inDump);

    std::atomic<bool> unregistered{false};
    std::thread remover([&] {
        KyThreadPoolMonitor::unregisterPool(&pool);
        unregistered = true;
    });
    // Gives the remover time to reach the point where it blocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unregistered.load());  // the walk still holds the pool
    pool.release = true;
    remover.join();
    // Set only after unregisterPool has returned; any dump call from here on sets calledAfterGone.
    pool.gone = true;
    // Another full tick and a bit: the monitor runs on, without the removed pool.
    const int dumpsBefore = other.dumps.load();
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Two further dumps of other mean at least one walk began entirely after gone was set.
    while (other.dumps.load() < dumpsBefore + 2 && std::chrono::steady_clock::now() < later) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(other.dumps.load(), dumpsBefore + 2);
    EXPECT_FALSE(pool.calledAfterGone.load());
    KyThreadPoolMonitor::unregisterPool(&other);
}

TEST_F(ThreadPoolMonitorTest, TheLastPoolStopsTheMonitorAndTheNextStartsANewOne) {
    setIntervals(600, 60);
    FakePool pool("p", &log_, &logLock_);
    // Unregistering a pool that was never registered leaves the monitor stopped.
    KyThreadPoolMonitor::unregisterPool(&pool);  // never registered: ignored
    EXPECT_FALSE(KyThreadPoolMonitor::isRunning());

    KyThreadPoolMonitor::registerPool(&pool, KyMonitoredPool::Kind::Pool);
    EXPECT_TRUE(KyThreadPoolMonitor::isRunning());
    KyThreadPoolMonitor::unregisterPool(&pool);
    EXPECT_FALSE(KyThreadPoolMonitor::isRunning());
    // With no monitor running, the interval reads as 0.
    EXPECT_EQ(KyThreadPoolMonitor::monitorIntervalSeconds(), 0u);

    // A new monitor reads the intervals again.
    setIntervals(20, 10);
    // A fresh clock starts at zero with none of the first monitor's sleep state.
    clock_ = std::make_shared<StepClock>();
    KyThreadPoolMonitor::setClockForTesting(clock_);
    KyThreadPoolMonitor::registerPool(&pool, KyMonitoredPool::Kind::Pool2);
    EXPECT_EQ(KyThreadPoolMonitor::monitorIntervalSeconds(), 20u);
    EXPECT_EQ(KyThreadPoolMonitor::refreshIntervalSeconds(), 10u);
    // 20/20 gives one dump and 20/10 gives two refreshes, here for a Pool2 registration.
    clock_->advanceTo(20);
    EXPECT_EQ(pool.dumps.load(), 1);
    EXPECT_EQ(pool.refreshes.load(), 2);
    KyThreadPoolMonitor::unregisterPool(&pool);
}

TEST_F(ThreadPoolMonitorTest, ManyPoolsComingAndGoingLeaveNoMonitorBehind) {
    setIntervals(1, 1);
    KyThreadPoolMonitor::setClockForTesting(nullptr);
    std::vector<std::thread> threads;
    // Four threads each register and unregister 200 pools with the real clock, alternating kinds.
    // The monitor is started and stopped while the other threads race to do the same, and none may
    // be left running once all have joined.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each pool lives for one iteration and is unregistered before it is destroyed.
                FakePool pool("t" + std::to_string(t), &log_, &logLock_);
                KyThreadPoolMonitor::registerPool(
                    &pool, i % 2 ? KyMonitoredPool::Kind::Pool : KyMonitoredPool::Kind::Pool2);
                KyThreadPoolMonitor::unregisterPool(&pool);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(KyThreadPoolMonitor::isRunning());
}

// found holds the stored values, and min, max and timeout are the pool's current ones. The expect
// fields and flags give what kyApplyPoolOverrides should leave and report.
struct OverrideCase {
    const char* what;
    KyPoolOverrides found;
    unsigned int min, max;
    unsigned long timeout;
    unsigned int expectMin, expectMax;
    unsigned long expectTimeout;
    bool minChanged, maxChanged, timeoutChanged;
};

TEST(PoolOverridesTest, AppliesOnlyConsistentLimits) {
    // A negative argument marks a value as not found: its has flag is false and its value 0.
    auto found = [](int min, int max, long timeout) {
        KyPoolOverrides f;
        f.hasMin = min >= 0;
        f.minCount = min >= 0 ? static_cast<unsigned>(min) : 0;
        f.hasMax = max >= 0;
        f.maxCount = max >= 0 ? static_cast<unsigned>(max) : 0;
        f.hasTimeout = timeout >= 0;
        f.timeoutSeconds = timeout >= 0 ? static_cast<unsigned long>(timeout) : 0;
        return f;
    };
    // A found minimum is taken only if it is not above the maximum, which is the found one when
    // that is taken too (12 under 16). A found maximum is refused below the current minimum (1
    // under 2) but kept when only the found minimum clashes (5 with 6). The timeout is taken as
    // found, and a value equal to the current one reports no change.
    const OverrideCase cases[] = {
        {"nothing found", found(-1, -1, -1), 2, 8, 30, 2, 8, 30, false, false, false},
        {"min within max", found(4, -1, -1), 2, 8, 30, 4, 8, 30, true, false, false},
        {"min above max refused", found(9, -1, -1), 2, 8, 30, 2, 8, 30, false, false, false},
        {"min checked against the new max", found(12, 16, -1), 2, 8, 30, 12, 16, 30, true, true,
         false},
        {"min above the found max refused, the max still fits", found(6, 5, -1), 2, 8, 30, 2, 5, 30,
         false, true, false},
        {"max below the current min refused", found(-1, 1, -1), 2, 8, 30, 2, 8, 30, false, false,
         false},
        {"equal values change nothing", found(2, 8, 30), 2, 8, 30, 2, 8, 30, false, false, false},
        {"timeout adopted", found(-1, -1, 0xFFFFFFFF), 2, 8, 30, 2, 8, 0xFFFFFFFF, false, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned int min = c.min, max = c.max;
        unsigned long timeout = c.timeout;
        // Updates the copies in place and reports, field by field, whether each changed.
        const KyPoolOverridesApplied applied = kyApplyPoolOverrides(c.found, min, max, timeout);
        EXPECT_EQ(min, c.expectMin);
        EXPECT_EQ(max, c.expectMax);
        EXPECT_EQ(timeout, c.expectTimeout);
        EXPECT_EQ(applied.minChanged, c.minChanged);
        EXPECT_EQ(applied.maxChanged, c.maxChanged);
        EXPECT_EQ(applied.timeoutChanged, c.timeoutChanged);
    }
}

class PoolOverridesStoreTest : public kytest::StoreTest {};

// Values sit in the Kyd section under the pool name joined by an underscore to the setting. So
// "Jobs" finds a minimum of 3, a timeout of 45 and no maximum.
TEST_F(PoolOverridesStoreTest, ReadsTheNamedPoolsValuesFromKyd) {
    KYPlatformInfo store;
    ASSERT_TRUE(store.setNumber("Kyd", "Jobs_MinThreads", 3));
    ASSERT_TRUE(store.setNumber("Kyd", "Jobs_Timeout", 45));
    const KyPoolOverrides f = kyReadPoolOverrides("Jobs");
    EXPECT_TRUE(f.hasMin);
    EXPECT_EQ(f.minCount, 3u);
    EXPECT_FALSE(f.hasMax);
    EXPECT_TRUE(f.hasTimeout);
    EXPECT_EQ(f.timeoutSeconds, 45u);

    // A name with no stored values, empty or unrelated, finds none of the three.
    for (const char* name : {"", "Other"}) {
        const KyPoolOverrides none = kyReadPoolOverrides(name);
        EXPECT_FALSE(none.hasMin || none.hasMax || none.hasTimeout) << name;
    }
    // A null name is accepted and finds nothing.
    EXPECT_FALSE(kyReadPoolOverrides(nullptr).hasMin);
}

}  // namespace
