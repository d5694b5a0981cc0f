// A child process for the metrics tests, run (or copied under another name and run) by
// KyMetrics_test.cpp with the parent's registry store (KY_REGISTRY).
//
//   metrics_child enabled   Initialize, then exit 10 when collection is on, 20 when off.
//   metrics_child exit      Open the "kytest" debug log, start collection (the parent sets
//                           the logging thread's frequency), keep updating until the thread
//                           has dumped, and return from main with the thread running.
#include <chrono>
#include <cstring>
#include <thread>

#include "kylib/concurrency/KyMetrics.h"
#include "kylib/diagnostics/EvDebug.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    if (std::strcmp(argv[1], "enabled") == 0) {
        KyMetricsCollector::Initialize();
        return KyMetricsCollector::IsEnabled() ? 10 : 20;
    }
    if (std::strcmp(argv[1], "exit") == 0) {
        EvDebug log;
        if (!log.initialize(EvDebug::getLogId("kytest"), 0, true, ""))
            return 3;
        KyMetricsCollector::Initialize();
        KyMetrics* metrics = KyMetricsCollector::RegisterInstance("child", "exit");
        if (!metrics || !KyMetricsCollector::IsLoggingThreadRunning())
            return 4;
        metrics->AddObservation("ticks", KyStatCounter, KyResetOnDump, 0);
        KyStat* ticks = metrics->FindStat("ticks");
        // Leave while the thread is between dumps or inside one: a few of its periods.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (std::chrono::steady_clock::now() < until)
            ticks->Update(1);
        return 0;
    }
    return 2;
}
