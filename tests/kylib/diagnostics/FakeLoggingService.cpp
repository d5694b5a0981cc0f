// A stand-in for the asynchronous logging service. Its initialiser marks the
// environment, so that a test can tell whether anything loaded it; the cleanup's result
// is set by the test.
#include <atomic>
#include <cstdlib>

namespace {

std::atomic<int> g_cleanupResult{1};
std::atomic<int> g_cleanups{0};

__attribute__((constructor)) void markLoaded() {
    ::setenv("KYTEST_LOGGING_SERVICE_LOADED", "1", 1);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int cleanupThreadPoolForProcess() {
    g_cleanups.fetch_add(1);
    return g_cleanupResult.load();
}

__attribute__((visibility("default"))) void fakeLoggingServiceSetResult(int result) {
    g_cleanupResult.store(result);
}

__attribute__((visibility("default"))) int fakeLoggingServiceCleanups() {
    return g_cleanups.load();
}

}  // extern "C"
