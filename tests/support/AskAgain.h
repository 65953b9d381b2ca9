// Legal late answers, handled in one place. The host's main loop, its
// recorder's control poll, an idle target worker and the log relay run at
// idle priority: on a busy machine one of them may miss a short answer
// window, and a connect or query then fails without a word. A test asks
// again, a bounded number of times, and each repeat is said in its output.
// The caller still asserts the outcome, so a fault that never clears fails.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace tmtest {

// How often a test asks before it takes "no answer" for a fault.
inline constexpr int LateAnswerTries = 5;
// For a peer whose thread runs at idle priority inside the test process (a
// target's worker): on a machine whose cores are all busy it may get no CPU
// for seconds, so it is asked for longer (about 13 s of pauses).
inline constexpr int IdleWorkerTries = 15;

// Calls `attempt` until it returns true, `tries` times at most; true once it did.
inline bool askAgain(const std::string& what, const std::function<bool()>& attempt, int tries = LateAnswerTries) {
    for (int i = 1; i <= tries; ++i) {
        if (attempt()) return true;
        if (i == tries) break;
        std::fprintf(stderr, "[ ask again ] %s: no answer in time (legal for an idle-priority peer), try %d of %d\n",
                     what.c_str(), i + 1, tries);
        // A starved peer needs time to catch up: each repeat waits longer,
        // up to a second (2 s in all for five tries).
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(200 * i, 1000)));
    }
    std::fprintf(stderr, "[ ask again ] %s: still no answer after %d tries\n", what.c_str(), tries);
    return false;
}

}  // namespace tmtest
