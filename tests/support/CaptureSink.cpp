/*
 * Runs the capture sink program as a child process and reads what it leaves behind: its printed
 * output, searched for lines by their start, and the raw file it writes for each connection. start
 * records the prefix that file later uses to build each connection's path, so start must come
 * before file or bytes. The waits poll the output until the wanted line appears or time runs out.
 */
#include "tests/support/CaptureSink.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace tmtest {

namespace {

// The first printed line that begins with `head`; empty when none.
std::string lineStarting(const std::string& output, const std::string& head) {
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(head, 0) == 0) return line;
    return std::string();
}

}  // namespace

bool CaptureSink::start(const std::string& prefix, const std::vector<std::string>& options, const std::string& ns) {
    prefix_ = prefix;
    std::vector<std::string> argv{binPath("zarnith-capture-sink")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(prefix);
    return process.start(ns.empty() ? argv : NetnsPair::inNs(ns, argv));
}

bool CaptureSink::waitListening(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (lineStarting(output(), "listening control=").empty()) {
        // A sink that has exited ends the wait at once instead of running out the whole timeout.
        if (!process.running() || std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string CaptureSink::lineOf(unsigned n, std::chrono::milliseconds timeout) const {
    // The trailing space keeps connection 1 from matching the line of connection 10 or 12.
    const std::string head = "connection=" + std::to_string(n) + " ";
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string line = lineStarting(output(), head);
        // The output is searched before the deadline is checked, so a line printed just before the
        // deadline is still returned.
        if (!line.empty() || std::chrono::steady_clock::now() >= end) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string CaptureSink::file(unsigned n) const {
    std::ifstream in(prefix_ + "." + std::to_string(n) + ".raw", std::ios::binary);
    // A file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CaptureSink::stop() {
    // The wait happens only when signal reports success.
    if (process.signal(SIGTERM)) (void)process.wait(std::chrono::milliseconds(5000));
}

}  // namespace tmtest
