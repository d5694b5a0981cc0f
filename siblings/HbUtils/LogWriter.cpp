/*
 * Fills the process-wide writer slot and implements the writer base classes. A null writer,
 * created once and never destroyed, starts in the slot and stands in for any null writer handed to
 * SetLogWriter or ReplaceLogWriter. The slot is only read or swapped through boost's atomic
 * shared_ptr operations. The variadic LogMessage and Log forward to their va_list forms, and the
 * wrapper base turns the interface's LogMessageV into its own LogV.
 */
#include "siblings/HbUtils/LogWriter.h"

#include <boost/make_shared.hpp>

namespace {

class CNullLogWriter final : public CLogWriterInterface {
public:
    // With -1, IsLevelEnabled is false for every level of 0 or above, so callers that check first
    // never reach LogMessageV; a call that does is discarded.
    int GetLevel() const override { return -1; }
    void LogMessageV(int, const char*, int, std::uint32_t, std::uint32_t, std::uint32_t,
                     const char*, va_list) override {}
};

// One null writer for the whole process, never destroyed, so that a thread that logs
// during process exit still finds it.
const boost::shared_ptr<CLogWriterInterface>& SharedNullWriter() {
    // The function-local static is initialized once, thread-safely, on first use; the heap object
    // is never deleted, so no static destructor can release it during exit.
    static const auto* writer =
        new boost::shared_ptr<CLogWriterInterface>(boost::make_shared<CNullLogWriter>());
    return *writer;
}

}  // namespace

CLogWriterInterface::~CLogWriterInterface() = default;

void CLogWriterInterface::LogMessage(int level, const char* function, int line, std::uint32_t word1,
                                     std::uint32_t word2, std::uint32_t word3, const char* format,
                                     ...) {
    va_list args;
    va_start(args, format);
    LogMessageV(level, function, line, word1, word2, word3, format, args);
    va_end(args);
}

CLogWriterWrapperBase::~CLogWriterWrapperBase() = default;

int CLogWriterWrapperBase::GetLevel() const {
    return GetDebugLevel();
}

void CLogWriterWrapperBase::LogMessageV(int level, const char* function, int line,
                                        std::uint32_t word1, std::uint32_t, std::uint32_t,
                                        const char* format, va_list args) {
    // The wrapper's line is unsigned, so a zero or negative source line becomes 0; the second and
    // third words are dropped, and the job id and prefix are 0 and null.
    LogV(level, static_cast<long>(word1), function, line > 0 ? static_cast<unsigned long>(line) : 0,
         0, nullptr, format, args);
}

void CLogWriterWrapperBase::Log(int level, long value, const char* tag, unsigned long line,
                                std::int64_t jobId, const char* prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(level, value, tag, line, jobId, prefix, format, args);
    va_end(args);
}

CLogWriterInterfaceThreadWrapper::~CLogWriterInterfaceThreadWrapper() = default;

boost::shared_ptr<CLogWriterInterface> CreateNullLogWriter() {
    return SharedNullWriter();
}

// A reference to a heap object that is never freed, so the slot outlives static destruction; it
// starts with a copy of the shared null writer.
boost::shared_ptr<CLogWriterInterface>& g_ptrLogWriter =
    *new boost::shared_ptr<CLogWriterInterface>(CreateNullLogWriter());

boost::shared_ptr<CLogWriterInterface> GetLogWriter() {
    // Returns an owning copy, so the caller's writer stays alive even if another thread replaces
    // the slot right after.
    return boost::atomic_load(&g_ptrLogWriter);
}

void SetLogWriter(boost::shared_ptr<CLogWriterInterface> writer) {
    if (!writer)
        writer = SharedNullWriter();
    boost::atomic_store(&g_ptrLogWriter, std::move(writer));
}

bool ReplaceLogWriter(const boost::shared_ptr<CLogWriterInterface>& expected,
                      boost::shared_ptr<CLogWriterInterface> replacement) {
    if (!replacement)
        replacement = SharedNullWriter();
    // On failure, compare_exchange writes the slot's current value into its expected argument; the
    // local copy keeps the caller's `expected` unchanged. It succeeds only while the slot still
    // holds the same writer as `expected`.
    boost::shared_ptr<CLogWriterInterface> current = expected;
    return boost::atomic_compare_exchange(&g_ptrLogWriter, &current, std::move(replacement));
}
