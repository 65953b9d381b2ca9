// The host as a process with the console copy on ("debug") and standard
// output a pipe that nobody reads: the console may hold up its printer
// thread only, so controllers are still served, the log datagrams still go
// out, and SIGTERM still ends the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "tests/support/HostRig.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace hostrig;

class HostConsole : public NetnsRig {};

TEST_F(HostConsole, AConsoleNobodyReadsStallsNoController) {
    // A pipe that is full before the host starts: its printer thread is stuck
    // on the first line it writes, however little time an idle-priority thread
    // gets on this machine.
    int console[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    const int pipeSize = ::fcntl(console[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipeSize, 0);
    ASSERT_EQ(::fcntl(console[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(pipeSize, '.');
    while (::write(console[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(console[1], F_SETFL, 0), 0);  // the host gets a blocking standard output

    HostProcess host(net->nsA(), directory, "host");
    host.process.setStdout(console[1]);
    ASSERT_TRUE(host.launch({"/nonexistent/settings.inf", "name", "debug"}));
    ::close(console[1]);
    ASSERT_TRUE(host.awaitUp()) << host.process.output();
    const std::uint16_t port = host.port;

    // Two controllers upload in turn, each chunk answered before the next is
    // sent; a third one is registered for the pushes. Every request logs
    // several lines, far more than the pipe and the console ring hold.
    const in6_addr loopback = in6addr_loopback;
    Controller first, second, watcher;
    {
        tmtest::ScopedNetns inside(net->nsA());
        ASSERT_TRUE(inside.ok());
        ASSERT_TRUE(first.connectTo(loopback, 0, port));
        ASSERT_TRUE(second.connectTo(loopback, 0, port));
        ASSERT_TRUE(watcher.connectTo(loopback, 0, port));
    }
    ASSERT_TRUE(watcher.send(textFrame("Request=Status")));
    ASSERT_TRUE(watcher.frameWithLine("Status=Disconnect").has_value());
    ASSERT_TRUE(first.send(dataFrame(Pcm32x48k)));
    ASSERT_EQ(first.frame(), reply("DataStack", "0"));
    constexpr int Requests = 300;
    for (int i = 1; i <= Requests; ++i) {
        Controller& c = (i % 2 == 1) ? first : second;
        ASSERT_TRUE(c.send(dataFrame(Pcm32x48k, std::string(64, static_cast<char>(i)))));
        ASSERT_EQ(c.frame(), reply("DataStack", std::to_string(i))) << "request " << i << " of " << Requests;
    }
    ASSERT_TRUE(watcher.send(tagFrame("done")));
    EXPECT_TRUE(watcher.frameWithLine("DataTag=" + std::to_string(Requests)).has_value());

    // The console is still full: nobody read it.
    int queued = 0;
    ASSERT_EQ(::ioctl(console[0], FIONREAD, &queued), 0);
    EXPECT_GE(queued, pipeSize - 1600);

    // The log datagrams kept going out, one per chunk.
    const std::string received = "Rcv Data 72";  // the format word and 64 bytes
    EXPECT_TRUE(waitForCount(host.log, received, Requests));
    EXPECT_EQ(host.log.count(received), static_cast<std::size_t>(Requests));

    // SIGTERM ends it although its printer is stuck on the console.
    const int status = host.stop(10000ms);
    EXPECT_NE(status, -1) << "the host did not end with its console full";
    EXPECT_EQ(status, 0);
    ::close(console[0]);
}

}  // namespace
