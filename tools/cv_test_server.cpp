// cv_test_server: the transaction server that the tests talk to.
//
// It listens on one TCP port, serves every connection on a thread of its
// own and behaves according to --mode: well-behaved replies, replies cut or
// stretched in every way a client has to cope with, connections that stall,
// close or reset at awkward moments, and plain-TCP peers that do not speak
// TLS at all. Once listening it prints the port number on the first line of
// standard output; it runs until SIGTERM or SIGINT (or --max-conn
// connections) and then exits with status 0.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ssl_handles.h"

namespace {

using cvssl_internal::SslCtxPtr;
using cvssl_internal::SslPtr;

enum class Mode {
  Fixed,
  Echo,
  OneChar,
  NoLt,
  Close,
  Silent,
  Delay,
  Bytes,
  Records,
  Reset,
  Hold,
  Drip,
  ResetMid,
  Flood,
  CloseEarly,
  RawSilent,
  RawClose,
  RawReset,
  RawText,
  RawAlert,
};

struct ModeName {
  const char* name;
  Mode mode;
};

constexpr ModeName kModes[] = {
    {"fixed", Mode::Fixed},         {"echo", Mode::Echo},
    {"one-char", Mode::OneChar},    {"no-lt", Mode::NoLt},
    {"close", Mode::Close},         {"silent", Mode::Silent},
    {"delay", Mode::Delay},         {"bytes", Mode::Bytes},
    {"records", Mode::Records},     {"reset", Mode::Reset},
    {"hold", Mode::Hold},           {"drip", Mode::Drip},
    {"reset-mid", Mode::ResetMid},  {"flood", Mode::Flood},
    {"close-early", Mode::CloseEarly},
    {"raw-silent", Mode::RawSilent}, {"raw-close", Mode::RawClose},
    {"raw-reset", Mode::RawReset},  {"raw-text", Mode::RawText},
    {"raw-alert", Mode::RawAlert},
};

bool isRaw(Mode mode) {
  switch (mode) {
    case Mode::RawSilent:
    case Mode::RawClose:
    case Mode::RawReset:
    case Mode::RawText:
    case Mode::RawAlert:
      return true;
    default:
      return false;
  }
}

constexpr size_t kDefaultBytes = 4096;
constexpr size_t kDefaultFloodBytes = size_t{256} << 20;
constexpr int kDefaultDelayMs = 2000;
constexpr int kDripIntervalMs = 500;
// How long a closing connection waits for the peer's own close before it
// gives up; reading until then keeps unread input from turning the close
// into a reset.
constexpr int kLingerMs = 2000;
constexpr char kRawText[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
// A TLS record: alert, version 3.1, length 2, fatal, handshake_failure.
constexpr unsigned char kFatalAlert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string cert;
  std::string key;
  std::string ca;
  Mode mode = Mode::Fixed;
  std::string reply = "<reply status=\"ok\"/>";
  std::optional<size_t> bytes;
  size_t records = 2;
  std::optional<int> delayMs;
  int tlsMin = TLS1_VERSION;
  int tlsMax = 0;  // 0: the highest the library offers
  std::optional<int> secLevel;
  uint64_t maxConn = 0;
  std::string portFile;
  bool quiet = false;

  int replyDelayMs() const {
    return delayMs.value_or(mode == Mode::Delay ? kDefaultDelayMs : 0);
  }
  size_t byteCount() const {
    return bytes.value_or(mode == Mode::Flood ? kDefaultFloodBytes : kDefaultBytes);
  }
};

void usage(FILE* out) {
  std::fputs(
      "usage: cv_test_server [options]\n"
      "  --host ADDR        listen address (default 127.0.0.1; ::1 works)\n"
      "  --port N           listen port (default 0: any free port)\n"
      "  --cert FILE        server certificate, optionally followed by its chain\n"
      "  --key FILE         server private key\n"
      "  --ca FILE          require a client certificate that chains to FILE\n"
      "  --mode MODE        behaviour per connection (default fixed)\n"
      "  --reply TEXT       reply text (default <reply status=\"ok\"/>)\n"
      "  --bytes N          bytes for the bytes (4096) and flood (256 MiB) modes\n"
      "  --records N        records for the records mode (default 2)\n"
      "  --delay-ms N       pause before replying (default 0; 2000 in delay mode)\n"
      "  --tls-min V        lowest TLS version, 1.0 1.1 1.2 1.3 (default 1.0)\n"
      "  --tls-max V        highest TLS version (default: the highest available)\n"
      "  --seclevel N       TLS security level (default 0 when 1.0 or 1.1 is\n"
      "                     allowed, else the library default)\n"
      "  --max-conn N       exit after N connections (default 0: never)\n"
      "  --port-file PATH   write the port number to PATH once listening\n"
      "  --quiet            no per-connection log on standard error\n"
      "modes: fixed echo one-char no-lt close silent delay bytes records reset\n"
      "       hold drip reset-mid flood close-early\n"
      "       raw-silent raw-close raw-reset raw-text raw-alert\n",
      out);
}

[[noreturn]] void badUsage(const std::string& message) {
  std::fprintf(stderr, "cv_test_server: %s (see --help)\n", message.c_str());
  std::exit(2);
}

uint64_t parseNumber(const std::string& option, const std::string& text, uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    badUsage(option + " needs a decimal number, not \"" + text + "\"");
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > max) {
    badUsage(option + " " + text + " is out of range (at most " + std::to_string(max) + ")");
  }
  return value;
}

int parseTlsVersion(const std::string& option, const std::string& text) {
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  badUsage(option + " takes 1.0, 1.1, 1.2 or 1.3, not \"" + text + "\"");
}

Options parseOptions(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--quiet") {
      opt.quiet = true;
      continue;
    }
    if (name == "--help" || name == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) badUsage("unknown option or missing value: " + name);
    const std::string value = argv[++i];
    if (name == "--host") {
      opt.host = value;
    } else if (name == "--port") {
      opt.port = static_cast<uint16_t>(parseNumber(name, value, 65535));
    } else if (name == "--cert") {
      opt.cert = value;
    } else if (name == "--key") {
      opt.key = value;
    } else if (name == "--ca") {
      opt.ca = value;
    } else if (name == "--mode") {
      const auto* found = std::find_if(std::begin(kModes), std::end(kModes),
                                       [&](const ModeName& m) { return value == m.name; });
      if (found == std::end(kModes)) badUsage("unknown mode \"" + value + "\"");
      opt.mode = found->mode;
    } else if (name == "--reply") {
      opt.reply = value;
    } else if (name == "--bytes") {
      opt.bytes = static_cast<size_t>(parseNumber(name, value, SIZE_MAX));
    } else if (name == "--records") {
      opt.records = static_cast<size_t>(parseNumber(name, value, 1u << 20));
      if (opt.records == 0) badUsage("--records needs at least 1");
    } else if (name == "--delay-ms") {
      opt.delayMs = static_cast<int>(parseNumber(name, value, 24u * 3600 * 1000));
    } else if (name == "--tls-min") {
      opt.tlsMin = parseTlsVersion(name, value);
    } else if (name == "--tls-max") {
      opt.tlsMax = parseTlsVersion(name, value);
    } else if (name == "--seclevel") {
      opt.secLevel = static_cast<int>(parseNumber(name, value, 5));
    } else if (name == "--max-conn") {
      opt.maxConn = parseNumber(name, value, UINT64_MAX);
    } else if (name == "--port-file") {
      opt.portFile = value;
    } else {
      badUsage("unknown option " + name);
    }
  }
  if (!isRaw(opt.mode) && (opt.cert.empty() || opt.key.empty())) {
    badUsage("TLS modes need --cert and --key");
  }
  if (opt.tlsMax != 0 && opt.tlsMax < opt.tlsMin) badUsage("--tls-max is below --tls-min");
  return opt;
}

// The oldest entry of this thread's OpenSSL error queue as text; empties the
// queue so that nothing stale is left for the next call.
std::string takeSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no error queued";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "cv_test_server: %s\n", message.c_str());
  std::exit(1);
}

SslCtxPtr makeContext(const Options& opt) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) fatal("SSL_CTX_new: " + takeSslError());

  // TLS 1.0 and 1.1 sign the handshake with MD5/SHA-1, which every
  // security level above 0 refuses; old versions are only offered with it.
  const bool oldVersions = opt.tlsMin <= TLS1_1_VERSION;
  if (opt.secLevel || oldVersions) {
    SSL_CTX_set_security_level(ctx.get(), opt.secLevel.value_or(0));
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), opt.tlsMin) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), opt.tlsMax) != 1) {
    fatal("cannot set the TLS version range: " + takeSslError());
  }
  // Every connection is a fresh, full handshake; no tickets clutter the
  // stream after it.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // Clients of the transaction exchange close without close_notify; treat
  // that as an ordinary end of stream.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

  // The server sends exactly the certificates of --cert, in file order
  // after the first; it never completes a chain from its trust store.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), opt.cert.c_str()) != 1) {
    fatal("cannot load certificate " + opt.cert + ": " + takeSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), opt.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    fatal("cannot load key " + opt.key + " (the first certificate of " + opt.cert +
          " must be the one for this key): " + takeSslError());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    fatal("key " + opt.key + " does not match certificate " + opt.cert + ": " + takeSslError());
  }
  if (!opt.ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), opt.ca.c_str(), nullptr) != 1) {
      fatal("cannot load CA file " + opt.ca + ": " + takeSslError());
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(opt.ca.c_str());
    if (names == nullptr) fatal("no CA names in " + opt.ca + ": " + takeSslError());
    SSL_CTX_set_client_CA_list(ctx.get(), names);  // the context owns the list now
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

int listenOn(const Options& opt) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(opt.port);
  const int rc = getaddrinfo(opt.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) fatal("bad listen address " + opt.host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);

  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) fatal(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    fatal("bind " + opt.host + " port " + port + ": " + std::strerror(errno));
  }
  if (listen(fd, SOMAXCONN) != 0) fatal(std::string("listen: ") + std::strerror(errno));
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fatal(std::string("getsockname: ") + std::strerror(errno));
  }
  const uint16_t port = addr.ss_family == AF_INET6
                            ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                            : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port;
  return ntohs(port);
}

// Writes the port through a temporary file and a rename, so that a reader
// never sees a partial number.
void writePortFile(const std::string& path, uint16_t port) {
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  FILE* file = std::fopen(temp.c_str(), "we");
  if (file == nullptr) fatal("cannot write " + temp + ": " + std::strerror(errno));
  const bool written = std::fprintf(file, "%u\n", static_cast<unsigned>(port)) > 0;
  if (std::fclose(file) != 0 || !written) fatal("cannot write " + temp);
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    fatal("cannot rename " + temp + " to " + path + ": " + std::strerror(errno));
  }
}

// Byte i of the generated bulk replies: '<', then the alphabet over and over.
char patternByte(size_t i) {
  return i == 0 ? '<' : static_cast<char>('a' + (i - 1) % 26);
}

class Server {
 public:
  Server(Options opt, SslCtxPtr ctx, int listenFd, int signalFd)
      : opt_(std::move(opt)), ctx_(std::move(ctx)), listenFd_(listenFd), signalFd_(signalFd) {
    if (pipe2(donePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fatal(std::string("pipe2: ") + std::strerror(errno));
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    close(donePipe_[0]);
    close(donePipe_[1]);
  }

  void run();

 private:
  struct Connection {
    std::thread thread;
    int fd = -1;  // -1 once the connection's thread has closed it
  };

  void acceptOne();
  void reapFinished();
  void stopAll();
  void serve(uint64_t id, int fd);
  void serveTls(uint64_t id, int fd);
  void serveRaw(uint64_t id, int fd);
  bool pause(int ms);
  void closeConnection(uint64_t id, int fd, bool reset);
  void log(uint64_t id, const std::string& message);

  const Options opt_;
  const SslCtxPtr ctx_;
  int listenFd_;
  const int signalFd_;
  int donePipe_[2] = {-1, -1};

  std::mutex mutex_;  // guards connections_[*].fd, stopping_ and logging
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<uint64_t, Connection> connections_;
  uint64_t accepted_ = 0;
};

void Server::log(uint64_t id, const std::string& message) {
  if (opt_.quiet) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "cv_test_server: connection %llu: %s\n",
               static_cast<unsigned long long>(id), message.c_str());
}

// Sleeps for ms milliseconds; returns false early when the server stops.
bool Server::pause(int ms) {
  if (ms <= 0) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Closes a connection's socket, with a TCP reset when asked. The slot is
// cleared under the lock so that stopAll() never touches a reused number.
void Server::closeConnection(uint64_t id, int fd, bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reset) {
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  connections_.at(id).fd = -1;
  close(fd);
}

// Half-closes and reads until the peer closes too (or kLingerMs pass), so
// that input the peer sent late does not make the kernel answer with a reset.
void lingerAndDrain(int fd) {
  shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if (recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

// Reads and discards until the peer goes away (or the server stops, which
// shuts the socket down).
void rawWaitForPeerClose(int fd) {
  char sink[4096];
  for (;;) {
    const ssize_t got = recv(fd, sink, sizeof sink, 0);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

bool rawSendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

void Server::serve(uint64_t id, int fd) {
  try {
    if (isRaw(opt_.mode)) {
      serveRaw(id, fd);
    } else {
      serveTls(id, fd);
    }
  } catch (const std::exception& e) {
    log(id, std::string("failed: ") + e.what());
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.at(id).fd >= 0) {
      connections_.at(id).fd = -1;
      close(fd);
    }
  }
  ERR_clear_error();
  // Tell the accepting thread that this one can be joined. The pipe is
  // non-blocking; should it ever be full, the thread is joined at exit.
  const ssize_t ignored = write(donePipe_[1], &id, sizeof id);
  (void)ignored;
}

void Server::serveRaw(uint64_t id, int fd) {
  char hello[16384];
  switch (opt_.mode) {
    case Mode::RawSilent:
      log(id, "holding without a word");
      rawWaitForPeerClose(fd);
      closeConnection(id, fd, false);
      break;
    case Mode::RawClose:
    case Mode::RawReset: {
      const ssize_t got = recv(fd, hello, sizeof hello, 0);
      const bool reset = opt_.mode == Mode::RawReset;
      log(id, "read " + std::to_string(got) + " bytes, " + (reset ? "resetting" : "closing"));
      if (pause(opt_.replyDelayMs())) closeConnection(id, fd, reset);
      else closeConnection(id, fd, false);
      break;
    }
    case Mode::RawText:
      if (pause(opt_.replyDelayMs())) {
        rawSendAll(fd, kRawText, sizeof kRawText - 1);
        log(id, "sent plain text");
        lingerAndDrain(fd);
      }
      closeConnection(id, fd, false);
      break;
    case Mode::RawAlert: {
      const ssize_t got = recv(fd, hello, sizeof hello, 0);
      if (got > 0 && pause(opt_.replyDelayMs())) {
        rawSendAll(fd, kFatalAlert, sizeof kFatalAlert);
        log(id, "read " + std::to_string(got) + " bytes, sent a handshake_failure alert");
        lingerAndDrain(fd);
      }
      closeConnection(id, fd, false);
      break;
    }
    default:
      closeConnection(id, fd, false);
      break;
  }
}

void Server::serveTls(uint64_t id, int fd) {
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    log(id, "cannot set up the connection: " + takeSslError());
    closeConnection(id, fd, false);
    return;
  }
  if (SSL_accept(ssl.get()) != 1) {
    log(id, "handshake failed: " + takeSslError());
    ssl.reset();
    closeConnection(id, fd, false);
    return;
  }
  log(id, std::string("handshake done, ") + SSL_get_version(ssl.get()) + " " +
              SSL_get_cipher_name(ssl.get()));

  if (opt_.mode == Mode::CloseEarly) {
    ssl.reset();
    closeConnection(id, fd, false);
    return;
  }

  // Every remaining mode starts with one read of the request.
  std::vector<char> request(16384);
  size_t requestSize = 0;
  if (SSL_read_ex(ssl.get(), request.data(), request.size(), &requestSize) != 1) {
    log(id, "no request: " + takeSslError());
    ssl.reset();
    closeConnection(id, fd, false);
    return;
  }
  request.resize(requestSize);
  log(id, "request of " + std::to_string(requestSize) + " bytes");

  // Writes one buffer with one SSL_write; false once the peer is gone.
  auto write = [&](const char* data, size_t size) {
    if (size == 0) return true;
    size_t written = 0;
    if (SSL_write_ex(ssl.get(), data, size, &written) != 1) {
      log(id, "write failed: " + takeSslError());
      return false;
    }
    return true;
  };
  auto waitForPeerClose = [&] {
    char sink[4096];
    size_t got = 0;
    while (SSL_read_ex(ssl.get(), sink, sizeof sink, &got) == 1) {
    }
    ERR_clear_error();
  };
  // Ends the connection in order: close_notify, then a half-close and a
  // short wait for the peer's own close.
  auto finish = [&] {
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    ssl.reset();
    lingerAndDrain(fd);
    closeConnection(id, fd, false);
  };
  auto abandon = [&](bool reset) {
    ssl.reset();
    closeConnection(id, fd, reset);
  };

  const std::string& text = opt_.reply;
  if (opt_.mode == Mode::Silent) {
    log(id, "holding without a reply");
    waitForPeerClose();
    abandon(false);
    return;
  }
  if (!pause(opt_.replyDelayMs())) {
    abandon(false);
    return;
  }

  bool ok = true;
  switch (opt_.mode) {
    case Mode::Fixed:
    case Mode::Delay:
      ok = write(text.data(), text.size());
      break;
    case Mode::Echo:
      ok = write(request.data(), request.size());
      break;
    case Mode::OneChar:
      ok = write("<", 1);
      break;
    case Mode::NoLt:
      ok = write("rejected", 8);
      break;
    case Mode::Close:
      break;
    case Mode::Bytes: {
      std::string bulk(opt_.byteCount(), '\0');
      for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = patternByte(i);
      ok = write(bulk.data(), bulk.size());
      break;
    }
    case Mode::Records: {
      const size_t pieces = std::min(opt_.records, std::max<size_t>(text.size(), 1));
      size_t from = 0;
      for (size_t piece = 0; ok && piece < pieces; ++piece) {
        const size_t to = text.size() * (piece + 1) / pieces;
        ok = write(text.data() + from, to - from);
        from = to;
      }
      break;
    }
    case Mode::Reset:
      log(id, "resetting");
      abandon(true);
      return;
    case Mode::Hold:
      if (write(text.data(), text.size())) waitForPeerClose();
      abandon(false);
      return;
    case Mode::Drip:
      for (size_t i = 0; ok && i < text.size(); ++i) {
        if (i > 0 && !pause(kDripIntervalMs)) ok = false;
        if (ok) ok = write(&text[i], 1);
      }
      break;
    case Mode::ResetMid:
      write(text.data(), text.size() / 2);
      log(id, "resetting after " + std::to_string(text.size() / 2) + " bytes");
      abandon(true);
      return;
    case Mode::Flood: {
      std::vector<char> chunk(65536);
      const size_t total = opt_.byteCount();
      for (size_t sent = 0; ok && sent < total;) {
        const size_t size = std::min(chunk.size(), total - sent);
        for (size_t i = 0; i < size; ++i) chunk[i] = patternByte(sent + i);
        ok = write(chunk.data(), size);
        sent += size;
      }
      break;
    }
    default:
      break;
  }
  if (ok) {
    finish();
  } else {
    abandon(false);
  }
}

void Server::acceptOne() {
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::fprintf(stderr, "cv_test_server: accept: %s\n", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return;
  }
  const uint64_t id = ++accepted_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[id].fd = fd;
  }
  try {
    std::thread worker(&Server::serve, this, id, fd);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[id].thread = std::move(worker);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cv_test_server: cannot start a thread: %s\n", e.what());
    std::lock_guard<std::mutex> lock(mutex_);
    close(fd);
    connections_.erase(id);
  }
}

void Server::reapFinished() {
  uint64_t id = 0;
  while (read(donePipe_[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
    // The thread wrote its number as its very last step, so its entry
    // can go before the join.
    std::thread finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;
      finished = std::move(it->second.thread);
      connections_.erase(it);
    }
    if (finished.joinable()) finished.join();
  }
}

// Wakes every connection thread out of whatever it waits for and joins it.
void Server::stopAll() {
  std::map<uint64_t, Connection> remaining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& entry : connections_) {
      if (entry.second.fd >= 0) shutdown(entry.second.fd, SHUT_RDWR);
    }
  }
  stopped_.notify_all();
  // A thread uses its own entry until it ends, so the entry goes only after
  // the join.
  for (;;) {
    std::thread next;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connections_.empty()) break;
      id = connections_.begin()->first;
      next = std::move(connections_.begin()->second.thread);
    }
    if (next.joinable()) next.join();
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(id);
  }
}

void Server::run() {
  for (;;) {
    if (listenFd_ < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connections_.empty()) break;
    }
    pollfd fds[3] = {
        {listenFd_, POLLIN, 0},
        {signalFd_, POLLIN, 0},
        {donePipe_[0], POLLIN, 0},
    };
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && !opt_.quiet) {
        std::fprintf(stderr, "cv_test_server: %s, stopping\n", strsignal(static_cast<int>(info.ssi_signo)));
      }
      break;
    }
    if (fds[2].revents & POLLIN) reapFinished();
    if (listenFd_ >= 0 && (fds[0].revents & POLLIN)) {
      acceptOne();
      if (opt_.maxConn != 0 && accepted_ >= opt_.maxConn) {
        close(listenFd_);
        listenFd_ = -1;
      }
    }
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
  stopAll();
}

}  // namespace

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

  SslCtxPtr ctx;
  if (!isRaw(opt.mode)) ctx = makeContext(opt);

  const int listenFd = listenOn(opt);
  const uint16_t port = boundPort(listenFd);
  if (!opt.portFile.empty()) writePortFile(opt.portFile, port);
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  {
    Server server(std::move(opt), std::move(ctx), listenFd, signalFd);
    server.run();
  }
  close(signalFd);
  return 0;
}
