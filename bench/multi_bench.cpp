// A batch of transactions from one thread: cvssl_send in a row beside
// cvssl_multi, and what a batch costs in CPU time and memory.
//
//   multi_bench sequential N PEM HOST PORT [--fast-open] [--times]
//   multi_bench multi N PEM HOST PORT --concurrency C [--fast-open]
//
// Both make one untimed cvssl_send first (it loads the client context, gets
// the session the batch resumes and, with --fast-open, the server's Fast
// Open cookie), then time N transactions with the same options: cvssl_send
// N times in a row, or one cvssl_multi of N exchanges with at most C at
// once. --fast-open sets CVSSL_OPT_TCP_FAST_OPEN; --times prints the
// duration of each sequential transaction (microseconds, one per line)
// before the summary. The summary is one line of NAME=VALUE fields:
//
//   wall_ms        the whole batch, from the first call to the last outcome
//   cpu_ms         CPU time of this process over it (user and system, every
//                  thread: the library's name lookups run on threads of
//                  their own)
//   cpu_us_per_tx  cpu_ms over N
//   resumed        transactions whose handshake resumed a session
//   rss_kib        resident memory before the batch
//   peak_rss_kib   resident memory at its peak during the batch (VmHWM,
//                  reset before the batch; "reset=0" when the kernel could
//                  not reset it, so the peak may be older)
//   heap_kib       heap in use (malloc) once the batch has its outcomes,
//                  beyond what was in use before it: what the finished
//                  batch holds until it is freed
//
// The trust store is whatever OpenSSL's default verify locations say
// (SSL_CERT_FILE, SSL_CERT_DIR). A failed transaction stops the run with
// its failure on standard error and exit status 1, so that a broken setup
// never passes for a fast one. run_batch_bench.sh drives this and prints
// the table.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cvssl/cvssl.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "<request type=\"ping\" id=\"1\"/>";
// The bound of a whole batch: far beyond what a working one takes.
constexpr int kBatchTimeoutMs = 600000;

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;
struct ReplyFree {
  void operator()(cvssl_reply* r) const { cvssl_reply_free(r); }
};
using ReplyPtr = std::unique_ptr<cvssl_reply, ReplyFree>;
struct MultiFree {
  void operator()(cvssl_multi* m) const { cvssl_multi_free(m); }
};
using MultiPtr = std::unique_ptr<cvssl_multi, MultiFree>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "multi_bench: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void failTransaction(const std::string& which, int code,
                                  const cvssl_failure& failure) {
  fail(which + ": " + cvssl_strerror(code) + ": " + failure.message);
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process so far (user and system), in milliseconds.
double processCpuMilliseconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) fail("getrusage failed");
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long statusKib(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) fail("cannot read /proc/self/status");
  const size_t length = std::strlen(field);
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      kib = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  if (kib < 0) fail(std::string("no ") + field + " in /proc/self/status");
  return kib;
}

// Sets the peak resident size (VmHWM) back to the resident size now; false
// where the kernel does not allow it (before Linux 4.0).
bool resetPeakResident() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "we");
  if (refs == nullptr) return false;
  const bool written = std::fputs("5", refs) >= 0;
  return std::fclose(refs) == 0 && written;
}

long heapInUseKib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

struct Settings {
  std::string mode;
  int count = 0;
  const char* pem = nullptr;
  const char* host = nullptr;
  int port = 0;
  int concurrency = 0;
  bool fastOpen = false;
  bool times = false;
};

OptionsPtr makeOptions(const Settings& s) {
  OptionsPtr options(cvssl_options_new());
  if (!options) fail("cvssl_options_new: out of memory");
  if (cvssl_options_set_string(options.get(), CVSSL_OPT_CERT_FILE, s.pem) != CVSSL_OK) {
    fail("cannot set CVSSL_OPT_CERT_FILE");
  }
  if (s.fastOpen &&
      cvssl_options_set_long(options.get(), CVSSL_OPT_TCP_FAST_OPEN, 1) != CVSSL_OK) {
    fail("this libcvssl does not take CVSSL_OPT_TCP_FAST_OPEN");
  }
  return options;
}

// One cvssl_send; returns whether it resumed.
bool sendOne(const cvssl_options* options, const Settings& s, const std::string& which) {
  cvssl_reply* raw = nullptr;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  const int code = cvssl_send(options, s.host, s.port, kRequest, sizeof kRequest - 1, &raw,
                              &failure);
  ReplyPtr reply(raw);
  if (code != CVSSL_OK) failTransaction(which, code, failure);
  size_t length = 0;
  const unsigned char* body = cvssl_reply_body(reply.get(), &length);
  if (length == 0 || body[0] != '<') fail(which + ": the reply is not the server's text");
  return cvssl_reply_resumed(reply.get()) == 1;
}

struct Outcome {
  double wallMs = 0;
  double cpuMs = 0;
  int resumed = 0;
  long heapKib = 0;
};

Outcome runSequential(const cvssl_options* options, const Settings& s) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(s.count));
  Outcome out;
  const long heapBefore = heapInUseKib();
  const double cpuStart = processCpuMilliseconds();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < s.count; ++i) {
    const Clock::time_point one = Clock::now();
    out.resumed += sendOne(options, s, "transaction " + std::to_string(i)) ? 1 : 0;
    times.push_back(millisecondsSince(one) * 1000);
  }
  out.wallMs = millisecondsSince(start);
  out.cpuMs = processCpuMilliseconds() - cpuStart;
  out.heapKib = heapInUseKib() - heapBefore;
  if (s.times) {
    for (double us : times) std::printf("%.1f\n", us);
  }
  return out;
}

Outcome runMulti(const cvssl_options* options, const Settings& s) {
  Outcome out;
  const long heapBefore = heapInUseKib();
  const double cpuStart = processCpuMilliseconds();
  const Clock::time_point start = Clock::now();
  MultiPtr multi(cvssl_multi_new());
  if (!multi) fail("cvssl_multi_new: out of memory");
  for (int i = 0; i < s.count; ++i) {
    const int code = cvssl_multi_add(multi.get(), options, s.host, s.port, kRequest,
                                     sizeof kRequest - 1, nullptr);
    if (code != CVSSL_OK) fail(std::string("cvssl_multi_add: ") + cvssl_strerror(code));
  }
  const int code = cvssl_multi_run(multi.get(), kBatchTimeoutMs, s.concurrency);
  if (code != CVSSL_OK) fail(std::string("cvssl_multi_run: ") + cvssl_strerror(code));
  out.wallMs = millisecondsSince(start);
  out.cpuMs = processCpuMilliseconds() - cpuStart;
  out.heapKib = heapInUseKib() - heapBefore;
  if (cvssl_multi_count(multi.get()) != static_cast<size_t>(s.count)) {
    fail("cvssl_multi_count does not give the count added");
  }
  for (int i = 0; i < s.count; ++i) {
    const cvssl_reply* reply = nullptr;
    cvssl_failure failure{};
    failure.size = sizeof failure;
    const int result = cvssl_multi_result(multi.get(), static_cast<size_t>(i), &reply, &failure);
    const std::string which = "exchange " + std::to_string(i) + " of the batch";
    if (result != CVSSL_OK) failTransaction(which, result, failure);
    size_t length = 0;
    const unsigned char* body = cvssl_reply_body(reply, &length);
    if (length == 0 || body[0] != '<') fail(which + ": the reply is not the server's text");
    out.resumed += cvssl_reply_resumed(reply) == 1 ? 1 : 0;
  }
  return out;
}

int parseNumber(const char* text, long low, long high, const char* what) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < low || n > high) {
    fail(std::string("bad ") + what + ": " + text);
  }
  return static_cast<int>(n);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: multi_bench sequential N PEM HOST PORT [--fast-open] [--times]\n"
               "       multi_bench multi N PEM HOST PORT --concurrency C [--fast-open]\n");
  std::exit(2);
}

Settings parseSettings(int argc, char** argv) {
  if (argc < 6) usage();
  Settings s;
  s.mode = argv[1];
  if (s.mode != "sequential" && s.mode != "multi") usage();
  s.count = parseNumber(argv[2], 1, 1000000, "count");
  s.pem = argv[3];
  s.host = argv[4];
  s.port = parseNumber(argv[5], 1, 65535, "port");
  for (int i = 6; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--fast-open") {
      s.fastOpen = true;
    } else if (name == "--times" && s.mode == "sequential") {
      s.times = true;
    } else if (name == "--concurrency" && s.mode == "multi" && i + 1 < argc) {
      s.concurrency = parseNumber(argv[++i], 1, 1024, "concurrency");
    } else {
      usage();
    }
  }
  if (s.mode == "multi" && s.concurrency == 0) usage();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parseSettings(argc, argv);
  const OptionsPtr options = makeOptions(s);
  sendOne(options.get(), s, "the untimed first transaction");

  const bool reset = resetPeakResident();
  const long rssBefore = statusKib("VmRSS");
  const Outcome out = s.mode == "multi" ? runMulti(options.get(), s) : runSequential(options.get(), s);
  const long peak = statusKib("VmHWM");

  std::printf(
      "mode=%s n=%d concurrency=%d fast_open=%d wall_ms=%.1f cpu_ms=%.1f cpu_us_per_tx=%.1f "
      "resumed=%d rss_kib=%ld peak_rss_kib=%ld reset=%d heap_kib=%ld\n",
      s.mode.c_str(), s.count, s.mode == "multi" ? s.concurrency : 1, s.fastOpen ? 1 : 0,
      out.wallMs, out.cpuMs, out.cpuMs * 1000 / s.count, out.resumed, rssBefore, peak,
      reset ? 1 : 0, out.heapKib);
  return 0;
}
