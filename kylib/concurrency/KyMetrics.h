// KyMetrics: the process-wide performance-metrics registry. Code registers named
// instances (optionally under a module name) with KyMetricsCollector, adds named
// observations (KyStat: counters, gauges, minima, maxima, durations) to them and updates
// them from any thread; a logging thread, or an explicit dump, writes each instance's
// values to the debug log as `name="value"` lines that tools parse.
//
// Ownership: the collector owns every KyMetrics, and each KyMetrics owns its KyStat
// objects. A KyMetrics* returned by RegisterInstance / RegisterInstanceOnly and a KyStat*
// returned by FindStat stay valid until that instance is deregistered (by either
// DeRegisterInstance); using one afterwards is the caller's fault.
//
// Threads: everything here may be called from any thread. Look-ups by name, registration
// and dumps run under the collector's one lock; the value step itself is atomic, so an
// update through a found KyStat* takes no lock and is safe against a concurrent dump. A
// dump takes each value by atomic exchange (resetting it as its reset type says) under the
// lock and writes its lines to the debug log after releasing it.
//
// Enablement: nothing is collected before Initialize() has decided that collection is on
// for this process; while it is off, every operation is a no-op and RegisterInstance
// returns null (callers holding a null KyMetrics* skip their updates). Nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Values are what callers store: keep them. The underlying type is fixed so that any int
// a caller stored ("any other value" below) is a valid value of the enum.
enum KyStatType : int {
    KyStatCounter = 0,
    KyStatMinimum = 1,
    KyStatMaximum = 2,
    KyStatSnapShot = 3,
    KyStatLongestDuration = 4,
    KyStatShortestDuration = 5,
    KyStatLastDuration = 6
};
// Which dumps write an observation: periodic only, explicit only, or both (any value
// other than 0 and 1 counts as both).
enum KyStatLogType : int { KyStatLogPeriodic = 0, KyStatLogExplicit = 1, KyStatLogBoth = 2 };
// Never, at every dump that writes the value, or at such a dump once more than `interval`
// seconds have passed since the last reset (any value other than 0 and 1).
enum KyResetType : int { KyResetNever = 0, KyResetOnDump = 1, KyResetAfterInterval = 2 };

// One observation. Its name, type, log type, reset type and interval are fixed when it
// is added; its value changes atomically.
//
// Minimum and shortest duration: 0 means "no value yet", so the first positive value
// always becomes the minimum. A reset stores LONG_MAX internally (any positive value is
// then smaller) and the value reads, and dumps, as 2147483647 until the next positive
// update.
class KyStat {
public:
    // The value a reset minimum or shortest duration reads as.
    static constexpr long kResetMinimumValue = 2147483647L;

    KyStat(const KyStat&) = delete;
    KyStat& operator=(const KyStat&) = delete;

    // The type's step: a counter adds `v`; a minimum takes a positive `v` below the value;
    // a maximum takes `v` above it; a snapshot and the three durations store `v`.
    void Update(long v);
    // Stores `v`, whatever the type.
    void Set(long v);
    // Adds `v`, whatever the type.
    void Increment(long v);
    // Starts a running duration (again, if one runs) at the collector's clock.
    void StartTime();
    // Ends the running duration: whole seconds since StartTime go into a duration
    // observation as its type says. Without a running duration it does nothing; other
    // types only end the running duration.
    void StopTime();

    long getValue() const;
    KyStatType getType() const { return m_type; }
    const std::string& getName() const { return m_name; }
    KyStatLogType getLogType() const { return m_logType; }
    KyResetType getResetType() const { return m_resetType; }
    int getInterval() const { return m_interval; }

private:
    friend class KyMetrics;
    friend class KyMetricsCollector;

    // "No duration is running".
    static constexpr std::int64_t kNotStarted = INT64_MIN;

    KyStat(const std::string& name, KyStatType type, KyStatLogType logType, KyResetType resetType,
           int interval, std::int64_t now);

    // What a dump writes: the value, reset afterwards as the reset type says. Called
    // under the collector's lock (the last-reset time is guarded by it).
    long takeForDump(std::int64_t now);
    long resetValue() const;
    static long visible(KyStatType type, long raw);

    const std::string m_name;
    const KyStatType m_type;
    const KyStatLogType m_logType;
    const KyResetType m_resetType;
    const int m_interval;
    std::atomic<long> m_value{0};
    // Seconds on the collector's clock, kNotStarted when no duration runs.
    std::atomic<std::int64_t> m_start{kNotStarted};
    // Guarded by the collector's lock.
    std::int64_t m_lastReset;
    std::string m_parameters;
};

// One instance: a module name (may be empty), an instance name and its observations.
// Every operation by name takes the collector's lock for the look-up; an operation on an
// observation that was never added logs a line and does nothing.
class KyMetrics {
public:
    KyMetrics(const KyMetrics&) = delete;
    KyMetrics& operator=(const KyMetrics&) = delete;
    ~KyMetrics();

    // Adds the observation unless one of that name exists (then nothing changes). No log
    // type: periodic; no reset type: never reset.
    void AddObservation(const std::string& name, KyStatType type);
    void AddObservation(const std::string& name, KyStatType type, KyStatLogType logType);
    void AddObservation(const std::string& name, KyStatType type, KyResetType resetType,
                        int interval);
    void AddObservation(const std::string& name, KyStatType type, KyStatLogType logType,
                        KyResetType resetType, int interval);

    void Update(const std::string& name, long value);
    void Set(const std::string& name, long value);
    void Increment(const std::string& name, long value);
    void IncrementByOne(const std::string& name);
    void DecrementByOne(const std::string& name);
    void StartTime(const std::string& name);
    void StopTime(const std::string& name);
    // A text the dump shows beside the value: `name="value" (text)`.
    void SetObservationParameters(const std::string& name, const std::string& text);
    // Leaves `value` alone when there is no such observation.
    void getValue(const std::string& name, long& value);
    // Null (with the line above) when absent. Valid until the instance is deregistered.
    KyStat* FindStat(const std::string& name);

    // An explicit dump of this instance.
    void DumpStatistics();
    // Removes this instance from the collector and destroys it: `this` is gone afterwards.
    void DeRegisterInstance();
    // Renames the instance (and its key in the collector). Refused, with a line, when the
    // new key is taken by another instance.
    void SetName(const std::string& name);
    void SetModuleName(const std::string& module);

    std::string getName() const;
    std::string getModuleName() const;

private:
    friend class KyMetricsCollector;

    KyMetrics(const std::string& module, const std::string& instance);

    // Under the collector's lock.
    KyStat* findLocked(const std::string& name, std::string* missingLine);
    void rename(const std::string& module, const std::string& instance);
    // Runs `step` on the named observation under the collector's lock (defined and used in
    // the source file only).
    template <class Step>
    void onStat(const char* tag, const std::string& name, Step step);

    std::string m_module;
    std::string m_instance;
    std::map<std::string, std::unique_ptr<KyStat>> m_stats;
};

// The process-wide collector (all static). `module` is optional in every form that has
// one; the forms without it use an empty module.
class KyMetricsCollector {
public:
    // Decides once per process whether collection is on (registry section
    // "PerformanceMetrics", the process name, "FileSystemAgent"/"nLaptopAgent"); when it
    // is on and the logging thread is not running, starts it. Call it after the debug log
    // is open: the process name is the log's.
    static void Initialize();
    // What Initialize decided (false before it ran).
    static bool IsEnabled();

    // The existing instance (logged at level 3) or a new one (level 5). Null while
    // collection is off.
    static KyMetrics* RegisterInstance(const std::string& module, const std::string& instance);
    static KyMetrics* RegisterInstance(const std::string& instance);
    // A new instance; null for a duplicate (refused at level 3) or while collection is off.
    static KyMetrics* RegisterInstanceOnly(const std::string& module, const std::string& instance);
    static KyMetrics* RegisterInstanceOnly(const std::string& instance);
    // Removes the instance and its observations (level 5 lines); its pointers die here.
    static void DeRegisterInstance(const std::string& module, const std::string& instance);
    static void DeRegisterInstance(const std::string& instance);

    static void AddObservation(const std::string& module, const std::string& instance,
                               const std::string& name, KyStatType type);
    static void AddObservation(const std::string& module, const std::string& instance,
                               const std::string& name, KyStatType type, KyStatLogType logType);
    static void AddObservation(const std::string& module, const std::string& instance,
                               const std::string& name, KyStatType type, KyResetType resetType,
                               int interval);
    static void AddObservation(const std::string& module, const std::string& instance,
                               const std::string& name, KyStatType type, KyStatLogType logType,
                               KyResetType resetType, int interval);
    static void AddObservation(const std::string& instance, const std::string& name,
                               KyStatType type);
    static void AddObservation(const std::string& instance, const std::string& name,
                               KyStatType type, KyStatLogType logType);
    static void AddObservation(const std::string& instance, const std::string& name,
                               KyStatType type, KyResetType resetType, int interval);
    static void AddObservation(const std::string& instance, const std::string& name,
                               KyStatType type, KyStatLogType logType, KyResetType resetType,
                               int interval);

    static void Update(const std::string& module, const std::string& instance,
                       const std::string& name, long value);
    static void Update(const std::string& instance, const std::string& name, long value);
    static void Set(const std::string& module, const std::string& instance, const std::string& name,
                    long value);
    static void Set(const std::string& instance, const std::string& name, long value);
    static void IncrementByOne(const std::string& module, const std::string& instance,
                               const std::string& name);
    static void IncrementByOne(const std::string& instance, const std::string& name);
    static void DecrementByOne(const std::string& module, const std::string& instance,
                               const std::string& name);
    static void DecrementByOne(const std::string& instance, const std::string& name);
    static void StartTime(const std::string& module, const std::string& instance,
                          const std::string& name);
    static void StartTime(const std::string& instance, const std::string& name);
    static void StopTime(const std::string& module, const std::string& instance,
                         const std::string& name);
    static void StopTime(const std::string& instance, const std::string& name);
    static void SetObservationParameters(const std::string& module, const std::string& instance,
                                         const std::string& name, const std::string& text);
    static void SetObservationParameters(const std::string& instance, const std::string& name,
                                         const std::string& text);

    // An explicit dump of one instance.
    static void DumpStatistics(const std::string& module, const std::string& instance);
    static void DumpStatistics(const std::string& instance);
    // Writes `Context="%s" Module="%s" Instance="%s" %s ` once.
    static void DumpStaticData(const std::string& module, const std::string& instance,
                               const std::string& text);
    // One periodic dump of all instances (what the logging thread runs).
    static void DumpStatisticsOnThread();
    // Clears the run flag, sets the stop event and waits for the logging thread to end
    // (unless called on it). An exit handler set when the thread first starts does the
    // same, so the thread never outlives the process's static state.
    static void StopThreadSignal();
    // The logging thread runs.
    static bool IsLoggingThreadRunning();

    // ---- Test seams.
    // The clock durations and reset intervals go by: monotonic seconds. Null puts back
    // the steady clock.
    static void SetClock(std::int64_t (*nowSeconds)());
    // Stops the logging thread, removes every instance and forgets Initialize's decision,
    // so that a test can initialise again under other settings. Every pointer dies.
    static void ResetForTesting();

private:
    friend class KyStat;
    friend class KyMetrics;

    static std::int64_t now();
    static KyMetrics* registerInstance(const std::string& module, const std::string& instance,
                                       bool only);
    static void deregister(const std::string& module, const std::string& instance);
    // Takes (and resets) the values of one instance that a dump of this kind writes and
    // formats its lines. Under the collector's lock.
    static void collectLocked(const KyMetrics& metrics, bool periodic, std::int64_t now,
                              std::vector<std::string>& out);
    static void writeDumpLines(bool periodic, const std::vector<std::string>& lines);
    // Runs `step(metrics, missingLine)` on the named instance under the lock (defined and
    // used in the source file only).
    template <class Step>
    static void onInstance(const char* tag, const std::string& module, const std::string& instance,
                           Step step);
    static unsigned int loggingThread(void* arg);
};
