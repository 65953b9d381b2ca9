// The host as a real process: start-up, settings, logging, signals, exit
// status, and controllers talking to it over TCP on the loopback interface.
// Log datagrams are read on [::1]:19640, where the host's port is learned
// from its "Bind : " line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "finder/Find.h"
#include "foundation/IPAddress.h"
#include "tests/support/AskAgain.h"
#include "tests/support/HostPair.h"
#include "tests/support/HostRig.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace hostrig;

// Whether `text` holds `line` as a whole line.
bool hasLine(const std::string& text, const std::string& line) {
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        const bool starts = at == 0 || text[at - 1] == '\n';
        const bool ends = at + line.size() == text.size() || text[at + line.size()] == '\n';
        if (starts && ends) return true;
    }
    return false;
}

// A field of /proc/<pid>/status in kB ("VmSize", "VmPeak", "VmHWM"); -1 when absent.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Sends "Request=Status" and checks the answer: the reset, one "Tag" line
// per tag ("index:position:name"), then the status.
void expectStatus(Controller& c, const std::vector<std::string>& tags = {}, const std::string& status = "Disconnect") {
    ASSERT_TRUE(c.send(textFrame("Request=Status")));
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    for (const std::string& tag : tags) EXPECT_EQ(c.frame(), reply("Tag", tag));
    EXPECT_EQ(c.frame(), reply("Status", status));
}

// ---- start-up, settings, logging, end -------------------------------------

// How the host is started and what its log and console then show. In `args`,
// "@settings" stands for the settings file (written with `settings`) and
// "@dir" for the host's directory, which holds a FIFO "fifo.inf".
struct LoggingCase {
    const char* name;
    const char* settings;
    std::vector<std::string> args;
    bool logs;     // log datagrams at level 6 ("<134>")
    bool verbose;  // and at level 7 ("<135>")
    bool console;  // a copy of the text on standard output
};
void PrintTo(const LoggingCase& c, std::ostream* os) { *os << c.name; }

class HostLogging : public ::testing::TestWithParam<LoggingCase> {};

TEST_P(HostLogging, FollowsTheSettingsAndTheArguments) {
    NEED_OWN_NETWORK();
    const LoggingCase& c = GetParam();
    HostProcess host;
    ASSERT_EQ(::mkfifo((host.dir() + "/fifo.inf").c_str(), 0600), 0);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
        if (a == "@settings") a = host.writeSettings(c.settings);
        if (a.rfind("@dir", 0) == 0) a = host.dir() + a.substr(4);
    }
    ASSERT_TRUE(host.launch(args));
    if (!c.logs) {
        // No datagram at all, from start-up to the end.
        EXPECT_EQ(host.log.waitFor("", 1500ms), std::nullopt);
        EXPECT_TRUE(host.process.running());
        EXPECT_EQ(host.stop(), 0);
        const auto lines = host.finalLog();
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_EQ(host.process.output().find("Bind : "), std::string::npos);
        return;
    }
    ASSERT_TRUE(host.awaitUp()) << host.process.output();
    const auto idle = host.log.waitFor("Main Thread Priority set IDLE", Patience);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->rfind("<134>", 0), 0u) << *idle;  // facility 16, level 6
    EXPECT_EQ(host.log.waitFor("Bind : ", Ms(0))->rfind("<134>", 0), 0u);
    // A data frame logs "FrameType : 0" at level 6 and "Rcv Data 8" at level 7.
    Controller ctl;
    ASSERT_TRUE(ctl.connect(host.port));
    ASSERT_TRUE(ctl.send(dataFrame(Pcm32x48k)));
    EXPECT_EQ(ctl.frame(), reply("DataStack", "0"));
    if (c.verbose) {
        const auto trace = host.log.waitFor("Rcv Data 8", Patience);
        ASSERT_TRUE(trace.has_value());
        EXPECT_EQ(trace->rfind("<135>", 0), 0u) << *trace;
    }
    EXPECT_EQ(host.stop(), 0);
    (void)host.finalLog();
    EXPECT_GE(host.log.count("FrameType : 0"), 1u);
    if (!c.verbose) {
        EXPECT_EQ(host.log.count("Rcv Data"), 0u);
        EXPECT_EQ(host.log.count("<135>"), 0u);
    }
    // The console copy prints the text alone, one line per message.
    const std::string out = host.process.output();
    if (c.console) {
        EXPECT_TRUE(hasLine(out, "Main Thread Priority set IDLE")) << out;
        EXPECT_TRUE(hasLine(out, "Bind : " + std::to_string(host.port))) << out;
        if (c.verbose) {
            EXPECT_TRUE(hasLine(out, "Rcv Data 8")) << out;
        }
    } else {
        EXPECT_EQ(out.find("Bind : "), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    HostStartup, HostLogging,
    ::testing::Values(
        LoggingCase{"DebugEnableLogsAtLevelSixOnly", "Debug=enable\n", {"@settings"}, true, false, false},
        // No settings file: the command-line switch alone turns logging on.
        LoggingCase{"DebugArgumentGivesLevelSevenAndTheConsoleCopy", nullptr,
                    {"/nonexistent/settings.inf", "name", "debug"}, true, true, true},
        LoggingCase{"DebugDebugGivesLevelSeven", "Debug=debug\n", {"@settings"}, true, true, false},
        LoggingCase{"DebugStdoutGivesTheConsoleCopy", "[global]\r\nDebug = stdout\r\n", {"@settings"}, true, false,
                    true},
        LoggingCase{"SwitchValuesAreCaseSensitive", "Debug=Enable\n", {"@settings"}, false, false, false},
        LoggingCase{"OnlyTheGlobalGroupIsRead", "[other]\nDebug=enable\n", {"@settings"}, false, false, false},
        LoggingCase{"NoSettingsFileSendsNoDatagramAtAll", nullptr, {"/nonexistent/dir/settings.inf", "name"}, false,
                    false, false},
        LoggingCase{"DebugInSecondPlaceIsTheHostName", nullptr, {"/nonexistent/settings.inf", "debug"}, false, false,
                    false},
        // A settings path that is no regular file gives the defaults.
        LoggingCase{"SettingsPathIsADirectory", nullptr, {"@dir"}, false, false, false},
        LoggingCase{"SettingsPathIsAFifo", nullptr, {"@dir/fifo.inf"}, false, false, false},
        LoggingCase{"SettingsPathIsAProcFile", nullptr, {"/proc/self/status"}, false, false, false},
        // No path: the built program's sample file next to it keeps logging off.
        LoggingCase{"TheSampleFileKeepsLoggingOff", nullptr, {}, false, false, false}),
    [](const ::testing::TestParamInfo<LoggingCase>& info) { return std::string(info.param.name); });

TEST(HostStartup, MainThreadCpuSetFollowsThredModeAndCpuOther) {
    NEED_OWN_NETWORK();
    struct Case {
        const char* settings;  // behind "Debug=enable"
        const char* expected;  // nullptr: no CPU set line at all
    };
    const std::vector<Case> cases = {
        {"ThredMode=16\nCpuOther=0\n", "Main Thread CPU set 0,1"},
        {"ThredMode=17\nCpuOther=0-0\n", "Main Thread CPU set 0,1"},
        {"ThredMode=16\nCpuOther=5-2\n", "Main Thread CPU set error 5,-2"},
        {"ThredMode=16\nCpuOther=2-0\n", nullptr},  // count -1: no pinning
        {"ThredMode=1\nCpuOther=0\n", nullptr},    // pinning not asked for
        {"ThredMode=-1\nCpuOther=0\n", nullptr},   // -1 keeps 1
        {"ThredMode=16\nCpuOther=1000\n", "Main Thread CPU set error 1000,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        HostProcess host;
        ASSERT_TRUE(host.start(c.settings));
        ASSERT_TRUE(host.log.waitFor("Main Thread Priority set", Patience).has_value());
        if (c.expected != nullptr) {
            const auto line = host.log.waitFor(c.expected, Ms(0));
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(line->substr(line->size() - std::strlen(c.expected)), c.expected);
        } else {
            EXPECT_EQ(host.log.count("Main Thread CPU set"), 0u);
        }
        EXPECT_EQ(host.stop(), 0);
    }
}

TEST(HostStartup, SigtermAndSigintEndWithStatusZeroWithinOneSecond) {
    NEED_OWN_NETWORK();
    for (int sig : {SIGTERM, SIGINT}) {
        // The host's main thread runs at idle priority: on a busy machine its
        // end may legally come late. Each try measures how long the host takes
        // to answer right now, as the allowance beyond the second; an end that
        // is late in every try (a wait on a timer, say) fails.
        std::string late;
        const bool inTime = tmtest::askAgain("the end after signal " + std::to_string(sig), [&] {
            HostProcess host;
            EXPECT_TRUE(host.start(""));
            Controller c;  // a connected controller does not hold up the end
            EXPECT_TRUE(c.connect(host.port));
            auto answer = std::chrono::steady_clock::duration::zero();
            for (int i = 0; i < 3; ++i) {
                const auto sent = std::chrono::steady_clock::now();
                EXPECT_TRUE(c.send(textFrame("Request=Status")));
                EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
                EXPECT_EQ(c.frame(), reply("Status", "Disconnect"));
                answer = std::max(answer, std::chrono::steady_clock::now() - sent);
            }
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_TRUE(host.process.signal(sig));
            EXPECT_TRUE(host.process.wait(Patience));
            const auto took = std::chrono::steady_clock::now() - t0;
            EXPECT_EQ(host.process.exitStatus(), 0) << sig;
            EXPECT_TRUE(c.closedByHost());
            EXPECT_EQ(host.log.count("Socket Wait Error"), 0u);
            late = std::to_string(sig) + ": " + std::to_string(std::chrono::duration_cast<Ms>(took).count()) +
                   " ms, an answer took " + std::to_string(std::chrono::duration_cast<Ms>(answer).count()) + " ms";
            return took < 1000ms + 4 * answer;
        }, 3);
        EXPECT_TRUE(inTime) << late;
    }
}

TEST(HostStartup, FailingControllerServerEndsWith255) {
    NEED_OWN_NETWORK();
    // Every port the system may choose is taken: the server cannot bind. The
    // range belongs to this test's own network namespace.
    std::string out, range;
    ASSERT_EQ(tmtest::shell("sysctl -n net.ipv4.ip_local_port_range", &range), 0) << range;
    ASSERT_EQ(tmtest::shell("sysctl -qw net.ipv4.ip_local_port_range='40000 40001'", &out), 0) << out;
    std::vector<int> taken;
    for (std::uint16_t port : {40000, 40001}) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        taken.push_back(fd);
    }
    HostProcess host;
    ASSERT_TRUE(host.launch({host.writeSettings("Debug=enable\n"), "name", "debug"}));
    ASSERT_TRUE(host.process.wait(Patience));
    EXPECT_EQ(host.process.exitStatus(), 255);
    const auto error = host.log.waitFor("Socket Bont Error", Patience);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind("<131>", 0), 0u) << *error;  // level 3
    EXPECT_EQ(host.log.count("Bind : "), 0u);
    EXPECT_EQ(host.log.count("Zarnith Target Library"), 0u) << "the host is never announced";
    EXPECT_TRUE(hasLine(host.process.output(), "Socket Bont Error")) << host.process.output();
    for (int fd : taken) ::close(fd);
    // The later tests of this process choose ports again.
    range.erase(range.find_last_not_of("\n") + 1);
    EXPECT_EQ(tmtest::shell("sysctl -qw net.ipv4.ip_local_port_range='" + range + "'", &out), 0) << out;
}

// The target endpoint is built after the controller server, before the
// recorder, and ends after the recorder; meanwhile it answers discovery over
// the loopback interface with the host's name and lists the controller port.
TEST(HostStartup, TheTargetEndpointAnnouncesTheControllerPortForTheWholeRun) {
    NEED_OWN_NETWORK();
    HostProcess host;
    ASSERT_TRUE(host.startWith({host.writeSettings("Debug=debug\n")}));
    ASSERT_TRUE(host.log.waitFor("Regist Port : 1 : 19644 Recoder", Patience));

    ZARNITH::Find::Setting setting;
    setting.productId = 0;
    setting.loopbackAllowed = true;
    ZARNITH::Find finder(setting);
    ASSERT_TRUE(finder.open());
    // The host answers discovery from an idle-priority thread: a query is
    // made again until it finds the one entry there is.
    const auto found = discoverTargets(finder);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found.begin()->first.is_loopback());
    EXPECT_EQ(found.begin()->first.get_port(), 19642);
    EXPECT_EQ(found.begin()->second.name, "TolvenmarkHost");
    EXPECT_EQ(found.begin()->second.id, 0u);
    const auto ports = listPorts(finder, found, ZARNITH::Find::PORT_TYPE4 | ZARNITH::Find::PORT_SEL1);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports.begin()->first.get_port(), host.port);
    EXPECT_EQ(ports.begin()->second.portName, "KX1");
    EXPECT_EQ(ports.begin()->second.portId, 1);

    EXPECT_EQ(host.stop(), 0);
    (void)host.finalLog();
    const std::vector<std::string> order = {"Bind : ", "Zarnith Target Library ReleaseNo : 142",
                                            "Zarnith Sink Library ReleaseNo : 142", "Sink close", "Target close"};
    for (std::size_t i = 1; i < order.size(); ++i) {
        EXPECT_GE(host.log.indexOf(order[i - 1]), 0) << order[i - 1];
        EXPECT_LT(host.log.indexOf(order[i - 1]), host.log.indexOf(order[i])) << order[i - 1] << " before " << order[i];
    }
}

// A second host in the same network finds the target port taken: it runs
// without announcing itself and serves its controllers.
TEST(HostStartup, ATargetThatCannotOpenLeavesTheHostRunning) {
    NEED_OWN_NETWORK();
    HostProcess first;
    ASSERT_TRUE(first.start(""));
    // The second one's log datagrams go to the first one's listener: it logs
    // to the console as well, where its port is read.
    HostProcess second;
    ASSERT_TRUE(second.launch({"/nonexistent/settings.inf", "second", "debug"}));
    second.port = HostProcess::boundPort(second.consoleLine("Bind : "));
    ASSERT_NE(second.port, 0) << second.process.output();
    Controller c;
    ASSERT_TRUE(c.connect(second.port));
    expectStatus(c);
    EXPECT_FALSE(second.consoleLine("MULTI  bind error:").empty()) << second.process.output();
    EXPECT_TRUE(second.process.running());
    EXPECT_EQ(second.stop(3000ms), 0);
    EXPECT_EQ(first.stop(), 0);
}

TEST(HostStartup, WithoutAPathTheFileNextToTheExecutableIsRead) {
    NEED_OWN_NETWORK();
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
        SCOPED_TRACE(args.size());
        // A copy of the program in a directory of its own, with its settings file.
        HostProcess host;
        host.program = host.dir() + "/tolvenmarkhost";
        std::string out;
        ASSERT_EQ(tmtest::shell("cp " + tmtest::binPath("tolvenmarkhost") + " " + host.program, &out), 0) << out;
        std::ofstream(host.dir() + "/tolvenmarkhost_setting.inf") << "Debug=enable\n";
        ASSERT_TRUE(host.launch(args));
        EXPECT_TRUE(host.learnPort());
        EXPECT_EQ(host.stop(), 0);
    }
}

// Too few descriptors at start-up: whichever step runs short, the host ends
// cleanly (0 after SIGTERM when it got through, 255 when the recorder sink could
// not open, never a crash or a hang); a limit low enough for the sink's sockets
// gives "Sink Open Error" and 255.
TEST(HostStartup, DescriptorShortageAtStartUpEndsCleanly) {
    NEED_OWN_NETWORK();
#if defined(TM_ASAN)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own (its memory checks "
                    "open a pipe), so a host short of them reports false errors";
#endif
    bool sinkFailureSeen = false;
    for (unsigned files = 4; files <= 16; ++files) {
        SCOPED_TRACE("open-file limit " + std::to_string(files));
        HostProcess host;
        host.limit("nofile", files);
        ASSERT_TRUE(host.launch({host.writeSettings("Debug=enable\n")}));
        const int status = host.stopOnceUp();
        const auto lines = host.finalLog();
        EXPECT_TRUE(status == 0 || status == 255) << "status " << status;
        const bool sinkFailed = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Sink Open Error") != std::string::npos;
        });
        if (status == 255 && sinkFailed) sinkFailureSeen = true;
    }
    EXPECT_TRUE(sinkFailureSeen);
}

// ---- resource limits ----------------------------------------------------------

TEST(HostLimits, RunningOutOfDescriptorsRefusesConnectionsOnly) {
    NEED_OWN_NETWORK();
    HostProcess host;
    host.limit("nofile", 16);
    ASSERT_TRUE(host.start("")) << host.process.output();
    Controller first;
    ASSERT_TRUE(first.connect(host.port));
    expectStatus(first);
    // More controllers than descriptors: the surplus is refused, the host goes on.
    std::vector<std::unique_ptr<Controller>> crowd;
    for (int i = 0; i < 30; ++i) {
        crowd.push_back(std::make_unique<Controller>());
        ASSERT_TRUE(crowd.back()->connect(host.port));
    }
    EXPECT_TRUE(host.log.waitFor("no descriptor left", Patience).has_value());
    ASSERT_TRUE(first.send(dataFrame(Pcm32x48k)));
    EXPECT_EQ(first.frame(), reply("Tag", "0:0:reset"));
    EXPECT_EQ(first.frame(), reply("DataStack", "0"));
    EXPECT_TRUE(host.process.running());
    EXPECT_EQ(host.log.count("Socket Accept Error"), 0u);
    // With descriptors free again, a new controller is served: once each of
    // the crowd has been refused or, closed now, let go.
    crowd.clear();
    const auto crowdGone = [&host] {
        return host.log.count("no descriptor left") + host.log.count("Disconnect Controller") >= 30;
    };
    for (const auto end = std::chrono::steady_clock::now() + Patience; !crowdGone();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << host.log.dump();
        std::this_thread::sleep_for(20ms);
    }
    Controller late;
    ASSERT_TRUE(late.connect(host.port));
    ASSERT_TRUE(late.send(dataFrame(Pcm32x48k, "abcd")));
    EXPECT_EQ(late.frame(), reply("DataStack", "1"));
    EXPECT_EQ(host.stop(), 0);
}

// Controllers that announce the largest frame and send only its prefix cost
// the host their small start buffers, not the frames they promise; those that
// send nearly all of it share one bound, and the ones past it are dropped.
// Under an address-space limit the host stays up and serves the next
// controller, a largest frame included once the room is free again.
TEST(HostLimits, LargePrefixesUnderAnAddressSpaceLimit) {
    NEED_OWN_NETWORK();
    HostProcess host;
#if defined(TM_ASAN) || defined(TM_TSAN)
    // The sanitizer runtimes reserve terabytes of shadow memory: no limit there.
    constexpr bool limited = false;
#else
    constexpr bool limited = true;
    host.limit("as", 1ULL << 30);
#endif
    ASSERT_TRUE(host.start("")) << host.process.output();
    const std::uint16_t port = host.port;

    // 500 prefixes announcing 16 MiB each, each seen by the host.
    const long startSize = statusKb(host.process.pid(), "VmSize");
    std::vector<std::unique_ptr<Controller>> prefixes;
    for (int i = 0; i < 500; ++i) {
        prefixes.push_back(std::make_unique<Controller>());
        ASSERT_TRUE(prefixes.back()->connect(port)) << i;
        ASSERT_TRUE(prefixes.back()->send(prefix(0xFFFFFF, 0))) << i;
    }
    Controller probe;  // answered only after the host has read every prefix before it
    ASSERT_TRUE(probe.connect(port));
    expectStatus(probe);
    EXPECT_TRUE(host.log.waitFor("Rcv : 9", Patience).has_value());
    if (limited) {
        // 500 start buffers are 8 MB; the bound leaves room for the memory
        // arenas (64 MB each) that the host's other threads may map meanwhile.
        // Room for the promised frames would be 8 GB.
        const long grown = statusKb(host.process.pid(), "VmSize") - startSize;
        EXPECT_LT(grown, 256 * 1024) << "kB of address space for 500 prefixes";
    }

    // Ten controllers each send all of a largest frame but its last byte.
    const std::string almost = prefix(0xFFFFFF, 0) + std::string(0xFFFFFF - 1, '\x11');
    std::vector<std::unique_ptr<Controller>> holders;
    for (int i = 0; i < 10; ++i) {
        holders.push_back(std::make_unique<Controller>());
        ASSERT_TRUE(holders.back()->connect(port));
        (void)holders.back()->send(almost);  // fails for the ones dropped meanwhile
    }
    EXPECT_TRUE(host.log.waitFor("Controller frame refused: receive budget full", Patience).has_value());
    EXPECT_TRUE(host.process.running());

    // A further controller is served throughout.
    Controller next;
    ASSERT_TRUE(next.connect(port));
    ASSERT_TRUE(next.send(dataFrame(Pcm32x48k) + dataFrame(Pcm32x48k, "abcd")));
    EXPECT_EQ(next.frame(), reply("DataStack", "0"));
    EXPECT_EQ(next.frame(), reply("DataStack", "1"));
    // With the holders gone, a largest frame fits again.
    holders.clear();
    prefixes.clear();
    ASSERT_TRUE(waitForCount(host.log, "Disconnect Controller", 510)) << host.log.count("Disconnect Controller");
    std::string audio(0xFFFFFF - 9, '\0');
    ASSERT_TRUE(next.send(dataFrame(Pcm32x48k, audio)));
    EXPECT_EQ(next.frame(60s), reply("DataStack", "2"));
    EXPECT_TRUE(host.process.running());
    EXPECT_EQ(host.stop(), 0);
}

// ---- controllers ------------------------------------------------------------

// A host up in the test's own network, with logging on.
class HostController : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_OWN_NETWORK();
        ASSERT_TRUE(host.start("")) << host.process.output();
    }
    HostProcess host;
};

TEST_F(HostController, UploadSessionWithExactReplies) {
    Controller c;
    ASSERT_TRUE(c.connect(host.port));

    // Before any format frame: chunks are dropped, tags sit at -1.
    ASSERT_TRUE(c.send(dataFrame(0, std::string(64, 'x'))));
    EXPECT_EQ(c.frame(), reply("DataStack", "-1"));
    ASSERT_TRUE(c.send(tagFrame("early")));
    EXPECT_EQ(c.frame(), reply("DataTag", "-1"));

    ASSERT_TRUE(c.send(textFrame("Request=Status")));
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    EXPECT_EQ(c.frame(), reply("Tag", "1:18446744073709551615:early"));
    const std::string status = *c.frame();
    EXPECT_EQ(status, reply("Status", "Disconnect"));
    // The exact bytes of one reply: prefix with L = 25, type 1, reserved zeros, the line.
    EXPECT_EQ(status, std::string("\x00\x00\x19\x01", 4) + std::string(11, '\0') + "Status=Disconnect\r\n");

    // A new track: the registered sender gets the reset push, then its reply.
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k)));
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    ASSERT_TRUE(c.send(tagFrame("start")));
    EXPECT_EQ(c.frame(), reply("DataTag", "0"));
    EXPECT_EQ(c.frame(), reply("Tag", "1:0:start"));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(c.send(dataFrame(Pcm32x48k, std::string(3840, static_cast<char>(i)))));
        EXPECT_EQ(c.frame(), reply("DataStack", std::to_string(i)));
    }
    // A chunk in another format is dropped and still answered.
    ASSERT_TRUE(c.send(dataFrame(Pcm16x44k, std::string(1764, 'y'))));
    EXPECT_EQ(c.frame(), reply("DataStack", "3"));
    ASSERT_TRUE(c.send(tagFrame(LoopTag) + tagFrame(QuitTag) + tagFrame("end")));
    EXPECT_EQ(c.frame(), reply("DataTag", "3"));
    EXPECT_EQ(c.frame(), reply("Tag", "2:3:" + LoopTag));
    EXPECT_EQ(c.frame(), reply("DataTag", "3"));
    EXPECT_EQ(c.frame(), reply("Tag", "3:3:" + QuitTag));
    EXPECT_EQ(c.frame(), reply("DataTag", "3"));
    EXPECT_EQ(c.frame(), reply("Tag", "4:3:end"));

    // Lines of one frame run in order; a lower-case request does nothing.
    ASSERT_TRUE(c.send(textFrame("request=status\r\nRequest=Status\n")));
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    EXPECT_EQ(c.frame(), reply("Tag", "1:0:start"));
    EXPECT_EQ(c.frame(), reply("Tag", "2:3:" + LoopTag));
    EXPECT_EQ(c.frame(), reply("Tag", "3:3:" + QuitTag));
    EXPECT_EQ(c.frame(), reply("Tag", "4:3:end"));
    EXPECT_EQ(c.frame(), reply("Status", "Disconnect"));
    EXPECT_FALSE(c.frame(300ms).has_value());

    // No "Status" push without a change of the connection, on any time-out.
    EXPECT_FALSE(c.frame(800ms).has_value());
    host.log.settle();
    EXPECT_EQ(host.log.count("tag:3 [" + LoopTag + "]"), 1u);
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostController, FramesAcrossReads) {
    Controller c;
    ASSERT_TRUE(c.connect(host.port));

    // One frame in several writes, each given time to arrive as its own read.
    const std::string status = textFrame("Request=Status");
    for (std::size_t at = 0; at < status.size(); at += 7) {
        ASSERT_TRUE(c.send(status.substr(at, 7)));
        if (at + 7 < status.size()) {
            EXPECT_FALSE(c.frame(150ms).has_value()) << at;
        }
    }
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    EXPECT_EQ(c.frame(), reply("Status", "Disconnect"));

    // Two frames in one write.
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k) + dataFrame(Pcm32x48k, std::string(100, 'a'))));
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    EXPECT_EQ(c.frame(), reply("DataStack", "1"));

    // A frame and a half: the half waits for the rest.
    const std::string second = tagFrame("second");
    ASSERT_TRUE(c.send(tagFrame("first") + second.substr(0, 5)));
    EXPECT_EQ(c.frame(), reply("DataTag", "1"));
    EXPECT_EQ(c.frame(), reply("Tag", "1:1:first"));
    EXPECT_FALSE(c.frame(300ms).has_value());
    ASSERT_TRUE(c.send(second.substr(5)));
    EXPECT_EQ(c.frame(), reply("DataTag", "1"));
    EXPECT_EQ(c.frame(), reply("Tag", "2:1:second"));

    // A text of "Play" alone, an empty key, and a short text frame held until 15 bytes.
    ASSERT_TRUE(c.send(textFrame("=Status\r\nPlay")));
    EXPECT_FALSE(c.frame(300ms).has_value());
    ASSERT_TRUE(c.send(prefix(2, 1) + "ab"));
    EXPECT_FALSE(c.frame(300ms).has_value());
    ASSERT_TRUE(c.send(textFrame("Request=Status")));
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    EXPECT_TRUE(host.log.waitFor("GetMessage Play=", Patience).has_value());
    EXPECT_TRUE(host.log.waitFor("GetMessage =", Ms(200)) == std::nullopt);
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostController, LargestFrameInOnePiece) {
    Controller c;
    ASSERT_TRUE(c.connect(host.port));
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k)));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    // L = 0xFFFFFF: 16 MiB of payload, the audio 9 bytes less; a small frame follows.
    std::string audio(0xFFFFFF - 9, '\0');
    for (std::size_t i = 0; i < audio.size(); i += 4096) audio[i] = static_cast<char>(i >> 12);
    const std::string big = dataFrame(Pcm32x48k, audio);
    ASSERT_EQ(big.size(), 9u + 0xFFFFFF);
    ASSERT_TRUE(c.send(big + tagFrame("after")));
    EXPECT_EQ(c.frame(60s), reply("DataStack", "1"));
    EXPECT_EQ(c.frame(), reply("DataTag", "1"));
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostController, OnlyRegisteredControllersGetPushes) {
    Controller a, b, d;
    ASSERT_TRUE(a.connect(host.port));
    ASSERT_TRUE(b.connect(host.port));
    ASSERT_TRUE(d.connect(host.port));
    expectStatus(a);
    expectStatus(d);

    // b uploads: its own replies only; a and d see the pushes.
    ASSERT_TRUE(b.send(dataFrame(Pcm32x48k)));
    EXPECT_EQ(b.frame(), reply("DataStack", "0"));
    ASSERT_TRUE(b.send(tagFrame("mark")));
    EXPECT_EQ(b.frame(), reply("DataTag", "0"));
    for (Controller* r : {&a, &d}) {
        EXPECT_EQ(r->frame(), reply("Tag", "0:0:reset"));
        EXPECT_EQ(r->frame(), reply("Tag", "1:0:mark"));
    }
    // A reply goes to the connection that asked, registered or not.
    ASSERT_TRUE(a.send(dataFrame(Pcm32x48k, "abcd")));
    EXPECT_EQ(a.frame(), reply("DataStack", "1"));
    EXPECT_FALSE(b.frame(300ms).has_value());
    EXPECT_FALSE(d.frame(300ms).has_value());
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostController, DisconnectMidFrameLeavesOthersServed) {
    Controller keep;
    ASSERT_TRUE(keep.connect(host.port));
    {
        Controller gone;
        ASSERT_TRUE(gone.connect(host.port));
        const std::string f = dataFrame(Pcm32x48k, std::string(100000, 'z'));
        ASSERT_TRUE(gone.send(f.substr(0, 50000)));
        ASSERT_TRUE(host.log.waitFor("Rcv : ", Patience).has_value());
        gone.close();
    }
    ASSERT_TRUE(host.log.waitFor("Disconnect Controller", Patience).has_value());
    expectStatus(keep);
    Controller later;  // a new connection starts unregistered with nothing carried over
    ASSERT_TRUE(later.connect(host.port));
    ASSERT_TRUE(later.send(dataFrame(Pcm32x48k)));
    EXPECT_EQ(later.frame(), reply("DataStack", "0"));
    EXPECT_TRUE(host.process.running());
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostController, MalformedFramesAreRefusedCleanly) {
    Controller c;
    ASSERT_TRUE(c.connect(host.port));
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k)));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    // Data frames too short for a format word change nothing and are answered.
    ASSERT_TRUE(c.send(prefix(0, 0)));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    ASSERT_TRUE(c.send(prefix(5, 0) + std::string(5, '\x01')));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    // A tag frame without its reserved byte is refused, and answered.
    ASSERT_TRUE(c.send(prefix(0, 2) + tagFrame("ok")));
    EXPECT_EQ(c.frame(), reply("DataTag", "0"));
    EXPECT_EQ(c.frame(), reply("DataTag", "0"));
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k, "abcd")));
    EXPECT_EQ(c.frame(), reply("DataStack", "1"));
    // A format without a rate cannot size the ring: refused, the track stays.
    ASSERT_TRUE(c.send(dataFrame(0x02 | 0x800)));
    EXPECT_EQ(c.frame(), reply("DataStack", "1"));
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k, "efgh")));
    EXPECT_EQ(c.frame(), reply("DataStack", "2"));

    // An unknown frame type drops that controller only.
    ASSERT_TRUE(c.send(prefix(1, 3) + "x" + textFrame("Request=Status")));
    EXPECT_TRUE(c.closedByHost());
    Controller other;
    ASSERT_TRUE(other.connect(host.port));
    expectStatus(other, {"1:0:ok"});
    EXPECT_EQ(host.stop(), 0);
}

// A tag the host refuses gets its "DataTag" reply all the same, with the
// count unchanged, so that a controller waiting for it goes on; the tag is
// not stored.
TEST_F(HostController, RefusedTagsAreAnsweredWithTheCountUnchanged) {
    Controller c;
    ASSERT_TRUE(c.connect(host.port));
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k) + dataFrame(Pcm32x48k, "abcd") + dataFrame(Pcm32x48k, "efgh")));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    EXPECT_EQ(c.frame(), reply("DataStack", "1"));
    EXPECT_EQ(c.frame(), reply("DataStack", "2"));
    const std::string refused[] = {
        prefix(0, 2),                   // no reserved byte
        tagFrame("line\rend"),
        tagFrame("line\nend"),
        tagFrame("\r\n"),
        tagFrame(std::string(65537, 'x')),  // one byte over 64 KiB
    };
    for (const std::string& tag : refused) {
        ASSERT_TRUE(c.send(tag));
        EXPECT_EQ(c.frame(), reply("DataTag", "2")) << tag.size();
    }
    EXPECT_TRUE(host.log.waitFor("Rcv Tag without reserved byte refused", Patience));
    EXPECT_TRUE(host.log.waitFor("Rcv Tag refused, name length 65537", Patience));
    // The longest name taken, and the list holds it alone.
    const std::string longest(65536, 'y');
    ASSERT_TRUE(c.send(tagFrame(longest)));
    EXPECT_EQ(c.frame(), reply("DataTag", "2"));
    expectStatus(c, {"1:2:" + longest});
    EXPECT_EQ(host.stop(), 0);
}

// A format word whose byte rate no sender could stream (16 channels of 64-bit
// samples at 48 kHz x 4096: 25 GB/s) is refused like a word without a rate:
// answered, nothing allocated for it, the old track kept.
TEST_F(HostController, AFormatBeyondAnyStreamIsRefusedAndTheTrackStays) {
    Controller c;
    ASSERT_TRUE(c.connect(host.port));
    expectStatus(c);
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k) + dataFrame(Pcm32x48k, "abcd") + tagFrame("mark")));
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    EXPECT_EQ(c.frame(), reply("DataStack", "1"));
    EXPECT_EQ(c.frame(), reply("DataTag", "1"));
    EXPECT_EQ(c.frame(), reply("Tag", "1:1:mark"));

    const long before = statusKb(host.process.pid(), "VmHWM");
    ASSERT_GT(before, 0);
    constexpr std::uint64_t Absurd = 0x20 | 0x1000 | 0x400000000ULL | 0x800000000000ULL;
    for (std::uint64_t word : {Absurd, std::uint64_t{0x20 | 0x1000 | 0x400000000ULL | 0x200000000000ULL}}) {
        ASSERT_TRUE(c.send(dataFrame(word)));
        EXPECT_EQ(c.frame(), reply("DataStack", "1")) << std::hex << word;
    }
    EXPECT_TRUE(host.log.waitFor("Rcv Data format beyond the stream rate refused 140754668228640", Patience));
    // The peak resident size did not move by the half gigabyte of silence
    // such a ring would hold (nor by the 6 GB of the other word's).
    EXPECT_LT(statusKb(host.process.pid(), "VmHWM") - before, 16 * 1024);
    // The track, its tags and its format are the old ones: no reset was pushed.
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k, "efgh")));
    EXPECT_EQ(c.frame(), reply("DataStack", "2"));
    expectStatus(c, {"1:1:mark"});
    EXPECT_EQ(host.stop(), 0);
}

// The largest format word a sender could still stream (16 channels of 64-bit
// samples at 48 kHz x 512, about 3.1 GB/s) starts a new track at once: its 10 ms
// blocks of silence (31 MB each) take no memory before a connection uses them.
TEST_F(HostController, TheLargestStreamableFormatCostsNoMemoryBeforeAConnection) {
    Controller c;
    ASSERT_TRUE(c.connect(host.port));
    expectStatus(c);
    // A first track, so that the host has done its allocations of a track.
    ASSERT_TRUE(c.send(dataFrame(Pcm32x48k) + dataFrame(Pcm32x48k, "abcd")));
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    EXPECT_EQ(c.frame(), reply("DataStack", "1"));

    const long before = statusKb(host.process.pid(), "VmHWM");
    ASSERT_GT(before, 0);
    constexpr std::uint64_t Largest = 0x20 | 0x1000 | 0x400000000ULL | 0x100000000000ULL;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(dataFrame(Largest)));
    EXPECT_EQ(c.frame(), reply("Tag", "0:0:reset"));
    EXPECT_EQ(c.frame(), reply("DataStack", "0"));
    const auto replied = std::chrono::steady_clock::now();
    const long grown = statusKb(host.process.pid(), "VmHWM") - before;
    // A figure for the record, not a limit: the machine may be busy.
    std::printf("format frame of %llx: VmHWM +%ld kB, reply after %lld us\n", static_cast<unsigned long long>(Largest),
                grown, static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(replied - sent).count()));
    EXPECT_LT(grown, 4 * 1024);
    // The new track takes chunks and tags as any other.
    ASSERT_TRUE(c.send(dataFrame(Largest, std::string(128, 'x')) + tagFrame("mark")));
    EXPECT_EQ(c.frame(), reply("DataStack", "1"));
    EXPECT_EQ(c.frame(), reply("DataTag", "1"));
    EXPECT_EQ(c.frame(), reply("Tag", "1:1:mark"));
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(HostController, ControllerThatStopsReadingDoesNotBlockTheOthers) {
    Controller slow;
    ASSERT_TRUE(slow.connect(host.port, 4096));
    // Long tags make every status answer large.
    Controller fast;
    ASSERT_TRUE(fast.connect(host.port));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(fast.send(tagFrame(std::string(60000, static_cast<char>('a' + i % 26)))));
        ASSERT_TRUE(fast.frame().has_value());
    }
    // The slow controller asks for about 120 MB of answers and never reads.
    std::string requests;
    for (int i = 0; i < 50; ++i) requests += textFrame("Request=Status");
    ASSERT_TRUE(slow.send(requests));
    // The host keeps serving the other controller meanwhile.
    ASSERT_TRUE(fast.send(dataFrame(Pcm32x48k)));
    EXPECT_EQ(fast.frame(), reply("DataStack", "0"));
    // The slow one is cut off once its queue passes the bound, and forgotten
    // at the next read.
    EXPECT_TRUE(host.log.waitFor("send backlog full", Patience).has_value());
    ASSERT_TRUE(fast.send(dataFrame(Pcm32x48k, "abcd")));
    EXPECT_EQ(fast.frame(), reply("DataStack", "1"));
    EXPECT_TRUE(host.log.waitFor("Disconnect Controller", Patience).has_value());
    EXPECT_TRUE(slow.closedByHost());
    EXPECT_EQ(host.stop(), 0);
}

}  // namespace
