// soak_client: many sequential cv_send transactions in one process, with the
// process's open descriptors and resident memory measured along the way.
// bench/soak.sh runs it against the test server and judges the figures.
//
//   soak_client CALLS WARMUP PEM HOST PORT
//
// Every call sends "<soak n=N/>" to a server in echo mode; a call fails when
// the reply is not exactly that request. Prints three measurement lines,
// after 0 calls, after WARMUP calls and after CALLS calls:
//   measure label=start calls=0 fds=F rss_kib=R failed=0
// and a last line "done calls=C failed=N". The first failure's text goes to
// standard error. Exits 0 when it could run at all, whatever failed: the
// caller judges the figures.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "cvssl/cvssl.h"

namespace {

// Entries of /proc/self/fd, less the one that reading the folder opens.
long openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;
}

// VmRSS from /proc/self/status, in KiB.
long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void measure(const char* label, long calls, long failed) {
  std::printf("measure label=%s calls=%ld fds=%ld rss_kib=%ld failed=%ld\n", label, calls,
              openFds(), residentKib(), failed);
  std::fflush(stdout);
}

bool parseCount(const char* text, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 0;
  long warmup = 0;
  long port = 0;
  if (argc != 6 || !parseCount(argv[1], calls) || !parseCount(argv[2], warmup) ||
      !parseCount(argv[5], port) || warmup > calls || port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: %s CALLS WARMUP PEM HOST PORT (WARMUP <= CALLS)\n", argv[0]);
    return 2;
  }
  const char* pem = argv[3];
  const char* host = argv[4];

  static char reply[16385];  // one TLS record and the terminator
  long failed = 0;
  measure("start", 0, failed);
  if (warmup == 0) measure("warmup", 0, failed);
  for (long n = 1; n <= calls; ++n) {
    char request[64];
    std::snprintf(request, sizeof request, "<soak n=%ld/>", n);
    cv_send(request, pem, host, static_cast<int>(port), reply, sizeof reply);
    if (std::strcmp(reply, request) != 0) {
      if (failed == 0) std::fprintf(stderr, "call %ld failed: %s\n", n, reply);
      ++failed;
    }
    if (n == warmup) measure("warmup", n, failed);
  }
  measure("end", calls, failed);
  std::printf("done calls=%ld failed=%ld\n", calls, failed);
  return 0;
}
