// Log streaming (the decision, the line hook and the streaming library's entry points),
// the adapter that sends the sibling library's diagnostics into the debug log, and the
// asynchronous logging service's cleanup.
#include "kylib/diagnostics/EvDebugStreaming.h"

#include <boost/make_shared.hpp>
#include <memory>
#include <string>

#include "kylib/concurrency/KySync.h"
#include "kylib/diagnostics/EvDebug.h"
#include "kylib/platforminfo/KYPlatformInfo.h"
#include "os/Library.h"
#include "siblings/HbUtils/CHbLibrary.h"

namespace {

constexpr int kUndecided = 0;
constexpr int kDeciding = -1;
constexpr int kDecided = 1;

constexpr char kStreamingLibrary[] = "KyScale";
constexpr char kStreamLogsToFunction[] = "kyScaleStreamLogsTo";
constexpr char kLogFunction[] = "kyScaleLog";
constexpr char kFlushFunction[] = "kyScaleFlushLogs";
// The service's file as it is installed; looked for among the modules already loaded.
constexpr char kLoggingServiceLibrary[] = "libkyloggingservice.so";
constexpr char kCleanupFunction[] = "cleanupThreadPoolForProcess";

using StreamLogsToFn = void (*)(const char* target);
using LogFn = void (*)(const char* application, const char* line);
using FlushFn = int (*)(int argument);
using CleanupFn = int (*)();

// Never destroyed: lines are streamed while static objects are torn down at exit.
struct Streaming {
    // Guards the decision and `module`.
    KyCriticalSection lock;
    std::atomic<bool> suppress{false};
    // Loaded once and never freed: threads may be inside its functions at any time, and a
    // forced decision must not pull the code from under them.
    HMODULE module = nullptr;
    // Stored before the hook is installed, so that the hook never finds it half set.
    std::atomic<LogFn> log{nullptr};
    std::atomic<FlushFn> flush{nullptr};
    std::atomic<bool> hookInstalled{false};
};

Streaming& streaming() {
    static Streaming* s = new Streaming;
    return *s;
}

// Lines that the streaming library logs itself, from inside a call it was handed, must
// not come back to it.
thread_local int t_suspended = 0;

class SuspendHere {
public:
    SuspendHere() { ++t_suspended; }
    ~SuspendHere() { --t_suspended; }
    SuspendHere(const SuspendHere&) = delete;
    SuspendHere& operator=(const SuspendHere&) = delete;
};

bool lineHook(CHbLogger* writer, int, const char* line) {
    LogFn log = streaming().log.load(std::memory_order_acquire);
    if (log == nullptr || t_suspended > 0)
        return false;
    SuspendHere suspended;
    try {
        log(writer != nullptr ? writer->GetAppName().c_str() : "", line);
    } catch (...) {
        // The line is still written locally; only its forward is lost.
    }
    return false;
}

std::string homeDirectory(KYPlatformInfo& store) {
    std::string home;
    if (!store.getDirectory("Base", "dBASEHOME", &home))
        return std::string();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

// Marks the decision taken however the decision ends.
class DecidedAtExit {
public:
    DecidedAtExit() = default;
    ~DecidedAtExit() { kystream::g_decision.store(kDecided, std::memory_order_release); }
    DecidedAtExit(const DecidedAtExit&) = delete;
    DecidedAtExit& operator=(const DecidedAtExit&) = delete;
};

// The decision under the streaming lock.
void decideLocked(bool force, const char* target) {
    Streaming& s = streaming();
    bool haveTarget = target != nullptr && target[0] != '\0';
    int before = kystream::g_decision.load(std::memory_order_acquire);
    // The same thread back here from inside its own decision (a registry read that logs,
    // a streaming library that logs while it is set up).
    if (before == kDeciding || (!force && before != kUndecided))
        return;
    kystream::g_decision.store(kDeciding, std::memory_order_release);
    DecidedAtExit decided;
    SuspendHere suspended;
    try {
        KYPlatformInfo store(0, 0);
        std::string computeId = store.getComputeID();
        std::string configured;
        if (!store.getString("EventManager", "sStreamLogsTo", &configured))
            configured.clear();
        if (!force && computeId.empty() && configured.empty())
            return;
        if (s.module == nullptr) {
            // An unknown home is not the root folder.
            std::string home = homeDirectory(store);
            if (home.empty())
                return;
            s.module = kyos::loadLibrary(home + "/" +
                                         CHbLibrary::GetPlatformLibraryName(kStreamingLibrary));
            if (s.module == nullptr)
                return;
        }
        std::string effectiveTarget = haveTarget ? std::string(target) : configured;
        if (!effectiveTarget.empty()) {
            auto streamLogsTo = reinterpret_cast<StreamLogsToFn>(
                kyos::getProcAddress(s.module, kStreamLogsToFunction));
            if (streamLogsTo != nullptr)
                streamLogsTo(effectiveTarget.c_str());
        }
        if (!s.hookInstalled.load(std::memory_order_acquire)) {
            auto log = reinterpret_cast<LogFn>(kyos::getProcAddress(s.module, kLogFunction));
            if (log != nullptr) {
                s.log.store(log, std::memory_order_release);
                CHbLogger::SetLogMessageHook(&lineHook);
                s.hookInstalled.store(true, std::memory_order_release);
            }
        }
        if (s.flush.load(std::memory_order_acquire) == nullptr) {
            auto flush = reinterpret_cast<FlushFn>(kyos::getProcAddress(s.module, kFlushFunction));
            if (flush != nullptr)
                s.flush.store(flush, std::memory_order_release);
        }
    } catch (...) {
        // Streaming stays off (or as it was); the log goes on locally.
    }
}

// The decision, with `force` from the entry points. `target` is the one given to
// streamLogsTo (null otherwise); without it the configured "sStreamLogsTo" is the target.
void decide(bool force, const char* target) {
    Streaming& s = streaming();
    bool haveTarget = target != nullptr && target[0] != '\0';
    if (!force && kystream::g_decision.load(std::memory_order_acquire) > 0)
        return;
    // A target is handed over whatever was decided before.
    if (!haveTarget && s.hookInstalled.load(std::memory_order_acquire))
        return;
    if (s.suppress.load(std::memory_order_acquire)) {
        kystream::g_decision.store(kDecided, std::memory_order_release);
        return;
    }
    if (force) {
        KyCriticalSectionLock held(&s.lock);
        decideLocked(true, target);
        return;
    }
    // A message arriving while another thread decides goes on without waiting (and
    // unstreamed).
    KyCriticalSectionTryLock tried(&s.lock);
    if (tried.locked())
        decideLocked(false, nullptr);
}

// The adapter installed in g_ptrLogWriter, kept here too so that it can be taken out
// again when this library is unloaded: the sibling library outlives it, and a writer whose
// code is gone must not stay reachable there.
boost::shared_ptr<CLogWriterInterface>& installedAdapter() {
    static auto* adapter = new boost::shared_ptr<CLogWriterInterface>;
    return *adapter;
}

__attribute__((destructor)) void takeAdapterOutAtUnload() {
    kystream::releaseHbUtilsAdapter();
}

}  // namespace

namespace kystream {

std::atomic<int> g_decision{kUndecided};

void decideSlow() {
    decide(false, nullptr);
}

void releaseHbUtilsAdapter() {
    boost::shared_ptr<CLogWriterInterface> adapter =
        boost::atomic_exchange(&installedAdapter(), boost::shared_ptr<CLogWriterInterface>());
    if (adapter)
        ReplaceLogWriter(adapter, nullptr);
}

void resetDecisionForTests() {
    Streaming& s = streaming();
    KyCriticalSectionLock held(&s.lock);
    CHbLogger::SetLogMessageHook(nullptr);
    s.hookInstalled.store(false, std::memory_order_release);
    s.log.store(nullptr, std::memory_order_release);
    s.flush.store(nullptr, std::memory_order_release);
    s.suppress.store(false, std::memory_order_release);
    g_decision.store(kUndecided, std::memory_order_release);
}

}  // namespace kystream

// =========================================================================================
// Entry points.

void EvDebug::streamLogsTo(const char* target) {
    decide(true, target);
}

void EvDebug::forceKyScaleStreaming() {
    decide(true, nullptr);
}

void EvDebug::suppressKyScaleStreaming() {
    streaming().suppress.store(true, std::memory_order_release);
}

bool EvDebug::flushKyScaleLogs(int argument) {
    FlushFn flush = streaming().flush.load(std::memory_order_acquire);
    if (flush == nullptr)
        return false;
    SuspendHere suspended;
    return static_cast<unsigned char>(flush(argument)) != 0;
}

EvDebugKyScaleSuspendStreaming::EvDebugKyScaleSuspendStreaming() {
    ++t_suspended;
}

EvDebugKyScaleSuspendStreaming::~EvDebugKyScaleSuspendStreaming() {
    --t_suspended;
}

// =========================================================================================
// The asynchronous logging service.

void EvDebug::cleanupAsyncLoggingInProcess() {
    EvDebug log;
    // Only a service the process has loaded has a pool to clean; loading it here, at exit
    // as a rule, would start what its initialisers start.
    HMODULE service = kyos::loadLibraryIfLoaded(kLoggingServiceLibrary);
    if (service == nullptr) {
        log.debugLvl(0, "EvDebug::cleanupThreadPool: Failed load library %s :%s\n",
                     kLoggingServiceLibrary, kyos::lastLibraryErrorText().c_str());
        return;
    }
    auto cleanup = reinterpret_cast<CleanupFn>(kyos::getProcAddress(service, kCleanupFunction));
    if (cleanup == nullptr) {
        std::string error = kyos::lastLibraryErrorText();
        log.debugLvl(0, "EvDebug::cleanupThreadPool: Entrypoint function to load %s not found\n",
                     kCleanupFunction);
        if (!error.empty())
            log.debugLvl(0, "EvDebug::cleanupThreadPool: Error is %s\n", error.c_str());
    } else if (cleanup() != 0) {
        log.debugLvl(0, "EvDebug::cleanupThreadPool: Threadpool successfully cleaned\n");
    } else {
        log.debugLvl(0, "EvDebug::cleanupThreadPool: Faled to cleanyp thread pool\n");
    }
    // Our own reference only: the service stays loaded for whoever loaded it.
    kyos::freeLibrary(service);
}

// =========================================================================================
// The adapter for the sibling library.

void EvDebug::ConfigureHbUtils() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto adapter = boost::make_shared<CEvDebugWrapper>(boost::make_shared<EvDebug>());
        boost::atomic_store(&installedAdapter(), boost::shared_ptr<CLogWriterInterface>(adapter));
        SetLogWriter(adapter);
    });
}

CEvDebugWrapper::CEvDebugWrapper(boost::shared_ptr<EvDebug> log)
    : m_pEvDebug(log.get()), m_log(std::move(log)) {}

CEvDebugWrapper::~CEvDebugWrapper() = default;

void CEvDebugWrapper::LogV(int level, long value, const char* tag, unsigned long line,
                           std::int64_t jobId, const char* prefix, const char* format,
                           va_list args) {
    if (m_pEvDebug != nullptr)
        m_pEvDebug->handleMsgEventDebug_NEW(level, value, tag, line, 0, jobId, prefix, format,
                                            args);
}

void CEvDebugWrapper::Refresh() {
    if (m_pEvDebug != nullptr)
        m_pEvDebug->refreshAllParams();
}

int CEvDebugWrapper::GetDebugLevel() const {
    return m_pEvDebug != nullptr ? m_pEvDebug->getDebugLevel() : 0;
}

void CEvDebugWrapper::SetDebugLevel(int level) {
    if (m_pEvDebug != nullptr)
        m_pEvDebug->setDebugLevel(level);
}

boost::shared_ptr<CLogWriterInterfaceThreadWrapper> CEvDebugWrapper::CreateThreadWriter() {
    return boost::make_shared<CEvDebugThreadInstanceWrapper>(m_log);
}

CEvDebugThreadInstanceWrapper::CEvDebugThreadInstanceWrapper(boost::shared_ptr<EvDebug> log)
    : m_log(std::move(log)),
      m_threadInstance(std::make_shared<ThLvlEvDebugFileInstance>(
          m_log != nullptr ? m_log->GetFileInstance() : nullptr)) {}

CEvDebugThreadInstanceWrapper::~CEvDebugThreadInstanceWrapper() = default;

int CEvDebugThreadInstanceWrapper::GetLevel() const {
    return m_log != nullptr ? m_log->getDebugLevel() : 0;
}

void CEvDebugThreadInstanceWrapper::LogMessageV(int level, const char* function, int line,
                                                std::uint32_t word1, std::uint32_t, std::uint32_t,
                                                const char* format, va_list args) {
    if (m_log != nullptr)
        m_log->handleMsgEventDebug_NEW(level, static_cast<long>(word1), function,
                                       line > 0 ? static_cast<unsigned long>(line) : 0, 0, 0,
                                       nullptr, format, args);
}
