// Name lookups: bounded in threads, descriptors and time, shared between the
// callers of one name, and never held by a child made by fork.
//
// Lookups that hang or answer late need a name server of the test's own.
// Those tests run in a child process with a network and mount namespace of
// its own, where /etc/resolv.conf names a server on 127.0.0.1 that the test
// runs: it answers names beginning with "slow" late, refuses names
// beginning with "missing", and never answers any other. Where the
// namespaces cannot be made, those tests skip.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cvssl/cvssl.h"
#include "net.h"
#include "resolver.h"
#include "test_files.h"
#include "test_server.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace cvssl_internal {

// For GoogleTest's messages.
void PrintTo(ResolveError why, std::ostream* out) {
  switch (why) {
    case ResolveError::kNone: *out << "kNone"; return;
    case ResolveError::kNotFound: *out << "kNotFound"; return;
    case ResolveError::kTimedOut: *out << "kTimedOut"; return;
    case ResolveError::kBusy: *out << "kBusy"; return;
  }
  *out << static_cast<int>(why);
}

}  // namespace cvssl_internal

namespace {

using cvssl_internal::Address;
using cvssl_internal::CancelPoint;
using cvssl_internal::Deadline;
using cvssl_internal::ForkGuard;
using cvssl_internal::kLookupThreads;
using cvssl_internal::kPendingLookups;
using cvssl_internal::lookupCounts;
using cvssl_internal::ResolveError;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the name server answers for names beginning with "slow", and when.
constexpr char kSlowAnswer[] = "192.0.2.7";
constexpr auto kAnswerDelay = milliseconds(400);

// Entries of a /proc folder.
int entriesOf(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

int threadCount() { return entriesOf("/proc/self/task"); }
int descriptorCount() { return entriesOf("/proc/self/fd") - 1; }  // less the folder's own

bool waitUntil(const std::function<bool()>& done, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

struct Outcome {
  std::vector<std::string> addresses;  // "192.0.2.7:443"
  ResolveError why = ResolveError::kNone;
  long ms = 0;
};

// One lookup made the way a call makes it: holding the fork guard, with
// cancellation off except while it waits.
Outcome lookUp(const std::string& host, int port, int limitMs) {
  ForkGuard guard;
  CancelPoint::disableForThisCall();
  Outcome out;
  const auto start = Clock::now();
  for (const Address& a : cvssl_internal::resolveHost(host, port, Deadline(limitMs), &out.why)) {
    out.addresses.push_back(cvssl_internal::addressText(a));
  }
  out.ms = static_cast<long>(
      std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
  CancelPoint::restoreAfterCall();
  return out;
}

// ---------------------------------------------------------------------------
// Without a name server

TEST(ResolverTest, AddressesAndLocalNamesCarryThePort) {
  // Numeric addresses are converted on the caller's thread, even with no
  // time left; a name with no time left is not looked up at all.
  struct Case {
    const char* host;
    int limitMs;
    std::vector<std::string> addresses;
    ResolveError why;
  };
  const Case cases[] = {
      {"127.0.0.1", 1000, {"127.0.0.1:8443"}, ResolveError::kNone},
      {"::1", 1000, {"[::1]:8443"}, ResolveError::kNone},
      {"127.0.0.1", 0, {"127.0.0.1:8443"}, ResolveError::kNone},
      {"no-such-name.invalid", 0, {}, ResolveError::kTimedOut},
  };
  for (const Case& c : cases) {
    const Outcome out = lookUp(c.host, 8443, c.limitMs);
    EXPECT_EQ(out.addresses, c.addresses) << c.host << ", " << c.limitMs << " ms";
    EXPECT_EQ(out.why, c.why) << c.host << ", " << c.limitMs << " ms";
  }
  EXPECT_EQ(lookupCounts().threads, 0) << "no lookup thread for numeric addresses";

  const Outcome local = lookUp("localhost", 8443, 5000);
  ASSERT_EQ(local.why, ResolveError::kNone);
  ASSERT_FALSE(local.addresses.empty());
  for (const std::string& a : local.addresses) {
    EXPECT_TRUE(a == "[::1]:8443" || a.rfind("127.", 0) == 0) << a;
    EXPECT_EQ(a.substr(a.size() - 5), ":8443") << a;
  }
}

// ---------------------------------------------------------------------------
// A name server of the test's own

// Serves 127.0.0.1:53 from a thread: names beginning with "slow" get
// kSlowAnswer (A records only) after kAnswerDelay, names beginning with
// "missing" get "no such name" at once, all others nothing. It keeps the
// name of every query it receives.
class NameServer {
 public:
  NameServer() {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (bound_ && stop_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    const std::uint64_t one = 1;
    if (thread_.joinable()) {
      EXPECT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
    }
    if (stop_ >= 0) close(stop_);
    if (socket_ >= 0) close(socket_);
  }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  bool running() const { return thread_.joinable(); }

  // Queries received so far for names that begin with prefix.
  int queries(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(names_.begin(), names_.end(), [&](const std::string& n) {
      return n.rfind(prefix, 0) == 0;
    }));
  }

 private:
  struct Reply {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    sockaddr_storage peer;
    socklen_t peerLength;
  };

  void serve() {
    std::vector<Reply> later;
    for (;;) {
      int timeout = 1000;
      for (const Reply& r : later) {
        auto left = std::chrono::ceil<milliseconds>(r.due - Clock::now()).count();
        timeout = std::min(timeout, static_cast<int>(std::max<long>(left, 0)));
      }
      pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) receive(later);
      const auto now = Clock::now();
      for (auto it = later.begin(); it != later.end();) {
        if (it->due > now) {
          ++it;
          continue;
        }
        sendto(socket_, it->bytes.data(), it->bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&it->peer), it->peerLength);
        it = later.erase(it);
      }
    }
  }

  void receive(std::vector<Reply>& later) {
    std::uint8_t packet[512];
    Reply reply{};
    reply.peerLength = sizeof reply.peer;
    const ssize_t n = recvfrom(socket_, packet, sizeof packet, 0,
                               reinterpret_cast<sockaddr*>(&reply.peer), &reply.peerLength);
    if (n < 12) return;
    // The question: labels, a zero byte, the type and the class.
    std::string name;
    size_t at = 12;
    while (at < static_cast<size_t>(n) && packet[at] != 0) {
      const size_t length = packet[at];
      if (length > 63 || at + 1 + length > static_cast<size_t>(n)) return;
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < length; ++i) {
        name += static_cast<char>(std::tolower(packet[at + 1 + i]));
      }
      at += 1 + length;
    }
    if (at + 5 > static_cast<size_t>(n)) return;
    const int type = packet[at + 1] << 8 | packet[at + 2];
    const size_t questionEnd = at + 5;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(name);
    }
    const bool slow = name.rfind("slow", 0) == 0;
    const bool missing = name.rfind("missing", 0) == 0;
    if (!slow && !missing) return;  // silence

    reply.bytes.assign(packet, packet + questionEnd);
    reply.bytes[2] = static_cast<std::uint8_t>(0x80 | (packet[2] & 0x01));  // an answer; RD as asked
    reply.bytes[3] = missing ? 0x83 : 0x80;  // recursion available; no such name, or no error
    std::fill(reply.bytes.begin() + 4, reply.bytes.begin() + 12, 0);
    reply.bytes[5] = 1;  // one question
    if (slow && type == 1) {
      reply.bytes[7] = 1;  // one answer: the name (pointer to offset 12), A, IN, 60 s
      const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.bytes.insert(reply.bytes.end(), std::begin(answer), std::end(answer));
      in_addr address{};
      inet_pton(AF_INET, kSlowAnswer, &address);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
      reply.bytes.insert(reply.bytes.end(), bytes, bytes + 4);
    }
    reply.due = Clock::now() + (slow ? kAnswerDelay : milliseconds(0));
    later.push_back(std::move(reply));
  }

  int socket_ = -1;
  int stop_ = -1;
  bool bound_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

constexpr int kCannotIsolate = 77;

// A network and mount namespace of this process's own: loopback up, names
// from the hosts file first, then from 127.0.0.1 (5 s a try, two tries).
// Gives why not, or "".
std::string isolateNetwork(bool* cannot) {
  *cannot = false;
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    *cannot = true;
    return std::string("unshare(CLONE_NEWNS | CLONE_NEWNET): ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making the mounts private: ") + std::strerror(errno);
  }
  std::string failed = overlayEtcFile("resolv.conf",
                                      "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  if (failed.empty()) failed = overlayEtcFile("nsswitch.conf", "hosts: files dns\n");
  if (!failed.empty()) return failed;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  const int error = errno;
  if (s >= 0) close(s);
  return up ? "" : std::string("bringing lo up: ") + std::strerror(error);
}

// Waits for a child process, no longer than limit; kills it past that.
// Gives its wait status, or -1 when it had to be killed.
int reap(pid_t child, milliseconds limit) {
  int status = 0;
  const bool ended = waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, limit);
  if (ended) return status;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// Runs scenario in a child process with a network of its own and a name
// server in it; the child has a lookup pool of its own too, so no lookup
// left hanging by one test holds a thread that another test counts. The
// child prints its failures as they happen and they fail the test here.
void withNameServer(const std::function<void(NameServer&)>& scenario) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    close(report[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    bool cannot = false;
    const std::string failed = isolateNetwork(&cannot);
    if (!failed.empty()) {
      const ssize_t written = write(report[1], failed.data(), failed.size());
      (void)written;
      _exit(cannot ? kCannotIsolate : 2);
    }
    {
      NameServer server;
      if (server.running()) {
        scenario(server);
      } else {
        ADD_FAILURE() << "no name server on 127.0.0.1:53";
      }
    }
#if defined(__SANITIZE_ADDRESS__)
    // The child ends with _exit, so the check at exit would not run.
    if (__lsan_do_recoverable_leak_check() != 0) ADD_FAILURE() << "memory leaked (see above)";
#endif
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  close(report[1]);
  const int status = reap(child, milliseconds(30000));
  char text[256] = "";
  const ssize_t got = read(report[0], text, sizeof text - 1);
  close(report[0]);
  const std::string reason = got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
  ASSERT_NE(status, -1) << "the child did not end within 30 s";
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kCannotIsolate) GTEST_SKIP() << reason;
  EXPECT_EQ(WEXITSTATUS(status), 0) << (reason.empty() ? "see the child's failures above" : reason);
}

TEST(ResolverNetworkTest, AnswersRefusalsAndSilenceAreToldApart) {
  withNameServer([](NameServer&) {
    struct Case {
      const char* host;
      int limitMs;
      std::vector<std::string> addresses;
      ResolveError why;
      long atLeastMs, atMostMs;
    };
    const Case cases[] = {
        {"slow.answer.test.", 3000, {std::string(kSlowAnswer) + ":443"}, ResolveError::kNone,
         kAnswerDelay.count() - 50, 2000},
        {"missing.answer.test.", 3000, {}, ResolveError::kNotFound, 0, 2000},
        {"silent.answer.test.", 300, {}, ResolveError::kTimedOut, 250, 800},
    };
    for (const Case& c : cases) {
      const Outcome out = lookUp(c.host, 443, c.limitMs);
      EXPECT_EQ(out.addresses, c.addresses) << c.host;
      EXPECT_EQ(out.why, c.why) << c.host;
      EXPECT_GE(out.ms, c.atLeastMs) << c.host;
      EXPECT_LE(out.ms, c.atMostMs) << c.host;
    }
  });
}

// A name that the hosts file answers first is resolved on the caller's
// thread, even with no time left, and every call reads the file as it is
// now; where nsswitch.conf asks the name servers first, it waits for them.
TEST(ResolverNetworkTest, HostsFileNamesNeedNoLookupThread) {
  withNameServer([](NameServer& server) {
    ASSERT_EQ(overlayEtcFile("hosts", "192.0.2.9 Batch.Hosts.Test batch\n"), "");
    EXPECT_EQ(lookUp("batch.hosts.test", 443, 0).addresses,
              std::vector<std::string>{"192.0.2.9:443"});
    EXPECT_EQ(lookUp("batch", 443, 1000).addresses, std::vector<std::string>{"192.0.2.9:443"});
    EXPECT_EQ(lookupCounts().threads, 0);
    EXPECT_EQ(server.queries("batch.hosts.test."), 0);

    // Rewritten in place: the new address, at once.
    {
      std::ofstream hosts("/etc/hosts", std::ios::trunc);
      hosts << "# moved\n192.0.2.10 batch.hosts.test\n";
    }
    EXPECT_EQ(lookUp("batch.hosts.test", 443, 0).addresses,
              std::vector<std::string>{"192.0.2.10:443"});

    {
      std::ofstream nsswitch("/etc/nsswitch.conf", std::ios::trunc);  // the child's own copy
      nsswitch << "hosts: dns files\n";
    }
    const Outcome asked = lookUp("batch.hosts.test", 443, 300);
    EXPECT_EQ(asked.why, ResolveError::kTimedOut) << "the silent name server comes first";
    EXPECT_EQ(lookupCounts().threads, 1);
  });
}

// Against a server that never answers: 1000 calls of 50 ms from 40
// threads at once, under a limit of 1024 descriptors. The lookups outlive
// their callers by seconds; what they hold must not grow with the calls.
TEST(ResolverNetworkTest, ManyShortCallsStayBoundedInTimeThreadsAndDescriptors) {
  withNameServer([](NameServer&) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

    constexpr int kCallers = 40;
    constexpr int kCallsEach = 25;
    constexpr int kLimitMs = 50;
    const int baseThreads = threadCount();
    const int baseDescriptors = descriptorCount();

    std::atomic<bool> calling{true};
    int mostThreads = 0, mostDescriptors = 0;
    std::thread sampler([&] {
      for (int i = 0; i < 20000 && calling.load(); ++i) {
        mostThreads = std::max(mostThreads, threadCount());
        mostDescriptors = std::max(mostDescriptors, descriptorCount());
        std::this_thread::sleep_for(milliseconds(2));
      }
    });

    std::mutex mutex;
    std::map<ResolveError, int> reasons;
    long slowest = 0;
    int overruns = 0;
    const auto stopStarting = Clock::now() + std::chrono::seconds(15);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int k = 0; k < kCallsEach && Clock::now() < stopStarting; ++k) {
          const Outcome out = lookUp("n" + std::to_string(t) + "-" + std::to_string(k) +
                                         ".silent.test.", 443, kLimitMs);
          std::lock_guard<std::mutex> lock(mutex);
          ++reasons[out.why];
          slowest = std::max(slowest, out.ms);
          if (out.ms > kLimitMs + 500) ++overruns;
        }
      });
    }
    for (std::thread& t : callers) t.join();
    calling = false;
    sampler.join();

    EXPECT_EQ(reasons[ResolveError::kTimedOut], kCallers * kCallsEach)
        << "not found " << reasons[ResolveError::kNotFound] << ", busy "
        << reasons[ResolveError::kBusy] << ", answered " << reasons[ResolveError::kNone];
    EXPECT_EQ(overruns, 0) << "the slowest call took " << slowest << " ms";
    // While calling: the callers, the sampler and the lookup threads; one
    // eventfd per caller, and what each running lookup opens (its socket to
    // the server, the hosts file, nsswitch.conf).
    EXPECT_LE(mostThreads, baseThreads + kCallers + 1 + kLookupThreads);
    EXPECT_LE(mostDescriptors, baseDescriptors + kCallers + 3 * kLookupThreads);
    // Afterwards: the lookup threads, still waiting for the server, and
    // their sockets.
    EXPECT_LE(threadCount(), baseThreads + kLookupThreads);
    EXPECT_LE(descriptorCount(), baseDescriptors + 3 * kLookupThreads);
    std::printf("calls: %d, slowest %ld ms; most threads %d (base %d), most descriptors %d "
                "(base %d); after: %d threads, %d descriptors\n",
                kCallers * kCallsEach, slowest, mostThreads, baseThreads, mostDescriptors,
                baseDescriptors, threadCount(), descriptorCount());
  });
}

// Every lookup thread busy and every place in the queue taken: the next
// name is refused at once. A name already in the queue is still shared,
// and names whose callers all gave up leave the queue.
TEST(ResolverNetworkTest, FullQueueIsRefusedAtOnce) {
  withNameServer([](NameServer&) {
    const int holders = kLookupThreads + static_cast<int>(kPendingLookups);
    std::vector<Outcome> held(static_cast<size_t>(holders));
    std::vector<std::thread> callers;
    for (int i = 0; i < holders; ++i) {
      callers.emplace_back([&held, i] {
        held[static_cast<size_t>(i)] = lookUp("q" + std::to_string(i) + ".silent.test.", 443, 1500);
      });
    }
    const bool full = waitUntil(
        [] {
          const auto counts = lookupCounts();
          return counts.running == kLookupThreads && counts.pending == kPendingLookups;
        },
        milliseconds(1200));
    EXPECT_TRUE(full) << "running " << lookupCounts().running << ", pending "
                      << lookupCounts().pending;
    if (full) {
      const Outcome refused = lookUp("one-more.silent.test.", 443, 1000);
      EXPECT_EQ(refused.why, ResolveError::kBusy);
      EXPECT_LT(refused.ms, 200);
      const Outcome shared = lookUp("q" + std::to_string(holders - 1) + ".silent.test.", 443, 100);
      EXPECT_EQ(shared.why, ResolveError::kTimedOut);
    }
    for (std::thread& t : callers) t.join();
    for (const Outcome& out : held) EXPECT_EQ(out.why, ResolveError::kTimedOut);

    const auto counts = lookupCounts();
    EXPECT_EQ(counts.pending, 0u);
    EXPECT_EQ(counts.waiters, 0u);
    EXPECT_EQ(counts.running, kLookupThreads) << "the first names still wait for the server";
    const Outcome queued = lookUp("after.silent.test.", 443, 100);
    EXPECT_EQ(queued.why, ResolveError::kTimedOut);
  });
}

// Callers of one name, each for a port of its own, get one lookup between
// them: the server sees as many queries as for a name looked up alone.
TEST(ResolverNetworkTest, CallersOfOneNameShareItsLookup) {
  withNameServer([](NameServer& server) {
    const Outcome alone = lookUp("slow-alone.answer.test.", 443, 3000);
    ASSERT_EQ(alone.why, ResolveError::kNone);
    const int queriesAlone = server.queries("slow-alone.");
    ASSERT_GE(queriesAlone, 1);

    constexpr int kCallers = 8;
    std::vector<Outcome> outcomes(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&outcomes, i] {
        outcomes[static_cast<size_t>(i)] = lookUp("slow-shared.answer.test.", 1000 + i, 3000);
      });
    }
    for (std::thread& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) {
      const Outcome& out = outcomes[static_cast<size_t>(i)];
      EXPECT_EQ(out.why, ResolveError::kNone);
      EXPECT_EQ(out.addresses,
                std::vector<std::string>{std::string(kSlowAnswer) + ":" + std::to_string(1000 + i)});
    }
    EXPECT_EQ(server.queries("slow-shared."), queriesAlone);
  });
}

// A child forked while a lookup is under way: the parent's caller gets its
// answer when the server gives it, not when the child ends; the child looks
// names up with threads of its own (its parent's do not exist in it).
TEST(ResolverNetworkTest, ChildForkedDuringALookupNeitherHoldsItNorSharesThePool) {
  withNameServer([](NameServer& server) {
    Outcome parent;
    std::thread caller([&parent] { parent = lookUp("slow-parent.answer.test.", 443, 3000); });
    ASSERT_TRUE(waitUntil([&] { return server.queries("slow-parent.") > 0; }, milliseconds(2000)));

    std::fflush(nullptr);
    const auto forked = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
      const Outcome own = lookUp("slow-child.answer.test.", 443, 3000);
      const bool answered = own.why == ResolveError::kNone &&
                            own.addresses == std::vector<std::string>{std::string(kSlowAnswer) + ":443"};
      std::this_thread::sleep_until(forked + milliseconds(1500));
      _exit(answered ? 0 : 3);
    }
    caller.join();
    ASSERT_GE(child, 0) << std::strerror(errno);
    EXPECT_EQ(parent.why, ResolveError::kNone);
    EXPECT_EQ(parent.addresses, std::vector<std::string>{std::string(kSlowAnswer) + ":443"});
    EXPECT_LT(parent.ms, 1200) << "the parent's call waited for its child";
    const int status = reap(child, milliseconds(5000));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's own lookup failed (status " << status << ")";
  });
}

void* waitForSilentName(void*) {
  lookUp("cancelled.silent.test.", 443, 10000);
  return nullptr;
}

// A caller cancelled while it waits: it ends at once, its descriptor is
// closed, nothing is left registered, and fork and lookups still work.
TEST(ResolverNetworkTest, CancelledCallerLeavesNothingBehind) {
  withNameServer([](NameServer& server) {
    pthread_t waiter;
    ASSERT_EQ(pthread_create(&waiter, nullptr, waitForSilentName, nullptr), 0);
    ASSERT_TRUE(waitUntil(
        [&] { return server.queries("cancelled.") > 0 && lookupCounts().waiters == 1; },
        milliseconds(2000)));
    const int descriptors = descriptorCount();

    ASSERT_EQ(pthread_cancel(waiter), 0);
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 2;
    void* result = nullptr;
    ASSERT_EQ(pthread_timedjoin_np(waiter, &result, &limit), 0) << "the cancelled caller hangs";
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(lookupCounts().waiters, 0u);
    EXPECT_EQ(descriptorCount(), descriptors - 1) << "its eventfd";

    // The cancelled call let go of the fork guard: fork does not wait for it.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GE(child, 0);
    EXPECT_EQ(reap(child, milliseconds(5000)), 0);
    const Outcome after = lookUp("slow-after.answer.test.", 443, 3000);
    EXPECT_EQ(after.why, ResolveError::kNone);
  });
}

}  // namespace

namespace {

// A batch whose items wait for the lookup threads: the batch polls their
// lookups with everything else, so a slow answer, a refusal and silence
// each end their own item, the silent one at its own limit, and the batch
// takes as long as its slowest item, not their sum.
TEST(ResolverNetworkTest, BatchWaitsForLookupsWithItsOtherExchanges) {
  withNameServer([](NameServer&) {
    cvssl_options* o = cvssl_options_new();
    ASSERT_EQ(cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, pkiPath("client.pem").c_str()),
              CVSSL_OK);
    // Each item's limit leaves the slow answers (400 ms for each query, the
    // A and the AAAA) room to come even in an instrumented build.
    ASSERT_EQ(cvssl_options_set_long(o, CVSSL_OPT_TIMEOUT_MS, 1500), CVSSL_OK);
    cvssl_multi* multi = cvssl_multi_new();
    const char* hosts[] = {"slow.batch.test.", "missing.batch.test.", "silent.batch.test.",
                           "slow.batch.test."};
    for (const char* host : hosts) {
      ASSERT_EQ(cvssl_multi_add(multi, o, host, 443, "x", 1, nullptr), CVSSL_OK);
    }
    const auto start = Clock::now();
    ASSERT_EQ(cvssl_multi_run(multi, 5000, 4), CVSSL_OK);
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    const int expected[][2] = {
        // The answer's address is not routed here: resolved, then not connected.
        {CVSSL_E_CONNECT, CVSSL_PHASE_CONNECT},
        {CVSSL_E_RESOLVE, CVSSL_PHASE_RESOLVE},
        {CVSSL_E_TIMEOUT, CVSSL_PHASE_RESOLVE},
        {CVSSL_E_CONNECT, CVSSL_PHASE_CONNECT},
    };
    for (size_t i = 0; i < std::size(hosts); ++i) {
      const cvssl_reply* reply = nullptr;
      cvssl_failure failure{};
      failure.size = sizeof failure;
      EXPECT_EQ(cvssl_multi_result(multi, i, &reply, &failure), expected[i][0])
          << hosts[i] << ": " << failure.message;
      EXPECT_EQ(failure.phase, expected[i][1]) << hosts[i];
      EXPECT_EQ(failure.request_sent, CVSSL_REQUEST_NONE) << hosts[i];
    }
    // One after another they would take the two slow lookups and the
    // silent one's whole limit: 2300 ms at least.
    EXPECT_GE(ms, 1450);
    EXPECT_LT(ms, 2200) << "the items waited one after another";
    cvssl_multi_free(multi);
    cvssl_options_free(o);
  });
}

}  // namespace
