/*
 * Collects every UDP datagram arriving on [::1]:port as one string each, in arrival order. A
 * collector thread polls the socket and drains it under mutex_. Every reader calls lines(), which
 * drains the socket too and returns a copy, so waitFor, count, indexOf and dump each scan a
 * snapshot. settle relies only on lastArrival_, which each drain updates. The destructor stops and
 * joins the thread before closing the socket.
 */
#include "tests/support/LogDatagrams.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"

namespace tmtest {

namespace {
long steadyMs() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}
}  // namespace

LogDatagrams::LogDatagrams(const std::string& ns, unsigned short port) {
    // `inside` lives only in the constructor. A Linux socket stays in the namespace it was made in
    // after the thread returns to its own.
    std::optional<ScopedNetns> inside;
    if (!ns.empty()) {
        inside.emplace(ns);
        // On failure ok_ stays false, fd_ stays -1 and no thread starts.
        if (!inside->ok()) return;
    }
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // A host at the debug level logs in bursts: keep them all.
    int big = 16 << 20;
    // SO_RCVBUFFORCE may exceed the system maximum but needs privilege; otherwise SO_RCVBUF asks
    // for the same 16 MiB and the kernel caps it.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { collect(); });
}

LogDatagrams::~LogDatagrams() {
    // The collector sees stop_ within one 50 ms poll, so the join waits about that long at most.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> LogDatagrams::lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    takeQueued();
    return lines_;
}

std::optional<std::string> LogDatagrams::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each pass rescans every line from the start, so a match that came before the call is
        // also found, and the earliest one is returned.
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) return l;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::size_t LogDatagrams::count(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

long LogDatagrams::indexOf(const std::string& needle, long from) {
    const auto all = lines();
    // A negative `from` starts at 0; a `from` past the end yields -1.
    for (std::size_t i = static_cast<std::size_t>(from < 0 ? 0 : from); i < all.size(); ++i)
        if (all[i].find(needle) != std::string::npos) return static_cast<long>(i);
    return -1;
}

void LogDatagrams::settle(std::chrono::milliseconds quiet) {
    // Bounded: a host that logs without a pause still returns after 30 quiet spans.
    const auto end = std::chrono::steady_clock::now() + 30 * quiet;
    // With quiet of 300 ms the cap is 9 s. Without any datagram, lastArrival_ stays 0.
    while (std::chrono::steady_clock::now() < end && steadyMs() - lastArrival_.load() < quiet.count())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void LogDatagrams::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    takeQueued();
    lines_.clear();
}

std::string LogDatagrams::dump() {
    std::string out;
    for (const auto& l : lines()) {
        bool text = true;
        // Any byte below 0x20 other than a tab marks the datagram as non-text.
        for (unsigned char ch : l) text = text && (ch >= 0x20 || ch == '\t');
        if (text && l.find("info rcv") == std::string::npos) out += l + "\n";
    }
    return out;
}

void LogDatagrams::takeQueued() {
    char buf[4096];
    for (;;) {
        // MSG_DONTWAIT makes recv return at once when the queue is empty, which ends the drain. A
        // datagram longer than 4096 bytes keeps only its first 4096.
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        lastArrival_ = steadyMs();
        lines_.emplace_back(buf, static_cast<std::size_t>(n));
    }
}

void LogDatagrams::collect() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The lock is taken only after poll reports data, so a waiting poll never blocks a test
        // thread.
        if (::poll(&p, 1, 50) <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        takeQueued();
    }
}

}  // namespace tmtest
