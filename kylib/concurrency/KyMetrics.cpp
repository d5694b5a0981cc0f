/*
 * Keeps named statistics (KyStat) grouped into per-instance sets (KyMetrics) that a process-wide
 * collector state owns under a (module, instance) key, and writes them to the debug log as
 * parseable lines. Initialize decides once, from registry flags, whether collection is on;
 * registration returns null until then, so it must come first. Updates go either through a held
 * KyStat* with relaxed atomics and no lock, or by name under the shared lock, which also guards
 * every instance's names and stat map. A logging thread dumps every instance periodically, and
 * explicit dumps do one instance. Log lines are built under the lock and written only after it is
 * released.
 */
#include "kylib/concurrency/KyMetrics.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kylib/concurrency/KySync.h"
#include "kylib/concurrency/KyThread.h"
#include "kylib/diagnostics/EvDebug.h"
#include "kylib/platforminfo/KYPlatformInfo.h"
#include "os/System.h"

namespace {

// Registry section holding the enable flags and the logging thread's period, as read by
// decideEnabled and loggingThread.
constexpr const char* kSection = "PerformanceMetrics";
// The logging thread's period when the registry names none.
constexpr unsigned long kDefaultFrequencyMs = 60000;
// Levels of the collector's own lines.
constexpr int kLevelNotice = 3;
constexpr int kLevelDetail = 5;
// Dump lines are what tools parse: written whatever the log's level.
constexpr int kLevelDump = 0;

using InstanceKey = std::pair<std::string, std::string>;  // module, instance

// The collector's state lives on the heap and is never destroyed: the logging thread may
// still run while static destructors do, and an exit handler must find it intact.
struct CollectorState {
    // One lock for the instance map, the context and every KyMetrics' stat map, names and
    // parameters; KyMetrics methods take this same lock rather than one of their own.
    KyCriticalSection lock;
    // The map owns each instance, so a KyMetrics* from registration stays valid until deregister
    // or ResetForTesting destroys it; single-name registrations use an empty module as the key's
    // first part.
    std::map<InstanceKey, std::unique_ptr<KyMetrics>> instances KY_GUARDED_BY(lock);
    std::string context KY_GUARDED_BY(lock);
    // Read without the lock on every by-name call, so a disabled collector costs one atomic load.
    std::atomic<bool> enabled{false};

    // Serialises Initialize, StopThreadSignal and ResetForTesting (never taken on an
    // update or dump path).
    std::mutex control;
    // The enable decision and context are made once; later Initialize calls only start the thread
    // again.
    bool initialized = false;
    // Set only when atexit succeeded, so a failed registration is tried again on the next
    // successful thread start.
    bool exitHandlerSet = false;
    KyThread thread;
    // The process that started the thread: a forked child holds no such thread.
    std::atomic<long> threadProcess{0};
    // Lets stopThreadLocked tell whether it is running on the logging thread itself, which cannot
    // join itself.
    std::atomic<unsigned> threadId{0};

    // The logging loop's condition; cleared before the stop event is signalled so the thread
    // leaves after its current wait.
    std::atomic<bool> run{false};
    KyMonitor stopEvent;
    // Set under stopEvent so a waiting thread cannot miss it; Initialize clears it again before
    // starting a new thread.
    bool stopSignalled KY_GUARDED_BY(stopEvent) = false;
};

CollectorState& state() {
    // C++ runs this initialiser once even when threads race to the first call; the object is never
    // deleted.
    static CollectorState* s = new CollectorState;
    return *s;
}

// A clock in seconds that tests can install through SetClock; null means steady seconds.
std::atomic<std::int64_t (*)()> g_clock{nullptr};

// Whole seconds from an unspecified steady epoch: only differences between two values mean
// anything, which is all StartTime/StopTime and the reset intervals use.
std::int64_t steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Two passes over the arguments: the first only measures, on a copy, because a va_list cannot be
// reused after vsnprintf consumes it. The buffer gets n+1 bytes for the terminating NUL and is
// trimmed back to n, so "%s=%ld" with "a" and 5 gives n=3, a 4-byte buffer and the string "a=5". A
// formatting error or empty result yields an empty string, which writeLine skips.
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[0], out.size(), fmt, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

void writeLine(const char* tag, int level, const std::string& text) {
    // Empty text means nothing to log: callers leave their line empty on success and call this
    // unconditionally.
    if (!text.empty())
        EvDebug().DebugLvl(tag, level, "%s", text.c_str());
}

std::string notFoundLine(const std::string& name, const std::string& instance,
                         const std::string& module) {
    return format(
        "The observation/counter [%s] is not found for instance [%s] module [%s], the "
        "operation on observation/counter is called without adding "
        "observation/counter, we are returning NULL pointer.",
        name.c_str(), instance.c_str(), module.c_str());
}

std::string unknownInstanceLine(const std::string& context, const std::string& module,
                                const std::string& instance) {
    return module.empty()
               ? format("Context=\"%s\" Instance=\"%s\" is not registered.", context.c_str(),
                        instance.c_str())
               : format("Context=\"%s\" Module=\"%s\" Instance=\"%s\" is not registered.",
                        context.c_str(), module.c_str(), instance.c_str());
}

// Case-folding std::search; chars are cast to unsigned char because toupper on a negative char is
// undefined.
bool containsIgnoringCase(const std::string& text, const std::string& part) {
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

// A registry flag that is there and non-zero.
bool registryFlag(KYPlatformInfo& store, const char* section, const std::string& name) {
    long value = 0;
    // A missing entry and a present 0 both count as false.
    return store.getNumber(section, name.c_str(), &value) && value != 0;
}

std::string processNameForMetrics() {
    // The debug log's name for the process once it is open; the executable's name before.
    std::string name = EvDebug::getProcessName();
    return name.empty() ? kyos::processName() : name;
}

}  // namespace

// =========================================================================================
// KyStat

KyStat::KyStat(const std::string& name, KyStatType type, KyStatLogType logType,
               KyResetType resetType, int interval, std::int64_t now)
    : m_name(name),
      m_type(type),
      m_logType(logType),
      m_resetType(resetType),
      m_interval(interval),
      m_lastReset(now) {}

// Each type keeps its own rule for a new value; the atomics are relaxed because only the value
// itself is shared, with no other data published through it.
void KyStat::Update(long v) {
    // The counter first, with nothing before its one atomic add: it is the hot path.
    if (m_type == KyStatCounter) {
        m_value.fetch_add(v, std::memory_order_relaxed);
        return;
    }
    // Starting guess for the compare-exchange loops below; each failed compare_exchange_weak
    // reloads current, so the loop condition is rechecked against the latest value.
    long current = m_value.load(std::memory_order_relaxed);
    switch (m_type) {
        case KyStatMinimum:
            // 0 is "no value yet": without that the first value could never get in.
            if (v <= 0)
                return;
            // Stores v only while it beats the current value or the slot is empty. With current 7
            // and v 3 the 3 goes in; with current 3 and v 5 nothing changes; after a reset current
            // is LONG_MAX, so any positive v gets in.
            while ((current == 0 || v < current) &&
                   !m_value.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
            }
            break;
        case KyStatMaximum:
            // A value at or below the current one leaves it alone; after a reset to 0 this
            // includes every negative value.
            while (v > current &&
                   !m_value.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
            }
            break;
        // Any other type keeps the last value given.
        default:
            m_value.store(v, std::memory_order_relaxed);
            break;
    }
}

// Stores whatever type the stat has, bypassing the minimum and maximum rules of Update.
void KyStat::Set(long v) {
    m_value.store(v, std::memory_order_relaxed);
}

// Adds whatever type the stat has, so on a minimum or maximum it shifts the kept value rather than
// competing with it.
void KyStat::Increment(long v) {
    m_value.fetch_add(v, std::memory_order_relaxed);
}

// The start time is in the collector's seconds, so durations are whole seconds.
void KyStat::StartTime() {
    m_start.store(KyMetricsCollector::now(), std::memory_order_relaxed);
}

void KyStat::StopTime() {
    // Exchanging in kNotStarted makes a StopTime without a StartTime do nothing, and of two
    // concurrent StopTime calls only one sees the start.
    std::int64_t start = m_start.exchange(kNotStarted, std::memory_order_relaxed);
    if (start == kNotStarted)
        return;
    // Clamped to 0 below and LONG_MAX above so it fits a long; start 100 and now 103 give e=3.
    std::int64_t elapsed = std::max<std::int64_t>(0, KyMetricsCollector::now() - start);
    long e = static_cast<long>(std::min<std::int64_t>(elapsed, LONG_MAX));
    long current = m_value.load(std::memory_order_relaxed);
    switch (m_type) {
        case KyStatLongestDuration:
            while (e > current &&
                   !m_value.compare_exchange_weak(current, e, std::memory_order_relaxed)) {
            }
            break;
        case KyStatShortestDuration:
            // A zero-second duration is dropped, since 0 is the "no value yet" mark for the
            // shortest duration.
            if (e <= 0)
                return;
            while ((current == 0 || e < current) &&
                   !m_value.compare_exchange_weak(current, e, std::memory_order_relaxed)) {
            }
            break;
        case KyStatLastDuration:
            m_value.store(e, std::memory_order_relaxed);
            break;
        // Timing a stat of another type records nothing; the start is still consumed.
        default:
            break;
    }
}

// LONG_MAX is the internal mark left by a reset of a minimum type; readers see kResetMinimumValue
// instead.
long KyStat::visible(KyStatType type, long raw) {
    if ((type == KyStatMinimum || type == KyStatShortestDuration) && raw == LONG_MAX)
        return kResetMinimumValue;
    return raw;
}

long KyStat::getValue() const {
    return visible(m_type, m_value.load(std::memory_order_relaxed));
}

// Minimum types reset to LONG_MAX so that the next positive value always wins; the others reset to
// 0.
long KyStat::resetValue() const {
    return (m_type == KyStatMinimum || m_type == KyStatShortestDuration) ? LONG_MAX : 0;
}

// Called under the shared lock, which also guards m_lastReset. A snapshot is never reset;
// KyResetOnDump resets on every dump; any type other than KyResetNever resets once strictly more
// than m_interval seconds have passed. With interval 60 and a last reset at 100, a dump at 160
// keeps the value and one at 161 resets it and records 161.
long KyStat::takeForDump(std::int64_t now) {
    bool reset = false;
    if (m_type != KyStatSnapShot) {
        int kind = m_resetType;
        if (kind == KyResetOnDump) {
            reset = true;
        } else if (kind != KyResetNever && now - m_lastReset > m_interval) {
            reset = true;
            m_lastReset = now;
        }
    }
    // The exchange returns what accumulated before the reset, so a reset-on-dump counter updated
    // five times by 1 dumps 5 and starts again from 0.
    long raw = reset ? m_value.exchange(resetValue(), std::memory_order_acq_rel)
                     : m_value.load(std::memory_order_acquire);
    return visible(m_type, raw);
}

// =========================================================================================
// KyMetrics

KyMetrics::KyMetrics(const std::string& module, const std::string& instance)
    : m_module(module), m_instance(instance) {}

KyMetrics::~KyMetrics() = default;

// The caller holds the shared lock; a miss fills the not-found line for the caller to write after
// unlocking.
KyStat* KyMetrics::findLocked(const std::string& name, std::string* missingLine) {
    auto it = m_stats.find(name);
    if (it != m_stats.end())
        return it->second.get();
    if (missingLine)
        *missingLine = notFoundLine(name, m_instance, m_module);
    return nullptr;
}

// Runs the step under the shared lock and writes any not-found line only after the lock is
// released.
template <class Step>
void KyMetrics::onStat(const char* tag, const std::string& name, Step step) {
    std::string missing;
    {
        KyCriticalSectionLock lock(&state().lock);
        if (KyStat* stat = findLocked(name, &missing))
            step(*stat);
    }
    writeLine(tag, kLevelNotice, missing);
}

// The short forms default to periodic logging, no reset and a 0 interval.
void KyMetrics::AddObservation(const std::string& name, KyStatType type) {
    AddObservation(name, type, KyStatLogPeriodic, KyResetNever, 0);
}
void KyMetrics::AddObservation(const std::string& name, KyStatType type, KyStatLogType logType) {
    AddObservation(name, type, logType, KyResetNever, 0);
}
void KyMetrics::AddObservation(const std::string& name, KyStatType type, KyResetType resetType,
                               int interval) {
    AddObservation(name, type, KyStatLogPeriodic, resetType, interval);
}
void KyMetrics::AddObservation(const std::string& name, KyStatType type, KyStatLogType logType,
                               KyResetType resetType, int interval) {
    // The creation time is read before the lock is taken and becomes the stat's first reset time
    // for interval resets.
    std::int64_t now = KyMetricsCollector::now();
    KyCriticalSectionLock lock(&state().lock);
    // A repeated name is ignored silently: the first type, log type and reset settings stay.
    if (m_stats.count(name))
        return;
    m_stats.emplace(
        name, std::unique_ptr<KyStat>(new KyStat(name, type, logType, resetType, interval, now)));
}

void KyMetrics::Update(const std::string& name, long value) {
    // Takes the lock and looks the name up on every call, unlike Update on a held KyStat*.
    onStat("KyMetrics::Update", name, [value](KyStat& s) { s.Update(value); });
}
void KyMetrics::Set(const std::string& name, long value) {
    onStat("KyMetrics::Set", name, [value](KyStat& s) { s.Set(value); });
}
void KyMetrics::Increment(const std::string& name, long value) {
    onStat("KyMetrics::Increment", name, [value](KyStat& s) { s.Increment(value); });
}
void KyMetrics::IncrementByOne(const std::string& name) {
    onStat("KyMetrics::IncrementByOne", name, [](KyStat& s) { s.Increment(1); });
}
void KyMetrics::DecrementByOne(const std::string& name) {
    onStat("KyMetrics::DecrementByOne", name, [](KyStat& s) { s.Increment(-1); });
}
void KyMetrics::StartTime(const std::string& name) {
    onStat("KyMetrics::StartTime", name, [](KyStat& s) { s.StartTime(); });
}
void KyMetrics::StopTime(const std::string& name) {
    onStat("KyMetrics::StopTime", name, [](KyStat& s) { s.StopTime(); });
}
void KyMetrics::SetObservationParameters(const std::string& name, const std::string& text) {
    // Written under the shared lock, which collectLocked also holds when it reads the parameters.
    onStat("KyMetrics::SetObservationParameters", name,
           [&text](KyStat& s) { s.m_parameters = text; });
}
void KyMetrics::getValue(const std::string& name, long& value) {
    // A missing name leaves value as it was and logs a notice.
    onStat("KyMetrics::getValue", name, [&value](KyStat& s) { value = s.getValue(); });
}
// The stat is owned by this instance's map, so the pointer lasts as long as the instance; using it
// afterwards takes no lock.
KyStat* KyMetrics::FindStat(const std::string& name) {
    KyStat* found = nullptr;
    onStat("KyMetrics::FindStat", name, [&found](KyStat& s) { found = &s; });
    return found;
}

// An explicit dump: it takes every stat whose log type is not periodic-only, and it resets values
// just as the periodic dump does.
void KyMetrics::DumpStatistics() {
    std::vector<std::string> lines;
    {
        KyCriticalSectionLock lock(&state().lock);
        KyMetricsCollector::collectLocked(*this, false, KyMetricsCollector::now(), lines);
    }
    KyMetricsCollector::writeDumpLines(false, lines);
}

// The names are copied under the lock because deregister takes it again; if this instance is the
// registered one under that key, it is destroyed there, so this object must not be used after the
// call.
void KyMetrics::DeRegisterInstance() {
    std::string module, instance;
    {
        KyCriticalSectionLock lock(&state().lock);
        module = m_module;
        instance = m_instance;
    }
    KyMetricsCollector::deregister(module, instance);
}

// Renames this instance and moves its map entry to the new key. If the instance is not the one
// registered under its current key, only the names change. If the new key is already taken by a
// registered instance, nothing changes and a notice is logged. Renaming ("m","a") to ("m","b")
// while ("m","b") is free erases the old entry and inserts it again under the new key.
void KyMetrics::rename(const std::string& module, const std::string& instance) {
    CollectorState& st = state();
    std::string refused;
    {
        KyCriticalSectionLock lock(&st.lock);
        InstanceKey from(m_module, m_instance), to(module, instance);
        if (from == to)
            return;
        auto self = st.instances.find(from);
        bool registered = self != st.instances.end() && self->second.get() == this;
        if (registered && st.instances.count(to)) {
            refused = format(
                "Context=\"%s\" Module=\"%s\" Instance=\"%s\" already exists, not "
                "renaming Module=\"%s\" Instance=\"%s\".",
                st.context.c_str(), module.c_str(), instance.c_str(), m_module.c_str(),
                m_instance.c_str());
        } else {
            std::unique_ptr<KyMetrics> owned;
            if (registered) {
                // Ownership is moved out before the erase: erasing an entry still holding the
                // pointer would destroy this object.
                owned = std::move(self->second);
                st.instances.erase(self);
            }
            m_module = module;
            m_instance = instance;
            if (owned)
                st.instances.emplace(to, std::move(owned));
        }
    }
    // Both SetName and SetModuleName log under this one tag.
    writeLine("KyMetrics::SetName", kLevelNotice, refused);
}

void KyMetrics::SetName(const std::string& name) {
    rename(getModuleName(), name);
}
void KyMetrics::SetModuleName(const std::string& module) {
    rename(module, getName());
}

// Locked because rename can change the names from another thread.
std::string KyMetrics::getName() const {
    KyCriticalSectionLock lock(&state().lock);
    return m_instance;
}
std::string KyMetrics::getModuleName() const {
    KyCriticalSectionLock lock(&state().lock);
    return m_module;
}

// =========================================================================================
// KyMetricsCollector: enablement and the logging thread

std::int64_t KyMetricsCollector::now() {
    // The test clock when one is installed, otherwise steady seconds.
    std::int64_t (*clock)() = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : steadySeconds();
}

void KyMetricsCollector::SetClock(std::int64_t (*nowSeconds)()) {
    g_clock.store(nowSeconds, std::memory_order_release);
}

bool KyMetricsCollector::IsEnabled() {
    return state().enabled.load(std::memory_order_acquire);
}

bool KyMetricsCollector::IsLoggingThreadRunning() {
    CollectorState& st = state();
    // A forked child inherits run=true without the thread, so the process id must match as well.
    return st.run.load(std::memory_order_acquire) && st.threadProcess.load() == kyos::processId();
}

namespace {

// If Enable_ALL is present and 0, only a process whose Enable_<process> flag is set is measured;
// otherwise, with Enable_ALL absent or non-zero, every process is measured unless its
// Disable_<process> flag is set. So Enable_ALL=0 with Enable_foo=1 measures foo, and no Enable_ALL
// with Disable_foo=1 does not. The checks after the log line can still turn it off.
bool decideEnabled(const std::string& process) {
    KYPlatformInfo store;
    long all = 0;
    // A read that fails for another reason than "not there" was logged by the store; the
    // value is then unknown and counts as absent, the default.
    bool allPresent = store.getNumber(kSection, "Enable_ALL", &all) != 0;
    bool enabled = (allPresent && all == 0) ? registryFlag(store, kSection, "Enable_" + process)
                                            : !registryFlag(store, kSection, "Disable_" + process);
    writeLine("KyMetricsCollector::Initialize", kLevelDetail,
              enabled ? format("Performance Metrics collection is enabled for %s", process.c_str())
                      : format("Performance Metrics collection is explicitly disabled for %s",
                               process.c_str()));
    // Database engines are never measured. Names on other systems differ in case, so the
    // test ignores it.
    if (containsIgnoringCase(process, "ORACLE") || containsIgnoringCase(process, "db2sysc"))
        enabled = false;
    // This flag in another section turns collection off for every process.
    if (registryFlag(store, "FileSystemAgent", "nLaptopAgent"))
        enabled = false;
    return enabled;
}

// Registered with atexit so the logging thread is stopped and joined before exit proceeds.
void stopAtExit() {
    KyMetricsCollector::StopThreadSignal();
}

// Stops and joins the logging thread. Under `control`.
void stopThreadLocked(CollectorState& st) {
    // The run flag drops first; the signal and broadcast under the monitor then wake a thread
    // waiting out its period.
    st.run.store(false, std::memory_order_release);
    {
        KyMonitorLock lock(&st.stopEvent);
        st.stopSignalled = true;
        st.stopEvent.broadcast();
    }
    // No thread: only the flags needed resetting.
    if (!st.thread.threadInProgress())
        return;
    if (st.threadProcess != kyos::processId()) {
        // A forked child: the handle names a thread of the parent. Forget it unclosed.
        st.thread.handleThread(nullptr);
    } else if (KyThread::getCurrentThreadID() == st.threadId.load()) {
        st.thread.endThread();
    } else {
        st.thread.joinThread();
    }
    st.threadId.store(0);
}

}  // namespace

// The first call decides enablement and records the context; every call then starts the logging
// thread if collection is on and no thread runs in this process. StopThreadSignal only stops the
// thread and leaves collection enabled, which lets a caller register and update with no periodic
// dumps.
void KyMetricsCollector::Initialize() {
    CollectorState& st = state();
    std::lock_guard<std::mutex> control(st.control);
    if (!st.initialized) {
        std::string process = processNameForMetrics();
        bool enabled = decideEnabled(process);
        {
            KyCriticalSectionLock lock(&st.lock);
            st.context = process;
        }
        st.enabled.store(enabled, std::memory_order_release);
        st.initialized = true;
    }
    // A forked child inherits the run flag but not the thread: it starts its own.
    bool running = st.run.load() && st.threadProcess.load() == kyos::processId();
    if (!st.enabled.load() || running)
        return;
    // A thread left from an earlier stop on its own thread, or from the parent of a fork.
    if (st.thread.threadInProgress())
        stopThreadLocked(st);
    {
        KyMonitorLock lock(&st.stopEvent);
        // Cleared before run is set so the new thread's first wait is not cut short by an old
        // stop.
        st.stopSignalled = false;
    }
    st.run.store(true, std::memory_order_release);
    // On failure the run flag drops again; initialized stays true, so a later Initialize only
    // tries to start the thread again.
    if (!st.thread.createThread(&KyMetricsCollector::loggingThread, nullptr)) {
        st.run.store(false);
        EvDebug().Error("KyMetricsCollector::Initialize", "Cannot start the logging thread");
        return;
    }
    // Recorded for stopThreadLocked's choice between join, endThread and forgetting the handle.
    st.threadId.store(st.thread.getThreadID());
    st.threadProcess = kyos::processId();
    if (!st.exitHandlerSet)
        st.exitHandlerSet = std::atexit(&stopAtExit) == 0;
}

void KyMetricsCollector::StopThreadSignal() {
    CollectorState& st = state();
    std::lock_guard<std::mutex> control(st.control);
    stopThreadLocked(st);
}

// Reads the context once at start. The period comes from LoggingThreadFrequency_<context> in
// milliseconds, and a missing or 0 entry gives 60000. Each round dumps first, so the first dump
// happens at once, then waits until the deadline or a stop.
unsigned int KyMetricsCollector::loggingThread(void*) {
    CollectorState& st = state();
    std::string context;
    {
        KyCriticalSectionLock lock(&st.lock);
        context = st.context;
    }
    writeLine("KyMetricsCollector::loggingThread", kLevelDetail,
              format("Context=\"%s\" Starting logging thread.", context.c_str()));
    unsigned long frequency = 0;
    KYPlatformInfo store;
    if (store.getNumber(kSection, ("LoggingThreadFrequency_" + context).c_str(), &frequency) &&
        frequency != 0) {
        writeLine("KyMetricsCollector::loggingThread", kLevelNotice,
                  format("Setting logging thread Frequency to [%lu] milliseconds.", frequency));
    } else {
        frequency = kDefaultFrequencyMs;
    }
    while (st.run.load(std::memory_order_acquire)) {
        DumpStatisticsOnThread();
        KyMonitorLock lock(&st.stopEvent);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(frequency);
        // A wake before the deadline waits again for what is left: with a 1000 ms period and a
        // wake after 400 ms, left is 600.
        while (!st.stopSignalled) {
            // Rounded up: truncated, the last fraction of a millisecond would end the wait
            // at once, and a 1 ms period would never wait at all.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                break;
            st.stopEvent.wait(static_cast<unsigned long>(left));
        }
    }
    return 0;
}

// Stops the thread, turns collection off and clears initialized so the next Initialize decides
// enablement again. Every KyMetrics* and KyStat* handed out before becomes invalid.
void KyMetricsCollector::ResetForTesting() {
    CollectorState& st = state();
    // The instances are swapped into this map and destroyed when the function returns, after both
    // locks are released.
    std::map<InstanceKey, std::unique_ptr<KyMetrics>> gone;
    {
        std::lock_guard<std::mutex> control(st.control);
        stopThreadLocked(st);
        st.enabled.store(false);
        st.initialized = false;
        KyCriticalSectionLock lock(&st.lock);
        gone.swap(st.instances);
        st.context.clear();
    }
}

// =========================================================================================
// KyMetricsCollector: registration

KyMetrics* KyMetricsCollector::registerInstance(const std::string& module,
                                                const std::string& instance, bool only) {
    if (!IsEnabled())
        return nullptr;
    CollectorState& st = state();
    KyMetrics* result = nullptr;
    std::string line;
    int level = kLevelNotice;
    const char* tag =
        only ? "KyMetricsCollector::RegisterInstanceOnly" : "KyMetricsCollector::RegisterInstance";
    {
        KyCriticalSectionLock lock(&st.lock);
        // Valid only while the lock holds context unchanged; every use of it below is inside the
        // lock.
        const char* ctx = st.context.c_str();
        auto it = st.instances.find(InstanceKey(module, instance));
        if (it != st.instances.end()) {
            if (only) {
                line = module.empty()
                           ? format(
                                 "Context=\"%s\" Instance=\"%s\" already exists, not registering "
                                 "again, please provide unique instance name for avoiding "
                                 "inconsistency in statistics.",
                                 ctx, instance.c_str())
                           : format(
                                 "Context=\"%s\" Module=\"%s\" Instance=\"%s\" already exists, "
                                 "not registering again, please provide unique instance name "
                                 "for avoiding inconsistency in statistics.",
                                 ctx, module.c_str(), instance.c_str());
            } else {
                result = it->second.get();
                line = module.empty() ? format("Context=\"%s\" Instance=\"%s\" already registered",
                                               ctx, instance.c_str())
                                      : format(
                                            "Context=\"%s\" Module=\"%s\" Instance=\"%s\" "
                                            "already registered",
                                            ctx, module.c_str(), instance.c_str());
            }
        } else {
            result = new KyMetrics(module, instance);
            st.instances.emplace(InstanceKey(module, instance), std::unique_ptr<KyMetrics>(result));
            level = kLevelDetail;
            line = module.empty()
                       ? format("Context=\"%s\" Instance=\"%s\" registered.", ctx, instance.c_str())
                       : format("Context=\"%s\" Module=\"%s\" Instance=\"%s\" registered.", ctx,
                                module.c_str(), instance.c_str());
        }
    }
    // Written after the lock is released, at detail level for a new instance and notice level
    // otherwise.
    writeLine(tag, level, line);
    return result;
}

KyMetrics* KyMetricsCollector::RegisterInstance(const std::string& module,
                                                const std::string& instance) {
    return registerInstance(module, instance, false);
}
KyMetrics* KyMetricsCollector::RegisterInstance(const std::string& instance) {
    return registerInstance("", instance, false);
}
KyMetrics* KyMetricsCollector::RegisterInstanceOnly(const std::string& module,
                                                    const std::string& instance) {
    return registerInstance(module, instance, true);
}
KyMetrics* KyMetricsCollector::RegisterInstanceOnly(const std::string& instance) {
    return registerInstance("", instance, true);
}

// Does nothing while collection is off. An unknown key logs a notice. A known one is taken out of
// the map, logged per observation and then as a whole, and destroyed at return, after the lock is
// released.
void KyMetricsCollector::deregister(const std::string& module, const std::string& instance) {
    if (!IsEnabled())
        return;
    CollectorState& st = state();
    std::unique_ptr<KyMetrics> gone;
    std::vector<std::string> lines;
    int level = kLevelDetail;
    {
        KyCriticalSectionLock lock(&st.lock);
        const char* ctx = st.context.c_str();
        auto it = st.instances.find(InstanceKey(module, instance));
        if (it == st.instances.end()) {
            lines.push_back(unknownInstanceLine(st.context, module, instance));
            level = kLevelNotice;
        } else {
            gone = std::move(it->second);
            st.instances.erase(it);
            for (const auto& stat : gone->m_stats) {
                lines.push_back(
                    module.empty()
                        ? format("Context=\"%s\" Instance=\"%s\" observation=\"%s\" successfully "
                                 "removed.",
                                 ctx, instance.c_str(), stat.first.c_str())
                        : format("Context=\"%s\" Module=\"%s\" Instance=\"%s\" observation=\"%s\" "
                                 "successfully removed.",
                                 ctx, module.c_str(), instance.c_str(), stat.first.c_str()));
            }
            lines.push_back(module.empty() ? format("Context=\"%s\" Instance=\"%s\" successfully "
                                                    "removed.",
                                                    ctx, instance.c_str())
                                           : format("Context=\"%s\" Module=\"%s\" Instance=\"%s\" "
                                                    "successfully removed.",
                                                    ctx, module.c_str(), instance.c_str()));
        }
    }
    for (const std::string& line : lines)
        writeLine("KyMetricsCollector::DeRegisterInstance", level, line);
}

void KyMetricsCollector::DeRegisterInstance(const std::string& module,
                                            const std::string& instance) {
    deregister(module, instance);
}
void KyMetricsCollector::DeRegisterInstance(const std::string& instance) {
    deregister("", instance);
}

// =========================================================================================
// KyMetricsCollector: operations by name

template <class Step>
void KyMetricsCollector::onInstance(const char* tag, const std::string& module,
                                    const std::string& instance, Step step) {
    if (!IsEnabled())
        return;
    CollectorState& st = state();
    std::string line;
    {
        KyCriticalSectionLock lock(&st.lock);
        auto it = st.instances.find(InstanceKey(module, instance));
        if (it == st.instances.end())
            line = unknownInstanceLine(st.context, module, instance);
        else
            step(*it->second, line);
    }
    writeLine(tag, kLevelNotice, line);
}

// Wraps onInstance so that the body runs only when the named stat exists, with s bound to it; a
// missing name fills the line that onInstance writes.
#define KY_COLLECTOR_STEP(tag, module, instance, name, body)                 \
    onInstance(tag, module, instance, [&](KyMetrics& m, std::string& line) { \
        if (KyStat* s = m.findLocked(name, &line))                           \
            body;                                                            \
    })

void KyMetricsCollector::AddObservation(const std::string& module, const std::string& instance,
                                        const std::string& name, KyStatType type,
                                        KyStatLogType logType, KyResetType resetType,
                                        int interval) {
    // The instance's own AddObservation takes the (recursive) lock again.
    onInstance("KyMetricsCollector::AddObservation", module, instance,
               [&](KyMetrics& m, std::string&) {
                   // Lives inside onInstance, so a disabled collector or unknown instance adds
                   // nothing.
                   m.AddObservation(name, type, logType, resetType, interval);
               });
}
void KyMetricsCollector::AddObservation(const std::string& module, const std::string& instance,
                                        const std::string& name, KyStatType type) {
    AddObservation(module, instance, name, type, KyStatLogPeriodic, KyResetNever, 0);
}
void KyMetricsCollector::AddObservation(const std::string& module, const std::string& instance,
                                        const std::string& name, KyStatType type,
                                        KyStatLogType logType) {
    AddObservation(module, instance, name, type, logType, KyResetNever, 0);
}
void KyMetricsCollector::AddObservation(const std::string& module, const std::string& instance,
                                        const std::string& name, KyStatType type,
                                        KyResetType resetType, int interval) {
    AddObservation(module, instance, name, type, KyStatLogPeriodic, resetType, interval);
}
void KyMetricsCollector::AddObservation(const std::string& instance, const std::string& name,
                                        KyStatType type) {
    AddObservation("", instance, name, type, KyStatLogPeriodic, KyResetNever, 0);
}
void KyMetricsCollector::AddObservation(const std::string& instance, const std::string& name,
                                        KyStatType type, KyStatLogType logType) {
    AddObservation("", instance, name, type, logType, KyResetNever, 0);
}
void KyMetricsCollector::AddObservation(const std::string& instance, const std::string& name,
                                        KyStatType type, KyResetType resetType, int interval) {
    AddObservation("", instance, name, type, KyStatLogPeriodic, resetType, interval);
}
void KyMetricsCollector::AddObservation(const std::string& instance, const std::string& name,
                                        KyStatType type, KyStatLogType logType,
                                        KyResetType resetType, int interval) {
    AddObservation("", instance, name, type, logType, resetType, interval);
}

void KyMetricsCollector::Update(const std::string& module, const std::string& instance,
                                const std::string& name, long value) {
    // Each call does two lookups under the shared lock, first the instance, then the stat by name.
    KY_COLLECTOR_STEP("KyMetricsCollector::Update", module, instance, name, s->Update(value));
}
void KyMetricsCollector::Update(const std::string& instance, const std::string& name, long value) {
    Update("", instance, name, value);
}
void KyMetricsCollector::Set(const std::string& module, const std::string& instance,
                             const std::string& name, long value) {
    KY_COLLECTOR_STEP("KyMetricsCollector::Set", module, instance, name, s->Set(value));
}
void KyMetricsCollector::Set(const std::string& instance, const std::string& name, long value) {
    Set("", instance, name, value);
}
void KyMetricsCollector::IncrementByOne(const std::string& module, const std::string& instance,
                                        const std::string& name) {
    KY_COLLECTOR_STEP("KyMetricsCollector::IncrementByOne", module, instance, name,
                      s->Increment(1));
}
void KyMetricsCollector::IncrementByOne(const std::string& instance, const std::string& name) {
    IncrementByOne("", instance, name);
}
void KyMetricsCollector::DecrementByOne(const std::string& module, const std::string& instance,
                                        const std::string& name) {
    KY_COLLECTOR_STEP("KyMetricsCollector::DecrementByOne", module, instance, name,
                      s->Increment(-1));
}
void KyMetricsCollector::DecrementByOne(const std::string& instance, const std::string& name) {
    DecrementByOne("", instance, name);
}
void KyMetricsCollector::StartTime(const std::string& module, const std::string& instance,
                                   const std::string& name) {
    KY_COLLECTOR_STEP("KyMetricsCollector::StartTime", module, instance, name, s->StartTime());
}
void KyMetricsCollector::StartTime(const std::string& instance, const std::string& name) {
    StartTime("", instance, name);
}
void KyMetricsCollector::StopTime(const std::string& module, const std::string& instance,
                                  const std::string& name) {
    KY_COLLECTOR_STEP("KyMetricsCollector::StopTime", module, instance, name, s->StopTime());
}
void KyMetricsCollector::StopTime(const std::string& instance, const std::string& name) {
    StopTime("", instance, name);
}
void KyMetricsCollector::SetObservationParameters(const std::string& module,
                                                  const std::string& instance,
                                                  const std::string& name,
                                                  const std::string& text) {
    KY_COLLECTOR_STEP("KyMetricsCollector::SetObservationParameters", module, instance, name,
                      s->m_parameters = text);
}
void KyMetricsCollector::SetObservationParameters(const std::string& instance,
                                                  const std::string& name,
                                                  const std::string& text) {
    SetObservationParameters("", instance, name, text);
}

// =========================================================================================
// KyMetricsCollector: dumps

void KyMetricsCollector::collectLocked(const KyMetrics& metrics, bool periodic, std::int64_t now,
                                       std::vector<std::string>& out) {
    std::string snapShot, delta, other;
    for (const auto& entry : metrics.m_stats) {
        KyStat& stat = *entry.second;
        int logType = stat.m_logType;
        bool writes = periodic ? logType != KyStatLogExplicit : logType != KyStatLogPeriodic;
        if (!writes)
            continue;
        // This may reset the value, so an explicit dump of a reset-on-dump counter also clears
        // what the next periodic dump would have shown.
        long value = stat.takeForDump(now);
        std::string item =
            stat.m_parameters.empty()
                ? format("%s=\"%ld\" ", entry.first.c_str(), value)
                : format("%s=\"%ld\" (%s) ", entry.first.c_str(), value, stat.m_parameters.c_str());
        switch (stat.m_type) {
            case KyStatSnapShot:
                snapShot += item;
                break;
            case KyStatCounter:
                delta += item;
                break;
            default:
                other += item;
                break;
        }
    }
    // The context is read under the lock the caller holds.
    std::string prefix = "Context=\"" + state().context + "\" ";
    if (!metrics.m_module.empty())
        prefix += "Module=\"" + metrics.m_module + "\" ";
    prefix += "Instance=\"" + metrics.m_instance + "\" ";
    if (!snapShot.empty())
        out.push_back(prefix + "Type=\"SnapShot\" " + snapShot);
    if (!delta.empty())
        out.push_back(prefix + "Type=\"Delta\" " + delta);
    if (!other.empty())
        out.push_back(prefix + "Type=\"Other\" " + other);
}

void KyMetricsCollector::writeDumpLines(bool periodic, const std::vector<std::string>& lines) {
    // Level 0 writes every line whatever the log's level; the tag tells periodic dumps from
    // explicit ones.
    const char* tag = periodic ? "KyMetricsCollector::DumpStatisticsOnThread"
                               : "KyMetricsCollector::DumpStatistics";
    for (const std::string& line : lines)
        writeLine(tag, kLevelDump, line);
}

// The lines are gathered under the lock and written after it is released.
void KyMetricsCollector::DumpStatistics(const std::string& module, const std::string& instance) {
    std::vector<std::string> lines;
    onInstance("KyMetricsCollector::DumpStatistics", module, instance,
               [&](KyMetrics& m, std::string&) { collectLocked(m, false, now(), lines); });
    writeDumpLines(false, lines);
}
void KyMetricsCollector::DumpStatistics(const std::string& instance) {
    DumpStatistics("", instance);
}

// Unlike the other lines, the Module field is written even when the module is empty, and the text
// follows as given.
void KyMetricsCollector::DumpStaticData(const std::string& module, const std::string& instance,
                                        const std::string& text) {
    if (!IsEnabled())
        return;
    std::string context;
    {
        KyCriticalSectionLock lock(&state().lock);
        context = state().context;
    }
    writeLine("KyMetricsCollector::DumpStaticData", kLevelDump,
              format("Context=\"%s\" Module=\"%s\" Instance=\"%s\" %s ", context.c_str(),
                     module.c_str(), instance.c_str(), text.c_str()));
}

// One time t for all instances, so every interval reset in this dump compares against the same
// moment; all lines are gathered in one hold of the lock and written after.
void KyMetricsCollector::DumpStatisticsOnThread() {
    if (!IsEnabled())
        return;
    CollectorState& st = state();
    std::vector<std::string> lines;
    {
        KyCriticalSectionLock lock(&st.lock);
        std::int64_t t = now();
        for (const auto& entry : st.instances)
            collectLocked(*entry.second, true, t, lines);
    }
    writeDumpLines(true, lines);
}
