// The process-wide pool monitor: one thread that every so often has each named thread
// pool log its statistics and re-read its registry overrides.
//
// The monitor exists while at least one pool is registered: the first registration
// creates and starts it, the last unregistration stops and joins its thread (holding no
// lock while it waits). It reads two intervals from the registry section "Base" when it
// starts: "ThreadPoolMonitorIntervalSeconds" (statistics, default 600) and
// "ThreadPoolRefreshIntervalSeconds" (registry overrides, default 60); a value of 0 or an
// absent one means the default. The thread sleeps one tick at a time, the greatest common
// divisor of the two intervals, counting elapsed seconds in 64 bits and starting again
// from 0 at their least common multiple.
//
// Pools are walked in two passes, every pool of kind Pool first, then every pool of kind
// Pool2, each in the order it registered. A walk holds the monitor's lock: once
// unregisterPool returns, the monitor never calls that pool again, so a pool unregisters
// first thing in its destructor, before any of its own state goes. At exit() the monitor
// stops (after a walk in progress) and no new one starts, so a pool never destroyed is not
// walked while the process's statics are torn down.
#pragma once

#include <cstdint>
#include <memory>

// What the monitor asks of a pool. Both calls come from the monitor's thread, one pool at
// a time, with the monitor's lock held: they must not register or unregister a pool.
class KyMonitoredPool {
public:
    enum class Kind { Pool, Pool2 };

    // Writes the pool's statistics lines for the interval now ending and starts the next.
    virtual void monitorDumpStatistics() = 0;
    // Re-reads the pool's registry overrides of its limits and time-out.
    virtual void monitorRefreshParameters() = 0;

protected:
    ~KyMonitoredPool() = default;
};

class KyThreadPoolMonitor {
public:
    // Where the monitor's thread waits between ticks. Tests step one of their own.
    class Clock {
    public:
        virtual ~Clock() = default;
        // Waits up to `seconds`; true when that time passed, false when wake() ended the
        // wait first (a wake with nobody waiting makes the next wait return false).
        virtual bool sleepFor(std::uint64_t seconds) = 0;
        virtual void wake() = 0;
    };

    // Adds the pool (once; a second registration of the same pool is ignored), starting
    // the monitor when it is the first.
    static void registerPool(KyMonitoredPool* pool, KyMonitoredPool::Kind kind);
    // Removes the pool, waiting for a walk in progress; stops and joins the monitor when
    // it was the last. A pool that is not registered is ignored.
    static void unregisterPool(KyMonitoredPool* pool);

    // Whether the monitor's thread exists now, and the intervals it runs with (0 while it
    // does not).
    static bool isRunning();
    static std::uint64_t monitorIntervalSeconds();
    static std::uint64_t refreshIntervalSeconds();

    // The clock of the next monitor to start (null: the steady clock). Tests only; the
    // running monitor keeps the clock it started with.
    static void setClockForTesting(std::shared_ptr<Clock> clock);
};

// The registry overrides of a named pool, shared by both kinds of pool: the numbers
// <name>"_MinThreads", <name>"_MaxThreads" and <name>"_Timeout" in section "Kyd".
struct KyPoolOverrides {
    bool hasMin = false;
    bool hasMax = false;
    bool hasTimeout = false;
    unsigned int minCount = 0;
    unsigned int maxCount = 0;
    unsigned long timeoutSeconds = 0;
};

// Reads the overrides (a value that cannot be read counts as absent). Reads the registry:
// call it holding no pool lock.
KyPoolOverrides kyReadPoolOverrides(const char* poolName);

// What kyApplyPoolOverrides changed.
struct KyPoolOverridesApplied {
    bool minChanged = false;
    bool maxChanged = false;
    bool timeoutChanged = false;
};

// Applies the overrides to a pool's limits, under the pool's own lock: a found minimum
// that is not above the maximum that will hold (the found maximum, else the current one)
// and differs from the current minimum is adopted; then a found maximum that is not below
// the (possibly new) minimum and differs from the current maximum; then a found time-out.
KyPoolOverridesApplied kyApplyPoolOverrides(const KyPoolOverrides& found, unsigned int& minCount,
                                            unsigned int& maxCount, unsigned long& timeoutSeconds);

// Writes the lines "Threadpool [%s]. Default min count changed to [%u]", "... max count
// ..." and, with `logTimeout`, "Threadpool [%s]. Default timeout changed to [%lu]" for what
// changed. Call it after releasing the pool's lock.
void kyLogPoolOverrides(const char* poolName, const KyPoolOverridesApplied& applied,
                        unsigned int minCount, unsigned int maxCount, unsigned long timeoutSeconds,
                        bool logTimeout);
