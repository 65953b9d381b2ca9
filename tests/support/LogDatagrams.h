// The log as a log listener receives it: every datagram that arrives on
// [::1]:port (19640 unless said), collected by a thread of its own, in the
// calling thread's network namespace or in a named one.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tmtest {

class LogDatagrams {
public:
    // `ns` empty: the calling thread's namespace.
    explicit LogDatagrams(const std::string& ns = std::string(), unsigned short port = 19640);
    ~LogDatagrams();
    LogDatagrams(const LogDatagrams&) = delete;
    LogDatagrams& operator=(const LogDatagrams&) = delete;

    // False when the listening port could not be bound.
    bool ok() const { return ok_; }

    // Every datagram so far, as text, in arrival order. "So far" includes
    // what waits in the socket: a line the process logged before an answer
    // that the test has already seen is found even when the collector thread
    // has not been scheduled since (it is a normal thread on a busy machine).
    std::vector<std::string> lines();
    // The first datagram holding `needle`, waited for up to `timeout`.
    std::optional<std::string> waitFor(const std::string& needle, std::chrono::milliseconds timeout);
    // Datagrams so far holding `needle`.
    std::size_t count(const std::string& needle);
    // Index of the first datagram holding `needle` at or after `from`; -1 when none.
    long indexOf(const std::string& needle, long from = 0);
    // Lets what is under way arrive: returns once no datagram came for `quiet`.
    void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
    void clear();
    // The text lines so far, one per line, for a failure message (the
    // sender's statistics records are raw bytes and left out).
    std::string dump();

private:
    void collect();
    // Appends every datagram waiting in the socket; with mutex_ held, so that
    // the collector and a reading test thread keep the arrival order.
    void takeQueued();

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};          // test thread sets, collector reads
    std::atomic<long> lastArrival_{0};       // steady ms: written by takeQueued (collector or test thread), read by settle
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_: collector and test thread append (takeQueued), test thread reads
};

}  // namespace tmtest
