/*
 * Exercises KyMetricsCollector end to end: registry values decide whether collection is on, and
 * tests then register instances and observations, update, time and dump them, and check the
 * results by reading the log back. Each test gets a fresh store, a log folder and a reset
 * collector that reads a fake clock. Log lines are compared from their Context=" field on, and
 * dump lines are the ones that carry Type=. Child processes run a helper binary under chosen
 * names, because the collector's decisions depend on the process name.
 */
#include "kylib/concurrency/KyMetrics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kylib/diagnostics/EvDebug.h"
#include "os/System.h"
#include "os/registry/Registry.h"
#include "siblings/KyFocus/KYPI_Focus.h"
#include "tests/support/TempDir.h"

namespace {

// Registry root of the focused instance; section() opens or creates subkeys under it.
constexpr const char* kInstance = "SOFTWARE\\Kelbrin Systems\\Sarvex\\Instance001";

// Fake time read by the collector after SetClock. Tests move it by assigning g_now, and SetUp puts
// it back to 1000, so an instance created before any assignment is stamped 1000; the interval test
// counts its steps from that value.
std::atomic<std::int64_t> g_now{1000};
std::int64_t fakeClock() {
    return g_now.load();
}

// A private store and log folder per test; the "kytest" log at level 5 is the process's
// default log, where the collector writes. The collector starts from scratch, reading
// the fake clock.
class MetricsTest : public kytest::StoreTest {
protected:
    // The log folder and the kytest level are written to the registry before log_.initialize reads
    // them. The collector is reset before the fake clock is installed, so every test starts with
    // no instances and no running logging thread.
    void SetUp() override {
        kytest::StoreTest::SetUp();
        KYPI_Focus::setFocus("Instance001");
        logDir_ = dir_.file("logs");
        setText("EventManager", "dEVLOGDIR", logDir_, REG_EXPAND_SZ);
        setNumber("EventManager", "kytest_DEBUGLEVEL", 5);
        ASSERT_TRUE(log_.initialize(EvDebug::getLogId("kytest"), 0, true, ""));
        log_.setDebugLevel(5);
        KyMetricsCollector::ResetForTesting();
        g_now = 1000;
        KyMetricsCollector::SetClock(&fakeClock);
    }
    // The collector is reset while the fake clock is still installed, and the log's file handles
    // are released before the base class tears down the store and folder.
    void TearDown() override {
        KyMetricsCollector::ResetForTesting();
        KyMetricsCollector::SetClock(nullptr);
        EvDebug::CleanupFileHandleList();
        KYPI_Focus::reload();
        kytest::StoreTest::TearDown();
    }

    // createKey opens the key, or creates it when absent. A failure only records an EXPECT failure
    // and may return null; every caller closes the key it gets.
    HKEY section(const std::string& name) {
        HKEY k = nullptr;
        EXPECT_EQ(kyos::reg::createKey(HKEY_LOCAL_MACHINE, std::string(kInstance) + "\\" + name, 0,
                                       KEY_ALL_ACCESS, &k, nullptr),
                  ERROR_SUCCESS);
        return k;
    }
    void setNumber(const std::string& name, const std::string& value, DWORD v) {
        HKEY k = section(name);
        ASSERT_EQ(kyos::reg::setValue(k, value, REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
        kyos::reg::closeKey(k);
    }
    // -1 removes the value.
    void setOrRemove(const std::string& name, const std::string& value, int v) {
        // Negative means the value is deleted, so the collector sees it as absent, which the
        // enablement table's -1 entries need.
        if (v >= 0) {
            setNumber(name, value, static_cast<DWORD>(v));
            return;
        }
        HKEY k = section(name);
        kyos::reg::deleteValue(k, value);
        kyos::reg::closeKey(k);
    }
    void setText(const std::string& name, const std::string& value, const std::string& v,
                 DWORD type = REG_SZ) {
        HKEY k = section(name);
        // The length counts the terminating NUL, as registry strings are stored with it.
        ASSERT_EQ(kyos::reg::setValue(k, value, type, v.c_str(), static_cast<DWORD>(v.size() + 1)),
                  ERROR_SUCCESS);
        kyos::reg::closeKey(k);
    }

    // Collection on, without the logging thread (whose first dump would take the values
    // the test wants to see).
    void startCollection() {
        // Initialize starts the logging thread when collection is on; stopping it at once leaves
        // collection enabled but with no periodic dumps.
        KyMetricsCollector::Initialize();
        KyMetricsCollector::StopThreadSignal();
        ASSERT_TRUE(KyMetricsCollector::IsEnabled());
    }

    // Reads the whole file on every call, so each helper sees every line written so far.
    std::string logText() { return kytest::readFile(logDir_ + "/kytest.log"); }
    // Every message of ours in the log, from its "Context=" on.
    std::vector<std::string> contextLines() {
        std::vector<std::string> out;
        std::istringstream in(logText());
        std::string line;
        while (std::getline(in, line)) {
            // Everything before Context=" is dropped, so the log's own leading fields never take
            // part in comparisons.
            size_t at = line.find("Context=\"");
            if (at != std::string::npos)
                out.push_back(line.substr(at));
        }
        return out;
    }
    std::vector<std::string> dumpLines() {
        std::vector<std::string> out;
        for (const std::string& line : contextLines())
            if (line.find(" Type=\"") != std::string::npos)
                out.push_back(line);
        return out;
    }
    bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }
    // The values `name` had in the dump lines since line `from`.
    std::vector<long> dumped(const std::string& name, size_t from = 0) {
        std::vector<std::string> lines = dumpLines();
        std::vector<long> out;
        // `name` goes into the pattern unescaped; the names used are plain letters. Only the first
        // match in each line is taken: for name obs, a line holding obs="12" adds 12, and a
        // negative value such as "-3" is accepted.
        std::regex entry(" " + name + "=\"(-?[0-9]+)\"");
        // `from` indexes dump lines, not all context lines, so a caller passes dumpLines().size()
        // taken before the calls under test.
        for (size_t i = from; i < lines.size(); ++i) {
            std::smatch m;
            if (std::regex_search(lines[i], m, entry))
                out.push_back(std::stol(m[1]));
        }
        return out;
    }

    std::string process() { return kyos::processName(); }
    std::string contextPrefix() { return "Context=\"" + process() + "\" "; }

    EvDebug log_;
    std::string logDir_;
};

// ---- Enablement

TEST_F(MetricsTest, EnablementFollowsTheRegistry) {
    // Across the table: with Enable_ALL absent or 1, collection is on unless Disable_<process> is
    // 1. With Enable_ALL 0, only Enable_<process> 1 turns it on, and then Disable_<process> no
    // longer turns it off. Every case with nLaptopAgent 1 is off.
    struct Case {
        const char* what;
        int enableAll, enableProcess, disableProcess, laptop;  // -1: absent
        bool enabled;
    } cases[] = {
        {"nothing set", -1, -1, -1, -1, true},
        {"absent, process disabled", -1, -1, 1, -1, false},
        {"absent, process disable 0", -1, -1, 0, -1, true},
        {"absent, process enable ignored", -1, 1, -1, -1, true},
        {"all off", 0, -1, -1, -1, false},
        {"all off, process enabled", 0, 1, -1, -1, true},
        {"all off, process enabled and disabled", 0, 1, 1, -1, true},
        {"all off, disable ignored", 0, -1, 0, -1, false},
        {"all on", 1, -1, -1, -1, true},
        {"all on, process disabled", 1, -1, 1, -1, false},
        {"all on, laptop agent", 1, -1, -1, 1, false},
        {"absent, laptop agent 0", -1, -1, -1, 0, true},
        {"all off, process enabled, laptop agent", 0, 1, -1, 1, false},
    };
    // Each case resets the collector and writes or removes all four values, so nothing from an
    // earlier case carries over.
    for (const Case& c : cases) {
        KyMetricsCollector::ResetForTesting();
        setOrRemove("PerformanceMetrics", "Enable_ALL", c.enableAll);
        setOrRemove("PerformanceMetrics", "Enable_" + process(), c.enableProcess);
        setOrRemove("PerformanceMetrics", "Disable_" + process(), c.disableProcess);
        setOrRemove("FileSystemAgent", "nLaptopAgent", c.laptop);
        KyMetricsCollector::Initialize();
        EXPECT_EQ(KyMetricsCollector::IsEnabled(), c.enabled) << c.what;
        // The logging thread runs exactly when collection is on, and registration returns null
        // when it is off.
        EXPECT_EQ(KyMetricsCollector::IsLoggingThreadRunning(), c.enabled) << c.what;
        KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", "inst");
        EXPECT_EQ(m != nullptr, c.enabled) << c.what;
    }
    // Checked after the loop: at least one case logged each of the two messages.
    EXPECT_TRUE(logged("Performance Metrics collection is enabled for " + process()));
    EXPECT_TRUE(logged("Performance Metrics collection is explicitly disabled for " + process()));
}

TEST_F(MetricsTest, DisabledCollectionDoesNothing) {
    setNumber("PerformanceMetrics", "Enable_ALL", 0);
    // Every entry point that follows is expected to be a no-op that writes no Context line.
    KyMetricsCollector::Initialize();
    ASSERT_FALSE(KyMetricsCollector::IsEnabled());
    EXPECT_EQ(KyMetricsCollector::RegisterInstance("mod", "inst"), nullptr);
    EXPECT_EQ(KyMetricsCollector::RegisterInstanceOnly("inst"), nullptr);
    KyMetricsCollector::AddObservation("mod", "inst", "n", KyStatCounter);
    KyMetricsCollector::Update("mod", "inst", "n", 5);
    KyMetricsCollector::DumpStatisticsOnThread();
    KyMetricsCollector::DumpStaticData("mod", "inst", "static");
    EXPECT_TRUE(contextLines().empty());
}

TEST_F(MetricsTest, NothingIsCollectedBeforeInitialize) {
    // SetUp's ResetForTesting leaves collection off until Initialize, although the registry holds
    // nothing that would disable it.
    EXPECT_FALSE(KyMetricsCollector::IsEnabled());
    EXPECT_EQ(KyMetricsCollector::RegisterInstance("mod", "inst"), nullptr);
}

// Runs the helper under `name` (a copy in the test's folder); its exit code.
int runChildAs(const std::string& dir, const std::string& name, const char* mode) {
    // The helper is found in KY_TEST_BIN_DIR, or otherwise beside this test binary.
    const char* binDir = std::getenv("KY_TEST_BIN_DIR");
    std::filesystem::path helper =
        binDir ? std::filesystem::path(binDir) / "metrics_child"
               : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "metrics_child";
    std::filesystem::path copy = std::filesystem::path(dir) / name;
    // The copy carries the process name the collector sees; only when running as metrics_child
    // from KY_TEST_BIN_DIR is the helper run in place.
    if (name != "metrics_child" || !binDir)
        std::filesystem::copy_file(helper, copy, std::filesystem::copy_options::overwrite_existing);
    else
        copy = helper;
    pid_t pid = fork();
    if (pid == 0) {
        // argv[0] is `name`. If exec fails, the forked copy leaves with _exit(127), without
        // running this process's exit handlers.
        execl(copy.c_str(), name.c_str(), mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Bounded: a child that hangs at exit is killed and reported.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // Polls every millisecond for up to 20 seconds; a child still running then is killed and
    // reported as -1.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A child ended by a signal reports -100 minus the signal number, so a SIGSEGV gives -111;
    // these codes never collide with exit codes 0 to 255.
    if (WIFSIGNALED(status))
        return -100 - WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST_F(MetricsTest, DatabaseProcessesNeverCollect) {
    struct Case {
        const char* name;
        // The helper's exit code: 10 when collection is on, 20 when it is off.
        int code;  // 10 on, 20 off
    } cases[] = {
        {"metrics_plain", 10}, {"kyORACLEhelper", 20}, {"oracle", 20},
        {"db2sysc", 20},       {"mydb2sysc_x", 20},
    };
    // Enable_ALL and Enable_<name> are both 1, so the registry alone would turn collection on. The
    // table shows names holding oracle in either case, and db2sysc inside a longer name, switched
    // off regardless.
    for (const Case& c : cases) {
        // Whatever the registry says for that process.
        setNumber("PerformanceMetrics", "Enable_ALL", 1);
        setNumber("PerformanceMetrics", std::string("Enable_") + c.name, 1);
        EXPECT_EQ(runChildAs(dir_.path(), c.name, "enabled"), c.code) << c.name;
    }
}

// ---- Registration

TEST_F(MetricsTest, RegistrationLines) {
    // RegisterInstance returns the existing instance for a taken key and logs "already
    // registered". RegisterInstanceOnly refuses a taken key, returns null and logs "already
    // exists". The one-argument forms have no module, and their lines leave out Module=.
    startCollection();
    std::string ctx = contextPrefix();
    size_t from = contextLines().size();
    KyMetrics* a = KyMetricsCollector::RegisterInstance("mod", "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(KyMetricsCollector::RegisterInstance("mod", "a"), a);
    EXPECT_EQ(KyMetricsCollector::RegisterInstanceOnly("mod", "a"), nullptr);
    KyMetrics* b = KyMetricsCollector::RegisterInstanceOnly("b");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(KyMetricsCollector::RegisterInstance("b"), b);
    EXPECT_EQ(KyMetricsCollector::RegisterInstanceOnly("b"), nullptr);
    // The same instance name under another module is another instance.
    EXPECT_NE(KyMetricsCollector::RegisterInstance("other", "a"), a);
    std::vector<std::string> expected = {
        ctx + "Module=\"mod\" Instance=\"a\" registered.",
        ctx + "Module=\"mod\" Instance=\"a\" already registered",
        ctx +
            "Module=\"mod\" Instance=\"a\" already exists, not registering again, please "
            "provide unique instance name for avoiding inconsistency in statistics.",
        ctx + "Instance=\"b\" registered.",
        ctx + "Instance=\"b\" already registered",
        ctx +
            "Instance=\"b\" already exists, not registering again, please provide unique "
            "instance name for avoiding inconsistency in statistics.",
        ctx + "Module=\"other\" Instance=\"a\" registered.",
    };
    std::vector<std::string> lines = contextLines();
    // Only the lines written after `from` are compared, exactly and in order.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end()),
              expected);
}

TEST_F(MetricsTest, DeRegisterRemovesTheInstanceAndItsObservations) {
    // The expected lines show each observation's removal logged before its instance's, and a
    // second removal of the same key logs "is not registered".
    startCollection();
    std::string ctx = contextPrefix();
    KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", "a");
    m->AddObservation("x", KyStatCounter);
    m->AddObservation("y", KyStatSnapShot);
    KyMetrics* b = KyMetricsCollector::RegisterInstance("b");
    b->AddObservation("z", KyStatCounter);
    size_t before = contextLines().size();
    KyMetricsCollector::DeRegisterInstance("mod", "a");
    b->DeRegisterInstance();
    KyMetricsCollector::DeRegisterInstance("mod", "a");  // not there any more
    std::vector<std::string> lines = contextLines();
    std::vector<std::string> expected = {
        ctx + "Module=\"mod\" Instance=\"a\" observation=\"x\" successfully removed.",
        ctx + "Module=\"mod\" Instance=\"a\" observation=\"y\" successfully removed.",
        ctx + "Module=\"mod\" Instance=\"a\" successfully removed.",
        ctx + "Instance=\"b\" observation=\"z\" successfully removed.",
        ctx + "Instance=\"b\" successfully removed.",
        ctx + "Module=\"mod\" Instance=\"a\" is not registered.",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              expected);
    // Gone: a new registration makes a fresh instance with no observations.
    KyMetrics* again = KyMetricsCollector::RegisterInstanceOnly("mod", "a");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->FindStat("x"), nullptr);
}

TEST_F(MetricsTest, MissingObservationsAreLoggedAndIgnored) {
    startCollection();
    KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", "inst");
    m->AddObservation("n", KyStatCounter);
    // The second AddObservation under the same name keeps the first type, so 4 and 3 add up to 7
    // instead of giving the maximum 4.
    m->AddObservation("n", KyStatMaximum);  // a second add changes nothing
    m->Update("n", 4);
    m->Update("n", 3);
    long v = -1;
    m->getValue("n", v);
    EXPECT_EQ(v, 7);  // still a counter
    EXPECT_EQ(m->FindStat("nope"), nullptr);
    EXPECT_TRUE(
        logged("The observation/counter [nope] is not found for instance [inst] module "
               "[mod], the operation on observation/counter is called without adding "
               "observation/counter, we are returning NULL pointer."));
    KyMetricsCollector::Update("mod", "inst", "ghost", 1);
    EXPECT_TRUE(logged("The observation/counter [ghost] is not found"));
    // An unknown instance is logged as not registered and the update is dropped.
    KyMetricsCollector::Update("mod", "unknown", "n", 1);
    EXPECT_TRUE(logged("Instance=\"unknown\" is not registered."));
    v = -1;
    // For an unknown observation, getValue leaves its output untouched, so v stays at its sentinel
    // -1.
    m->getValue("ghost", v);
    EXPECT_EQ(v, -1);
}

TEST_F(MetricsTest, RenamingMovesTheInstanceKey) {
    startCollection();
    KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", "old");
    m->AddObservation("n", KyStatCounter);
    // Renaming the instance or its module moves it to its new key in the collector, so lookups
    // under mod2 and new find m.
    m->SetName("new");
    m->SetModuleName("mod2");
    EXPECT_EQ(KyMetricsCollector::RegisterInstance("mod2", "new"), m);
    KyMetricsCollector::Update("mod2", "new", "n", 3);
    EXPECT_EQ(m->FindStat("n")->getValue(), 3);
    // A taken key is refused.
    KyMetrics* other = KyMetricsCollector::RegisterInstance("mod2", "taken");
    // The rename is refused because the key is taken, and the instance keeps its old name.
    other->SetName("new");
    EXPECT_EQ(other->getName(), "taken");
    EXPECT_EQ(KyMetricsCollector::RegisterInstance("mod2", "new"), m);
}

// ---- Values and dumps

TEST_F(MetricsTest, ValueStepsAndResetsAcrossDumps) {
    // Traced from the table: a minimum never updated dumps 0 and ignores updates of 0 or less.
    // After a dump resets it, it dumps 2147483647 until the next positive update, which is taken
    // as is, even above that (4294967296). A counter adds negative updates too (12 - 2 = 10). A
    // snapshot keeps its last value through resets. Set overwrites any type's value, and Update on
    // a shortest duration stores its argument (9 after 5).
    struct Case {
        const char* what;
        KyStatType type;
        KyResetType reset;
        // "u<v>" updates, "s<v>" sets, "d" dumps (explicitly) and expects the next value.
        std::vector<std::string> ops;
        std::vector<long> dumps;
    } cases[] = {
        {"minimum 5 3 7", KyStatMinimum, KyResetNever, {"u5", "u3", "u7", "d", "d"}, {3, 3}},
        {"minimum never updated", KyStatMinimum, KyResetNever, {"d"}, {0}},
        {"minimum ignores non-positive",
         KyStatMinimum,
         KyResetNever,
         {"u0", "u-4", "d", "u6", "u0", "u-1", "d"},
         {0, 6}},
        {"minimum reset",
         KyStatMinimum,
         KyResetOnDump,
         {"u5", "u3", "d", "d", "u-2", "d", "u4", "d"},
         {3, 2147483647, 2147483647, 4}},
        {"minimum reset, above 32 bits",
         KyStatMinimum,
         KyResetOnDump,
         {"d", "u4294967296", "d"},
         {0, 4294967296}},
        {"maximum",
         KyStatMaximum,
         KyResetOnDump,
         {"u5", "u9", "u2", "d", "d", "u-3", "d"},
         {9, 0, 0}},
        {"counter 5 7 reset", KyStatCounter, KyResetOnDump, {"u5", "u7", "d", "d"}, {12, 0}},
        {"counter never reset",
         KyStatCounter,
         KyResetNever,
         {"u5", "u7", "d", "u-2", "d"},
         {12, 10}},
        {"snapshot is not reset", KyStatSnapShot, KyResetOnDump, {"u4", "u8", "d", "d"}, {8, 8}},
        {"set stores", KyStatMaximum, KyResetNever, {"u9", "s2", "d"}, {2}},
        {"shortest duration update stores",
         KyStatShortestDuration,
         KyResetOnDump,
         {"u5", "u9", "d", "d"},
         {9, 2147483647}},
        {"longest duration reset", KyStatLongestDuration, KyResetOnDump, {"u5", "d", "d"}, {5, 0}},
        {"last duration reset", KyStatLastDuration, KyResetOnDump, {"u5", "d", "d"}, {5, 0}},
    };
    startCollection();
    int n = 0;
    for (const Case& c : cases) {
        std::string instance = "case" + std::to_string(n++);
        KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", instance);
        // KyStatLogExplicit, so only DumpStatistics writes these values; the interval 0 goes with
        // the reset type.
        m->AddObservation("obs", c.type, KyStatLogExplicit, c.reset, 0);
        // Each case has its own instance named case<n> and counts from the dump lines written
        // before its first op, so earlier cases' obs values are left out.
        size_t from = dumpLines().size();
        for (const std::string& op : c.ops) {
            if (op[0] == 'u')
                m->Update("obs", std::stol(op.substr(1)));
            else if (op[0] == 's')
                m->Set("obs", std::stol(op.substr(1)));
            else
                KyMetricsCollector::DumpStatistics("mod", instance);
        }
        EXPECT_EQ(dumped("obs", from), c.dumps) << c.what;
    }
}

TEST_F(MetricsTest, LogTypeChoosesTheDumpsThatWrite) {
    struct Case {
        KyStatLogType logType;
        bool periodic, explicitly;
    } cases[] = {
        {KyStatLogPeriodic, true, false},
        {KyStatLogExplicit, false, true},
        {KyStatLogBoth, true, true},
        {static_cast<KyStatLogType>(7), true, true},
    };
    startCollection();
    for (const Case& c : cases) {
        // Each case starts from a fresh collector, so instance inst and its counter are new every
        // time.
        KyMetricsCollector::ResetForTesting();
        startCollection();
        KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", "inst");
        m->AddObservation("obs", KyStatCounter, c.logType, KyResetOnDump, 0);
        m->Update("obs", 5);
        size_t from = dumpLines().size();
        // The periodic dump runs first. When both kinds of dump write the value, the reset after
        // the first means the explicit dump writes 0; when only the explicit dump writes it, it
        // still sees 5. The log type 7 behaves like KyStatLogBoth.
        KyMetricsCollector::DumpStatisticsOnThread();
        std::vector<long> periodic = dumped("obs", from);
        from = dumpLines().size();
        KyMetricsCollector::DumpStatistics("mod", "inst");
        std::vector<long> explicitly = dumped("obs", from);
        // A dump that writes the value also resets it: the second writer sees 0.
        EXPECT_EQ(periodic, c.periodic ? std::vector<long>{5} : std::vector<long>{}) << c.logType;
        EXPECT_EQ(explicitly,
                  c.explicitly ? std::vector<long>{c.periodic ? 0 : 5} : std::vector<long>{})
            << c.logType;
    }
    // Added without a log type: periodic only.
    KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", "default");
    // The last case's collector is still running here. A counter added without a log type is
    // skipped by the explicit dump and written as 0, never updated, by the periodic one.
    m->AddObservation("dflt", KyStatCounter);
    size_t from = dumpLines().size();
    m->DumpStatistics();
    EXPECT_TRUE(dumped("dflt", from).empty());
    KyMetricsCollector::DumpStatisticsOnThread();
    EXPECT_EQ(dumped("dflt", from), std::vector<long>{0});
}

TEST_F(MetricsTest, DumpLinesAreExact) {
    startCollection();
    std::string ctx = contextPrefix();
    KyMetrics* pool = KyMetricsCollector::RegisterInstance("ThreadPool", "workers");
    pool->AddObservation("Busy", KyStatSnapShot);
    pool->AddObservation("Total", KyStatSnapShot);
    pool->AddObservation("Done", KyStatCounter);
    pool->AddObservation("Peak", KyStatMaximum);
    pool->AddObservation("Fast", KyStatMinimum);
    pool->Set("Busy", 3);
    pool->Set("Total", 8);
    pool->Update("Done", 41);
    pool->Update("Peak", -5);
    // The parameter text appears in parentheses after the observation's value in the dump line.
    pool->SetObservationParameters("Total", "of 16");
    KyMetrics* bare = KyMetricsCollector::RegisterInstance("plain");
    bare->AddObservation("only", KyStatLastDuration);
    bare->Update("only", 2);
    // No observation this kind of dump writes: no line at all.
    KyMetricsCollector::RegisterInstance("mod", "silent")
        ->AddObservation("hidden", KyStatCounter, KyStatLogExplicit);
    KyMetricsCollector::RegisterInstance("mod", "empty");

    size_t from = dumpLines().size();
    KyMetricsCollector::DumpStatisticsOnThread();
    KyMetricsCollector::DumpStaticData("mod", "inst", "version=\"11.24\"");
    std::vector<std::string> lines = contextLines();
    // The last five context lines are the four typed dump lines and the static-data line, which is
    // written after them.
    std::vector<std::string> got(lines.end() - 5, lines.end());
    // Instances in key order (module, then instance); within one, SnapShot, Delta, Other.
    std::vector<std::string> expected = {
        ctx + "Instance=\"plain\" Type=\"Other\" only=\"2\" ",
        ctx +
            "Module=\"ThreadPool\" Instance=\"workers\" Type=\"SnapShot\" Busy=\"3\" "
            "Total=\"8\" (of 16) ",
        ctx + "Module=\"ThreadPool\" Instance=\"workers\" Type=\"Delta\" Done=\"41\" ",
        ctx + "Module=\"ThreadPool\" Instance=\"workers\" Type=\"Other\" Fast=\"0\" Peak=\"0\" ",
        ctx + "Module=\"mod\" Instance=\"inst\" version=\"11.24\" ",
    };
    // Key order puts plain, with no module, first. Within one instance the types come as SnapShot,
    // Delta, Other, and within a type the observations come by name (Fast before Peak, although
    // Peak was added first). Peak, a maximum updated with -5, shows 0, as does Fast, a minimum
    // never updated. Every line ends with a space, and the silent and empty instances write no
    // line.
    EXPECT_EQ(got, expected);
    // Four: the static-data line has no Type=, so dumpLines leaves it out.
    EXPECT_EQ(dumpLines().size() - from, 4u);
}

TEST_F(MetricsTest, DurationsOnTheClock) {
    struct Case {
        const char* what;
        KyStatType type;
        // Pairs of (start, stop) times; a negative start means "no StartTime".
        std::vector<std::pair<std::int64_t, std::int64_t>> runs;
        long value;
    } cases[] = {
        {"longest", KyStatLongestDuration, {{0, 5}, {10, 13}, {20, 27}}, 7},
        {"shortest", KyStatShortestDuration, {{0, 5}, {10, 13}, {20, 27}}, 3},
        {"shortest ignores zero", KyStatShortestDuration, {{0, 4}, {10, 10}}, 4},
        {"shortest first", KyStatShortestDuration, {{0, 9}}, 9},
        {"last", KyStatLastDuration, {{0, 5}, {10, 13}}, 3},
        {"stop without start", KyStatLastDuration, {{0, 5}, {-1, 30}}, 5},
        {"stop without start only", KyStatLongestDuration, {{-1, 30}}, 0},
        {"counter ignores durations", KyStatCounter, {{0, 5}}, 0},
        {"beyond 32-bit seconds", KyStatLongestDuration, {{4294967290LL, 4294967310LL}}, 20},
    };
    startCollection();
    int n = 0;
    // Traced from the table: durations are stop minus start on the fake clock (5, 3, 7). Shortest
    // skips the zero-length run from 10 to 10. A stop with no start changes nothing and keeps an
    // earlier 5, or 0 when nothing ran before. A counter ignores timing, and times past 32 bits
    // still give 4294967310 - 4294967290 = 20.
    for (const Case& c : cases) {
        std::string instance = "d" + std::to_string(n++);
        // Each case has its own module-less instance named d<n>.
        KyMetrics* m = KyMetricsCollector::RegisterInstance(instance);
        m->AddObservation("t", c.type);
        for (auto run : c.runs) {
            if (run.first >= 0) {
                g_now = run.first;
                m->StartTime("t");
            }
            g_now = run.second;
            m->StopTime("t");
        }
        EXPECT_EQ(m->FindStat("t")->getValue(), c.value) << c.what;
    }
    // A second stop after one start is ignored; restarting measures from the last start.
    KyStat* t = KyMetricsCollector::RegisterInstance("restart")->FindStat("t");
    EXPECT_EQ(t, nullptr);
    // The observation is added through the collector by instance name, after FindStat showed it
    // was absent.
    KyMetricsCollector::AddObservation("restart", "t", KyStatLastDuration);
    g_now = 100;
    KyMetricsCollector::StartTime("restart", "t");
    g_now = 104;
    // The second start moves the start to 104, so the stop at 106 measures 2; the stop at 200,
    // with no start since, is ignored.
    KyMetricsCollector::StartTime("restart", "t");
    g_now = 106;
    KyMetricsCollector::StopTime("restart", "t");
    g_now = 200;
    KyMetricsCollector::StopTime("restart", "t");
    EXPECT_EQ(KyMetricsCollector::RegisterInstance("restart")->FindStat("t")->getValue(), 2);
}

TEST_F(MetricsTest, ResetAfterIntervalOnTheClock) {
    startCollection();
    KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", "inst");
    // Interval 10 from the instance's creation at 1000. Each DumpStatistics writes the current
    // values and, when more than 10 has passed since creation or the last reset, resets them
    // afterwards. At 1011 the reset follows 11 after 1000, and at 1022 it follows 11 after 1011;
    // the minimum's reset value 2147483647 matches ValueStepsAndResetsAcrossDumps.
    m->AddObservation("n", KyStatCounter, KyStatLogExplicit, KyResetAfterInterval, 10);
    m->AddObservation("m", KyStatMinimum, KyStatLogExplicit, KyResetAfterInterval, 10);
    struct Step {
        std::int64_t at;
        long add;
        long counter, minimum;
    } steps[] = {
        {1005, 5, 5, 5},           // 5 s since creation: kept
        {1010, 1, 6, 1},           // exactly the interval: kept
        {1011, 0, 6, 1},           // more than the interval: dumped, then reset
        {1015, 0, 0, 2147483647},  // 4 s since that reset
        {1022, 2, 2, 2},           // reset again
        {1023, 0, 0, 2147483647},
    };
    for (const Step& s : steps) {
        g_now = s.at;
        if (s.add) {
            m->Update("n", s.add);
            m->Update("m", s.add);
        }
        size_t from = dumpLines().size();
        m->DumpStatistics();
        EXPECT_EQ(dumped("n", from), std::vector<long>{s.counter}) << s.at;
        EXPECT_EQ(dumped("m", from), std::vector<long>{s.minimum}) << s.at;
    }
}

// Two threads add 1 each 100000 times, one through the stat pointer and one by name, while this
// thread keeps dumping with reset on dump. The sum of every dumped value must be 200000, so no
// increment may fall between a dump's read and its reset.
TEST_F(MetricsTest, ConcurrentIncrementsDuringDumpsAreNotLost) {
    startCollection();
    KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", "busy");
    m->AddObservation("n", KyStatCounter, KyStatLogExplicit, KyResetOnDump, 0);
    KyStat* n = m->FindStat("n");
    ASSERT_NE(n, nullptr);
    constexpr int kPerThread = 100000;
    std::atomic<int> running{2};
    std::thread byPointer([&] {
        for (int i = 0; i < kPerThread; ++i)
            n->Update(1);
        --running;
    });
    std::thread byName([&] {
        for (int i = 0; i < kPerThread; ++i)
            KyMetricsCollector::IncrementByOne("mod", "busy", "n");
        --running;
    });
    int dumps = 0;
    // Dumps keep running until both threads have counted down `running`; the dump after the joins
    // writes whatever the last loop dump left.
    while (running.load() > 0) {
        m->DumpStatistics();
        ++dumps;
        // Not for correctness: keeps the log small while the writers run.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    byPointer.join();
    byName.join();
    m->DumpStatistics();
    std::vector<long> values = dumped("n");
    long sum = 0;
    for (long v : values)
        sum += v;
    EXPECT_EQ(sum, 2L * kPerThread);
    EXPECT_GT(dumps, 0);
}

// ---- The logging thread

TEST_F(MetricsTest, LoggingThreadDumpsAtItsFrequencyAndStops) {
    // A frequency of 1 millisecond for this process's name, read when Initialize starts the
    // thread.
    setNumber("PerformanceMetrics", "LoggingThreadFrequency_" + process(), 1);
    auto sumOf = [](const std::vector<long>& values) {
        long sum = 0;
        for (long v : values)
            sum += v;
        return sum;
    };
    auto started = std::chrono::steady_clock::now();
    KyMetricsCollector::Initialize();
    ASSERT_TRUE(KyMetricsCollector::IsLoggingThreadRunning());
    KyMetrics* m = KyMetricsCollector::RegisterInstance("mod", "ticking");
    m->AddObservation("n", KyStatCounter, KyResetOnDump, 0);
    m->Update("n", 3);
    auto deadline = started + std::chrono::seconds(10);
    // Polls in real time for up to 10 seconds until the dumps add up to the 3 that was counted.
    while (sumOf(dumped("n")) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    KyMetricsCollector::StopThreadSignal();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    EXPECT_FALSE(KyMetricsCollector::IsLoggingThreadRunning());
    // The dumped values still add up to exactly 3 after the thread stops: the counter was written
    // once and reset, and it was not updated again.
    EXPECT_EQ(sumOf(dumped("n")), 3);
    // Every period waits at least its millisecond: the thread does not spin.
    EXPECT_LE(static_cast<long>(dumpLines().size()), elapsed + 2);
    EXPECT_TRUE(logged(contextPrefix() + "Starting logging thread."));
    EXPECT_TRUE(logged("Setting logging thread Frequency to [1] milliseconds."));
    // Joined: nothing more is written.
    size_t lines = dumpLines().size();
    m->Update("n", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dumpLines().size(), lines);
    // Initialize starts it again.
    KyMetricsCollector::Initialize();
    EXPECT_TRUE(KyMetricsCollector::IsLoggingThreadRunning());
}

TEST_F(MetricsTest, ProcessReturningFromMainWithTheThreadRunningExitsCleanly) {
    // The helper runs as metrics_child with a 1 ms logging thread and returns from main while that
    // thread is still running. Each of the 50 runs must exit with code 0: a hang is killed after
    // 20 seconds and reported as -1, and a crash gives -100 minus the signal. The dump line in
    // this test's log shows that the helper's thread did write before exiting.
    setNumber("PerformanceMetrics", "LoggingThreadFrequency_metrics_child", 1);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(runChildAs(dir_.path(), "metrics_child", "exit"), 0) << "run " << i;
    EXPECT_TRUE(
        logged("Context=\"metrics_child\" Module=\"child\" Instance=\"exit\" "
               "Type=\"Delta\" ticks="));
}

}  // namespace
