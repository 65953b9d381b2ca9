// The device list and the host's own announcement, end to end: hosts as
// processes in two network namespaces joined by a veth pair (fe80::1 in a,
// fe80::2 in b). A controller asks host A for "TargetList" and gets host B's
// recorder sink; a finder in namespace a discovers host B's target endpoint
// and reads its controller port from B's port table. Scripted devices that
// announce 65535 ports and then fall silent, or answer every port with
// nothing, cost the list a bounded time, and SIGTERM ends the host during a
// list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "finder/Find.h"
#include "finder/FindTestKit.h"
#include "foundation/IPAddress.h"
#include "host/TargetListCommand.h"
#include "protocol/StatusID.h"
#include "tests/support/AskAgain.h"
#include "tests/support/HostPair.h"
#include "tests/support/HostRig.h"
#include "tests/support/RealTime.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace hostrig;
using ZARNITH::Find;

constexpr std::uint16_t RecorderControlPort = 19644;  // 19642 plus twice the recorder's port id 1
constexpr std::size_t ChunkBytes = 38400;             // 100 ms of Pcm32x48k

ORVEX::IPAddress endpoint(const std::string& text, std::uint16_t port, std::uint32_t ifIndex) {
    ORVEX::IPAddress a;
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.set_port(port);
    a.ifIndex = ifIndex;
    return a;
}

// The text lines of a frame from the host, without their CR LF.
std::vector<std::string> linesOf(const std::string& frame) {
    std::vector<std::string> out;
    if (frame.size() < 15) return out;
    const std::string text = frame.substr(15);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// A second link of namespace a: a second namespace pair whose a-side end is
// moved into namespace a (as fe80::3 there), so that its b-side namespace
// (fe80::2) is one more host on a link of its own.
class SecondLink {
public:
    explicit SecondLink(const std::string& nsA) : nsA_(nsA) {
        if (!pair_.ok()) {
            reason_ = pair_.reason();
            return;
        }
        const std::string link = pair_.linkA();
        const std::string inA = "ip netns exec " + nsA + " ";
        for (const std::string& command :
             {"ip netns exec " + pair_.nsA() + " ip link set " + link + " netns " + nsA,
              inA + "sysctl -qw net.ipv6.conf." + link + ".addr_gen_mode=1",
              inA + "ip -6 addr add fe80::3/64 dev " + link + " nodad", inA + "ip link set " + link + " up"}) {
            std::string out;
            if (tmtest::shell(command, &out) != 0) {
                reason_ = command + ": " + out;
                return;
            }
        }
        std::string index;
        (void)tmtest::shell(inA + "cat /sys/class/net/" + link + "/ifindex", &index);
        ifIndexA_ = static_cast<unsigned>(std::strtoul(index.c_str(), nullptr, 10));
        if (ifIndexA_ == 0) reason_ = "no interface index for " + link;
    }
    bool ok() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }
    const std::string& ns() const { return pair_.nsB(); }  // the host on the second link
    unsigned ifIndexA() const { return ifIndexA_; }        // the link's index inside a
    // Waits until namespace a sees the link up.
    bool waitUp() const {
        const auto end = std::chrono::steady_clock::now() + Patience;
        while (std::chrono::steady_clock::now() < end) {
            std::string state;
            (void)tmtest::shell("ip netns exec " + nsA_ + " cat /sys/class/net/" + pair_.linkA() + "/operstate", &state);
            if (state.rfind("up", 0) == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    tmtest::NetnsPair pair_;
    std::string nsA_, reason_;
    unsigned ifIndexA_ = 0;
};

// A scripted device on [::]:19642 in a namespace: it answers discovery, the
// name notice and the port table query with a table of 65535 type-1 port
// ids; then it either stays silent or answers every single port with "no
// such port", each answer PortDelay late (a slow device that never names a
// port). Nothing else is answered.
class ScriptedDevice {
public:
    enum class Ports { Silent, Slow };
    static constexpr auto PortDelay = 20ms;

    ScriptedDevice(const std::string& ns, unsigned ifIndex, Ports mode) {
        tmtest::ScopedNetns inside(ns);
        if (!inside.ok()) return;
        peer = std::make_unique<findtest::Peer>(findtest::address("::", 19642), ifIndex);
        if (!peer->ok) return;
        // The device's thread runs at a low real-time priority where the
        // kernel allows it: a slow answer must stay inside its window on a
        // busy machine too, or the host's walk ends there.
        peer->run([mode, raised = false](findtest::Peer& p, const findtest::Request& r) mutable {
            using namespace ZARNITH;
            using findtest::reply;
            if (!raised) raised = tmtest::RealTimeForThisThread::raise();
            if (r.id == DISCOVER) {
                (void)p.answer(r, findtest::reply64(DISCOVER_ANS, STATUS_ACCEPT, 0, "Mute"));
            } else if (r.id == SYNCNAME_SET) {
                (void)p.answer(r, reply(SYNCNAME_ANS, STATUS_ACCEPT));
            } else if (r.id == PORT_REQ && r.o[0] == 0 && r.o[1] == 0) {
                (void)p.answer(r, reply(PORT_ANS, STATUS_ACCEPT, 0xFFFF, 0, 1, 1));
            } else if (r.id == PORT_REQ && mode == Ports::Slow) {
                std::this_thread::sleep_for(PortDelay);
                (void)p.answer(r, reply(PORT_ANS, STATUS_ACCEPT, r.o[0], r.o[1], 0, 1));
            }
        });
    }
    bool ok() const { return peer && peer->ok; }
    // Single-port queries received so far.
    std::size_t portQueries() {
        std::size_t n = 0;
        for (const findtest::Request& r : peer->requests(ZARNITH::PORT_REQ)) n += (r.o[0] != 0 || r.o[1] != 0) ? 1 : 0;
        return n;
    }
    // Waits until `n` single-port queries have come.
    bool waitPortQueries(std::size_t n, std::chrono::milliseconds patience = Patience) {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (portQueries() < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

private:
    std::unique_ptr<findtest::Peer> peer;
};

class HostTargetList : public NetnsRig {
protected:
    // The line of host B's recorder as host A lists it.
    std::string recorderLine(const std::string& name) const {
        return "fe80::2,19644 " + std::to_string(net->ifIndexA()) + " " + name + "(Recoder)";
    }
    // A controller of the host in namespace `ns`, on [::1].
    static bool connectIn(Controller& c, const std::string& ns, std::uint16_t port) {
        tmtest::ScopedNetns inside(ns);
        return inside.ok() && c.connect(port);
    }
    // The answer frame to "Request" = "TargetList", asked until it is
    // `wanted`, a few times at most. The hosts run at idle priority, so on a
    // busy machine a target may answer discovery after its window (the list
    // lacks it) or a port endpoint may miss its 100 ms window (the list fails
    // as a whole and the host drops the controller); a new controller then
    // asks again. The last answer is returned.
    static std::optional<std::string> askTargetList(Controller& c, const std::string& ns, std::uint16_t port,
                                                    const std::string& wanted) {
        std::optional<std::string> last;
        bool first = true;
        (void)tmtest::askAgain("Request=TargetList", [&] {
            if (!std::exchange(first, false)) {
                c.close();
                if (!connectIn(c, ns, port)) return true;  // no controller: the last answer tells
            }
            if (!c.send(textFrame("Request=TargetList"))) return false;
            last = c.frame();
            return last == wanted;
        });
        return last;
    }
};

TEST_F(HostTargetList, AnotherHostsRecorderIsListedAndItsLineConnects) {
    HostPair hosts(net->nsA(), net->nsB(), directory);
    ASSERT_TRUE(hosts.start("", "HostName=HostB\n"));
    HostProcess& hostA = hosts.a;
    HostProcess& hostB = hosts.b;

    // Asked at once: host A's own target may still answer its own discovery
    // then, but its own recorder is never listed.
    Controller c;
    ASSERT_TRUE(connectIn(c, net->nsA(), hostA.port));
    const std::string wanted = reply("TargetList", recorderLine("HostB"));
    const auto list = askTargetList(c, net->nsA(), hostA.port, wanted);
    ASSERT_TRUE(list) << hostA.log.dump();
    EXPECT_EQ(*list, wanted) << hostA.log.dump();
    EXPECT_TRUE(hostA.log.waitFor("Target List", 0ms));

    // The address part and the index of the line, sent back in "Connect",
    // reach B's recorder: a one-second track is recorded there.
    const std::vector<std::string> lines = linesOf(*list);
    ASSERT_EQ(lines.size(), 1u);
    const std::string listed = lines[0].substr(lines[0].find('=') + 1);
    const std::string target = listed.substr(0, listed.find(' ', listed.find(' ') + 1));
    ASSERT_TRUE(c.send(textFrame("Request=Status")));
    ASSERT_TRUE(c.frameWithLine("Status=Disconnect"));
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k)));
    ASSERT_TRUE(c.frameWithLine("DataStack=0"));
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(c.send(dataFrame(Pcm32x48k, std::string(ChunkBytes, static_cast<char>(i)))));
        ASSERT_TRUE(c.frameWithLine("DataStack=" + std::to_string(i)));
    }
    // B's recorder runs at idle priority: on a busy machine it may miss the
    // handshake's 10 ms windows, and the connect then fails without a word;
    // it is made again.
    ASSERT_TRUE(connectAndPlay(c, target, [&] { return hostA.log.dump(); }));
    EXPECT_TRUE(c.frameWithLine("Status=Disconnect", 60s)) << hostA.log.dump();
    EXPECT_TRUE(hostB.log.waitFor("Recoder end of recording", Patience)) << hostB.log.dump();
    EXPECT_TRUE(hostB.log.waitFor("tag:2 [Recorder]", Patience)) << hostB.log.dump();

    EXPECT_EQ(hostA.stop(), 0);
    EXPECT_EQ(hostB.stop(), 0);
}

// The host's own target answers the host's own discovery when it comes from
// an address the target has not joined yet (a new one, or any at start-up):
// its own recorder, whose control step waits behind the running command,
// would then fail the whole list. It is left out.
TEST_F(HostTargetList, TheHostsOwnTargetIsNeverListed) {
    HostPair hosts(net->nsA(), net->nsB(), directory);
    ASSERT_TRUE(hosts.start("", "HostName=HostB\n"));
    HostProcess& hostA = hosts.a;
    HostProcess& hostB = hosts.b;
    ASSERT_TRUE(hostA.log.waitFor("Add Multi Member : fe80::1%", Patience)) << hostA.log.dump();
    // A second address, the only one the kernel sends from, well before the
    // target's next rescan (5 s) joins it.
    for (const char* change : {"add fe80::3/64 dev %s nodad", "change fe80::1/64 dev %s preferred_lft 0"}) {
        char command[256];
        std::snprintf(command, sizeof command, change, net->linkA().c_str());
        std::string out;
        ASSERT_EQ(tmtest::shell("ip netns exec " + net->nsA() + " ip -6 addr " + command, &out), 0) << out;
    }

    Controller c;
    ASSERT_TRUE(connectIn(c, net->nsA(), hostA.port));
    const std::string wanted = reply("TargetList", recorderLine("HostB"));
    const auto list = askTargetList(c, net->nsA(), hostA.port, wanted);
    ASSERT_TRUE(list) << hostA.log.dump();
    EXPECT_EQ(*list, wanted) << hostA.log.dump();
    EXPECT_TRUE(hostA.log.waitFor("Target List skip own fe80::3,19642", 0ms)) << hostA.log.dump();
    EXPECT_EQ(hostA.stop(), 0);
    EXPECT_EQ(hostB.stop(), 0);
}

// Host A alone on the link: the list holds no line but still comes, and
// the controller stays served; an interface the host does not have fails the
// discovery, which drops the controller and nothing else.
TEST_F(HostTargetList, WithoutAnotherHostTheListIsAnEmptyFrame) {
    struct Case {
        std::string settings;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"Interface=" + std::to_string(net->ifIndexA()) + "\n", true},
        {"Interface=999\n", false},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.settings);
        HostProcess host(net->nsA(), directory, "host" + std::to_string(n++));
        ASSERT_TRUE(host.start(k.settings)) << host.process.output();
        Controller c;
        ASSERT_TRUE(connectIn(c, net->nsA(), host.port));
        ASSERT_TRUE(c.send(textFrame("Request=TargetList") + textFrame("Request=Status")));
        if (k.answered) {
            EXPECT_EQ(c.frame(), textFrame("")) << host.log.dump();
            EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset")) << "the controller is still served";
            EXPECT_EQ(host.log.count("Socket Err"), 0u);
        } else {
            EXPECT_FALSE(c.frame().has_value()) << "the rest of the frame is not run";
            EXPECT_TRUE(c.closedByHost());
            const auto error = host.log.waitFor("Socket Err", Patience);
            ASSERT_TRUE(error) << host.log.dump();
            EXPECT_EQ(error->rfind("<131>", 0), 0u) << *error;  // level 3
            Controller other;
            ASSERT_TRUE(connectIn(other, net->nsA(), host.port));
            ASSERT_TRUE(other.send(textFrame("Request=Status")));
            EXPECT_EQ(other.frame(), reply("Tag", "0:0:reset"));
        }
        const auto notice = host.log.waitFor("Target List", 0ms);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->rfind("<133>", 0), 0u) << *notice;  // level 5
        EXPECT_EQ(host.stop(), 0);
    }
}

// A finder in namespace a, as a controller would look for hosts: host B's
// target answers discovery with its name and product id 0, its port table
// lists the controller port "KX1" (type 4) and the recorder (type 1), and the
// controller port found there takes a controller.
TEST_F(HostTargetList, TheHostAnnouncesItselfAndItsControllerPort) {
    struct Case {
        const char* settings;
        const char* name;
    };
    const Case cases[] = {{"HostName=HostB\n", "HostB"}, {"", "TolvenmarkHost"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HostProcess hostB(net->nsB(), directory, "hostB");
        ASSERT_TRUE(startWithRecorder(hostB, k.settings));
        tmtest::ScopedNetns inA(net->nsA());
        ASSERT_TRUE(inA.ok());
        Find::Setting setting;
        setting.productId = 0;
        setting.name = "syncTest";
        Find finder(setting);
        ASSERT_TRUE(finder.open(static_cast<std::uint16_t>(net->ifIndexA())));

        // Host B runs at idle priority: each query is asked again until it
        // finds the one entry there is.
        const auto found = discoverTargets(finder);
        const ORVEX::IPAddress targetB = endpoint("fe80::2", 19642, net->ifIndexA());
        ASSERT_EQ(found.size(), 1u);
        ASSERT_EQ(found.begin()->first, targetB);
        EXPECT_EQ(found.begin()->second.id, 0u);
        EXPECT_EQ(found.begin()->second.name, k.name);

        const auto controllers = listPorts(finder, found, Find::PORT_TYPE4 | Find::PORT_SEL1);
        ASSERT_EQ(controllers.size(), 1u);
        const auto& [controllerPort, info] = *controllers.begin();
        EXPECT_EQ(controllerPort, endpoint("fe80::2", hostB.port, net->ifIndexA()));
        EXPECT_EQ(info.portId, 1);
        EXPECT_EQ(info.portName, "KX1");
        EXPECT_EQ(info.name, k.name);
        EXPECT_EQ(info.target, targetB);

        const auto sinks = listPorts(finder, found, Find::PORT_TYPE1 | Find::PORT_SEL1);
        ASSERT_EQ(sinks.size(), 1u);
        EXPECT_EQ(sinks.begin()->first, endpoint("fe80::2", RecorderControlPort, net->ifIndexA()));
        EXPECT_EQ(sinks.begin()->second.portName, "Recoder");

        // The port learned from the table is the host's controller port.
        in6_addr b{};
        ASSERT_EQ(::inet_pton(AF_INET6, "fe80::2", &b), 1);
        Controller c;
        ASSERT_TRUE(c.connectTo(b, net->ifIndexA(), controllerPort.get_port()));
        ASSERT_TRUE(c.send(textFrame("Request=Status")));
        EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
        EXPECT_EQ(c.frame(), reply("Status", "Disconnect"));
        EXPECT_EQ(hostB.stop(), 0);
    }
}

// The device list's bound: a device that announces 65535 ports and then
// stays silent costs three ports' windows only (the walk ends after
// Find::MaxSilentInARow silent ports in a row), one that slowly answers
// every port with nothing costs at most its share of the list's budget
// (unbounded, these lists take 1.8 hours and 22 minutes). Meanwhile
// host B, a normal device behind it in address order, is still listed, and a
// second controller that asked during the list is served right after it.
TEST_F(HostTargetList, DevicesThatNeverNameAPortCostTheListABoundedTime) {
    SecondLink link(net->nsA());
    if (!link.ok()) GTEST_SKIP() << "a second link is not available: " << link.reason();
    ASSERT_TRUE(link.waitUp());
    // Both devices are fe80::2; the scripted one, on the first link, comes
    // first in address order (then interface index), so host B waits behind it.
    ASSERT_LT(net->ifIndexA(), link.ifIndexA());
    // The list must end within its budget; the slack only allows for a
    // loaded machine (before the bound, these lists took hours).
    const auto deadline = std::chrono::milliseconds(TargetListCommand::Budget.toMilliseconds()) + 10s;
    for (const auto mode : {ScriptedDevice::Ports::Silent, ScriptedDevice::Ports::Slow}) {
        const bool silent = mode == ScriptedDevice::Ports::Silent;
        SCOPED_TRACE(silent ? "silent ports" : "slow empty ports");
        ScriptedDevice device(net->nsB(), net->ifIndexB(), mode);
        ASSERT_TRUE(device.ok());
        HostPair hosts(net->nsA(), link.ns(), directory);
        ASSERT_TRUE(hosts.start("", "HostName=HostB\n"));
        HostProcess& hostA = hosts.a;

        // Host B's endpoints run at idle priority: on a busy machine its
        // target may answer discovery after the window (the list then lacks
        // it), or its recorder may miss its window (the list then fails as a
        // whole and the controller is dropped). Both are legal outcomes there;
        // the list is then asked again.
        const std::string hostBLine = "fe80::2,19644 " + std::to_string(link.ifIndexA()) + " HostB(Recoder)";
        const std::string wanted = reply("TargetList", hostBLine);
        std::optional<std::string> list;
        std::string fault;  // what ended the asking when it was no late answer
        const auto fail = [&fault](const char* what) { return !(fault = what).empty(); };
        (void)tmtest::askAgain("Request=TargetList behind the scripted device", [&] {
            Controller asking;
            Controller other;
            if (!connectIn(asking, net->nsA(), hostA.port) || !connectIn(other, net->nsA(), hostA.port))
                return fail("no controller connection");
            const std::size_t queriesBefore = device.portQueries();
            const auto asked = std::chrono::steady_clock::now();
            if (!asking.send(textFrame("Request=TargetList"))) return fail("the list request not sent");
            if (!device.waitPortQueries(queriesBefore + 1))
                return fail("the list never asked the device for a port");
            if (!other.send(textFrame("Request=Status"))) return fail("the status request not sent");

            list = asking.frame(deadline);
            const auto listed = std::chrono::steady_clock::now() - asked;
            EXPECT_LE(listed, deadline) << hostA.log.dump();
            RecordProperty(silent ? "silent_list_ms" : "slow_list_ms",
                           static_cast<int>(std::chrono::duration_cast<Ms>(listed).count()));
            EXPECT_EQ(other.frame(deadline), reply("Tag", "0:0:reset")) << "the other controller is served after the list";
            EXPECT_LE(std::chrono::steady_clock::now() - asked, deadline);
            if (silent) {
                EXPECT_EQ(device.portQueries() - queriesBefore, Find::MaxSilentInARow) << "a silent run ends the walk";
            }
            if (!list && !asking.closedByHost(0ms)) return fail("neither a list nor a refusal");
            return list == wanted;
        });
        ASSERT_TRUE(fault.empty()) << fault << ": " << hostA.log.dump();
        ASSERT_TRUE(list) << hostA.log.dump();
        EXPECT_EQ(*list, wanted) << hostA.log.dump();

        EXPECT_EQ(hostA.stop(), 0);
        EXPECT_EQ(hosts.b.stop(), 0);
    }
}

// SIGTERM while a list walks a slow device's 65535 empty ports: the host
// ends with status 0 within one second.
TEST_F(HostTargetList, SigtermDuringAListEndsTheHostWithinOneSecond) {
    ScriptedDevice device(net->nsB(), net->ifIndexB(), ScriptedDevice::Ports::Slow);
    ASSERT_TRUE(device.ok());
    // The requirement: the host is gone one second after SIGTERM. Its main
    // thread runs at idle priority, so on a busy machine its end may legally
    // come late: each try measures how long the host takes to answer right
    // now, as the allowance beyond the second, and a late end is tried again
    // with a new host. An end that is late in every try fails.
    constexpr auto StopLimit = 1000ms;
    int tries = 0;
    std::string fault;  // what ended the asking when it was no late answer
    std::string late;
    const auto fail = [&fault](const std::string& what) { return !(fault = what).empty(); };
    const bool inTime = tmtest::askAgain(
        "the host's end during a list",
        [&] {
            HostProcess host(net->nsA(), directory, "hostA" + std::to_string(++tries));
            if (!host.start("")) return fail("host A did not start: " + host.process.output());
            Controller status;
            if (!connectIn(status, net->nsA(), host.port)) return fail("no controller connection");
            auto answer = std::chrono::steady_clock::duration::zero();
            for (int i = 0; i < 3; ++i) {
                const auto sent = std::chrono::steady_clock::now();
                if (!status.send(textFrame("Request=Status")) || !status.frameWithLine("Status=Disconnect"))
                    return fail("no status answer: " + host.log.dump());
                answer = std::max(answer, std::chrono::steady_clock::now() - sent);
            }
            // A walk that a late answer ended early (logged as a silent
            // entry) is asked for again, by a new controller.
            std::vector<std::unique_ptr<Controller>> controllers;
            const bool walking = tmtest::askAgain(
                "a list walking the slow device's ports",
                [&] {
                    controllers.push_back(std::make_unique<Controller>());
                    if (!connectIn(*controllers.back(), net->nsA(), host.port))
                        return fail("no controller connection");
                    const std::size_t before = device.portQueries();
                    if (!controllers.back()->send(textFrame("Request=TargetList")))
                        return fail("the list request not sent");
                    return device.waitPortQueries(before + 20, 10000ms);
                },
                3);
            if (!fault.empty()) return true;
            if (!walking) return fail("the list never walked the device's ports: " + host.log.dump());

            const auto signalled = std::chrono::steady_clock::now();
            if (!host.process.signal(SIGTERM)) return fail("SIGTERM not sent");
            const bool ended = host.process.wait(Patience);
            const auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - signalled);
            if (!ended) return fail("still running " + std::to_string(Patience.count()) + " s after SIGTERM");
            EXPECT_EQ(host.process.exitStatus(), 0);
            RecordProperty("stop_ms", static_cast<int>(took.count()));
            late = "ended " + std::to_string(took.count()) + " ms after SIGTERM, an answer took " +
                   std::to_string(std::chrono::duration_cast<Ms>(answer).count()) + " ms";
            return took <= StopLimit + 4 * answer;
        },
        3);
    ASSERT_TRUE(fault.empty()) << fault;
    EXPECT_TRUE(inTime) << late;
}

}  // namespace
