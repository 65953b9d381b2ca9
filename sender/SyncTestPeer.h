// Test helpers for the sender: the start of a test with a captured copy of
// the log, the scripted peer on ::1 in the sender's types, and a sender whose
// stream source is a byte pattern.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/SysLog.h"
#include "foundation/ThreadPriority.h"
#include "protocol/FormatConfigure.h"
#include "protocol/Receive.h"
#include "protocol/Send.h"
#include "protocol/SysLogZarnith.h"
#include "sender/Sync.h"
#include "tests/support/ZarnithWire.h"

namespace synctest {

// Every log body of the process, in order.
using tmtest::LogCapture;

// Starts a test with an empty capture of the log at `level`: the lines of
// earlier tests in the same process must not answer its searches. Also lifts
// the calling (test) thread to round-robin real-time, so that a scripted peer
// answers inside the sender's 10 ms windows on a loaded machine.
inline void startTest(int level = 7) {
    (void)ORVEX::ThreadPriority::setPriority(ORVEX::ThreadPriority::getSelfThreadID(), ORVEX::ThreadPriority::HIGH);
    LogCapture::start(level);
    LogCapture::instance().clear();
}

// The scripted UDP peer on [::1] with a system port, in the product's
// message and address types.
class Peer : public tmtest::UdpPeer {
public:
    Peer() {
        // The first query turns the kernel's arrival stamps on, so that
        // SIOCGSTAMPNS gives them from the first datagram on.
        timespec stamp{};
        (void)::ioctl(fd(), SIOCGSTAMPNS, &stamp);
        (void)address.set_V6_str("::1");
        address.set_port(port());
        ok = UdpPeer::ok();
    }
    // One datagram within `limit`; false on time-out.
    bool receive(ZARNITH::Receive& message, ORVEX::IPAddress& from,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            sockaddr_in6 source{};
            auto got = UdpPeer::receive(left, &source);
            if (!got) return false;
            if (got->empty()) continue;
            message.assign(got->begin(), got->end());
            from = tmtest::endpointOf<ORVEX::IPAddress>(source);
            return true;
        }
    }
    // Receives until a message with `id` comes (others are dropped).
    bool receiveId(ZARNITH::MessageID id, ZARNITH::Receive& message, ORVEX::IPAddress& from,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!receive(message, from, std::max(left, std::chrono::milliseconds(1)))) return false;
            if (message && message.getMessage() == id) return true;
        }
        return false;
    }
    bool send(const ORVEX::IPAddress& to, const ZARNITH::Send& message) {
        return sendView(to, static_cast<ORVEX::BufferCS_const>(message));
    }
    bool sendBuffer(const ORVEX::IPAddress& to, const ZARNITH::SendBuffer& message) {
        return sendView(to, static_cast<ORVEX::BufferCS_const>(message));
    }
    bool sendRaw(const ORVEX::IPAddress& to, const std::vector<std::uint8_t>& bytes) {
        return sendView(to, ORVEX::BufferCS_const(bytes.data(), bytes.size()));
    }
    static std::vector<std::uint8_t> bytes(const ZARNITH::Receive& message) {
        return std::vector<std::uint8_t>(message.begin(), message.end());
    }

    bool ok = false;
    ORVEX::IPAddress address;  // [::1] at the peer's port

private:
    bool sendView(const ORVEX::IPAddress& to, ORVEX::BufferCS_const bytes) {
        return tmtest::sendTo(*this, tmtest::socketAddress(to, to.ifIndex), bytes.data,
                              static_cast<std::size_t>(bytes.size));
    }
};

// A 16-byte header as the wire carries it.
inline std::vector<std::uint8_t> header(std::uint16_t id, std::uint16_t status, std::uint64_t option,
                                        std::uint16_t lengthCode = 0x0010) {
    std::vector<std::uint8_t> h = tmtest::message64(id, status, option);
    h[2] = static_cast<std::uint8_t>(lengthCode);
    h[3] = static_cast<std::uint8_t>(lengthCode >> 8);
    return h;
}

// A sender whose stream is a byte pattern handed out in chunks of `chunkBytes`;
// at its end it requests the disconnect and reports no more data, as the
// buffer ring does with the end armed.
class PatternSync : public ZARNITH::Sync {
public:
    // The worker calls back into this object: it must end first.
    ~PatternSync() { close(); }

    bool getNewStream(ORVEX::BufferCS_const& out) override {
        calls.fetch_add(1);
        const int delay = delayMs.load();
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (endless.load()) {
            out = ORVEX::BufferCS_const(track.data(), std::min<std::size_t>(chunkBytes, track.size()));
            return true;
        }
        if (position >= track.size()) {
            out = ORVEX::BufferCS_const();
            if (disconnectAtEnd) disconnect_flgset();
            return false;
        }
        const std::size_t n = std::min<std::size_t>(chunkBytes, track.size() - position);
        out = ORVEX::BufferCS_const(track.data() + position, n);
        position += n;
        return true;
    }
    static std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
        std::vector<std::uint8_t> v(n);
        std::uint32_t x = seed;
        for (auto& b : v) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        return v;
    }

    std::vector<std::uint8_t> track;
    std::size_t chunkBytes = 1000;
    std::size_t position = 0;  // worker thread
    bool disconnectAtEnd = true;
    std::atomic<int> calls{0};
    std::atomic<int> delayMs{0};
    std::atomic<bool> endless{false};
};

// 32-bit PCM stereo at 48 kHz.
inline ZARNITH::FormatConfigure pcm32Stereo48k() {
    return ZARNITH::FormatConfigure(ZARNITH::CH2 | ZARNITH::PCM32 | ZARNITH::BASE_48000 | ZARNITH::MULTI_1);
}

// A Fix profile: `cycleUs` microseconds, `count` messages of `frames` frames.
inline ZARNITH::Profile fixProfile(std::uint64_t cycleUs, std::uint16_t count, std::uint32_t frames) {
    ZARNITH::Profile p;
    p.cycle = ORVEX::Clock::fromMicroseconds(cycleUs);
    p.packetSize = 0;
    p.packetSizeMax = frames * 8;
    p.framesQ14 = frames * 16384;
    p.packetCount = count;
    p.mode = ZARNITH::Profile::MODE_FIX;
    return p;
}

}  // namespace synctest
