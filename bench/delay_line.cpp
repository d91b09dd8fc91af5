// delay_line: a fixed-delay link between two network namespaces, in user
// space, for measuring how many round trips a transaction takes.
//
//   delay_line --client-ns NAME --server-ns NAME [--dev NAME] [--delay-ms N]
//              [--queue-kib N] [--ready-file PATH]
//
// It opens a TUN device called --dev (default cvdl0) in each of the two
// namespaces (NAME as made by `ip netns add`, or a path to a namespace
// file), point to point and without packet information, so that each read
// is one bare IP packet. Every packet read from one device is written to the
// other --delay-ms milliseconds (default 25, one way) after it was read: a
// round trip across the line takes twice that, in the order sent. Each
// direction queues at most --queue-kib KiB (default 8192); a packet that
// would go beyond that is dropped and counted, as a router's full buffer
// drops the newest packet, so the delay stays what was asked for and the
// memory stays bounded.
//
// The devices are made down and without addresses: the caller sets them up
// with ip(8) once --ready-file exists (it holds "ready"). SIGTERM or SIGINT
// stops the line, and so does the end of the process that started it; the
// devices go with it. On the way out it prints the counts of each direction
// on standard error: packets and bytes relayed, drops, the fullest queue
// and how late the latest packet went out against its due time.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The largest packet a TUN device hands over without offloads, with room
// to spare: a read never truncates.
constexpr size_t kMaxPacket = 65536;
// Packets taken from one device per wake-up, so that a busy direction cannot
// hold back the other one's due writes.
constexpr int kReadBurst = 64;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "delay_line: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// A descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_;
};

struct Options {
  std::string clientNs;
  std::string serverNs;
  std::string dev = "cvdl0";
  long delayMs = 25;
  long queueKib = 8192;
  std::string readyFile;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: delay_line --client-ns NAME --server-ns NAME [--dev NAME] "
               "[--delay-ms N] [--queue-kib N] [--ready-file PATH]\n");
  std::exit(2);
}

long parseNumber(const char* text, long low, long high, const char* name) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < low || n > high) {
    fail(std::string("bad ") + name + ": " + text);
  }
  return n;
}

Options parseOptions(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (name == "--client-ns") {
      opt.clientNs = value;
    } else if (name == "--server-ns") {
      opt.serverNs = value;
    } else if (name == "--dev") {
      opt.dev = value;
    } else if (name == "--delay-ms") {
      opt.delayMs = parseNumber(value, 0, 60000, "--delay-ms");
    } else if (name == "--queue-kib") {
      opt.queueKib = parseNumber(value, 64, 1L << 20, "--queue-kib");
    } else if (name == "--ready-file") {
      opt.readyFile = value;
    } else {
      usage();
    }
  }
  if (opt.clientNs.empty() || opt.serverNs.empty()) usage();
  if (opt.dev.empty() || opt.dev.size() >= IFNAMSIZ) fail("bad --dev: " + opt.dev);
  return opt;
}

// A TUN device made inside the network namespace `ns`. The device belongs to
// the namespace its descriptor was opened in, so the thread enters `ns` for
// the open and goes back to `home` at once.
Fd openTunIn(const std::string& ns, const std::string& dev, int home) {
  const std::string path = ns.find('/') == std::string::npos ? "/var/run/netns/" + ns : ns;
  Fd nsFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (nsFd.get() < 0) failErrno("cannot open the namespace " + path);
  if (setns(nsFd.get(), CLONE_NEWNET) != 0) failErrno("cannot enter the namespace " + path);
  Fd tun(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  const int openErrno = errno;
  int made = -1;
  int madeErrno = 0;
  if (tun.get() >= 0) {
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, dev.c_str(), dev.size());
    made = ioctl(tun.get(), TUNSETIFF, &ifr);
    madeErrno = errno;
  }
  if (setns(home, CLONE_NEWNET) != 0) failErrno("cannot go back to the first namespace");
  if (tun.get() < 0) {
    errno = openErrno;
    failErrno("cannot open /dev/net/tun in " + path);
  }
  if (made != 0) {
    errno = madeErrno;
    failErrno("cannot make the TUN device " + dev + " in " + path);
  }
  return tun;
}

void writeReadyFile(const std::string& path) {
  // Written under another name and renamed, so that a reader never sees
  // the file half written.
  const std::string partial = path + ".partial";
  Fd fd(open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) failErrno("cannot write " + partial);
  static const char kReady[] = "ready\n";
  if (write(fd.get(), kReady, sizeof kReady - 1) != static_cast<ssize_t>(sizeof kReady - 1)) {
    failErrno("cannot write " + partial);
  }
  if (rename(partial.c_str(), path.c_str()) != 0) failErrno("cannot rename " + partial);
}

struct Packet {
  Clock::time_point due;
  std::vector<unsigned char> bytes;
};

// One direction of the line: packets read from `from`, written to `to` once
// due.
class Direction {
 public:
  Direction(const char* name, int from, int to, Clock::duration delay, size_t limit)
      : name_(name), from_(from), to_(to), delay_(delay), limit_(limit) {}

  int from() const { return from_; }

  // Queues up to kReadBurst waiting packets, each due a delay after its read.
  void take() {
    for (int n = 0; n < kReadBurst; ++n) {
      const ssize_t got = read(from_, buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        failErrno(std::string("read (") + name_ + ")");
      }
      if (got == 0) return;
      const auto size = static_cast<size_t>(got);
      if (queued_ + size > limit_) {
        ++dropped_;
        continue;
      }
      queue_.push_back(Packet{Clock::now() + delay_,
                              std::vector<unsigned char>(buffer_.begin(), buffer_.begin() + got)});
      queued_ += size;
      peak_ = std::max(peak_, queued_);
    }
  }

  // Writes every packet that is due by `now`, oldest first.
  void release(Clock::time_point now) {
    while (!queue_.empty() && queue_.front().due <= now) {
      Packet& p = queue_.front();
      ssize_t put;
      do {
        put = write(to_, p.bytes.data(), p.bytes.size());
      } while (put < 0 && errno == EINTR);
      // A device that is down or has no room refuses the packet; that is a
      // loss on the wire, not a reason to stop the line.
      if (put == static_cast<ssize_t>(p.bytes.size())) {
        ++packets_;
        bytes_ += p.bytes.size();
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - p.due);
        maxLateUs_ = std::max(maxLateUs_, static_cast<long long>(late.count()));
      } else {
        ++refused_;
      }
      queued_ -= p.bytes.size();
      queue_.pop_front();
    }
  }

  std::optional<Clock::time_point> nextDue() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().due;
  }

  void report() const {
    std::fprintf(stderr,
                 "delay_line: %s: %llu packets, %llu bytes relayed; %llu dropped (queue full), "
                 "%llu refused by the device; fullest queue %zu bytes; at most %lld us late\n",
                 name_, static_cast<unsigned long long>(packets_),
                 static_cast<unsigned long long>(bytes_), static_cast<unsigned long long>(dropped_),
                 static_cast<unsigned long long>(refused_), peak_, maxLateUs_);
  }

 private:
  const char* name_;
  int from_;
  int to_;
  Clock::duration delay_;
  size_t limit_;
  std::deque<Packet> queue_;
  size_t queued_ = 0;
  size_t peak_ = 0;
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t refused_ = 0;
  long long maxLateUs_ = 0;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(kMaxPacket);
};

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parseOptions(argc, argv);

  // Stop signals come through a signalfd, so that the loop sees them between
  // two steps and not in the middle of one. The line also ends with the
  // script that made it, whichever way that script ends.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) failErrno("cannot block signals");
  Fd signals(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) failErrno("signalfd");
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) failErrno("prctl");
  if (getppid() != parent) return 0;  // the parent is already gone

  Fd home(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (home.get() < 0) failErrno("cannot open /proc/self/ns/net");
  const Fd clientTun = openTunIn(opt.clientNs, opt.dev, home.get());
  const Fd serverTun = openTunIn(opt.serverNs, opt.dev, home.get());
  if (!opt.readyFile.empty()) writeReadyFile(opt.readyFile);

  const Clock::duration delay = std::chrono::milliseconds(opt.delayMs);
  const auto limit = static_cast<size_t>(opt.queueKib) * 1024;
  Direction toServer("client to server", clientTun.get(), serverTun.get(), delay, limit);
  Direction toClient("server to client", serverTun.get(), clientTun.get(), delay, limit);

  for (;;) {
    const Clock::time_point now = Clock::now();
    toServer.release(now);
    toClient.release(now);

    // Sleep until the next packet is due or something arrives.
    std::optional<Clock::time_point> due = toServer.nextDue();
    const std::optional<Clock::time_point> other = toClient.nextDue();
    if (!due || (other && *other < *due)) due = other;
    timespec wait{};
    timespec* timeout = nullptr;
    if (due) {
      const auto ns = std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(*due - Clock::now()).count());
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    pollfd fds[3] = {{signals.get(), POLLIN, 0},
                     {toServer.from(), POLLIN, 0},
                     {toClient.from(), POLLIN, 0}};
    const int ready = ppoll(fds, 3, timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failErrno("ppoll");
    }
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
        (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      fail("a TUN device failed");
    }
    if ((fds[1].revents & POLLIN) != 0) toServer.take();
    if ((fds[2].revents & POLLIN) != 0) toClient.take();
  }
  toServer.report();
  toClient.report();
  return 0;
}
