// Test kit for the finder (included by tests only): a copy of the log, answer
// builders, and a scripted endpoint: the scripted UDP peer with a thread that
// records the valid requests and hands each to the test's handler.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/SysLog.h"
#include "protocol/Receive.h"
#include "protocol/Send.h"
#include "protocol/SysLogZarnith.h"
#include "tests/support/AskAgain.h"
#include "tests/support/RealTime.h"
#include "tests/support/ZarnithWire.h"

namespace findtest {

// Every log body of the process, in order.
using tmtest::LogCapture;

inline ORVEX::IPAddress address(const std::string& text, std::uint16_t port = 0, std::uint32_t ifIndex = 0) {
    ORVEX::IPAddress a;
    (void)a.set_V6_str(text);
    a.set_port(port);
    a.ifIndex = ifIndex;
    return a;
}

// A message with options and an optional text payload.
inline ZARNITH::SendBuffer reply(std::uint16_t id, std::uint16_t status, std::uint16_t o0 = 0, std::uint16_t o1 = 0,
                                 std::uint16_t o2 = 0, std::uint16_t o3 = 0, const std::string& payload = "") {
    ZARNITH::SendBuffer m;
    m.set(static_cast<ZARNITH::MessageID>(id), static_cast<ZARNITH::StatusID>(status), o0, o1, o2, o3);
    m.set_str(payload);
    m.update();
    return m;
}

inline ZARNITH::SendBuffer reply64(std::uint16_t id, std::uint16_t status, std::uint64_t option,
                                   const std::string& payload = "") {
    ZARNITH::SendBuffer m;
    m.set(static_cast<ZARNITH::MessageID>(id), static_cast<ZARNITH::StatusID>(status), option);
    m.set_str(payload);
    m.update();
    return m;
}

// One valid request as the endpoint received it.
struct Request {
    std::uint16_t id = 0;
    std::uint16_t status = 0;
    std::uint16_t o[4] = {0, 0, 0, 0};
    std::uint64_t option = 0;
    std::vector<std::uint8_t> payload;
    std::size_t datagram = 0;
    ORVEX::IPAddress from;
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// A scripted endpoint: the scripted UDP peer bound to `at`, whose thread
// records every valid message as a request, then hands it to the handler.
class Peer {
public:
    using Handler = std::function<void(Peer&, const Request&)>;

    // Bound to `at` (port 0: the system's choice); joins ff02::1 on
    // `joinIfIndex` when it is non-zero. Create it inside the namespace it
    // belongs to; the thread may then run anywhere.
    explicit Peer(ORVEX::IPAddress at, std::uint32_t joinIfIndex = 0)
        : scope(at.is_link_local() ? at.ifIndex : 0),
          udp(at.get_port(), tmtest::addressText(at).c_str(), scope) {
        ok = udp.ok() && (joinIfIndex == 0 || tmtest::joinGroup(udp, "ff02::1", joinIfIndex));
        self = at;
        self.set_port(udp.port());
    }
    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void run(Handler h) {
        handler = std::move(h);
        running = true;
        thread = std::thread([this] { loop(); });
    }
    void stop() {
        running = false;
        if (thread.joinable()) thread.join();
    }

    bool send(const ORVEX::IPAddress& to, const ZARNITH::Send& m) {
        const ORVEX::BufferCS_const bytes = static_cast<ORVEX::BufferCS_const>(m);
        return sendView(to, bytes.data, static_cast<std::size_t>(bytes.size));
    }
    bool sendRaw(const ORVEX::IPAddress& to, const std::vector<std::uint8_t>& bytes) {
        return sendView(to, bytes.data(), bytes.size());
    }
    // Answers the request's sender.
    bool answer(const Request& r, const ZARNITH::Send& m) { return send(r.from, m); }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::vector<Request>(received.begin(), received.end());
    }
    std::vector<Request> requests(std::uint16_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Request> out;
        for (const Request& r : received)
            if (r.id == id) out.push_back(r);
        return out;
    }
    // Waits (bounded) until `n` requests of `id` have come.
    std::size_t waitRequests(std::uint16_t id, std::size_t n) {
        (void)tmtest::eventually([&] { return requests(id).size() >= n; }, std::chrono::seconds(5));
        return requests(id).size();
    }
    std::uint16_t port() const { return self.get_port(); }
    int fd() const { return udp.fd(); }

private:
    // A link-local endpoint answers on its own interface, as the product's
    // socket bound there does.
    bool sendView(const ORVEX::IPAddress& to, const std::uint8_t* data, std::size_t size) {
        return tmtest::sendTo(udp, tmtest::socketAddress(to, scope != 0 ? scope : to.ifIndex), data, size);
    }
    void loop() {
        // The finder's answer windows are short: the endpoint answers at a low
        // real-time priority, so the machine's other work rarely delays it.
        (void)tmtest::RealTimeForThisThread::raise();
        while (running) {
            sockaddr_in6 source{};
            auto got = udp.receive(std::chrono::milliseconds(20), &source);
            if (!got || got->empty()) continue;
            ZARNITH::Receive m(got->begin(), got->end());
            if (!m) continue;
            Request r;
            r.id = m.getMessage();
            r.status = m.getStatus();
            r.o[0] = m.getOption0();
            r.o[1] = m.getOption1();
            r.o[2] = m.getOption2();
            r.o[3] = m.getOption3();
            r.option = m.getOption();
            r.payload.assign(m.get_data(), m.get_data() + m.size_data());
            r.datagram = m.size();
            r.from = tmtest::endpointOf<ORVEX::IPAddress>(source);
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(r);
            }
            if (handler) handler(*this, r);
        }
    }

    const std::uint32_t scope;  // interface of a link-local binding, else 0
    tmtest::UdpPeer udp;

public:
    bool ok = false;
    ORVEX::IPAddress self;  // the bound address with its port

private:
    Handler handler;
    std::atomic<bool> running{false};
    std::thread thread;
    std::mutex mutex;
    // Every request so far (endpoint thread appends, test thread reads). A
    // deque never moves what it holds, so a long exchange never waits for a
    // copy of all earlier requests.
    std::deque<Request> received;
};

}  // namespace findtest
