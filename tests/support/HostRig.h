// The rig of the host's process and end-to-end tests: controller frames and
// a frame-level controller over TCP, the scripted controller
// (tests/controller.py) as a process, the host as a process (in a network
// namespace or in the test's own network) with its log datagrams read on
// [::1]:19640 there, and a fixture with two namespaces joined by a veth pair.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AskAgain.h"
#include "tests/support/LogDatagrams.h"
#include "tests/support/TestSupport.h"

namespace hostrig {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using tmtest::NetnsPair;

inline constexpr auto Patience = 20s;  // the host runs at idle priority: allow for a busy machine

// Skips a test that binds fixed ports in the test process's network (the
// log listener's 19640, the host's 19642 and up): the test main gives each
// test process a network namespace of its own for them, and where it could
// not, processes run side by side would take the same ports.
#define NEED_OWN_NETWORK()                                                                                  \
    do {                                                                                                    \
        if (!tmtest::haveOwnNetwork())                                                                      \
            GTEST_SKIP() << "this test binds fixed ports (log 19640, host 19642 and up) and so needs a "    \
                            "network namespace of its own, which the test main could not make here (no "   \
                            "right to unshare it, or TM_SHARED_NETWORK set)";                               \
    } while (0)

inline std::string hex(std::uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// ---- controller frames ----------------------------------------------------

inline std::string prefix(std::size_t length, std::uint8_t type) {
    std::string p(9, '\0');
    p[0] = static_cast<char>((length >> 16) & 0xFF);
    p[1] = static_cast<char>((length >> 8) & 0xFF);
    p[2] = static_cast<char>(length & 0xFF);
    p[3] = static_cast<char>(type);
    return p;
}
inline std::string textFrame(const std::string& text) { return prefix(6 + text.size(), 1) + std::string(6, '\0') + text; }
inline std::string dataFrame(std::uint64_t format, const std::string& audio = std::string()) {
    std::string f = prefix(9 + audio.size(), 0) + std::string(1, '\x5A');  // reserved byte: any value
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>((format >> (8 * i)) & 0xFF));
    return f + audio;
}
inline std::string tagFrame(const std::string& name) { return prefix(1 + name.size(), 2) + std::string(1, '\0') + name; }
// The host's reply: one line ended by CR LF.
inline std::string reply(const std::string& key, const std::string& value) { return textFrame(key + "=" + value + "\r\n"); }

// 2 channels, 32-bit PCM, 48 kHz; one second of 192 kHz 32-bit stereo for large chunks.
inline constexpr std::uint64_t Pcm32x48k = 0x02 | 0x800 | 0x400000000ULL | 0x800000000ULL;
inline constexpr std::uint64_t Pcm16x44k = 0x02 | 0x200 | 0x200000000ULL | 0x800000000ULL;
inline const std::string LoopTag = "@@Zarnith-TAG-LOOP@@";
inline const std::string QuitTag = "@@Zarnith-TAG-QUIT@@";

class Controller {
public:
    ~Controller() {
        if (fd_ >= 0) ::close(fd_);
    }
    // To the host on [::1].
    bool connect(std::uint16_t port, int receiveBuffer = 0) { return connectTo(in6addr_loopback, 0, port, receiveBuffer); }
    // To a host at `address` (with its scope, for a link-local address).
    bool connectTo(const in6_addr& address, unsigned scope, std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = address;
        a.sin6_scope_id = scope;
        a.sin6_port = htons(port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next whole frame from the host, or nothing within `timeout`.
    std::optional<std::string> frame(Ms timeout = Patience) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (pending_.size() >= 9) {
                const std::size_t length = (static_cast<std::uint8_t>(pending_[0]) << 16) |
                                           (static_cast<std::uint8_t>(pending_[1]) << 8) |
                                           static_cast<std::uint8_t>(pending_[2]);
                if (pending_.size() >= 9 + length) {
                    std::string f = pending_.substr(0, 9 + length);
                    pending_.erase(0, 9 + length);
                    return f;
                }
            }
            const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The text of the next frame, a one-line reply, without its CR LF
    // ("Key=Value"), or nothing within `timeout`.
    std::optional<std::string> line(Ms timeout = Patience) {
        auto f = frame(timeout);
        if (!f) return std::nullopt;
        std::string text = f->size() > 15 ? f->substr(15) : std::string();
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
        return text;
    }
    // The first frame (within `timeout`) whose text holds `line` as one of
    // its lines; the frames before it are dropped.
    std::optional<std::string> frameWithLine(const std::string& line, Ms timeout = Patience) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto f = frame(left);
            if (!f) return std::nullopt;
            if (hasLine(*f, line)) return f;
        }
    }
    // Whether the text of `frame` holds `line` as one of its lines.
    static bool hasLine(const std::string& frame, const std::string& line) {
        if (frame.size() < 15) return false;
        std::string text(1, '\n');
        text.append(frame, 15, std::string::npos);
        std::string wanted(1, '\n');
        wanted.append(line).append("\r\n");
        return text.find(wanted) != std::string::npos;
    }
    // True when the host closes the connection within `timeout`.
    bool closedByHost(Ms timeout = Patience) {
        while (!closed_ && frame(timeout)) {
        }
        return closed_;
    }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
};

// Sends "Connect=<target>" and waits until the host plays. A connect that an
// idle-priority peer answered too late fails without a word; the status
// request sent behind it tells (still "Disconnect"), and the connect is made
// again, a few times at most. False when it never plays; `log` (the host's
// log) then goes into the failure message.
inline ::testing::AssertionResult connectAndPlay(Controller& c, const std::string& target,
                                                  const std::function<std::string()>& log = {}) {
    bool playing = false;
    const bool ok = tmtest::askAgain("Connect=" + target, [&] {
        if (!c.send(textFrame("Connect=" + target)) || !c.send(textFrame("Request=Status"))) return false;
        for (;;) {
            const auto f = c.frame(60s);
            if (!f) return false;
            if (Controller::hasLine(*f, "Status=Play")) return playing = true;
            if (Controller::hasLine(*f, "Status=Disconnect")) return false;
        }
    });
    if (ok && playing) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Connect=" << target << " never played" << (log ? "; host log:\n" + log() : std::string());
}

// ---- processes -------------------------------------------------------------

// The lines a controller received ("Key=Value"), with their time in seconds.
struct Received {
    double t;
    std::string line;
};

struct ControllerRun {
    tmtest::ChildProcess process;
    std::string ns;

    bool start(const std::string& netns, std::uint16_t port, const std::vector<std::string>& steps) {
        ns = netns;
        std::vector<std::string> argv{"python3", tmtest::sourcePath("tests/controller.py"), "--port",
                                      std::to_string(port)};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return process.start(NetnsPair::inNs(netns, argv));
    }
    // Waits for the end; true when every step succeeded.
    bool finish(Ms timeout) {
        if (!process.wait(timeout)) {
            process.signal(SIGKILL);
            (void)process.wait(2000ms);
            return false;
        }
        return process.exitStatus() == 0;
    }
    std::vector<Received> received() const {
        std::vector<Received> out;
        std::istringstream in(process.output());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("RX ", 0) != 0) continue;
            const std::size_t space = line.find(' ', 3);
            if (space == std::string::npos) continue;
            out.push_back({std::atof(line.c_str() + 3), line.substr(space + 1)});
        }
        return out;
    }
    // Waits until the controller has received `line`; false after `timeout`.
    bool waitForLine(const std::string& line, Ms timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!sawLine(line)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool sawLine(const std::string& line) const {
        for (const auto& r : received())
            if (r.line == line) return true;
        return false;
    }
    // Seconds of the first received line equal to `line` (after `after`); -1 when none.
    double timeOf(const std::string& line, double after = -1) const {
        for (const auto& r : received())
            if (r.t > after && r.line == line) return r.t;
        return -1;
    }
    // Seconds at which a step began; -1 when it did not run.
    double stepTime(const std::string& step) const {
        std::istringstream in(process.output());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("STEP ", 0) != 0) continue;
            const std::size_t space = line.find(' ', 5);
            if (space != std::string::npos && line.substr(space + 1) == step) return std::atof(line.c_str() + 5);
        }
        return -1;
    }
    std::vector<long> lastTimes() const {
        std::vector<long> out;
        for (const auto& r : received())
            if (r.line.rfind("LastTime=", 0) == 0) out.push_back(std::atol(r.line.c_str() + 9));
        return out;
    }
};

// A temporary directory, removed with everything in it by the destructor.
class TempDir {
public:
    TempDir() {
        char dir[] = "/tmp/tmhostXXXXXX";
        if (::mkdtemp(dir) != nullptr) path_ = dir;
    }
    ~TempDir() {
        if (!path_.empty()) tmtest::shell("rm -rf " + path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Waits until `log` holds `n` datagrams with `needle`; false after `timeout`.
inline bool waitForCount(tmtest::LogDatagrams& log, const std::string& needle, std::size_t n, Ms timeout = Patience) {
    for (const auto end = std::chrono::steady_clock::now() + timeout; log.count(needle) < n;) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The host as a process: in a named network namespace or in the calling
// thread's network, its settings file, resource limits and arguments as the
// test gives them, its log datagrams read on [::1]:19640 in that network, its
// controller port learned from its "Bind : " line, its end and exit status.
class HostProcess {
public:
    // In namespace `ns` (empty: the calling thread's network), its settings
    // file `dir`/`name`.inf.
    HostProcess(const std::string& ns, const std::string& dir, const std::string& name)
        : ns_(ns), settingsPath_(dir + "/" + name + ".inf"), log(ns) {}
    // In the calling thread's network, its settings file in a temporary
    // directory of its own.
    HostProcess() : ownDir_(std::make_unique<TempDir>()), settingsPath_(ownDir_->path() + "/settings.inf") {}

    // The directory of the settings file.
    std::string dir() const { return settingsPath_.substr(0, settingsPath_.rfind('/')); }
    // Writes `content` as the settings file, as it is; returns its path.
    std::string writeSettings(const std::string& content) {
        std::ofstream(settingsPath_, std::ios::binary) << content;
        return settingsPath_;
    }
    // A resource limit for the launches to come, as prlimit(1) names it
    // ("nofile", "as"); soft and hard limit alike.
    void limit(const std::string& resource, unsigned long long value) {
        limits_.push_back("--" + resource + "=" + std::to_string(value) + ":" + std::to_string(value));
    }

    // "Debug=enable" and `settings` in the settings file, the host started
    // with it, and waited for until it is up.
    bool start(const std::string& settings) { return startWith({writeSettings("Debug=enable\n" + settings)}); }
    // Starts the host with `args` (after the program name) and waits until
    // it is up: for a host whose log is on.
    bool startWith(const std::vector<std::string>& args) { return launch(args) && awaitUp(); }
    // Starts the host with `args` and waits for nothing: also for a host
    // whose log is off, or goes to another listener.
    bool launch(const std::vector<std::string>& args) {
        std::vector<std::string> argv;
        if (!limits_.empty()) {
            argv = {"/usr/bin/env", "prlimit"};
            argv.insert(argv.end(), limits_.begin(), limits_.end());
            argv.push_back("--");
        }
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        return process.start(ns_.empty() ? argv : NetnsPair::inNs(ns_, argv));
    }
    // Waits until the host is up: its port learned, its sink library (the
    // last part to start) announced.
    bool awaitUp(Ms timeout = Patience) {
        return learnPort(timeout) && log.waitFor("Zarnith Sink Library ReleaseNo", timeout).has_value();
    }
    // Learns the controller port from the log; false when no "Bind : " line
    // came within `timeout`.
    bool learnPort(Ms timeout = Patience) {
        if (!log.ok()) return false;
        const auto bind = log.waitFor("Bind : ", timeout);
        port = bind ? boundPort(*bind) : 0;
        return port != 0;
    }
    // The port of the first "Bind : <port>" within `text` (a log datagram or
    // the console copy); 0 when there is none.
    static std::uint16_t boundPort(const std::string& text) {
        const std::size_t at = text.find("Bind : ");
        return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 7));
    }
    // The console copy (the "debug" argument) from the first whole line that
    // holds `needle`, waited for up to `timeout`: the copy is printed by a
    // thread of its own. Empty when none came.
    std::string consoleLine(const std::string& needle, Ms timeout = Patience) {
        for (const auto end = std::chrono::steady_clock::now() + timeout;;) {
            const std::string out = process.output();
            const std::size_t at = out.find(needle);
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) return out.substr(at);
            if (std::chrono::steady_clock::now() >= end) return std::string();
            std::this_thread::sleep_for(20ms);
        }
    }

    // SIGTERM and the exit status (-1 when it did not end within `limit`).
    int stop(Ms limit = 10000ms) {
        if (!process.signal(SIGTERM)) return process.exitStatus();
        if (!process.wait(limit)) return -1;
        return process.exitStatus();
    }
    // Lets the host start until it is up or has ended by itself (short of a
    // resource, say), then ends it; its exit status as stop() gives it.
    int stopOnceUp(Ms patience = Patience) {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (process.running() && !log.waitFor("Zarnith Sink Library ReleaseNo", 20ms) &&
               std::chrono::steady_clock::now() < end) {
        }
        return stop(patience);
    }
    // Every datagram of the log so far; once the host has ended, all it ever
    // sent: a marker sent to the listener then arrives after every one of
    // them, and is left out.
    std::vector<std::string> finalLog() {
        const std::string marker = "\x01end of the host's log";
        {
            std::optional<tmtest::ScopedNetns> inside;
            if (!ns_.empty()) inside.emplace(ns_);
            const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_addr = in6addr_loopback;
            to.sin6_port = htons(19640);
            (void)::sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (fd >= 0) ::close(fd);
        }
        if (!log.waitFor(marker, Patience)) ADD_FAILURE() << "the log listener never got the end marker";
        std::vector<std::string> lines = log.lines();
        lines.erase(std::remove(lines.begin(), lines.end(), marker), lines.end());
        return lines;
    }

    // The program started: the built host unless a test copies it elsewhere.
    std::string program = tmtest::binPath("tolvenmarkhost");

private:
    std::unique_ptr<TempDir> ownDir_;  // HostProcess() only: where its settings file is
    std::string ns_;
    std::string settingsPath_;
    std::vector<std::string> limits_;  // prlimit options

public:
    tmtest::LogDatagrams log;
    tmtest::ChildProcess process;
    std::uint16_t port = 0;
};

// Two namespaces and a temporary directory.
class NetnsRig : public ::testing::Test {
protected:
    void SetUp() override {
        net = std::make_unique<NetnsPair>();
        if (!net->ok()) GTEST_SKIP() << "network namespaces are not available: " << net->reason();
        char dir[] = "/tmp/tmplayXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        directory = dir;
    }
    void TearDown() override {
        if (!directory.empty()) tmtest::shell("rm -rf " + directory);
    }

    // The track written to a file for the controller; returns its path.
    std::string writeTrack(const std::string& name, const std::string& bytes) {
        const std::string path = directory + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::unique_ptr<NetnsPair> net;
    std::string directory;
};

}  // namespace hostrig
