// zarnith-capture-sink as a child process: it writes the audio of its n-th
// connection to <prefix>.<n>.raw and prints one closing line per connection
// ("connection=n format=... end=...") on its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tmtest {

class CaptureSink {
public:
    // Starts it with `options` (such as "--port-id", "2" or "--formats",
    // MASK) in network namespace `ns` (empty: the caller's). False when it
    // could not be started; a start that printed its usage is still true.
    bool start(const std::string& prefix, const std::vector<std::string>& options = {},
               const std::string& ns = std::string());
    // Waits until it listens on its control and stream ports; false when it
    // ended or did not within `timeout`.
    bool waitListening(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // The closing line of connection n, once printed; empty after `timeout`.
    std::string lineOf(unsigned n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // The bytes written for connection n.
    std::string file(unsigned n) const;
    std::vector<std::uint8_t> bytes(unsigned n = 1) const {
        const std::string f = file(n);
        return std::vector<std::uint8_t>(f.begin(), f.end());
    }
    // SIGTERM, and its end waited for.
    void stop();
    // What it printed so far, stdout and stderr.
    std::string output() const { return process.output(); }

    ChildProcess process;

private:
    std::string prefix_;
};

}  // namespace tmtest
