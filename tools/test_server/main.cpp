// cv_test_server: the transaction server that the tests talk to.
//
// It listens on one TCP port, serves every connection on a thread of its
// own and behaves according to --mode: well-behaved replies, replies cut or
// stretched in every way a client has to cope with, connections that stall,
// close or reset at awkward moments, streams of records without data, and
// plain-TCP peers that do not speak TLS at all. Once listening it prints
// the port number on the first line of standard output; it runs until
// SIGTERM or SIGINT (or --max-conn connections) and then exits with status 0.
//
// options.cpp reads the command line, server.cpp listens and accepts, and
// modes.cpp holds one handler per mode.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "modes.h"
#include "options.h"
#include "server.h"

using namespace cv_test_server;

int main(int argc, char** argv) {
  Options opt = parseOptions(argc, argv);

  // SIGTERM and SIGINT are taken through a signalfd by the accepting
  // thread; blocked here, before any other thread exists, they stay blocked
  // in every connection thread. Writes to vanished peers report EPIPE.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) fatal("cannot block signals");
  const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) fatal(std::string("signalfd: ") + std::strerror(errno));
  signal(SIGPIPE, SIG_IGN);

  // A test that dies (an abort, a sanitizer's report) cannot stop its
  // server: with --exit-with-parent the kernel sends SIGTERM when the
  // process that started this one ends, and the server stops as it would on
  // a test's own SIGTERM.
  if (opt.exitWithParent) {
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fatal("cannot ask to end with the parent");
    if (getppid() != parent) return 0;  // the parent ended already
  }

  cvssl_internal::SslCtxPtr ctx;
  if (opt.mode->tls || opt.fixedFirst != 0) ctx = makeContext(opt);

  const int listenFd = listenOn(opt);
  const uint16_t port = boundPort(listenFd);
  if (!opt.portFile.empty()) writePortFile(opt.portFile, port);
  if (!opt.countFile.empty()) writeNumberFile(opt.countFile, 0);
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  {
    Server server(std::move(opt), std::move(ctx), listenFd, signalFd);
    server.run();
  }
  close(signalFd);
  return 0;
}
