/*
 * Tests how EvDebug forwards its log lines to a separately loaded libKyScale.so, how it stands
 * behind the HbUtils log-writer interface, and how it asks the asynchronous logging service to
 * clean up. Each StreamingTest gets a private registry store, a log folder and a home directory
 * holding a fresh copy of the fake library, and it clears the once-per-process streaming decision
 * before and after. The first message logged takes that decision. LoadedFake reaches the copy the
 * process already holds by its soname, so a test can read or clear what it was handed without ever
 * causing a load itself. Loads are counted in an environment variable that the fake library's
 * load-time constructor bumps.
 */
#include "kylib/diagnostics/EvDebugStreaming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kylib/diagnostics/EvDebug.h"
#include "os/Library.h"
#include "os/registry/Registry.h"
#include "siblings/HbUtils/LogWriter.h"
#include "siblings/KyFocus/KYPI_Focus.h"
#include "tests/support/TempDir.h"

namespace {

// Registry key of the instance the tests focus on; setText and deleteText build every section's
// key path below it, under HKEY_LOCAL_MACHINE.
constexpr const char* kInstance = "SOFTWARE\\Kelbrin Systems\\Sarvex\\Instance001";
// The soname of the stand-in: it names the one copy the process loaded, wherever from.
constexpr const char* kKyScaleSoname = "libKyScale.so";

// Reads the count the fake library's constructor keeps in KYTEST_KYSCALE_LOADS, which is 0 while
// it was never loaded. Comparing the count before and after a step shows whether that step loaded
// the library, whatever earlier tests in the process did.
int loadsOfKyScale() {
    const char* loads = std::getenv("KYTEST_KYSCALE_LOADS");
    return loads != nullptr ? std::atoi(loads) : 0;
}

// What the loaded stand-in was handed.
struct Handed {
    std::vector<std::string> lines, applications, targets;

    // Counts lines that contain text anywhere, not lines equal to it, because a handed line
    // carries more than the message; countOf("inside") therefore covers three different messages
    // at once.
    int countOf(const std::string& text) const {
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
};

// The stand-in as the process loaded it, reached without loading it: null functions while
// it is not loaded.
class LoadedFake {
public:
    // loadLibraryIfLoaded returns only a module already in the process, so constructing a
    // LoadedFake never loads the library; the destructor frees what that call returned.
    LoadedFake() : m_module(kyos::loadLibraryIfLoaded(kKyScaleSoname)) {}
    ~LoadedFake() {
        if (m_module != nullptr)
            kyos::freeLibrary(m_module);
    }
    // Copying is deleted so that the one module handle is freed exactly once.
    LoadedFake(const LoadedFake&) = delete;
    LoadedFake& operator=(const LoadedFake&) = delete;

    bool loaded() const { return m_module != nullptr; }
    // Clears everything the loaded fake recorded and sets whether it logs a line from inside each
    // kyScaleLog call. It does nothing while the library is not loaded, so SetUp and TearDown can
    // call it unconditionally.
    void reset(bool logFromInside) {
        if (m_module != nullptr)
            reinterpret_cast<void (*)(bool)>(kyos::getProcAddress(m_module, "fakeKyScaleReset"))(
                logFromInside);
    }
    // Copies the fake's lines, application names and targets, which the fake takes under its own
    // mutex. While the library is not loaded, the result is empty.
    Handed handed() {
        Handed h;
        if (m_module != nullptr) {
            using Snapshot = void (*)(std::vector<std::string>*, std::vector<std::string>*,
                                      std::vector<std::string>*);
            reinterpret_cast<Snapshot>(kyos::getProcAddress(m_module, "fakeKyScaleSnapshot"))(
                &h.lines, &h.applications, &h.targets);
        }
        return h;
    }

private:
    HMODULE m_module;
};

// A private store, log folder and home directory (holding the stand-in as
// libKyScale.so), and the streaming decision not taken yet.
class StreamingTest : public kytest::StoreTest {
protected:
    // The store must exist before focus and values are written into it. Resetting the decision
    // afterwards makes this test's first message decide from this test's dEVLOGDIR, dBASEHOME and
    // compute id, not from an earlier test's.
    void SetUp() override {
        kytest::StoreTest::SetUp();
        KYPI_Focus::setFocus("Instance001");
        KYPI_Focus::setFocusClientName("client1");
        logDir_ = dir_.file("logs");
        setText("EventManager", "dEVLOGDIR", logDir_, REG_EXPAND_SZ);
        home_ = installHome("home");
        kystream::resetDecisionForTests();
        LoadedFake().reset(false);
    }
    // Resets the decision and the fake's records so that neither reaches the next test, and closes
    // EvDebug's cached file handles before the store and the temporary folder go away.
    void TearDown() override {
        kystream::resetDecisionForTests();
        LoadedFake().reset(false);
        EvDebug::CleanupFileHandleList();
        KYPI_Focus::reload();
        kytest::StoreTest::TearDown();
    }

    // A home directory holding a fresh copy of the stand-in, set as the installation's.
    std::string installHome(const std::string& name) {
        // Each call writes a new file copy of the fake library and points dBASEHOME at it;
        // LibraryIsLoadedOncePerProcess relies on such later homes not causing a second load.
        std::string home = dir_.file(name);
        ::mkdir(home.c_str(), 0700);
        kytest::writeFile(home + "/libKyScale.so", kytest::readFile(KYTEST_FAKE_KYSCALE));
        setText("Base", "dBASEHOME", home, REG_EXPAND_SZ);
        return home;
    }
    void setText(const std::string& section, const std::string& name, const std::string& v,
                 DWORD type = REG_SZ) {
        HKEY k = nullptr;
        // An ASSERT inside this void helper returns from the helper only; the test then goes on,
        // with the failure already recorded.
        ASSERT_EQ(kyos::reg::createKey(HKEY_LOCAL_MACHINE, std::string(kInstance) + "\\" + section,
                                       0, KEY_ALL_ACCESS, &k, nullptr),
                  ERROR_SUCCESS);
        // The stored size counts the terminating NUL, as REG_SZ and REG_EXPAND_SZ data do.
        ASSERT_EQ(kyos::reg::setValue(k, name, type, v.c_str(), static_cast<DWORD>(v.size() + 1)),
                  ERROR_SUCCESS);
        kyos::reg::closeKey(k);
    }
    // A key that cannot be opened means there is nothing to delete, so a row that wants a value
    // absent works whether or not an earlier row set it.
    void deleteText(const std::string& section, const std::string& name) {
        HKEY k = nullptr;
        if (kyos::reg::openKey(HKEY_LOCAL_MACHINE, std::string(kInstance) + "\\" + section, 0,
                               KEY_ALL_ACCESS, &k) != ERROR_SUCCESS)
            return;
        kyos::reg::deleteValue(k, name);
        kyos::reg::closeKey(k);
    }
    // A scale-out compute platform is one with a compute id.
    void setComputeId(const std::string& id) { setText("", "sComputeID", id); }

    void openLog() { ASSERT_TRUE(log_.initialize(EvDebug::getLogId("kytest"), 0, true, "")); }
    std::string logText() { return kytest::readFile(logDir_ + "/kytest.log"); }
    // Counts overlapping hits as well, because each search restarts one byte past the last hit;
    // for example, "aa" in "aaa" counts 2.
    static int countIn(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    EvDebug log_;
    std::string logDir_;
    std::string home_;
};

// The first message decides; whether it loads depends on the platform and the settings.
TEST_F(StreamingTest, FirstMessageDecidesFromComputeIdTargetAndSuppress) {
    // A row with neither a compute id nor a target stays off. A compute id alone, or a configured
    // target alone, turns streaming on. Suppression before the first message wins over a compute
    // id.
    struct Case {
        const char* computeId;
        const char* configuredTarget;
        bool suppress;
        bool streams;
    } cases[] = {
        {"", "", false, false},
        {"compute-7", "", false, true},
        {"", "collector:9000", false, true},
        {"compute-7", "", true, false},
    };
    openLog();
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row);
        // Every row resets the decision and the fake's records, so that row's first message
        // decides from its own settings alone.
        kystream::resetDecisionForTests();
        LoadedFake().reset(false);
        if (*c.computeId != '\0')
            setComputeId(c.computeId);
        else
            deleteText("", "sComputeID");
        if (*c.configuredTarget != '\0')
            setText("EventManager", "sStreamLogsTo", c.configuredTarget);
        else
            deleteText("EventManager", "sStreamLogsTo");
        if (c.suppress)
            EvDebug::suppressKyScaleStreaming();
        std::string first = "first-of-row-" + std::to_string(row);
        std::string second = "second-of-row-" + std::to_string(row);
        // The first message takes the decision; only the second one is checked, and it must be
        // forwarded exactly when the row streams.
        log_.debugLvl(0, "%s", first.c_str());
        log_.debugLvl(0, "%s", second.c_str());
        LoadedFake fake;
        Handed h = fake.handed();
        EXPECT_EQ(h.countOf(second), c.streams ? 1 : 0);
        // The fake's flush returns its argument, so flushing with 1 reports true only when the
        // library was reached.
        EXPECT_EQ(EvDebug::flushKyScaleLogs(1), c.streams);
        // A target reaches the library only when streaming is on and a target was configured; the
        // compute-id row therefore expects none.
        EXPECT_EQ(h.targets, c.streams && *c.configuredTarget != '\0'
                                 ? std::vector<std::string>{c.configuredTarget}
                                 : std::vector<std::string>{});
        // Written locally either way.
        EXPECT_EQ(countIn(logText(), second), 1);
        ++row;
    }
}

TEST_F(StreamingTest, NothingConfiguredLoadsNothing) {
    // The checks compare against the state before the test, not against zero, because an earlier
    // test of this process may have loaded the library; what matters is that nothing here loads
    // it.
    int loadsBefore = loadsOfKyScale();
    bool loadedBefore = LoadedFake().loaded();
    openLog();
    log_.debugLvl(0, "not streamed");
    EXPECT_FALSE(EvDebug::flushKyScaleLogs(0));
    EXPECT_FALSE(EvDebug::flushKyScaleLogs(1));
    EXPECT_EQ(loadsOfKyScale(), loadsBefore);
    EXPECT_EQ(LoadedFake().loaded(), loadedBefore);
    EXPECT_EQ(LoadedFake().handed().countOf("not streamed"), 0);
}

TEST_F(StreamingTest, EachLineIsForwardedOnceWithItsLogsNameAndKeptLocally) {
    setComputeId("compute-1");
    openLog();
    constexpr int kLines = 50;
    for (int i = 0; i < kLines; ++i)
        log_.DebugLvl("Test::lines", 0, "line %d of many|", i);
    log_.debugLvl(0, "two\nparts");
    Handed h = LoadedFake().handed();
    std::string text = logText();
    for (int i = 0; i < kLines; ++i) {
        std::string line = "line " + std::to_string(i) + " of many|";
        EXPECT_EQ(h.countOf(line), 1) << line;
        EXPECT_EQ(countIn(text, line), 1) << line;
    }
    // A record is handed over whole, continuation included, without its line break.
    ASSERT_EQ(h.countOf("two\n\tparts"), 1);
    // The check asks whether the last newline is the final character; no handed line may end with
    // a line break.
    for (const std::string& line : h.lines)
        EXPECT_EQ(line.find_last_of('\n') == line.size() - 1, false) << line;
    for (const std::string& app : h.applications)
        EXPECT_EQ(app, "kytest");
}

TEST_F(StreamingTest, FlushReportsTheLowByteOfTheResult) {
    setComputeId("compute-1");
    openLog();
    // Logging once takes the decision, which is on because of the compute id, so the flushes below
    // reach the fake library.
    log_.debugLvl(0, "decide");
    // The stand-in's flush returns its argument.
    struct Case {
        int argument;
        bool result;
    } cases[] = {{0x100, false}, {0x101, true}, {0, false}, {1, true}, {-256, false}};
    for (const Case& c : cases)
        EXPECT_EQ(EvDebug::flushKyScaleLogs(c.argument), c.result) << std::hex << c.argument;
}

TEST_F(StreamingTest, SuspensionHoldsBackOnlyItsOwnThreadsLines) {
    setComputeId("compute-1");
    openLog();
    log_.debugLvl(0, "before-scope");
    {
        // Suspensions nest: a line logged after the inner scope ends is still held back while
        // outer lives. Held-back lines are still written to the local file.
        EvDebugKyScaleSuspendStreaming outer;
        log_.debugLvl(0, "inside-outer");
        {
            EvDebugKyScaleSuspendStreaming inner;
            log_.debugLvl(0, "inside-inner");
        }
        log_.debugLvl(0, "inside-outer-again");
        // A thread other than the suspending one keeps streaming, since suspension applies only to
        // the thread that made it.
        std::thread other([this] { EvDebug(nullptr).debugLvl(0, "other-thread"); });
        other.join();
    }
    log_.debugLvl(0, "after-scope");
    Handed h = LoadedFake().handed();
    std::string text = logText();
    for (const char* held : {"inside-outer", "inside-inner", "inside-outer-again"})
        EXPECT_NE(text.find(held), std::string::npos) << held;
    EXPECT_EQ(h.countOf("inside"), 0);
    for (const char* sent : {"before-scope", "other-thread", "after-scope"})
        EXPECT_EQ(h.countOf(sent), 1) << sent;
}

TEST_F(StreamingTest, TargetReachesTheLibraryAfterTheDecisionToo) {
    setComputeId("compute-1");
    openLog();
    log_.debugLvl(0, "decided and hooked");
    ASSERT_EQ(LoadedFake().handed().countOf("decided and hooked"), 1);

    // Targets set after the decision still reach the already loaded library, in the order of the
    // calls.
    log_.streamLogsTo("collector-a");
    log_.streamLogsTo("collector-b");
    // Without a target a forced decision with the hook in place has nothing to do.
    EvDebug::forceKyScaleStreaming();
    log_.debugLvl(0, "still once");
    Handed h = LoadedFake().handed();
    EXPECT_EQ(h.targets, (std::vector<std::string>{"collector-a", "collector-b"}));
    // Forcing the decision again must not forward a line twice or drop it.
    EXPECT_EQ(h.countOf("still once"), 1);
}

TEST_F(StreamingTest, ForcedDecisionLoadsWithoutComputeIdOrTarget) {
    openLog();
    // With no compute id and no target, this first message decides off and is not forwarded.
    log_.debugLvl(0, "decided: off");
    EXPECT_FALSE(EvDebug::flushKyScaleLogs(1));
    EvDebug::forceKyScaleStreaming();
    log_.debugLvl(0, "now streamed");
    EXPECT_TRUE(EvDebug::flushKyScaleLogs(1));
    EXPECT_EQ(LoadedFake().handed().countOf("now streamed"), 1);
    EXPECT_EQ(LoadedFake().handed().countOf("decided: off"), 0);
}

TEST_F(StreamingTest, LibraryIsLoadedOncePerProcess) {
    setComputeId("compute-1");
    openLog();
    // The decision is on and the library is loaded once; every later decision must reuse this
    // module.
    log_.debugLvl(0, "first");
    ASSERT_EQ(loadsOfKyScale(), 1);
    // Every forced decision, from whichever home, keeps the module the process has.
    for (int i = 0; i < 3; ++i) {
        installHome("home-" + std::to_string(i));
        log_.streamLogsTo(("t" + std::to_string(i)).c_str());
        EvDebug::forceKyScaleStreaming();
    }
    // Even a decision reset completely and taken again at the next message keeps the module, so
    // the load count stays at one.
    kystream::resetDecisionForTests();
    log_.debugLvl(0, "decided again");
    log_.debugLvl(0, "after all that");
    EXPECT_EQ(loadsOfKyScale(), 1);
    Handed h = LoadedFake().handed();
    EXPECT_EQ(h.countOf("after all that"), 1);
    // Each loop pass's streamLogsTo reached the same module, which gives three targets.
    EXPECT_EQ(h.targets.size(), 3u);
}

TEST_F(StreamingTest, AMissingLibraryLeavesStreamingOffUntilItCanBeLoaded) {
    // Once the library is loaded it stays for the life of the process, so the missing-library case
    // can only be shown before that.
    if (LoadedFake().loaded())
        GTEST_SKIP() << "the stand-in is loaded already by an earlier test of this process";
    setComputeId("compute-1");
    std::string empty = dir_.file("empty-home");
    ::mkdir(empty.c_str(), 0700);
    setText("Base", "dBASEHOME", empty, REG_EXPAND_SZ);
    openLog();
    log_.debugLvl(0, "nothing to load");
    // The home has no libKyScale.so, so loading fails and nothing is forwarded, but the line is
    // still written locally.
    EXPECT_FALSE(EvDebug::flushKyScaleLogs(1));
    EXPECT_NE(logText().find("nothing to load"), std::string::npos);
    setText("Base", "dBASEHOME", home_, REG_EXPAND_SZ);
    // With dBASEHOME pointing at the copy again, a forced decision can now load it.
    EvDebug::forceKyScaleStreaming();
    EXPECT_TRUE(EvDebug::flushKyScaleLogs(1));
}

TEST_F(StreamingTest, ForcedDecisionsWhileThreadsLog) {
    setComputeId("compute-1");
    openLog();
    log_.debugLvl(0, "decide first");
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 400;
    std::atomic<bool> go{false};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Every thread spins until go is set, so all of them log at the same time while the main
        // loop below keeps taking decisions.
        threads.emplace_back([t, &go, &running] {
            while (!go.load())
                std::this_thread::yield();
            EvDebug log(nullptr);
            for (int i = 0; i < kLinesEach; ++i)
                log.DebugLvl("Test::threads", 0, "thread %d line %d|", t, i);
            running.fetch_sub(1);
        });
    }
    go.store(true);
    // Decisions all the while the threads log, each from a home with a fresh copy.
    for (int i = 0; running.load() > 0; ++i) {
        if (i % 2 == 0) {
            installHome("busy-home-" + std::to_string(i % 8));
            log_.streamLogsTo("busy-target");
        } else {
            EvDebug::forceKyScaleStreaming();
        }
        EvDebug::flushKyScaleLogs(1);
    }
    for (std::thread& t : threads)
        t.join();
    Handed h = LoadedFake().handed();
    std::map<std::string, int> seen;
    for (const std::string& line : h.lines) {
        auto at = line.find("thread ");
        if (at != std::string::npos)
            ++seen[line.substr(at)];
    }
    // Each of the 8 × 400 = 3200 distinct lines must be forwarded exactly once, whatever decisions
    // happened meanwhile. The local file must hold 3200 "|" too, since no other line here contains
    // one.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    for (const auto& [line, count] : seen)
        EXPECT_EQ(count, 1) << line;
    EXPECT_EQ(countIn(logText(), "|"), kThreads * kLinesEach);
}

TEST_F(StreamingTest, LinesTheLibraryLogsAreNotHandedBackToIt) {
    setComputeId("compute-1");
    openLog();
    log_.debugLvl(0, "decide");
    // Reset also clears the records, so only lines logged after this point are counted below.
    LoadedFake().reset(true);  // from now on it logs a line from inside each call
    for (int i = 0; i < 10; ++i)
        log_.debugLvl(0, "echoed %d|", i);
    Handed h = LoadedFake().handed();
    // Only the ten logged lines are handed over: the echo the fake logs from inside each
    // kyScaleLog is kept out of streaming, yet it is written locally once per call.
    EXPECT_EQ(h.lines.size(), 10u);
    EXPECT_EQ(h.countOf("fake-kyscale-echo"), 0);
    EXPECT_EQ(countIn(logText(), "fake-kyscale-echo"), 10);
}

TEST_F(StreamingTest, AThrowingLibraryLosesTheForwardNotTheLineNorLaterForwards) {
    setComputeId("compute-1");
    openLog();
    // The fake throws for any line containing this text. The exception must stay inside EvDebug,
    // the line must still be written locally, and the next line must still be forwarded.
    log_.debugLvl(0, "throw-in-kyscale");
    log_.debugLvl(0, "after the throw");
    Handed h = LoadedFake().handed();
    EXPECT_EQ(h.countOf("throw-in-kyscale"), 1);
    EXPECT_EQ(h.countOf("after the throw"), 1);
    EXPECT_EQ(countIn(logText(), "throw-in-kyscale"), 1);
}

// ---- The adapter for the sibling library ----------------------------------------------

TEST_F(StreamingTest, AdapterSendsSiblingMessagesThroughTheLevelFilter) {
    openLog();
    boost::shared_ptr<CLogWriterInterface> writer = GetLogWriter();
    // GetLogWriter must return EvDebug's adapter, which is what routes the sibling's messages into
    // this log.
    auto* adapter = dynamic_cast<CEvDebugWrapper*>(writer.get());
    ASSERT_NE(adapter, nullptr);
    // The adapter's level follows EvDebug's: at level 1 a level-1 message passes and a level-2
    // message is filtered.
    log_.setDebugLevel(1);
    EXPECT_EQ(writer->GetLevel(), 1);
    writer->LogMessage(1, "Sibling::call", 42, 0, 0, 0, "sibling says %d", 7);
    writer->LogMessage(2, "Sibling::call", 42, 0, 0, 0, "too detailed");
    // Log's layout, as the expected text shows, puts the job id 1234 first, then
    // source:line#value, then the prefix and the message.
    adapter->Log(0, 5, "Sibling::log", 9, 1234, "PFX", "with fields %s", "here");
    std::string text = logText();
    EXPECT_NE(text.find("Sibling::call:42 sibling says 7"), std::string::npos) << text;
    EXPECT_EQ(text.find("too detailed"), std::string::npos);
    EXPECT_NE(text.find("1234 Sibling::log:9#5 PFX with fields here"), std::string::npos) << text;
    adapter->SetDebugLevel(3);
    EXPECT_EQ(log_.getDebugLevel(), 3);
    // A wrapper made without an EvDebug reports level 0.
    EXPECT_EQ(CEvDebugWrapper(nullptr).GetDebugLevel(), 0);
}

TEST_F(StreamingTest, ThreadWriterReleasedElsewhereRemovesOnlyItsOwnEntry) {
    openLog();
    // Each CreateThreadWriter pushes its file instance onto this thread's stack. Releasing outer
    // on another thread must remove only outer's entry and leave second on top here.
    EvDebugFileInstance first, second;
    auto firstLog = boost::make_shared<EvDebug>(&first);
    auto secondLog = boost::make_shared<EvDebug>(&second);
    CEvDebugWrapper firstWrapper(firstLog), secondWrapper(secondLog);

    boost::shared_ptr<CLogWriterInterfaceThreadWrapper> outer = firstWrapper.CreateThreadWriter();
    boost::shared_ptr<CLogWriterInterfaceThreadWrapper> inner = secondWrapper.CreateThreadWriter();
    EXPECT_EQ(EvDebug::ThLvlInst_PeekTOS(), &second);
    std::thread([moved = std::move(outer)]() mutable { moved.reset(); }).join();
    EXPECT_EQ(EvDebug::ThLvlInst_PeekTOS(), &second);
    inner.reset();
    // Releasing inner empties the stack.
    EXPECT_EQ(EvDebug::ThLvlInst_PeekTOS(), nullptr);
}

TEST_F(StreamingTest, UnloadPutsTheNullWriterBackOnlyOverItsOwnAdapter) {
    openLog();
    boost::shared_ptr<CLogWriterInterface> adapter = GetLogWriter();
    ASSERT_NE(dynamic_cast<CEvDebugWrapper*>(adapter.get()), nullptr);

    // After the release the global writer is the null writer, whose level is negative.
    kystream::releaseHbUtilsAdapter();
    EXPECT_LT(GetLogWriter()->GetLevel(), 0);

    // Released once: a writer installed by someone else afterwards stays.
    SetLogWriter(adapter);
    kystream::releaseHbUtilsAdapter();
    // Because the release happens only once, putting the very same adapter back counts as someone
    // else's writer and stays.
    EXPECT_EQ(GetLogWriter(), adapter);
}

// ---- The asynchronous logging service ----------------------------------------------------

// A bare name is found on the loader's path: the test runs in a child that has the
// stand-in's folder there, so that loading the service (instead of asking for the loaded
// one) would find it and show.
TEST_F(StreamingTest, LoggingServiceIsAskedOnlyWhenLoaded) {
    std::string serviceDir = KYTEST_FAKE_LOGGING_SERVICE;
    // Cutting at the last '/' leaves the folder that holds the fake logging service.
    serviceDir.resize(serviceDir.rfind('/'));
    const char* searched = std::getenv("LD_LIBRARY_PATH");
    // Unless the test already runs with LD_LIBRARY_PATH set to exactly that folder, it re-runs
    // itself in a child that has it, and passes if the child exits with 0. Exit code 127 means the
    // exec failed.
    if (searched == nullptr || serviceDir != searched) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("LD_LIBRARY_PATH", serviceDir.c_str(), 1);
            ::execl("/proc/self/exe", "diagnostics_tests",
                    "--gtest_filter=StreamingTest.LoggingServiceIsAskedOnlyWhenLoaded",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return;
    }
    openLog();
    // When the service is not in the process, cleanup must log that it failed and must not load
    // it, even though the service is on the loader path. A load would run the fake's constructor
    // and set KYTEST_LOGGING_SERVICE_LOADED.
    if (kyos::loadLibraryIfLoaded("libkyloggingservice.so") == nullptr) {
        EvDebug::cleanupAsyncLoggingInProcess();
        EXPECT_NE(logText().find("EvDebug::cleanupThreadPool: Failed load library "
                                 "libkyloggingservice.so :"),
                  std::string::npos);
        EXPECT_EQ(std::getenv("KYTEST_LOGGING_SERVICE_LOADED"), nullptr);
        EXPECT_EQ(kyos::loadLibraryIfLoaded("libkyloggingservice.so"), nullptr);
    }
    // Loading it by its full path puts the service in the process, so cleanup calls into it from
    // here on.
    HMODULE service = kyos::loadLibrary(KYTEST_FAKE_LOGGING_SERVICE);
    ASSERT_NE(service, nullptr) << kyos::lastLibraryErrorText();
    auto setResult = reinterpret_cast<void (*)(int)>(
        kyos::getProcAddress(service, "fakeLoggingServiceSetResult"));
    auto cleanups =
        reinterpret_cast<int (*)()>(kyos::getProcAddress(service, "fakeLoggingServiceCleanups"));
    int before = cleanups();
    // With result 1 the cleanup logs success and with 0 failure; each call adds one to the fake's
    // count.
    setResult(1);
    EvDebug::cleanupAsyncLoggingInProcess();
    setResult(0);
    EvDebug::cleanupAsyncLoggingInProcess();
    EXPECT_EQ(cleanups(), before + 2);
    std::string text = logText();
    EXPECT_EQ(countIn(text, "EvDebug::cleanupThreadPool: Threadpool successfully cleaned"), 1);
    EXPECT_EQ(countIn(text, "EvDebug::cleanupThreadPool: Faled to cleanyp thread pool"), 1);
    kyos::freeLibrary(service);
}

}  // namespace
