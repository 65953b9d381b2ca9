// The target endpoint over real UDP sockets on ::1: discovery and loopback
// rules, port tables with fixed and registered entries, expiry, status
// entries, stop windows, echo and drop rules, malformed datagrams, lifecycle.
#include <gtest/gtest.h>

#include "target/TargetTestKit.h"

using namespace targettest;

namespace {

// Each test builds its own target through start, opened on the loopback address alone, and talks
// to it through the shared peer, which asks on ::1. SetUp skips the test where the fixed target
// port cannot be owned, and it clears the log capture so that every count of logged lines sees
// only the current test.
class TargetOnLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tmtest::haveOwnNetwork()) GTEST_SKIP() << "needs a network namespace of its own (fixed port 19642)";
        startLogCapture();
    }
    void start(const ZARNITH::Target::Setting& s, bool logInput = false) {
        target = std::make_unique<TestTarget>(s);
        ASSERT_TRUE(target->open(std::list<ORVEX::IPAddress>{ORVEX::IPAddress::loopback(0)}, logInput));
    }
    // A port registration as the sink endpoint sends it.
    static Bytes regist(std::uint16_t id, const std::string& name, std::uint16_t status = 0) {
        // The id goes in o[0] and sel 1 in o[3]. A status of 0x0002 marks the entry as playing,
        // which the tests read back through isPlay; status 0 is an idle registration.
        return message(0x8002, status, id, 0, 0, 1, text(name));
    }
    std::unique_ptr<TestTarget> target;
    UdpPeer peer;
};

TEST_F(TargetOnLoopback, DiscoverFromLoopbackOnlyWhenAllowed) {
    // Both rounds use the same fixed port, so each round ends with target.reset(), which closes
    // the worker before the next start binds again.
    for (int allowed : {0, 1}) {
        auto s = hostSetting();
        s.loopbackAllowed = static_cast<std::uint8_t>(allowed);
        // A distinctive product id, so the check on option() shows that the discovery answer
        // carries it in its 64-bit option.
        s.productId = 0x1122334455667788ULL;
        start(s);
        if (!allowed) {
            // The block line is written where an answer would be sent.
            ASSERT_TRUE(peer.sendTo(TargetPort, message(0x0000, 0)));
            // Without loopbackAllowed, the request is read and logged as blocked with scope 0, but
            // no answer goes out, so only the log shows that it arrived.
            EXPECT_TRUE(eventually([] { return logged("Block : ::1%0") == 1; }));
            EXPECT_FALSE(peer.receive(100ms)) << "no answer to ::1 without loopbackAllowed";
        } else {
            auto a = peer.ask(message(0x0000, 0));
            ASSERT_TRUE(a);
            EXPECT_EQ(header(*a).id, 0x0001);
            EXPECT_EQ(header(*a).status, 1);
            EXPECT_EQ(header(*a).option(), 0x1122334455667788ULL);
            EXPECT_EQ(payloadText(*a), "TolvenmarkHost");
        }
        target.reset();
    }
}

// The port query forms against the host's own setting: one fixed type-4 entry
// (id 1, sel 1, "KX1") and a type mask of 5.
TEST_F(TargetOnLoopback, PortQueryForms) {
    start(hostSetting(40001));
    // o0, o1 and type go into the request; status, a0, a1 and a2 are the expected answer header,
    // and payloadSize and name are the expected payload.
    struct Case {
        std::uint16_t o0, o1, type;
        std::uint16_t status, a0, a1, a2;
        std::size_t payloadSize;
        const char* name;
    };
    // Example: {1,0,4} asks for id 1 in the type-4 sel-1 table and gets the fixed entry: status 1,
    // its port 40001 in o[2], and the 3-byte name KX1.
    const Case cases[] = {
        {0, 0, 4, 1, 1, 0, 4, 1024, nullptr},           // bitmap of the type-4 tables
        {0, 0, 0, 1, 0, 0, 5, 1024, nullptr},           // type 0: type-1 tables, the type mask
        {1, 0, 4, 1, 1, 0, 40001, 3, "KX1"},            // one id
        {0, 1, 4, 0, 0, 1, 0, 0, nullptr},              // id 1 is not in the sel-0 table
        {5, 7, 1, 0, 0, 0, 0, 0, nullptr},              // two ids: refused
        {0xFFFF, 0xFFFF, 1, 1, 0, 0, 1, 0, nullptr},    // header only
        {1, 0xFFFF, 4, 1, 1, 0, 4, 1024, nullptr},      // number table of the sel-1 table from id 1
        {1, 0, 3, 0, 0, 0, 0, 0, nullptr},              // no tables of type 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.o0 << "," << c.o1 << "," << c.type);
        auto a = peer.ask(message(0x0002, 0, c.o0, c.o1, c.type, 1));
        ASSERT_TRUE(a);
        const Header h = header(*a);
        EXPECT_EQ(h.id, 0x0003);
        EXPECT_EQ(h.status, c.status);
        EXPECT_EQ(h.o[0], c.a0);
        EXPECT_EQ(h.o[1], c.a1);
        EXPECT_EQ(h.o[2], c.a2);
        // In every form, o[3] carries back the sel 1 of the request.
        EXPECT_EQ(h.o[3], 1);
        EXPECT_EQ(payload(*a).size(), c.payloadSize);
        if (c.name) {
            EXPECT_EQ(payloadText(*a), c.name);
        }
    }
    // The type-4 bitmap: only bit 1 of the sel-1 half.
    auto bitmap = payload(*peer.ask(message(0x0002, 0, 0, 0, 4, 1)));
    // Byte 0 of 0x02 is bit 1, matching the fixed entry's id 1. With no other entry, the remaining
    // 1023 bytes must all be zero.
    ASSERT_EQ(bitmap.size(), 1024u);
    EXPECT_EQ(bitmap[0], 0x02);
    for (std::size_t i = 1; i < 1024; ++i) ASSERT_EQ(bitmap[i], 0) << i;
    // The number table: id 1 is its first value.
    auto numbers = payload(*peer.ask(message(0x0002, 0, 1, 0xFFFF, 4, 1)));
    EXPECT_EQ(u16At(numbers, 0), 40001);
    // The value after the fixed port must be zero, since the table holds no second entry.
    EXPECT_EQ(u16At(numbers, 2), 0);
}

TEST_F(TargetOnLoopback, RegisteredPortsJoinTheTablesAndExpireAfterTenSeconds) {
    start(hostSetting(40001));
    // The clock is frozen before the registration, so the entry's age grows only through the
    // advance calls below.
    freezeClock();
    // A fixed port, so the log line can be matched with its number 19644.
    UdpPeer sink(19644);
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE(sink.sendTo(TargetPort, regist(1, "Recoder", 0x0002)));
    ASSERT_TRUE(eventually([&] { return logged("Regist Port : 1 : 19644 Recoder") == 1; }));
    EXPECT_TRUE(eventually([&] { return target->isPlay(); })) << "a playing registration sets the play flag";

    // Requests a single id (1) from the type-1 sel-1 table, where the registered port appears with
    // its name.
    auto one = peer.ask(message(0x0002, 0, 1, 0, 1, 1));
    ASSERT_TRUE(one);
    EXPECT_EQ(header(*one).status, 1);
    EXPECT_EQ(header(*one).o[2], 19644);
    EXPECT_EQ(payloadText(*one), "Recoder");
    auto map = payload(*peer.ask(message(0x0002, 0, 0, 0, 0, 1)));
    EXPECT_EQ(map[0], 0x02) << "sel-1 half of the type-1 tables";
    // With 0xFFFF in both o[0] and o[1], the answer carries only the header, and o[0] holds the
    // highest sel-1 id.
    auto numbers = peer.ask(message(0x0002, 0, 0xFFFF, 0xFFFF, 1, 1));
    EXPECT_EQ(header(*numbers).o[0], 1) << "highest sel-1 id";

    // The same registration again writes no second line; a new name does.
    ASSERT_TRUE(sink.sendTo(TargetPort, regist(1, "Recoder")));
    ASSERT_TRUE(sink.sendTo(TargetPort, regist(1, "Recorder2")));
    ASSERT_TRUE(eventually([&] { return logged("Regist Port : 1 : 19644 Recorder2") == 1; }));
    // The repeated Recoder registration must not log again; Recorder2 changes the name and so logs
    // once.
    EXPECT_EQ(logged("Regist Port : 1 : 19644 Recoder"), 1u);
    // Both later registrations carry status 0, so the play flag clears.
    EXPECT_TRUE(eventually([&] { return !target->isPlay(); }));

    // Ten seconds are not yet too old; just over ten are.
    advance(ORVEX::Clock::fromSeconds(9));
    // Every registration happened at the frozen instant. After 9 s the age is 9 s, so the entry is
    // still listed.
    EXPECT_EQ(header(*peer.ask(message(0x0002, 0, 1, 0, 1, 1))).status, 1);
    // Now the age is 10.5 s, over the 10-second limit, so the next query finds the entry gone.
    advance(ORVEX::Clock::fromMilliseconds(1500));
    auto gone = peer.ask(message(0x0002, 0, 1, 0, 1, 1));
    ASSERT_TRUE(gone);
    EXPECT_EQ(header(*gone).status, 0);
    // The count is checked without waiting, so the expiry must already be logged before the
    // query's answer goes out.
    EXPECT_EQ(logged("Unregist out Port : 1"), 1u);
    // The fixed entry stays.
    advance(ORVEX::Clock::fromSeconds(100));
    // After another 100 s, the fixed entry from the setting is still answered with its port,
    // unlike the registered one.
    EXPECT_EQ(header(*peer.ask(message(0x0002, 0, 1, 0, 4, 1))).o[2], 40001);
}

TEST_F(TargetOnLoopback, LocalRegistrationsOnlyFromLoopback) {
    // fd00::7 is not a loopback address, so both registrations below come from a non-local source.
    if (!addLocalAddress("fd00::7")) GTEST_SKIP() << "cannot add an address here";
    start(hostSetting());
    UdpPeer remote(0, "fd00::7");
    ASSERT_TRUE(remote.ok());
    ASSERT_TRUE(remote.sendTo(TargetPort, regist(3, "Far")));
    // A 16-byte address fd00::9, followed by the port 0x4c2a in two bytes, the same layout that
    // StatusEntries uses.
    Bytes status = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0x4c, 0x2a};
    ASSERT_TRUE(remote.sendTo(TargetPort, message(0x8003, 0, 4, 1, 0, 7, status)));
    EXPECT_FALSE(remote.receive(200ms)) << "no answer and no echo";
    EXPECT_EQ(header(*peer.ask(message(0x0002, 0, 3, 0, 1, 1))).status, 0);
    EXPECT_EQ(header(*peer.ask(message(0x0038, 0, 0))).o[0], 0);
    // The same from ::1 is taken.
    ASSERT_TRUE(peer.sendTo(TargetPort, regist(3, "Near")));
    // eventually is needed because registrations are not answered, so nothing else marks when the
    // worker has taken this one.
    EXPECT_TRUE(eventually([&] { return header(*peer.ask(message(0x0002, 0, 3, 0, 1, 1))).status == 1; }));
}

TEST_F(TargetOnLoopback, StatusEntries) {
    start(hostSetting());
    freezeClock();
    auto empty = peer.ask(message(0x0038, 0, 0));
    ASSERT_TRUE(empty);
    const Header e = header(*empty);
    EXPECT_EQ(e.id, 0x0039);
    // The empty table answers with status 1, a count of 0 in o[0], and o[3] set to 1.
    EXPECT_EQ((std::vector<int>{e.status, e.o[0], e.o[1], e.o[2], e.o[3]}), (std::vector<int>{1, 0, 0, 0, 1}));

    // Peer fd00::9, port 0x4c2a (network order in bytes 16-17), then the name.
    Bytes address = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0x4c, 0x2a};
    Bytes withName = address;
    for (char c : std::string("Desk")) withName.push_back(static_cast<std::uint8_t>(c));
    UdpPeer local;
    // The request carries o[2] 0, yet the stored entry shows the sender's port in o[2] instead.
    // o[1] 1 is the trailing 1 of the log line.
    ASSERT_TRUE(local.sendTo(TargetPort, message(0x8003, 0x0002, 4, 1, 0, 0x0102, withName)));
    ASSERT_TRUE(eventually([&] { return logged("Regist Status : 4 : " + std::to_string(local.port()) + " Desk 1") == 1; }));
    auto count = peer.ask(message(0x0038, 0, 0));
    EXPECT_EQ(header(*count).o[0], 4);
    auto entry = peer.ask(message(0x0038, 0, 4));
    ASSERT_TRUE(entry);
    const Header h = header(*entry);
    EXPECT_EQ((std::vector<int>{h.status, h.o[0], h.o[1], h.o[2], h.o[3]}),
              (std::vector<int>{1, 4, 1, local.port(), 0x0102}));
    EXPECT_EQ(payload(*entry), withName);
    // Status 0x0002 on a status entry also sets the play flag.
    EXPECT_TRUE(target->isPlay());
    auto missing = peer.ask(message(0x0038, 0, 5));
    EXPECT_EQ(header(*missing).status, 0);
    // Even when an id is missing, o[3] stays 1.
    EXPECT_EQ(header(*missing).o[3], 1);

    // Status id 0 changes nothing.
    ASSERT_TRUE(local.sendTo(TargetPort, message(0x8003, 0, 0, 1, 0, 1, withName)));
    ASSERT_TRUE(local.sendTo(TargetPort, message(0x8003, 0, 4, 1, 0, 0x0102, withName)));  // a barrier
    // Three receipts are logged: the first registration, the id-0 one and the barrier. Counting to
    // three proves the id-0 datagram was handled before the count is read.
    EXPECT_TRUE(eventually([&] { return logged("Receive Status Regist") == 3; }));
    EXPECT_EQ(header(*peer.ask(message(0x0038, 0, 0))).o[0], 4);

    // A payload too short for an address registers the zero address and an
    // empty name; the bytes it has are never taken for more.
    const Bytes shortPayloads[] = {Bytes{}, text("short"), Bytes(address.begin(), address.end() - 1)};
    std::uint16_t id = 6;
    for (const Bytes& p : shortPayloads) {
        SCOPED_TRACE(p.size());
        ASSERT_TRUE(local.sendTo(TargetPort, message(0x8003, 0, id, 2, 0, 0x0003, p)));
        auto listed = [&] {
            auto a = peer.ask(message(0x0038, 0, id));
            return a && header(*a).status == 1 ? a : std::nullopt;
        };
        ASSERT_TRUE(eventually([&] { return listed().has_value(); }));
        const auto a = *listed();
        const Header sh = header(a);
        EXPECT_EQ((std::vector<int>{sh.status, sh.o[0], sh.o[1], sh.o[2], sh.o[3]}),
                  (std::vector<int>{1, id, 2, local.port(), 3}));
        EXPECT_EQ(payload(a), Bytes(18, 0)) << "zero address and port, no name";
        // o[0] of the id-0 query tracks the highest id, so it reads 6, then 7, then 8.
        EXPECT_EQ(header(*peer.ask(message(0x0038, 0, 0))).o[0], id) << "the highest id";
        ++id;
    }
    // With an empty name, the log line has two spaces between the port and o[1]'s 2.
    EXPECT_EQ(logged("Regist Status : 6 : " + std::to_string(local.port()) + "  2"), 1u);

    // 11 s exceeds the 10-second limit, so status entry 4, the only playing one, expires and the
    // play flag clears.
    advance(ORVEX::Clock::fromSeconds(11));
    EXPECT_EQ(header(*peer.ask(message(0x0038, 0, 4))).status, 0);
    EXPECT_EQ(logged("Unregist status Port : 4"), 1u);
    EXPECT_FALSE(target->isPlay());
}

// Each stop request carries a 24-byte record of the host fd00::8 port 5555; o[0] names port id 1.
TEST_F(TargetOnLoopback, StopWindowHidesThePortFromOneHostUntilItBreaksIt) {
    if (!addLocalAddress("fd00::8")) GTEST_SKIP() << "cannot add an address here";
    start(hostSetting());
    freezeClock();
    UdpPeer sink(19644);
    ASSERT_TRUE(sink.sendTo(TargetPort, regist(1, "Recoder")));
    ORVEX::IPAddress h;
    ASSERT_TRUE(h.set_V6_str("fd00::8"));
    h.set_port(5555);
    Bytes record(24);
    h.get_record(record.data());
    // o[2] here is 30; below, 2 gives a window that the 3-second advance outlasts.
    ASSERT_TRUE(sink.sendTo(TargetPort, message(0x8006, 0, 1, 0, 30, 1, record)));
    ASSERT_TRUE(eventually([&] { return logged("Nop TA add:19644") == 1; }));

    UdpPeer hidden(0, "fd00::8");
    auto refused = hidden.ask(message(0x0002, 0, 1, 0, 1, 1));
    ASSERT_TRUE(refused);
    // The hidden host is refused the single-id query, with status 0.
    EXPECT_EQ(header(*refused).status, 0);
    EXPECT_EQ(header(*peer.ask(message(0x0002, 0, 1, 0, 1, 1))).status, 1) << "other hosts still get it";
    EXPECT_EQ(payload(*hidden.ask(message(0x0002, 0, 0, 0, 1, 1)))[0], 0x02) << "tables ignore stop windows";

    auto broken = hidden.ask(message(0x002a, 0));
    ASSERT_TRUE(broken);
    EXPECT_EQ(header(*broken).id, 0x002b);
    // The break request 0x002a is answered with 0x002b and status 1, and it ends the window for
    // that host at once.
    EXPECT_EQ(header(*broken).status, 1);
    EXPECT_EQ(logged("Nop BREAK Target Out"), 1u);
    EXPECT_EQ(header(*hidden.ask(message(0x0002, 0, 1, 0, 1, 1))).status, 1);

    // A window ends by time too; an empty payload clears the list.
    ASSERT_TRUE(sink.sendTo(TargetPort, message(0x8006, 0, 1, 0, 2, 1, record)));
    ASSERT_TRUE(eventually([&] { return logged("Nop TA add:19644") == 2; }));
    // The new 2-second window hides the port again until the advance.
    EXPECT_EQ(header(*hidden.ask(message(0x0002, 0, 1, 0, 1, 1))).status, 0);
    advance(ORVEX::Clock::fromSeconds(3));
    ASSERT_TRUE(sink.sendTo(TargetPort, regist(1, "Recoder")));  // keeps the entry alive
    EXPECT_EQ(header(*hidden.ask(message(0x0002, 0, 1, 0, 1, 1))).status, 1);
    EXPECT_EQ(logged("Nop remove to fd00::8"), 1u);
    ASSERT_TRUE(sink.sendTo(TargetPort, message(0x8006, 0, 1, 0, 30, 1, record)));
    // The same stop request with no payload clears every window of port 19644, so the hidden host
    // sees the entry again.
    ASSERT_TRUE(sink.sendTo(TargetPort, message(0x8006, 0, 1, 0, 30, 1)));
    ASSERT_TRUE(eventually([&] { return logged("Nop TA clear:19644") == 1; }));
    EXPECT_EQ(header(*hidden.ask(message(0x0002, 0, 1, 0, 1, 1))).status, 1);
}

// A host with two addresses on one interface answers each request from the
// address it was sent to (peers take answers only from the address they
// asked), whatever the kernel would pick as the source towards the peer.
TEST_F(TargetOnLoopback, AnswersLeaveFromTheAddressThatWasAsked) {
    // Two extra addresses on one interface, so that the answer's source address can differ from
    // what the kernel would choose.
    if (!addLocalAddress("fd00:5::7") || !addLocalAddress("fd00:5::8")) GTEST_SKIP() << "cannot add addresses here";
    auto s = hostSetting();
    s.outputText = "out";
    // logInput is true so that the log-forwarding part at the end has a log input to read.
    start(s, true);
    struct Case {
        const char* name;
        Bytes request;
        std::uint16_t answer;
    };
    const Case cases[] = {
        {"discover", message(0x0000, 0), 0x0001},
        {"port", message(0x0002, 0, 1, 0, 4, 1), 0x0003},
        {"port bitmap", message(0x0002, 0, 0, 0, 4, 1), 0x0003},
        {"output name", message(0x0010, 0), 0x0011},
        {"information", message(0x002c, 0, 3), 0x002d},
        {"status", message(0x0038, 0, 0), 0x0039},
        {"unit", message(0x0030, 0, 0), 0x0031},
        {"icon", message(0x0040, 0, 1), 0x0041},
        {"reboot refused", message(0x0024, 0, 7), 0x0025},
        {"echo", message(0x0004, 0), 0x0004},
    };
    // Every request form is asked at each address; every answer must come from that same address
    // and from TargetPort.
    for (const char* asked : {"fd00:5::7", "fd00:5::8", "::1"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << asked << " " << c.name);
            ASSERT_TRUE(peer.sendTo(TargetPort, c.request, asked));
            sockaddr_in6 from{};
            auto a = peer.receive(Patience, &from);
            ASSERT_TRUE(a);
            EXPECT_EQ(header(*a).id, c.answer);
            char source[64] = {};
            ::inet_ntop(AF_INET6, &from.sin6_addr, source, sizeof source);
            EXPECT_STREQ(source, asked);
            EXPECT_EQ(ntohs(from.sin6_port), TargetPort);
        }
    }

    // Forwarded log lines leave from the address the debug request went to.
    UdpPeer localLogger;
    // Turns on log forwarding through fd00:5::8, so the forwarded line below must carry that
    // address as its source.
    ASSERT_TRUE(peer.ask(message(0x0028, 0, 1), Patience, "fd00:5::8"));
    ASSERT_TRUE(localLogger.sendTo(19641, text("<134>Dec 10 10:42:49 localhost a line")));
    sockaddr_in6 from{};
    auto line = peer.receive(Patience, &from);
    ASSERT_TRUE(line);
    EXPECT_EQ(header(*line).id, 0x0029);
    EXPECT_EQ(payloadText(*line), "a line");
    char source[64] = {};
    ::inet_ntop(AF_INET6, &from.sin6_addr, source, sizeof source);
    EXPECT_STREQ(source, "fd00:5::8");
}

// Even codes without a handler are echoed with status 0; odd ones are dropped,
// except the status registration 0x8003.
TEST_F(TargetOnLoopback, EchoAndDropRules) {
    start(hostSetting());
    // Each even id comes back as a bare 16-byte header. The 'x' payload is dropped, and the status
    // and option are zeroed, even though the request set them.
    for (std::uint16_t id : {0x0004, 0x0026, 0x0044, 0x8000, 0x8008, 0x800a, 0x800c}) {
        auto a = peer.ask(message(id, 0x0001, 1, 2, 3, 4, text("x")));
        ASSERT_TRUE(a) << id;
        EXPECT_EQ(a->size(), 16u) << id;
        EXPECT_EQ(header(*a).id, id);
        EXPECT_EQ(header(*a).status, 0);
        EXPECT_EQ(header(*a).option(), 0u);
    }
    for (std::uint16_t id : {0x0001, 0x0003, 0x0005, 0x0029, 0x8001, 0xffff}) {
        // Each odd id, 0xffff included, gets no answer and exactly one drop line.
        EXPECT_FALSE(peer.ask(message(id, 0), 100ms)) << id;
        EXPECT_TRUE(eventually([&] { return logged("drop message :" + std::to_string(id)) == 1; })) << id;
    }
    EXPECT_EQ(logged("Receive Status Regist"), 0u);
    // 0x8003 is odd, yet it is handled, not dropped, and it is never answered.
    ASSERT_TRUE(peer.sendTo(TargetPort, message(0x8003, 0, 0)));
    EXPECT_TRUE(eventually([&] { return logged("Receive Status Regist") == 1; }));
    EXPECT_FALSE(peer.receive(100ms)) << "a registration is not answered";
}

// Echoes per source are bounded, so that two endpoints cannot bounce one
// forever (the rules in detail: EchoLimiter's tests). The clock stands still,
// so all 30 requests fall into one window however long they take.
TEST_F(TargetOnLoopback, EchoesAreBounded) {
    start(hostSetting());
    freezeClock();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(peer.sendTo(TargetPort, message(0x0004, 0)));
    // 30 requests minus 20 suppressed leaves 10 answered, so the test passes only where Burst is
    // 10.
    ASSERT_TRUE(eventually([] { return logged("echo suppressed :4") == 20; }));
    int answered = 0;
    while (peer.receive(100ms)) ++answered;
    EXPECT_EQ(answered, static_cast<int>(ZARNITH::EchoLimiter::Burst));
}

TEST_F(TargetOnLoopback, MalformedDatagramsAreRefused) {
    start(hostSetting());
    Bytes bad_magic = message(0x0000, 0);
    bad_magic[0] = 0x65;
    Bytes long_code = message(0x0000, 0);
    long_code[2] = 0x30;  // claims a 32-byte datagram
    Bytes short_code = message(0x0004, 0);
    short_code[2] = 0x08;  // a code below 16 decodes to about 64 KiB
    // Cases: empty, one byte, 15 bytes (one short of a header), a changed first byte, and the two
    // length codes.
    const Bytes cases[] = {Bytes{}, Bytes{0x64}, Bytes(15, 0), bad_magic, long_code, short_code};
    for (const Bytes& b : cases) {
        ASSERT_TRUE(peer.sendTo(TargetPort, b));
        EXPECT_FALSE(peer.receive(100ms)) << b.size();
    }
    // Only five log lines are required for the six cases, so one case may be refused without a
    // receive-error line.
    EXPECT_TRUE(eventually([] { return logged("Receive Data Err:") >= 5; }));
    // Still answering.
    auto a = peer.ask(message(0x0000, 0));
    ASSERT_TRUE(a);
    EXPECT_EQ(header(*a).id, 0x0001);
    // A state of 0 means the target is still open after all the malformed input.
    EXPECT_EQ(target->getState(), 0u);
}

TEST_F(TargetOnLoopback, TextsAndInformation) {
    auto s = hostSetting();
    // The [myaddress] text is returned as written, as the first case below checks.
    s.outputText = "out [myaddress]";
    s.fwVersion = "1.4";
    s.info0 = "zero";
    s.info4 = "four";
    s.infoList1 = {"p0", "p1"};
    start(s);
    struct Case {
        std::uint16_t id, o0, o1;
        std::uint16_t answer, status, a0, a1, a2;
        const char* text;
    };
    // For 0x002c, o0 selects the information item and o1 the list entry. Example: {1,1} returns
    // p1, with a2 giving the list size 2; {1,3} is past the end, so it gets status 0 while a2 is
    // still 2.
    const Case cases[] = {
        {0x0010, 0, 0, 0x0011, 1, 0, 0, 0, "out [myaddress]"},
        {0x0020, 0, 0, 0x0021, 1, 0, 0, 0, "1.4"},
        {0x0022, 0, 0, 0x0023, 0, 0, 0, 0, ""},  // empty URL
        {0x002c, 0, 0, 0x002d, 1, 0, 1, 0, "zero"},
        {0x002c, 1, 1, 0x002d, 1, 1, 0, 2, "p1"},
        {0x002c, 1, 3, 0x002d, 0, 1, 0, 2, ""},
        {0x002c, 4, 0, 0x002d, 1, 4, 1, 0, "four"},
        {0x002c, 5, 0, 0x002d, 0, 5, 0, 0, ""},
        {0x002c, 9, 0, 0x002d, 0, 9, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " " << c.o0 << " " << c.o1);
        auto a = peer.ask(message(c.id, 0, c.o0, c.o1));
        ASSERT_TRUE(a);
        const Header h = header(*a);
        EXPECT_EQ(h.id, c.answer);
        EXPECT_EQ(h.status, c.status);
        EXPECT_EQ(h.o[0], c.a0);
        EXPECT_EQ(h.o[1], c.a1);
        EXPECT_EQ(h.o[2], c.a2);
        EXPECT_EQ(payloadText(*a), c.text);
    }
    auto offset = peer.ask(message(0x002c, 0, 2));
    // No synchro sample has arrived, so the 8-byte offset is zero.
    EXPECT_EQ(payload(*offset), Bytes(8, 0)) << "no clock offset known";
    auto addresses = peer.ask(message(0x002c, 0, 3));
    EXPECT_EQ(header(*addresses).status, 1);
    // The address list is a whole number of 16-byte entries.
    EXPECT_EQ(payload(*addresses).size() % 16, 0u);

    auto named = peer.ask(message64(0x0016, 1, 0xABCDEF, text("syncTest")));
    ASSERT_TRUE(named);
    EXPECT_EQ(header(*named).id, 0x0017);
    EXPECT_EQ(header(*named).status, 1);
    // The 64-bit option 0xABCDEF is logged in decimal as 11259375.
    EXPECT_EQ(logged("SYNCNAME_SET : syncTest 11259375"), 1u);
}

TEST_F(TargetOnLoopback, LifecycleOpenCloseAndPortReuse) {
    auto s = hostSetting();
    s.loopbackAllowed = 0;
    {
        // A plain Target on the real clock; state 1 means constructed but not open.
        ZARNITH::Target t(s);
        EXPECT_EQ(t.getState(), 1u);
        // open(-1, ...) uses only the loopback address here, and with loopbackAllowed 0 it fails
        // while the state stays 1.
        EXPECT_FALSE(t.open(-1, false)) << "loopback only, but not allowed";
        EXPECT_EQ(t.getState(), 1u);
    }
    s.loopbackAllowed = 1;
    ZARNITH::Target t(s);
    ASSERT_TRUE(t.open(-1, false)) << "listens on 19642 without a group";
    EXPECT_EQ(t.getState(), 0u);
    EXPECT_FALSE(t.open(-1, false)) << "one worker only";
    EXPECT_TRUE(peer.ask(message(0x0000, 0)));
    // Clearing the capture here makes the close line count from zero.
    tmtest::LogCapture::instance().clear();
    t.close();
    EXPECT_EQ(t.getState(), 2u);
    EXPECT_EQ(logged("Target close"), 1u);
    // Binding TargetPort again succeeds only if close released the socket.
    UdpPeer again(TargetPort);
    EXPECT_TRUE(again.ok()) << "the port is free after close";
}

// close wakes the worker out of its wait and joins it before the sockets go.
TEST_F(TargetOnLoopback, CloseEndsTheWorker) {
    TestTarget t(hostSetting());
    const std::uint64_t before = passes.load();
    ASSERT_TRUE(t.open(true));
    EXPECT_EQ(logged("Multi Address Auto Find"), 1u);
    // The worker's clock reads raise passes, which shows that its loop has started before close is
    // called.
    ASSERT_TRUE(eventually([&] { return passes.load() > before; })) << "the worker runs";
    t.close();
    EXPECT_EQ(t.getState(), 2u);
    // Port 19641 can be bound again once the worker and its sockets are gone.
    UdpPeer logPort(19641);
    EXPECT_TRUE(logPort.ok()) << "the log input is closed too";
}

}  // namespace
