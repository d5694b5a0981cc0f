// The streaming decision's fast path, for the debug log's message path, and what tests
// need to take the decision again in one process.
//
// The state word: 0 not decided yet, -1 being decided, 1 decided (loaded or not). Once
// decided, a message pays the one load below; the rest of the decision lives in
// EvDebugStreaming.cpp.
#pragma once

#include <atomic>

namespace kystream {

extern std::atomic<int> g_decision __attribute__((visibility("hidden")));

// The decision without force: taken by the first message of the process.
void decideSlow() __attribute__((visibility("hidden")));

inline void decideOnMessage() {
    if (__builtin_expect(g_decision.load(std::memory_order_acquire) > 0, 1))
        return;
    decideSlow();
}

// Takes the process's adapter out of g_ptrLogWriter, putting the null writer there,
// unless another writer was installed since. Runs when this library is unloaded: the
// sibling library may outlive it, and must not keep a writer whose code is gone.
void releaseHbUtilsAdapter();

// For tests: forgets the decision, the suppress flag and the functions, and removes the
// line hook, so that the next message decides again. The streaming library stays loaded
// (it is never unloaded) and a later decision that loads reuses it. Call only while no
// other thread logs.
void resetDecisionForTests();

}  // namespace kystream
