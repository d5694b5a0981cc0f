// CLogWriterInterface: where this library and the code above it send diagnostics, and the
// process-wide writer g_ptrLogWriter.
//
// A caller asks the writer for its level and, when that level is at least the message's,
// hands it the message: level, function ("Class::method"), source line, three 32-bit
// words that callers pass as 0, and a printf-style format with its arguments. The writer
// behind the interface decides where lines go.
//
// g_ptrLogWriter is replaced at run time (when a process opens its debug log, and again
// when that log goes away) while other threads are logging, so it is only ever read and
// written through GetLogWriter(), SetLogWriter() and ReplaceLogWriter(), which do so
// atomically; a caller keeps the writer it got alive for as long as it holds the pointer.
// It is never null: it starts as, and falls back to, a writer that writes nothing.
// Writers themselves must accept calls from any thread.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdarg>
#include <cstdint>

class CLogWriterInterface {
public:
    virtual ~CLogWriterInterface();

    // The highest message level written; messages above it are dropped.
    virtual int GetLevel() const = 0;

    virtual void LogMessageV(int level, const char* function, int line, std::uint32_t word1,
                             std::uint32_t word2, std::uint32_t word3, const char* format,
                             va_list args) __attribute__((format(printf, 8, 0))) = 0;

    void LogMessage(int level, const char* function, int line, std::uint32_t word1,
                    std::uint32_t word2, std::uint32_t word3, const char* format, ...)
        __attribute__((format(printf, 8, 9)));

    // Whether a message of `level` would be written.
    bool IsLevelEnabled(int level) const { return GetLevel() >= level; }
};

class CLogWriterInterfaceThreadWrapper;

// A writer that hands the messages to a log of the code above this library, with that
// log's own fields (value, tag, line, job id, prefix) and its own level filter, settings
// and per-thread writers. Virtual operations, in this order after the interface's: the
// message with its fields (variadic, and with an argument list), refresh of the log's
// settings, its level read and set, and a writer for the calling thread.
//
// The interface's operations map onto those: GetLevel() is GetDebugLevel(), and
// LogMessageV() logs with the function as the tag, the source line as the line, the
// first word as the value, and neither job id nor prefix.
class CLogWriterWrapperBase : public CLogWriterInterface {
public:
    ~CLogWriterWrapperBase() override;

    int GetLevel() const override;
    void LogMessageV(int level, const char* function, int line, std::uint32_t word1,
                     std::uint32_t word2, std::uint32_t word3, const char* format,
                     va_list args) override __attribute__((format(printf, 8, 0)));

    virtual void Log(int level, long value, const char* tag, unsigned long line, std::int64_t jobId,
                     const char* prefix, const char* format, ...)
        __attribute__((format(printf, 8, 9)));
    virtual void LogV(int level, long value, const char* tag, unsigned long line,
                      std::int64_t jobId, const char* prefix, const char* format, va_list args)
        __attribute__((format(printf, 8, 0))) = 0;
    // Re-reads the log's settings (level, size, switches) now.
    virtual void Refresh() = 0;
    virtual int GetDebugLevel() const = 0;
    virtual void SetDebugLevel(int level) = 0;
    // A writer that, while it lives, sends the calling thread's messages where this writer says
    // (for a log that keeps per-thread logs); it may be released on any thread. Null
    // when the log has no such thing.
    virtual boost::shared_ptr<CLogWriterInterfaceThreadWrapper> CreateThreadWriter() = 0;
};

// A writer made for one thread by CLogWriterWrapperBase::CreateThreadWriter(). It is a
// writer like any other; what it changes for its thread lasts as long as it lives.
class CLogWriterInterfaceThreadWrapper : public CLogWriterInterface {
public:
    ~CLogWriterInterfaceThreadWrapper() override;
};

// A writer that writes nothing; its level (-1) lies below every message level.
boost::shared_ptr<CLogWriterInterface> CreateNullLogWriter();

// The process-wide writer. Read and write it only through the functions below. It is
// never destroyed, so that a thread still logging while the process exits finds it.
extern boost::shared_ptr<CLogWriterInterface>& g_ptrLogWriter;

boost::shared_ptr<CLogWriterInterface> GetLogWriter();
// Installs `writer` (the null writer when it is null).
void SetLogWriter(boost::shared_ptr<CLogWriterInterface> writer);
// Installs `replacement` (the null writer when null) only if `expected` is still the
// current writer; tells whether it did.
bool ReplaceLogWriter(const boost::shared_ptr<CLogWriterInterface>& expected,
                      boost::shared_ptr<CLogWriterInterface> replacement);
