/*
 * Checks the syslog front of the Zarnith protocol. Its level variable is the process-wide log
 * threshold, and initialize opens the sender without setting a level. changeLevel then sets the
 * threshold and reuses the open port. Datagrams sent to port 19640 are captured over loopback and
 * checked for their priority and text.
 */
#include "protocol/SysLogZarnith.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "foundation/SysLogSendC.h"
#include "foundation/SysLogSendStdC.h"
#include "tests/support/LogDatagrams.h"
#include "tests/support/TestSupport.h"

using ZARNITH::SysLogZarnith;
using namespace std::chrono_literals;
namespace SysLog = ORVEX::SysLog;

namespace {

// Every test starts and ends with logging as before start-up: threshold -1,
// no sender, no console printer.
class SysLogZarnithTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // SetUp and TearDown both run this, so a test that fails midway cannot leave a threshold,
    // sender or console printer behind for the next test.
    static void reset() {
        SysLogZarnith::zarnith_log = -1;
        SysLog::finalize();
        SysLog::SysLogSendStdC::installGlobal(nullptr);
    }
};

}  // namespace

TEST_F(SysLogZarnithTest, OneLevelForTheWholeProcess) {
    // zarnith_log and SysLog::logLevel share one address, so a store through either name sets the
    // process threshold.
    EXPECT_EQ(&SysLogZarnith::zarnith_log, &SysLog::logLevel);
    EXPECT_EQ(SysLogZarnith::zarnith_log.load(), -1) << "nothing is logged until a level is set";
    // Threshold 6 lets info (6) through and keeps debug (7) out.
    SysLogZarnith::zarnith_log = 6;
    EXPECT_TRUE(SysLog::enabled(SysLog::LEVEL_INFO));
    EXPECT_FALSE(SysLog::enabled(SysLog::LEVEL_DEBUG));
    SysLogZarnith::zarnith_log = -1;
}

TEST_F(SysLogZarnithTest, InitializeThenChangeLevelStartsLogging) {
    if (!tmtest::haveOwnNetwork()) GTEST_SKIP() << "needs its own network for port 19640";
    tmtest::LogDatagrams listener;
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(SysLogZarnith::initialize(SysLog::FACILITY_LOCAL0, 19640, false));
    EXPECT_EQ(SysLogZarnith::zarnith_log.load(), -1) << "initialize leaves the level alone";
    EXPECT_EQ(SysLog::getFacility(), 16);
    EXPECT_EQ(SysLog::getStdErr(), nullptr) << "console copy off";
    SysLog::LEVEL_ERROR << "before changeLevel";

    // The sender's socket descriptor is kept so that the second changeLevel can be shown to reuse
    // the port rather than reopen it.
    auto* sender = static_cast<SysLog::SysLogSendC*>(SysLog::getOwn());
    ASSERT_NE(sender, nullptr);
    int descriptor = sender->socket.descriptor;
    ASSERT_TRUE(SysLogZarnith::changeLevel(SysLog::LEVEL_INFO, 19640));
    EXPECT_EQ(SysLogZarnith::zarnith_log.load(), 6);
    SysLog::LEVEL_DEBUG << "trace";
    SysLog::LEVEL_INFO << "info";
    // Datagrams over loopback arrive in the order they were sent: once the
    // info line is here, anything sent before it is too.
    auto d = listener.waitFor("info", 5000ms);
    ASSERT_TRUE(d) << listener.dump();
    EXPECT_EQ(listener.lines().front(), *d)
        << "an error before changeLevel and a trace below the level are not sent";
    // The syslog priority is facility x 8 + level: LOCAL0 (16) x 8 + info (6) = 134. The debug
    // line below gives 128 + 7 = 135.
    EXPECT_EQ(d->substr(0, 5), "<134>");
    EXPECT_EQ(d->substr(31), "info");

    ASSERT_TRUE(SysLogZarnith::changeLevel(SysLog::LEVEL_DEBUG, 19640));
    EXPECT_EQ(sender->socket.descriptor, descriptor) << "the second call finds the port open";
    SysLog::LEVEL_DEBUG << "trace now";
    d = listener.waitFor("trace now", 5000ms);
    ASSERT_TRUE(d) << listener.dump();
    EXPECT_EQ(listener.indexOf("trace now"), 1) << "the next datagram after the info line";
    EXPECT_EQ(d->substr(0, 5), "<135>");
    EXPECT_EQ(d->substr(31), "trace now");
}

TEST_F(SysLogZarnithTest, InitializePassesTheConsoleFlagThrough) {
    ASSERT_TRUE(SysLogZarnith::initialize(SysLog::FACILITY_LOCAL0, 19640, true));
    EXPECT_NE(SysLog::getStdErr(), nullptr);
}
