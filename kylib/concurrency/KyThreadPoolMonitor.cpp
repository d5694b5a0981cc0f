#include "kylib/concurrency/KyThreadPoolMonitor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kylib/diagnostics/EvDebug.h"
#include "kylib/platforminfo/KYPlatformInfo.h"

namespace {

constexpr std::uint64_t kDefaultMonitorInterval = 600;
constexpr std::uint64_t kDefaultRefreshInterval = 60;

class SteadyClock final : public KyThreadPoolMonitor::Clock {
public:
    bool sleepFor(std::uint64_t seconds) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A tick never exceeds 2^32 seconds, which steady_clock's nanoseconds hold easily.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        const bool woken = m_cond.wait_until(lock, deadline, [this] { return m_woken; });
        m_woken = false;
        return !woken;
    }
    void wake() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_woken = false;
};

// One monitor thread's life: created by the first registration, ended by the last.
struct Runner {
    std::shared_ptr<KyThreadPoolMonitor::Clock> clock;
    std::uint64_t monitorInterval = 0;
    std::uint64_t refreshInterval = 0;
    // Set under the state's lock, read by the thread without it between ticks.
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct MonitorState {
    std::mutex lock;
    std::vector<std::pair<KyMonitoredPool*, KyMonitoredPool::Kind>> pools;
    std::unique_ptr<Runner> runner;
    std::shared_ptr<KyThreadPoolMonitor::Clock> testClock;
    // Set by the exit handler: from then on no monitor starts.
    bool exiting = false;
    bool exitHandlerSet = false;
};

// Never destroyed: a pool that a static destructor or an exit handler ends still finds
// the monitor's state in one piece.
MonitorState& state() {
    static MonitorState* const s = new MonitorState;
    return *s;
}

std::uint64_t readInterval(KYPlatformInfo& store, const char* name, std::uint64_t fallback) {
    unsigned long value = 0;
    if (!store.getNumber("Base", name, &value) || value == 0) {
        return fallback;
    }
    return value;
}

void walk(MonitorState& s, bool dump, bool refresh) {
    for (auto kind : {KyMonitoredPool::Kind::Pool, KyMonitoredPool::Kind::Pool2}) {
        for (const auto& [pool, poolKind] : s.pools) {
            if (poolKind != kind) {
                continue;
            }
            if (dump) {
                pool->monitorDumpStatistics();
            }
            if (refresh) {
                pool->monitorRefreshParameters();
            }
        }
    }
}

void run(Runner* r) {
    const std::uint64_t tick = std::gcd(r->monitorInterval, r->refreshInterval);
    const std::uint64_t cycle = std::lcm(r->monitorInterval, r->refreshInterval);
    std::uint64_t elapsed = 0;
    while (!r->stop.load(std::memory_order_acquire)) {
        if (!r->clock->sleepFor(tick)) {
            continue;  // woken: look at the stop flag again
        }
        elapsed += tick;
        const bool dump = elapsed % r->monitorInterval == 0;
        const bool refresh = elapsed % r->refreshInterval == 0;
        if (dump || refresh) {
            MonitorState& s = state();
            std::lock_guard<std::mutex> lock(s.lock);
            // The last pool may have gone, and a new monitor started, while this one waited
            // for the lock: a stopped monitor walks nothing.
            if (!r->stop.load(std::memory_order_relaxed)) {
                walk(s, dump, refresh);
            }
        }
        if (elapsed >= cycle) {
            elapsed = 0;
        }
    }
}

void stopAndJoin(std::unique_ptr<Runner> ending) {
    // Joined holding no lock: the thread may be waiting for the state's lock to walk.
    ending->clock->wake();
    if (ending->thread.get_id() == std::this_thread::get_id()) {
        // Only a pool hook could get here, which the header forbids; never join oneself.
        ending->thread.detach();
        ending.release();  // the detached thread still reads it
        return;
    }
    ending->thread.join();
}

// A pool nobody destroyed must not be walked while exit() tears down the statics its
// hooks use (the debug log, the store): the monitor ends before them.
void stopAtExit() {
    MonitorState& s = state();
    std::unique_ptr<Runner> ending;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        s.exiting = true;
        if (!s.runner) {
            return;
        }
        ending = std::move(s.runner);
        ending->stop.store(true, std::memory_order_release);
    }
    stopAndJoin(std::move(ending));
}

}  // namespace

void KyThreadPoolMonitor::registerPool(KyMonitoredPool* pool, KyMonitoredPool::Kind kind) {
    if (pool == nullptr) {
        return;
    }
    MonitorState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    for (const auto& entry : s.pools) {
        if (entry.first == pool) {
            return;
        }
    }
    s.pools.emplace_back(pool, kind);
    if (s.runner || s.exiting) {
        return;
    }
    if (!s.exitHandlerSet) {
        s.exitHandlerSet = std::atexit(stopAtExit) == 0;
    }
    auto runner = std::make_unique<Runner>();
    runner->clock = s.testClock ? s.testClock : std::make_shared<SteadyClock>();
    KYPlatformInfo store(0, 0);
    runner->monitorInterval =
        readInterval(store, "ThreadPoolMonitorIntervalSeconds", kDefaultMonitorInterval);
    runner->refreshInterval =
        readInterval(store, "ThreadPoolRefreshIntervalSeconds", kDefaultRefreshInterval);
    EvDebug().DebugLvl("KyThreadPoolMonitor::Start", 3,
                       "Thread pool monitor interval [%u] seconds, Refresh interval [%u] seconds",
                       static_cast<unsigned>(runner->monitorInterval),
                       static_cast<unsigned>(runner->refreshInterval));
    Runner* raw = runner.get();
    try {
        runner->thread = std::thread(run, raw);
    } catch (const std::system_error& e) {
        // The pools work without their statistics; the next registration tries again.
        EvDebug().Error("KyThreadPoolMonitor::Start", "Failed to start the pool monitor: %s",
                        e.what());
        return;
    }
    s.runner = std::move(runner);
}

void KyThreadPoolMonitor::unregisterPool(KyMonitoredPool* pool) {
    MonitorState& s = state();
    std::unique_ptr<Runner> ending;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        auto it = std::find_if(s.pools.begin(), s.pools.end(),
                               [pool](const auto& entry) { return entry.first == pool; });
        if (it == s.pools.end()) {
            return;
        }
        s.pools.erase(it);
        if (!s.pools.empty() || !s.runner) {
            return;
        }
        ending = std::move(s.runner);
        ending->stop.store(true, std::memory_order_release);
    }
    stopAndJoin(std::move(ending));
}

bool KyThreadPoolMonitor::isRunning() {
    MonitorState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.runner != nullptr;
}

std::uint64_t KyThreadPoolMonitor::monitorIntervalSeconds() {
    MonitorState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.runner ? s.runner->monitorInterval : 0;
}

std::uint64_t KyThreadPoolMonitor::refreshIntervalSeconds() {
    MonitorState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.runner ? s.runner->refreshInterval : 0;
}

void KyThreadPoolMonitor::setClockForTesting(std::shared_ptr<Clock> clock) {
    MonitorState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.testClock = std::move(clock);
}

KyPoolOverrides kyReadPoolOverrides(const char* poolName) {
    KyPoolOverrides found;
    if (poolName == nullptr || *poolName == '\0') {
        return found;
    }
    // Absent overrides are the usual case: the store must not log each miss.
    KYPlatformInfo store(0, 0);
    const std::string name(poolName);
    found.hasMin = store.getNumber("Kyd", (name + "_MinThreads").c_str(), &found.minCount) != 0;
    found.hasMax = store.getNumber("Kyd", (name + "_MaxThreads").c_str(), &found.maxCount) != 0;
    found.hasTimeout =
        store.getNumber("Kyd", (name + "_Timeout").c_str(), &found.timeoutSeconds) != 0;
    return found;
}

KyPoolOverridesApplied kyApplyPoolOverrides(const KyPoolOverrides& found, unsigned int& minCount,
                                            unsigned int& maxCount, unsigned long& timeoutSeconds) {
    KyPoolOverridesApplied applied;
    const unsigned int maxToHold = found.hasMax ? found.maxCount : maxCount;
    if (found.hasMin && found.minCount <= maxToHold && found.minCount != minCount) {
        minCount = found.minCount;
        applied.minChanged = true;
    }
    if (found.hasMax && found.maxCount >= minCount && found.maxCount != maxCount) {
        maxCount = found.maxCount;
        applied.maxChanged = true;
    }
    if (found.hasTimeout) {
        applied.timeoutChanged = found.timeoutSeconds != timeoutSeconds;
        timeoutSeconds = found.timeoutSeconds;
    }
    return applied;
}

void kyLogPoolOverrides(const char* poolName, const KyPoolOverridesApplied& applied,
                        unsigned int minCount, unsigned int maxCount, unsigned long timeoutSeconds,
                        bool logTimeout) {
    static constexpr const char* kTag = "KyThreadPool::refreshParameters";
    if (applied.minChanged) {
        EvDebug().DebugLvl(kTag, 1, "Threadpool [%s]. Default min count changed to [%u]", poolName,
                           minCount);
    }
    if (applied.maxChanged) {
        EvDebug().DebugLvl(kTag, 1, "Threadpool [%s]. Default max count changed to [%u]", poolName,
                           maxCount);
    }
    if (logTimeout && applied.timeoutChanged) {
        EvDebug().DebugLvl(kTag, 1, "Threadpool [%s]. Default timeout changed to [%lu]", poolName,
                           timeoutSeconds);
    }
}
