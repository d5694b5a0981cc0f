// A stand-in for the streaming library: it records what it is handed, and on request
// logs through the process's writer from inside kyScaleLog (as a real one may) or throws
// out of it. The tests install it as <home>/libKyScale.so and reach the copy the process
// loaded by its soname.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "siblings/HbUtils/LogWriter.h"

namespace {

struct Recorded {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> applications;
    std::vector<std::string> targets;
};

Recorded& recorded() {
    static Recorded* r = new Recorded;
    return *r;
}

std::atomic<bool> g_logFromInside{false};

// Counts loads in the environment, which outlives this module: a module unloaded and
// loaded again would count twice.
__attribute__((constructor)) void countLoad() {
    const char* before = std::getenv("KYTEST_KYSCALE_LOADS");
    int loads = before != nullptr ? std::atoi(before) : 0;
    ::setenv("KYTEST_KYSCALE_LOADS", std::to_string(loads + 1).c_str(), 1);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void kyScaleStreamLogsTo(const char* target) {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    recorded().targets.push_back(target != nullptr ? target : "(null)");
}

__attribute__((visibility("default"))) void kyScaleLog(const char* application, const char* line) {
    std::string text = line;
    {
        std::lock_guard<std::mutex> lock(recorded().mutex);
        recorded().lines.push_back(text);
        recorded().applications.push_back(application);
    }
    if (text.find("throw-in-kyscale") != std::string::npos)
        throw std::runtime_error("streaming failed");
    if (g_logFromInside.load())
        GetLogWriter()->LogMessage(0, "FakeKyScale::log", 1, 0, 0, 0, "fake-kyscale-echo");
}

__attribute__((visibility("default"))) int kyScaleFlushLogs(int argument) {
    return argument;
}

// --- for the tests ---

__attribute__((visibility("default"))) void fakeKyScaleReset(bool logFromInside) {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    recorded().lines.clear();
    recorded().applications.clear();
    recorded().targets.clear();
    g_logFromInside.store(logFromInside);
}

__attribute__((visibility("default"))) void fakeKyScaleSnapshot(
    std::vector<std::string>* lines, std::vector<std::string>* applications,
    std::vector<std::string>* targets) {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    *lines = recorded().lines;
    *applications = recorded().applications;
    *targets = recorded().targets;
}

}  // extern "C"
