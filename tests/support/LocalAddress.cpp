/*
 * Adds an IPv6 address to a link with the `ip` tool, then counts it as usable only once one-byte
 * UDP probes pass through it, retrying for up to 20 seconds. Each round of takesDatagrams binds
 * fresh sockets, sends its probes, closes them and sleeps 10 ms. A link-local address probes
 * itself with a single socket. Any other address is probed from a socket on [::1] and must answer
 * back to it.
 */
#include "tests/support/LocalAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/TestSupport.h"

namespace tmtest {

namespace {

// A UDP socket bound to [address%scope]:0; -1 while the address cannot be
// bound (it is not there yet, or still tentative).
int boundSocket(const in6_addr& address, unsigned scope, sockaddr_in6& at) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    at = sockaddr_in6{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = address;
    at.sin6_scope_id = scope;
    // After a bind to port 0, getsockname rewrites `at` with the port the kernel picked, and
    // callers then use `at` as the destination.
    socklen_t length = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One datagram from `from` to `to`, received within `window`.
bool oneDatagram(int from, int to, const sockaddr_in6& toAt, std::chrono::milliseconds window) {
    const char probe = 1;
    if (::sendto(from, &probe, 1, 0, reinterpret_cast<const sockaddr*>(&toAt), sizeof toAt) != 1) return false;
    pollfd p{to, POLLIN, 0};
    // Only a return of 1 means `to` became readable; a timeout (0) or an error (-1) counts as no
    // datagram.
    if (::poll(&p, 1, static_cast<int>(window.count())) != 1) return false;
    char got = 0;
    return ::recv(to, &got, 1, 0) == 1 && got == probe;
}

}  // namespace

bool takesDatagrams(const std::string& address, const std::string& link) {
    in6_addr target{};
    if (::inet_pton(AF_INET6, address.c_str(), &target) != 1) return false;
    const bool linkLocal = IN6_IS_ADDR_LINKLOCAL(&target);
    // if_nametoindex gives 0 for an unknown link, which fails a link-local address at once; any
    // other address keeps scope 0.
    const unsigned scope = linkLocal ? ::if_nametoindex(link.c_str()) : 0;
    if (linkLocal && scope == 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        sockaddr_in6 atAddress{}, atAsker{};
        const int listener = boundSocket(target, scope, atAddress);
        const int asker = linkLocal ? -1 : boundSocket(in6addr_loopback, 0, atAsker);
        bool through = false;
        // A round where a needed socket cannot be bound still closes what it opened and retries
        // until the deadline.
        if (listener >= 0 && (linkLocal || asker >= 0)) {
            constexpr std::chrono::milliseconds window(50);
            // For a global address both directions must pass, and && skips the answer when the
            // first probe is lost.
            through = linkLocal ? oneDatagram(listener, listener, atAddress, window)
                                : oneDatagram(asker, listener, atAddress, window) &&
                                      oneDatagram(listener, asker, atAsker, window);
        }
        // Sockets are closed every round, so the next bind sees the address as it stands then.
        if (listener >= 0) ::close(listener);
        if (asker >= 0) ::close(asker);
        if (through) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool addLocalAddress(const std::string& address, const std::string& link, int prefix) {
    return shell("ip -6 addr replace " + address + "/" + std::to_string(prefix) + " dev " + link + " nodad") == 0 &&
           takesDatagrams(address, link);
}

}  // namespace tmtest
