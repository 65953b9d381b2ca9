/*
 * Helpers for tests: shell commands, child processes and network namespaces. shell and
 * ChildProcess report an exit as its code and a death by signal as 128 plus the signal.
 * ChildProcess forks and execs one program at a time, optionally into a temporary output file, and
 * its destructor kills and reaps a child that was never reaped. NetnsPair builds two named
 * namespaces joined by a veth pair carrying fe80::1 and fe80::2. ScopedNetns moves the calling
 * thread into a named namespace for its lifetime, and FreshNetns into a new unnamed one; both act
 * on the calling thread only and put it back when destroyed.
 */
#include "tests/support/TestSupport.h"

#include "tests/support/Sanitizers.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tmtest {

extern bool g_ownNetwork;

bool haveOwnNetwork() { return g_ownNetwork; }

std::string binPath(const std::string& name) { return std::string(TM_BIN_DIR) + "/" + name; }

std::string sourcePath(const std::string& relative) {
    return std::string(TM_SOURCE_DIR) + "/" + relative;
}

int shell(const std::string& command, std::string* output) {
    // Merging stderr puts the command's error text into the returned output.
    std::string cmd = command + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    std::string out;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (output != nullptr) *output = out;
    if (st == -1) return -1;
    // A command killed by SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string uniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::ostringstream s;
    // Prefix "tma" with pid 1234567 and counter 0 gives "tma34567x0".
    s << prefix << (::getpid() % 100000) << "x" << counter++;
    std::string r = s.str();
    // The last 12 characters are kept, so a long prefix is cut from the front. The result always
    // fits a Linux interface name (15 characters at most).
    if (r.size() > 12) r = r.substr(r.size() - 12);
    return r;
}

ChildProcess::~ChildProcess() {
    // Only a started child that wait has not reaped is killed and reaped here.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (!outFile_.empty()) ::unlink(outFile_.c_str());
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool captureOutput) {
    // A child not yet reaped blocks a new start; wait for it first.
    if (argv.empty() || !reaped_) return false;
    if (captureOutput) {
        // mkstemp creates the file; the child reopens it by path and truncates it.
        char tmpl[] = "/tmp/tmchild.XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) return false;
        ::close(fd);
        outFile_ = tmpl;
    }
    // The argument vector is built before fork, so the child only redirects descriptors and execs.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!outFile_.empty()) {
            int fd = ::open(outFile_.c_str(), O_WRONLY | O_TRUNC);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        // When stdoutFd_ is set it replaces stdout, even over a captured output file.
        if (stdoutFd_ >= 0) ::dup2(stdoutFd_, 1);
        // The child starts with 0, 1 and 2 only, whatever the test runner left
        // open, so that it sees the descriptor limits a test gives it.
        if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    pid_ = pid;
    reaped_ = false;
    stopSignal_ = 0;
    status_ = -1;
    return true;
}

bool ChildProcess::signal(int sig) {
    // Only SIGTERM and SIGINT are recorded, so only they are repeated by repeatStopSignal.
    if (reaped_ || ::kill(pid_, sig) != 0) return false;
    if (sig == SIGTERM || sig == SIGINT) {
        stopSignal_ = sig;
        stopSentAt_ = std::chrono::steady_clock::now();
    }
    return true;
}

// The ThreadSanitizer runtime of gcc 12 drops a signal that arrives while the
// process is starting a thread: the handler never runs, and a program that
// ends on SIGTERM runs on. Under it, a stop signal not yet obeyed is sent
// again each second while the test waits, and the repeat is said. Other
// builds send it once, so a program that loses it still fails there.
void ChildProcess::repeatStopSignal() {
#if defined(TM_TSAN)
    const auto now = std::chrono::steady_clock::now();
    if (stopSignal_ == 0 || now - stopSentAt_ < std::chrono::seconds(1)) return;
    std::fprintf(stderr, "[ signal again ] process %d still runs 1 s after signal %d (ThreadSanitizer may drop it)\n",
                 static_cast<int>(pid_), stopSignal_);
    (void)::kill(pid_, stopSignal_);
    stopSentAt_ = now;
#endif
}

bool ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (reaped_) return true;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        // WNOHANG polls every 5 ms instead of blocking, so the timeout holds and stop signals can
        // be repeated meanwhile.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Clearing stopSignal_ ends any repeats for this child.
            stopSignal_ = 0;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }
        repeatStopSignal();
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Asking also reaps a child that has exited, which sets its status.
bool ChildProcess::running() { return !reaped_ && !wait(std::chrono::milliseconds(0)); }

std::string ChildProcess::output() const {
    if (outFile_.empty()) return {};
    std::ifstream f(outFile_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

namespace {
unsigned ifIndexIn(const std::string& ns, const std::string& link) {
    std::string out;
    // Gives 0 when the command fails, which NetnsPair treats as not found.
    if (shell("ip netns exec " + ns + " cat /sys/class/net/" + link + "/ifindex", &out) != 0) return 0;
    return static_cast<unsigned>(std::strtoul(out.c_str(), nullptr, 10));
}
}  // namespace

NetnsPair::NetnsPair() {
    nsA_ = uniqueName("tma");
    nsB_ = uniqueName("tmb");
    linkA_ = uniqueName("va");
    linkB_ = uniqueName("vb");
    std::string out;
    // After any failure the constructor returns with ok_ false and reason_ set, and the destructor
    // still deletes whatever namespaces it named.
    if (shell("ip netns add " + nsA_, &out) != 0) {
        reason_ = "network namespaces not permitted here: " + out;
        return;
    }
    if (shell("ip netns add " + nsB_, &out) != 0) {
        reason_ = "second namespace failed: " + out;
        return;
    }
    const std::string a = "ip netns exec " + nsA_ + " ";
    const std::string b = "ip netns exec " + nsB_ + " ";
    // Duplicate address detection and automatic address generation are turned off before the
    // addresses are added and the links raised, so each link carries only its fixed address and
    // that address is not tentative.
    std::vector<std::string> cmds = {
        "ip link add " + linkA_ + " netns " + nsA_ + " type veth peer name " + linkB_ + " netns " + nsB_,
        a + "sysctl -qw net.ipv6.conf." + linkA_ + ".accept_dad=0",
        b + "sysctl -qw net.ipv6.conf." + linkB_ + ".accept_dad=0",
        a + "sysctl -qw net.ipv6.conf." + linkA_ + ".addr_gen_mode=1",
        b + "sysctl -qw net.ipv6.conf." + linkB_ + ".addr_gen_mode=1",
        a + "ip link set lo up",
        b + "ip link set lo up",
        a + "ip -6 addr add fe80::1/64 dev " + linkA_ + " nodad",
        b + "ip -6 addr add fe80::2/64 dev " + linkB_ + " nodad",
        a + "ip link set " + linkA_ + " up",
        b + "ip link set " + linkB_ + " up",
    };
    for (const auto& c : cmds) {
        if (shell(c, &out) != 0) {
            reason_ = "namespace set-up failed: " + c + ": " + out;
            return;
        }
    }
    ifA_ = ifIndexIn(nsA_, linkA_);
    ifB_ = ifIndexIn(nsB_, linkB_);
    // Wait until both ends report carrier so the first datagrams are not lost.
    for (int i = 0; i < 200; ++i) {
        std::string ca, cb;
        shell(a + "cat /sys/class/net/" + linkA_ + "/operstate", &ca);
        shell(b + "cat /sys/class/net/" + linkB_ + "/operstate", &cb);
        if (ca.rfind("up", 0) == 0 && cb.rfind("up", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok_ = ifA_ != 0 && ifB_ != 0;
    if (!ok_) reason_ = "interface index not found";
}

NetnsPair::~NetnsPair() {
    if (!nsA_.empty()) shell("ip netns del " + nsA_);
    if (!nsB_.empty()) shell("ip netns del " + nsB_);
}

std::vector<std::string> NetnsPair::inNs(const std::string& ns, std::vector<std::string> argv) {
    // execv needs a path, so env finds `ip` through PATH.
    std::vector<std::string> r = {"/usr/bin/env", "ip", "netns", "exec", ns};
    r.insert(r.end(), argv.begin(), argv.end());
    return r;
}

bool NetnsPair::dropInput(const std::string& ns, unsigned port, unsigned percent) {
    const std::string n = "ip netns exec " + ns + " nft ";
    // numgen random mod 100 yields 0 to 99, so a percent of 25 drops about a quarter of the
    // datagrams to that port.
    std::string rule = "'add rule inet tmloss input udp dport " + std::to_string(port) +
                       " numgen random mod 100 < " + std::to_string(percent) + " drop'";
    return shell(n + "'add table inet tmloss'") == 0 &&
           shell(n + "'add chain inet tmloss input { type filter hook input priority 0; }'") == 0 &&
           shell(n + rule) == 0;
}

ScopedNetns::ScopedNetns(const std::string& ns) {
    // The thread's own namespace is kept open so the destructor can return to it.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // ok_ is true only when both descriptors opened and setns succeeded; only then does the
    // destructor switch back.
    if (original_ >= 0 && fd >= 0) ok_ = ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
}

ScopedNetns::~ScopedNetns() {
    if (original_ >= 0) {
        if (ok_) (void)::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }
}

FreshNetns::FreshNetns() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
        reason_ = std::string("cannot open the current namespace: ") + std::strerror(errno);
        return;
    }
    // unshare gives the calling thread alone a new, empty network namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        reason_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return;
    }
    std::string out;
    // The shell runs in the new namespace because popen's child inherits the thread's namespace.
    if (shell("ip link set lo up", &out) != 0) {
        reason_ = "loopback not up in the new namespace: " + out;
        (void)::setns(original_, CLONE_NEWNET);
        return;
    }
    ok_ = true;
}

FreshNetns::~FreshNetns() {
    // Switching back runs even when unshare failed, where it leaves the thread where it was.
    if (original_ < 0) return;
    (void)::setns(original_, CLONE_NEWNET);
    ::close(original_);
}

}  // namespace tmtest
