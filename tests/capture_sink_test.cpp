// zarnith-capture-sink as a process against a scripted sender over ::1: the
// handshake answers, a stream with chosen messages dropped and reordered on
// the way (the sender resends what the sink asks for), the written file byte
// for byte, the closing lines for a requested, a timed-out and a local end,
// and the exit status on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <set>
#include <sstream>

#include "sink/SinkTestKit.h"
#include "tests/support/CaptureSink.h"
#include "tests/support/TestSupport.h"

using namespace sinktest;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t ControlPort = 19644;
constexpr std::uint16_t StreamPort = 19645;
// CH2, PCM32, 48000 x 1.
constexpr std::uint64_t Format = 0x02 | 0x800 | (0x000CULL << 32);

// Plays the sender's side of the protocol over a borrowed UdpPeer, which must outlive it. connect
// fills latencyAnswer, and stream fills payloads, sent, reports and resendRequests, which the
// tests read afterwards.
class ScriptedSender {
public:
    explicit ScriptedSender(UdpPeer& peer) : peer_(peer) {}

    // Inquiries, pre-format, client name and connect; the stream port or 0.
    std::uint16_t connect(const std::string& name) {
        // The handshake goes in a fixed order: format inquiry, latency inquiry, pre-format, client
        // name, then connect. The first missing or refused answer stops it with 0, so a 0 port
        // means "not connected".
        auto format = peer_.ask(ControlPort, message64(0x04, 0, 0));
        if (!format || header(*format).status != 1) return 0;
        auto latency = peer_.ask(ControlPort, message64(0x06, 0, 0));
        if (!latency) return 0;
        latencyAnswer = header(*latency);
        // The pre-format option is built from Format and the first latency value of the previous
        // answer (1000 in the first test), so the latency inquiry has to come first.
        auto pre = peer_.ask(ControlPort, message64(0x12, 0, preFormatOf(Format, latencyAnswer.o[0])));
        if (!pre || header(*pre).status != 1) return 0;
        auto client = peer_.ask(ControlPort, message64(0x18, 1, 0, text(name)));
        if (!client || header(*client).status != 1) return 0;
        auto connect = peer_.ask(ControlPort, message64(0x08, 0, Format));
        // Only bit 0 of the connect status means accepted; other bits may be set. The stream port
        // comes back in the first option.
        if (!connect || (header(*connect).status & 1) == 0) return 0;
        return header(*connect).o[0];
    }

    // Sends messages [0, count) eight per millisecond; the first sending of
    // the sequences in `drop` is lost, and each pair in `swap` goes out in the
    // other order. Answers resend requests as a sender does: everything from
    // the requested sequence on, in the resend form (two bytes of room).
    void stream(std::uint16_t port, std::uint16_t count, const std::set<std::uint16_t>& drop,
                const std::set<std::uint16_t>& swapFirst) {
        // Every payload is made before sending starts, because a resend request can name any
        // sequence sent so far.
        for (std::uint16_t s = 0; s < count; ++s) payloads.push_back(payloadOf(s));
        std::set<std::uint16_t> dropped;
        std::uint16_t next = 0;
        while (next < count) {
            for (int slot = 0; slot < 8 && next < count; ++slot) {
                std::uint16_t s = next;
                // A swap sends next + 1 before next in one slot and advances by two, so a batch
                // can carry nine messages. With a swap at 100, the batch starting at 96 goes out
                // as 96..99, 101, 100, 102..104. A swap on the last sequence has no partner and is
                // sent alone.
                if (swapFirst.count(next) && next + 1 < count) {
                    sendOnce(port, static_cast<std::uint16_t>(next + 1), drop, dropped);
                    sendOnce(port, next, drop, dropped);
                    next = static_cast<std::uint16_t>(next + 2);
                    continue;
                }
                sendOnce(port, s, drop, dropped);
                ++next;
            }
            // sent caps what serveRequests resends, so a request never pulls in sequences whose
            // first sending is still to come.
            sent = next;
            std::this_thread::sleep_for(1ms);
            serveRequests(port, 0ms);
        }
        // The last one asks for a report; then wait for the sink to catch up.
        send(port, static_cast<std::uint16_t>(count - 1), 0x60, true);
        serveRequests(port, 200ms);
    }

    void serveRequests(std::uint16_t port, std::chrono::milliseconds window) {
        for (const Bytes& b : peer_.drain(window)) {
            const Header h = header(b);
            // Only id 0x0b is handled. Status bit 0x0008 marks a resend request that starts at
            // o[1]; every other 0x0b is kept as a report.
            if (h.id != 0x0b) continue;
            if (h.status & 0x0008) {
                ++resendRequests;
                // Everything from the requested sequence up to sent - 1 goes out again in resend
                // form, even if the sink already holds some of it. A request for 5 after sending
                // 0..15 resends 5..15.
                for (std::uint16_t s = h.o[1]; s < sent; ++s) send(port, s, 0, true);
            } else {
                reports.push_back(h);
            }
        }
    }

    // Concatenates the payloads in sequence order, which is the file the sink must write whatever
    // was dropped or swapped on the way.
    std::string expectedFile() const {
        std::string out;
        for (const Bytes& p : payloads) out.append(p.begin(), p.end());
        return out;
    }

    Header latencyAnswer;
    std::vector<Bytes> payloads;
    std::vector<Header> reports;
    unsigned resendRequests = 0;
    std::uint16_t sent = 0;

private:
    // Each payload is deterministic per sequence. Its length is 1000 + 8·(s % 3), so s = 4 gives
    // 1008 bytes. The seed (s + 1) times an odd constant is never zero for a 16-bit s, so the
    // xorshift state never collapses to all-zero bytes.
    static Bytes payloadOf(std::uint16_t s) {
        Bytes b(1000 + (s % 3) * 8);
        std::uint32_t x = 0x9E3779B9u * (s + 1);
        for (auto& byte : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<std::uint8_t>(x);
        }
        return b;
    }

    void sendOnce(std::uint16_t port, std::uint16_t s, const std::set<std::uint16_t>& drop,
                  std::set<std::uint16_t>& dropped) {
        // Only the first sending of a dropped sequence is lost; dropped remembers it so later
        // sends go out.
        if (drop.count(s) && !dropped.count(s)) {
            dropped.insert(s);
            return;
        }
        // Sequences 49, 99, 149 and so on carry the same 0x60 status that the closing send uses to
        // ask for a report.
        send(port, s, (s % 50 == 49) ? 0x60 : 0x00, false);
    }

    void send(std::uint16_t port, std::uint16_t s, std::uint16_t status, bool resendForm) {
        Bytes m = message(0x0a, status, s, 0, 0, 0, payloads[s]);
        // The resend form is the same message with eight zero bytes appended.
        if (resendForm) m.resize(m.size() + 8, 0);
        peer_.sendTo(port, m);
    }

    UdpPeer& peer_;
};

// Starts the sink process under a fresh temporary prefix, then waits until it answers a format
// inquiry.
class CaptureSink : public ::testing::Test {
protected:
    void SetUp() override {
        // The ports are fixed, so the test is skipped unless it has its own network namespace. In
        // that case directory stays empty and TearDown removes nothing.
        if (!tmtest::haveOwnNetwork()) GTEST_SKIP() << "needs a network namespace of its own (fixed ports 19644, 19645)";
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char dir[] = "/tmp/capture_sinkXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        directory = dir;
        prefix = directory + "/cap";
        ASSERT_TRUE(sink.start(prefix, {"--port-id", "1"}));
        UdpPeer probe;
        // Polls with 50 ms asks for up to 5 s; on failure it prints the sink's output.
        ASSERT_TRUE(eventually([&] { return probe.ask(ControlPort, message64(0x04, 0, 0), 50ms).has_value(); }, 5000ms))
            << sink.output();
    }
    void TearDown() override {
        if (!directory.empty()) tmtest::shell("rm -rf " + directory);
    }

    tmtest::CaptureSink sink;
    std::string directory;
    std::string prefix;
};

TEST_F(CaptureSink, WritesTheStreamByteForByteDespiteLossAndReordering) {
    UdpPeer peer;
    ScriptedSender sender(peer);
    const std::uint16_t port = sender.connect("scripted");
    ASSERT_EQ(port, StreamPort);
    EXPECT_EQ(sender.latencyAnswer.o[0], 1000);
    EXPECT_EQ(sender.latencyAnswer.o[1], 200);
    EXPECT_EQ(sender.latencyAnswer.o[2], 5000);

    // Gives five separate gaps (0, 5, 50–52, 200, 399) and two swapped pairs (100/101, 300/301).
    sender.stream(port, 400, {0, 5, 50, 51, 52, 200, 399}, {100, 300});
    // 0x0c ends the stream. The loop waits up to twenty 50 ms drains for the 0x0d answer.
    ASSERT_TRUE(peer.sendTo(port, message(0x0c, 0)));
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        for (const Bytes& b : peer.drain(50ms))
            if (header(b).id == 0x0d) answered = true;
    }
    EXPECT_TRUE(answered);

    const std::string line = sink.lineOf(1);
    ASSERT_FALSE(line.empty()) << sink.output();
    const std::string expected = sender.expectedFile();
    std::ostringstream want;
    // The format field is Format in hex: 0x02 | 0x800 in the low word, 0x0C in the high word.
    want << "connection=1 format=0x0000000c00000802 client=scripted messages=400 bytes=" << expected.size()
         << " resend_requests=";
    // rfind at position 0 is a prefix test, because the resend count after it varies.
    EXPECT_EQ(line.rfind(want.str(), 0), 0u) << line;
    EXPECT_NE(line.find(" end=request"), std::string::npos) << line;
    // Five gaps give at least five requests; more are allowed.
    EXPECT_GE(sender.resendRequests, 5u);
    EXPECT_EQ(sink.file(1), expected);

    ASSERT_FALSE(sender.reports.empty());
    for (const Header& r : sender.reports) {
        EXPECT_EQ(r.status, 0x0023);
        EXPECT_EQ(r.o[0], 0x8000) << "a neutral rate report";
        EXPECT_EQ(r.o[1], r.o[2]);
    }

    ASSERT_TRUE(sink.process.signal(SIGTERM));
    ASSERT_TRUE(sink.process.wait(5000ms));
    EXPECT_EQ(sink.process.exitStatus(), 0);
}

// Both connections run in one sink process. The closing lines and files are numbered per
// connection: 1 ends by time-out, 2 by SIGTERM.
TEST_F(CaptureSink, CountsConnectionsAndReportsTimeoutAndLocalEnds) {
    UdpPeer peer;
    {
        ScriptedSender sender(peer);
        const std::uint16_t port = sender.connect("first");
        ASSERT_NE(port, 0);
        sender.stream(port, 20, {}, {});
        const std::string line = sink.lineOf(1);  // the sender falls silent: time-out
        EXPECT_NE(line.find("client=first messages=20 "), std::string::npos) << line;
        // Nothing is dropped here, so no resend request is expected.
        EXPECT_NE(line.find(" resend_requests=0 end=timeout"), std::string::npos) << line;
        EXPECT_EQ(sink.file(1), sender.expectedFile());
    }
    {
        ScriptedSender sender(peer);
        const std::uint16_t port = sender.connect("second");
        ASSERT_NE(port, 0);
        sender.stream(port, 10, {}, {});
        ASSERT_TRUE(sink.process.signal(SIGTERM));
        ASSERT_TRUE(sink.process.wait(5000ms));
        EXPECT_EQ(sink.process.exitStatus(), 0);
        const std::string line = sink.lineOf(2);
        EXPECT_NE(line.find("client=second messages=10 "), std::string::npos) << line;
        EXPECT_NE(line.find(" end=local"), std::string::npos) << line;
        EXPECT_EQ(sink.file(2), sender.expectedFile());
    }
}

// Stops the fixture's sink with SIGINT first, then starts one limited by --formats on the same
// ports and prefix.
TEST_F(CaptureSink, FormatMaskNarrowsWhatIsAccepted) {
    ASSERT_TRUE(sink.process.signal(SIGINT));
    ASSERT_TRUE(sink.process.wait(5000ms));
    EXPECT_EQ(sink.process.exitStatus(), 0) << "SIGINT ends it cleanly too";
    // Two channels of PCM16 at 44.1 kHz only.
    constexpr std::uint64_t Pcm16x44k = 0x0000000a00000202ULL;
    tmtest::CaptureSink narrow;
    ASSERT_TRUE(narrow.start(prefix, {"--formats", "0x0000000a00000202"}));
    UdpPeer peer;
    std::optional<Bytes> summary;
    // A format inquiry with option 0 returns the whole mask.
    ASSERT_TRUE(eventually([&] { return (summary = peer.ask(ControlPort, message64(0x04, 0, 0), 50ms)).has_value(); }, 5000ms));
    EXPECT_EQ(header(*summary).option(), Pcm16x44k);

    // The format inquiry for a family: what of the mask it holds.
    struct Inquiry {
        const char* family;
        std::uint64_t option;
        std::uint64_t answer;
    };
    // A family inquiry returns the part of the mask inside that family: the full mask for PCM, 0
    // for DSD.
    for (const Inquiry& q : {Inquiry{"PCM", 0xFF00, Pcm16x44k}, Inquiry{"DSD", 0x100000, 0}}) {
        SCOPED_TRACE(q.family);
        auto answer = peer.ask(ControlPort, message64(0x04, 0, q.option));
        ASSERT_TRUE(answer);
        EXPECT_EQ(header(*answer).option(), q.answer);
    }
    // A connect: accepted inside the mask only.
    struct Connect {
        const char* what;
        std::uint64_t format;
        int accepted;
    };
    for (const Connect& k : {Connect{"PCM32 is outside the mask", Format, 0}, Connect{"PCM16 at 44.1 kHz", Pcm16x44k, 1}}) {
        SCOPED_TRACE(k.what);
        auto answer = peer.ask(ControlPort, message64(0x08, 0, k.format));
        ASSERT_TRUE(answer);
        // Acceptance is read from bit 0 alone, as in ScriptedSender::connect.
        EXPECT_EQ(header(*answer).status & 1, k.accepted);
    }
    ASSERT_TRUE(narrow.process.signal(SIGTERM));
    ASSERT_TRUE(narrow.process.wait(5000ms));
    EXPECT_EQ(narrow.process.exitStatus(), 0);

    tmtest::CaptureSink bad;
    // start still succeeds because the process launches; the non-numeric port id shows up only as
    // a non-zero exit and a usage message.
    ASSERT_TRUE(bad.start(prefix, {"--port-id", "x"}));
    ASSERT_TRUE(bad.process.wait(5000ms));
    EXPECT_NE(bad.process.exitStatus(), 0);
    EXPECT_NE(bad.output().find("usage"), std::string::npos);
}

}  // namespace
