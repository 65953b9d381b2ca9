// Data transfer against a scripted target on ::1 that follows the sequence
// numbers and acknowledges as target endpoints do.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <set>

#include "finder/Find.h"
#include "finder/FindTestKit.h"
#include "foundation/CRC16.h"
#include "protocol/StatusID.h"
#include "tests/support/TestSupport.h"

using namespace ZARNITH;
using findtest::address;
using findtest::Peer;
using findtest::reply;
using findtest::Request;

namespace {

// Settings for the scripted target. Each entry in the two drop sets takes effect once, because the
// handler erases it on first use, so the resend gets through.
struct TransferScript {
    std::uint16_t slots = 2;
    std::uint16_t window = 0xFFFF;
    // These go back as counts minus one in the per-slot TRANSFERINFO answer. The defaults
    // therefore describe 3 blocks of 4 packets of 1000 bytes, which is 12000 bytes a slot, the
    // limit checked in GeometryIsCheckedBeforeAnyData.
    std::uint64_t packetBytes = 1000, blockPackets = 4, blocks = 3;
    std::set<std::uint16_t> dropSequenceOnce;  // packets lost once
    std::set<std::uint16_t> dropAckOnce;       // acknowledgements lost once (by flagged sequence)
    // These three change only the answers to flagged data packets. The data of every packet still
    // counts toward what was received in sequence.
    bool neverAck = false;
    bool nak = false;
    bool wrongSlot = false;
    std::uint16_t finishMode = 0xFFFF;  // mode returned by the finish
};

// The target's side: TRANSFERINFO, TRANSFERDATA with acknowledgements and
// TRANSFERFINISH with the CRC of what arrived in sequence.
class ScriptedTransfer {
public:
    explicit ScriptedTransfer(TransferScript s) : script(std::move(s)) {}

    // Called on the peer's thread for each request. The mutex guards the script's drop sets and
    // the recorded state that the test thread reads through data(), flagged() and dataPackets().
    void operator()(Peer& p, const Request& r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (r.id == TRANSFERINFO_REQ) {
            // Option 0 of 0 asks for the slot count and window. A non-zero value up to slots is
            // echoed with that slot's geometry, and anything larger is refused with STATUS_NONE.
            if (r.o[0] == 0) {
                (void)p.answer(r, reply(TRANSFERINFO_ANS, STATUS_ACCEPT, script.slots, script.window));
            } else if (r.o[0] <= script.slots) {
                (void)p.answer(r, reply(TRANSFERINFO_ANS, STATUS_ACCEPT, r.o[0],
                                        static_cast<std::uint16_t>(script.packetBytes - 1),
                                        static_cast<std::uint16_t>(script.blockPackets - 1),
                                        static_cast<std::uint16_t>(script.blocks - 1)));
            } else {
                (void)p.answer(r, reply(TRANSFERINFO_ANS, STATUS_NONE));
            }
            return;
        }
        if (r.id == TRANSFERFINISH_REQ) {
            // The CRC is taken over the bytes accepted in sequence. The finish is accepted only
            // when option 1 matches it and option 2 is 0xFFFF, and the answer carries
            // script.finishMode, which FailuresEndTheTransfer sets to 0.
            ORVEX::CRC16 crc;
            crc.update(ORVEX::BufferCS_const(received.data(), received.size()));
            if (r.o[1] == crc.get() && r.o[2] == 0xFFFF) {
                (void)p.answer(r, reply(TRANSFERFINISH_ANS, STATUS_ACCEPT, r.o[0], r.o[1], script.finishMode));
            } else {
                (void)p.answer(r, reply(TRANSFERFINISH_ANS, STATUS_NONE));
            }
            return;
        }
        // Every other request id is ignored without an answer.
        if (r.id != TRANSFERDATA_SET) return;
        // Bit 15 of option 0 marks a packet that asks for an acknowledgement, and the low 15 bits
        // carry the slot. That is why slot 0x7FFF is refused before sending.
        const std::uint16_t slot = r.o[0] & 0x7FFF;
        const bool flagged = (r.o[0] & 0x8000) != 0;
        const std::uint16_t sequence = r.o[1];
        // A dropped packet is not recorded in packets either, so dataPackets() shows only what the
        // target saw.
        if (script.dropSequenceOnce.erase(sequence) != 0) return;
        packets.push_back(r);
        // Sequence, index and block all zero mark the first packet of a transfer. The expected
        // slot and sequence restart and earlier bytes are discarded, so each transfer's data is
        // checked on its own.
        if (r.o[1] == 0 && r.o[2] == 0 && r.o[3] == 0) {
            expectedSlot = slot;
            expectedSeq = 0;
            received.clear();
        }
        // Flagged sequences are recorded before the drop decision. A burst end that is resent
        // therefore appears twice, as 2, 2 does in the window test.
        if (flagged) {
            flaggedSequences.push_back(sequence);
            // The acknowledgement carries expectedSeq before this packet is counted: the flagged
            // sequence itself when all before it arrived, else the first one missing. With 1
            // dropped, 0 arrives, flagged 2 is answered 1, and the finder resends from 1.
            const bool drop = script.neverAck || script.dropAckOnce.erase(sequence) != 0;
            if (!drop) {
                (void)p.answer(r, reply(TRANSFERDATA_ANS, script.nak ? STATUS_NONE : STATUS_ACCEPT,
                                        script.wrongSlot ? slot + 1 : slot, expectedSeq));
            }
        }
        // Only the next sequence on the current slot is appended; gaps and repeats add nothing.
        // expectedSeq is 16-bit and wraps from 65535 to 0 as the sequence numbers do.
        if (sequence == expectedSeq && slot == expectedSlot) {
            ++expectedSeq;
            received.insert(received.end(), r.payload.begin(), r.payload.end());
        }
    }

    // Each accessor returns a copy taken under the lock, so the test thread can read while the
    // peer's thread is still answering.
    std::vector<std::uint8_t> data() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::vector<std::uint16_t> flagged() {
        std::lock_guard<std::mutex> lock(mutex);
        return flaggedSequences;
    }
    std::vector<Request> dataPackets() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }

private:
    TransferScript script;
    std::mutex mutex;
    std::uint16_t expectedSeq = 0;
    // 0xFFFF cannot equal a 15-bit slot, so no data is kept until a first packet sets the slot.
    std::uint16_t expectedSlot = 0xFFFF;
    std::vector<std::uint8_t> received;
    std::vector<std::uint16_t> flaggedSequences;
    std::vector<Request> packets;
};

// A linear congruential step keeps the top byte of each state, so every run produces the same
// bytes and the received data can be compared directly.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 7;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

}  // namespace

class FindTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tmtest::haveOwnNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
        findtest::LogCapture::start(7);
        ASSERT_TRUE(endpoint.ok);
        // Room for whole bursts of small packets.
        const int size = 8 << 20;
        (void)setsockopt(endpoint.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        ASSERT_TRUE(finder.open());
        // Transfers are addressed to the peer's own bound address on ::1.
        to = endpoint.self;
    }
    // Each call builds a new target. The lambda holds its own shared_ptr, so the object lives on
    // for the peer's thread even after target is reassigned.
    void start(const TransferScript& s) {
        target = std::make_shared<ScriptedTransfer>(s);
        auto t = target;
        endpoint.run([t](Peer& p, const Request& r) { (*t)(p, r); });
    }
    findtest::LogCapture& log() { return findtest::LogCapture::instance(); }

    Peer endpoint{address("::1")};
    Find finder{Find::Setting()};
    ORVEX::IPAddress to;
    std::shared_ptr<ScriptedTransfer> target;
};

TEST_F(FindTransfer, BlocksArriveInOrderAndTheFinishChecksTheCrc) {
    start(TransferScript{});
    // 10000 bytes make packets 0 to 9 in blocks of 4, 4 and 2, so packet 5 is index 1 of block 1.
    const auto data = pattern(10000);  // 3 blocks of at most 4 packets of 1000 bytes
    ASSERT_TRUE(finder.Transfer(to, 1, ORVEX::BufferCS_const(data.data(), data.size()), 0));
    EXPECT_EQ(target->data(), data);
    // No window limit: every block is one burst, acknowledged at its end.
    EXPECT_EQ(target->flagged(), (std::vector<std::uint16_t>{3, 7, 9}));
    const auto packets = target->dataPackets();
    ASSERT_EQ(packets.size(), 10u);
    EXPECT_EQ(packets[5].o[0], 2);  // slot 1 travels as 2
    EXPECT_EQ(packets[5].o[2], 1);  // index in the block
    EXPECT_EQ(packets[5].o[3], 1);  // block
    // The last packet carries a full 1000 bytes after a 16-byte header.
    EXPECT_EQ(packets[9].datagram, 16u + 1000u);
    for (const char* line : {"Transfer 0/3", "Transfer 1/3", "Transfer 2/3", "compleat Transfer "})
        EXPECT_TRUE(log().has(line)) << line;
}

TEST_F(FindTransfer, GeometryIsCheckedBeforeAnyData) {
    start(TransferScript{});
    struct Case {
        int slot;
        std::size_t bytes;
        bool ok;
        std::size_t infoRequests;
    };
    const Case cases[] = {
        {2, 10, false, 1},      // slot equal to the slot count
        {0, 12001, false, 2},   // one byte more than the slot takes
        {0, 12000, true, 2},    // exactly the slot's size
        {-1, 10, false, 0},     // no such slot
        {0x7FFF, 10, false, 0}, // slot number would collide with the flag
    };
    // Counts are taken as differences because one target and finder serve every case. A refused
    // slot costs only the count query, a valid one adds the geometry query, and -1 or 0x7FFF are
    // refused before any request.
    for (const Case& c : cases) {
        const std::size_t infoBefore = endpoint.requests(TRANSFERINFO_REQ).size();
        const std::size_t dataBefore = target->dataPackets().size();
        const auto data = pattern(c.bytes);
        EXPECT_EQ(finder.Transfer(to, c.slot, ORVEX::BufferCS_const(data.data(), data.size()), 0), c.ok) << c.slot;
        EXPECT_EQ(endpoint.requests(TRANSFERINFO_REQ).size() - infoBefore, c.infoRequests) << c.slot;
        if (!c.ok) {
            EXPECT_EQ(target->dataPackets().size(), dataBefore) << c.slot;
        }
    }
}

TEST_F(FindTransfer, PacketsTooLargeForADatagramAndNoCallbackAreRefused) {
    TransferScript s;
    // A packet of 65536 bytes cannot fit in one datagram with its header. The second call also
    // fails, with an empty Progress, and neither call sends any data.
    s.packetBytes = 65536;
    start(s);
    const auto data = pattern(100);
    EXPECT_FALSE(finder.Transfer(to, 0, ORVEX::BufferCS_const(data.data(), data.size()), 0));
    EXPECT_TRUE(log().has("Transfer packet size too large : 65536"));
    EXPECT_FALSE(finder.Transfer(to, 0, ORVEX::BufferCS_const(data.data(), data.size()), 0, Find::Progress()));
    EXPECT_TRUE(target->dataPackets().empty());
}

TEST_F(FindTransfer, EmptyDataOnlyFinishes) {
    start(TransferScript{});
    int calls = 0;
    // Empty data sends only the finish, so the progress callback is never called.
    ASSERT_TRUE(finder.Transfer(to, 0, ORVEX::BufferCS_const(), 0, [&](std::uint16_t, std::uint16_t) { ++calls; }));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(target->dataPackets().empty());
    const auto finish = endpoint.requests(TRANSFERFINISH_REQ);
    ASSERT_EQ(finish.size(), 1u);
    // Slot 0 travels as 1 here as well.
    EXPECT_EQ(finish[0].o[0], 1);
    EXPECT_EQ(finish[0].o[1], 0x0000);  // CRC-16/USB of no bytes
    EXPECT_EQ(finish[0].o[2], 0xFFFF);
}

TEST_F(FindTransfer, LostPacketIsResentWithASmallerWindow) {
    TransferScript s;
    s.window = 2500;
    s.blockPackets = 10;
    s.blocks = 1;
    // Sequence 1 is lost once. The acknowledgement of 2 then reports 1, and the finder resends
    // from there.
    s.dropSequenceOnce = {1};
    start(s);
    const auto data = pattern(10000);
    ASSERT_TRUE(finder.Transfer(to, 0, ORVEX::BufferCS_const(data.data(), data.size()), 0));
    EXPECT_EQ(target->data(), data);
    // Three packets reach 2500 bytes; after the recovery the window is 1500.
    EXPECT_EQ(target->flagged(), (std::vector<std::uint16_t>{2, 2, 4, 6, 8, 9}));
    EXPECT_TRUE(log().has("Retry Detect err 2 1"));
    const auto packets = target->dataPackets();
    // Sent 0 and 2, then resent 1 and 2 from the acknowledged sequence.
    ASSERT_GE(packets.size(), 4u);
    EXPECT_EQ(packets[2].o[1], 1);
    EXPECT_EQ(packets[3].o[1], 2);
    // The resent packets may carry either header size, but always the whole 1000-byte payload.
    for (int k : {2, 3}) {
        EXPECT_TRUE(packets[k].datagram == 1016u || packets[k].datagram == 1024u) << packets[k].datagram;
        EXPECT_EQ(packets[k].payload.size(), 1000u);
    }
}

TEST_F(FindTransfer, AcknowledgementOfTheNextSequencePasses) {
    TransferScript s;
    // The finder's retry of 7 arrives when expectedSeq is already 8, so it is answered with 8,
    // which the log shows is taken as a pass.
    s.dropAckOnce = {7};  // the second block's acknowledgement is lost once
    start(s);
    const auto data = pattern(10000);
    ASSERT_TRUE(finder.Transfer(to, 0, ORVEX::BufferCS_const(data.data(), data.size()), 0));
    EXPECT_EQ(target->data(), data);
    EXPECT_TRUE(log().has("Retry Redy Pass 7 8"));
}

TEST_F(FindTransfer, SequenceNumbersWrapInsideATransfer) {
    // 1-byte packets in blocks of 128: the burst that ends at 65535 loses
    // its acknowledgement and is answered 0 after the resend.
    TransferScript s;
    s.packetBytes = 1;
    s.blockPackets = 128;
    s.blocks = 600;
    // Blocks of 128 end at multiples of 128 minus one, so block 511 ends at 65535. 70000 one-byte
    // packets need 547 blocks, within the 600 allowed.
    s.dropAckOnce = {65535};
    start(s);
    const auto data = pattern(70000);
    ASSERT_TRUE(finder.Transfer(to, 0, ORVEX::BufferCS_const(data.data(), data.size()), 0));
    EXPECT_EQ(target->data(), data);
    EXPECT_TRUE(log().has("Retry Redy Pass 65535 0"));
}

TEST_F(FindTransfer, FailuresEndTheTransfer) {
    struct Case {
        const char* what;
        TransferScript script;
        const char* line;
    };
    TransferScript silent;
    silent.neverAck = true;
    TransferScript nak;
    nak.nak = true;
    TransferScript wrongSlot;
    wrongSlot.wrongSlot = true;
    TransferScript stopped;
    stopped.finishMode = 0;
    const Case cases[] = {
        {"no acknowledgement", silent, "Transfer error 11"},
        {"refused", nak, "Transfer NAK error "},
        {"other slot", wrongSlot, "Transfer NO error "},
        {"mode changed", stopped, "TransferStrp error "},
    };
    // The peer is stopped before each new script so the previous target no longer answers.
    // Clearing the log makes each expected line count only for its own case.
    for (const Case& c : cases) {
        endpoint.stop();
        start(c.script);
        log().clear();
        // 3000 bytes fit in the first block of 4 packets, so the failure comes at its single
        // flagged end.
        const auto data = pattern(3000);
        EXPECT_FALSE(finder.Transfer(to, 0, ORVEX::BufferCS_const(data.data(), data.size()), 0)) << c.what;
        EXPECT_TRUE(log().has(c.line)) << c.what;
    }
}

TEST_F(FindTransfer, OnlyTheTargetAcknowledges) {
    // A stranger's refusal and acknowledgement for the same slot come first;
    // the transfer follows the target's own answers.
    Peer stranger{address("::1")};
    ASSERT_TRUE(stranger.ok);
    target = std::make_shared<ScriptedTransfer>(TransferScript{});
    auto t = target;
    endpoint.run([t, &stranger](Peer& p, const Request& r) {
        // The stranger's two answers are sent before the target handles the packet. They use the
        // slot value that slot 0 travels as, and refuse and acknowledge sequence 0.
        if (r.id == TRANSFERDATA_SET && (r.o[0] & 0x8000) != 0) {
            (void)stranger.send(r.from, reply(TRANSFERDATA_ANS, STATUS_NONE, 1, r.o[1]));
            (void)stranger.send(r.from, reply(TRANSFERDATA_ANS, STATUS_ACCEPT, 1, 0));
        }
        (*t)(p, r);
    });
    const auto data = pattern(10000);
    ASSERT_TRUE(finder.Transfer(to, 0, ORVEX::BufferCS_const(data.data(), data.size()), 0));
    EXPECT_EQ(target->data(), data);
    EXPECT_EQ(target->flagged(), (std::vector<std::uint16_t>{3, 7, 9}));  // no resend
    // Stopping here ends the peer's thread, whose handler refers to the local stranger, before
    // stranger goes out of scope.
    endpoint.stop();
}
