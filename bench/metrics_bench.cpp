// A counter update in the metrics registry: through a found KyStat* beside a bare
// std::atomic<long>::fetch_add (the floor any counter has), and by name through
// KyMetricsCollector::Update beside prometheus-cpp's counter, both a held Counter and the
// look-up of a labelled child in its family on every update.
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "kylib/concurrency/KyMetrics.h"
#include "os/registry/Registry.h"
#include "siblings/KyFocus/KYPI_Focus.h"

namespace {

// Collection on (an empty private store enables it), the logging thread stopped so that
// its dumps do not land inside a measurement, and one instance with a counter.
struct MetricsSetup {
    std::string dir;
    KyMetrics* metrics = nullptr;
    KyStat* counter = nullptr;
    MetricsSetup() {
        char tmpl[] = "/tmp/kybench-metrics-XXXXXX";
        dir = mkdtemp(tmpl);
        kyos::reg::setStorePath(dir + "/registry.db");
        KYPI_Focus::setFocus("Instance001");
        KyMetricsCollector::Initialize();
        KyMetricsCollector::StopThreadSignal();
        metrics = KyMetricsCollector::RegisterInstance("bench", "pool");
        if (metrics) {
            metrics->AddObservation("Done", KyStatCounter, KyResetOnDump, 0);
            counter = metrics->FindStat("Done");
        }
    }
    ~MetricsSetup() {
        kyos::reg::setStorePath("");
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

MetricsSetup& setup() {
    static MetricsSetup s;
    return s;
}

void BM_Metrics_KyStatUpdate(benchmark::State& state) {
    KyStat* counter = setup().counter;
    if (!counter) {
        state.SkipWithError("collection is off");
        return;
    }
    for (auto _ : state)
        counter->Update(1);
    benchmark::DoNotOptimize(counter->getValue());
}
BENCHMARK(BM_Metrics_KyStatUpdate);
BENCHMARK(BM_Metrics_KyStatUpdate)->Threads(2)->UseRealTime();

std::atomic<long> g_atomic{0};

void BM_Metrics_StdAtomicFetchAdd(benchmark::State& state) {
    for (auto _ : state)
        g_atomic.fetch_add(1);
    benchmark::DoNotOptimize(g_atomic.load());
}
BENCHMARK(BM_Metrics_StdAtomicFetchAdd);
BENCHMARK(BM_Metrics_StdAtomicFetchAdd)->Threads(2)->UseRealTime();

void BM_Metrics_CollectorUpdateByName(benchmark::State& state) {
    if (!setup().counter) {
        state.SkipWithError("collection is off");
        return;
    }
    const std::string module = "bench", instance = "pool", name = "Done";
    for (auto _ : state)
        KyMetricsCollector::Update(module, instance, name, 1);
}
BENCHMARK(BM_Metrics_CollectorUpdateByName);

struct PrometheusSetup {
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter>& family =
        prometheus::BuildCounter().Name("bench_done_total").Help("done").Register(registry);
    prometheus::Counter& counter = family.Add({{"module", "bench"}, {"instance", "pool"}});
};

PrometheusSetup& peer() {
    static PrometheusSetup s;
    return s;
}

void BM_Metrics_PrometheusCounterIncrement(benchmark::State& state) {
    prometheus::Counter& counter = peer().counter;
    for (auto _ : state)
        counter.Increment();
    benchmark::DoNotOptimize(counter.Value());
}
BENCHMARK(BM_Metrics_PrometheusCounterIncrement);

void BM_Metrics_PrometheusFamilyAddIncrement(benchmark::State& state) {
    prometheus::Family<prometheus::Counter>& family = peer().family;
    for (auto _ : state)
        family.Add({{"module", "bench"}, {"instance", "pool"}}).Increment();
}
BENCHMARK(BM_Metrics_PrometheusFamilyAddIncrement);

}  // namespace
