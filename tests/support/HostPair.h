// Two hosts of one test: host A and host B as processes, each in a network
// namespace of its own, host B's recorder registered before host A starts;
// the scripted controllers' end with their repeats told; and a finder's
// queries asked again until its list holds the entries expected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "finder/Find.h"
#include "foundation/IPAddress.h"
#include "tests/support/AskAgain.h"
#include "tests/support/HostRig.h"

namespace hostrig {

// Starts `host` and waits until its recorder is in its target's port table,
// so that a sender or a finder can reach it.
inline ::testing::AssertionResult startWithRecorder(HostProcess& host, const std::string& settings) {
    if (!host.start(settings))
        return ::testing::AssertionFailure() << "the host did not start: " << host.process.output() << host.log.dump();
    if (!host.log.waitFor("Regist Port : ", Patience))
        return ::testing::AssertionFailure() << "the recorder never registered: " << host.log.dump();
    return ::testing::AssertionSuccess();
}

// Host A in one namespace and host B (whose recorder A's sender or list
// reaches) in another; their settings files in `directory`.
class HostPair {
public:
    HostPair(const std::string& nsA, const std::string& nsB, const std::string& directory)
        : a(nsA, directory, "hostA"), b(nsB, directory, "hostB") {}

    // Host B first, until its recorder is registered; then host A.
    ::testing::AssertionResult start(const std::string& settingsA, const std::string& settingsB) {
        if (auto started = startWithRecorder(b, settingsB); !started) return started << " (host B)";
        if (!a.start(settingsA))
            return ::testing::AssertionFailure() << "host A did not start: " << a.process.output() << a.log.dump();
        return ::testing::AssertionSuccess();
    }

    HostProcess a;
    HostProcess b;
};

// Waits for the scripted controller's end (as ControllerRun::finish) and
// says each connect it made again ("AGAIN" lines) in the test's output.
inline bool finishController(ControllerRun& controller, Ms timeout) {
    const bool done = controller.finish(timeout);
    std::istringstream out(controller.process.output());
    std::string line;
    while (std::getline(out, line))
        if (line.rfind("AGAIN ", 0) == 0) std::fprintf(stderr, "[ ask again ] controller in %s: %s\n", controller.ns.c_str(), line.c_str());
    return done;
}

// Waits until the scripted controller has begun `step`.
inline bool waitForStep(const ControllerRun& controller, const std::string& step, Ms timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (controller.stepTime(step) < 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ---- a finder's lists ------------------------------------------------------

// The targets `finder` discovers, asked again until there are `expected` of
// them. A target runs at idle priority: on a busy machine its answer to the
// discovery or to the name notice may come after its window, and the query
// then lacks it or fails. The caller asserts the count.
inline std::map<ORVEX::IPAddress, ZARNITH::Find::FindTargetSt> discoverTargets(ZARNITH::Find& finder,
                                                                             std::size_t expected = 1) {
    std::map<ORVEX::IPAddress, ZARNITH::Find::FindTargetSt> found;
    (void)tmtest::askAgain("the finder's discovery of " + std::to_string(expected) + " target(s)", [&] {
        if (!finder.findTarget(found)) found.clear();
        return found.size() == expected;
    });
    return found;
}

// The ports of `mode` in the tables of the targets `found`, asked again until
// there are `expected` of them (a table entry's answer may come late as well).
inline std::map<ORVEX::IPAddress, ZARNITH::Find::TargetConnectInfo> listPorts(
    ZARNITH::Find& finder, const std::map<ORVEX::IPAddress, ZARNITH::Find::FindTargetSt>& found,
    ZARNITH::Find::MODE mode, std::size_t expected = 1) {
    std::map<ORVEX::IPAddress, ZARNITH::Find::TargetConnectInfo> listed;
    (void)tmtest::askAgain("the finder's port list of mode " + std::to_string(mode), [&] {
        listed.clear();
        if (!finder.findTarget(found, listed, mode)) listed.clear();
        return listed.size() == expected;
    });
    return listed;
}

}  // namespace hostrig
