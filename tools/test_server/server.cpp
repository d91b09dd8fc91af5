#include "server.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "modes.h"

namespace cv_test_server {

using cvssl_internal::SslCtxPtr;

namespace {

// How long a closing connection waits for the peer's own close before it
// gives up; reading until then keeps unread input from turning the close
// into a reset.
constexpr int kLingerMs = 2000;

// Connections that --fast-open lets wait with data from their SYN before
// they are accepted.
constexpr int kFastOpenQueue = 256;

// What the kernel lets servers do with TCP Fast Open: bit 0x2 of
// net.ipv4.tcp_fastopen (its own in each network namespace) accepts it on
// listeners that ask with TCP_FASTOPEN; 0x400 on every listener. Returns
// the value, or -1 when it cannot be read.
long fastOpenSysctl() {
  FILE* file = std::fopen("/proc/sys/net/ipv4/tcp_fastopen", "re");
  if (file == nullptr) return -1;
  long value = -1;
  if (std::fscanf(file, "%ld", &value) != 1) value = -1;
  std::fclose(file);
  return value;
}

// Asks the kernel to take TCP Fast Open on a listening socket. A kernel
// that does not allow it still serves every client, one round trip later,
// so the server only says so.
void allowFastOpen(int fd) {
  if (setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &kFastOpenQueue, sizeof kFastOpenQueue) != 0) {
    std::fprintf(stderr, "cv_test_server: warning: --fast-open: TCP_FASTOPEN: %s\n",
                 std::strerror(errno));
    return;
  }
  const long sysctl = fastOpenSysctl();
  if (sysctl < 0) {
    std::fprintf(stderr,
                 "cv_test_server: warning: --fast-open: cannot read "
                 "/proc/sys/net/ipv4/tcp_fastopen; Fast Open may be refused\n");
  } else if ((sysctl & 0x402) == 0) {
    std::fprintf(stderr,
                 "cv_test_server: warning: --fast-open: net.ipv4.tcp_fastopen is %ld, which "
                 "does not let servers accept Fast Open (bit 0x2); clients connect as usual. "
                 "Set it to 3 in a network namespace of its own (unshare -n)\n",
                 sysctl);
  }
}

// Notes the size of the ClientHello, for the handshake's log line: what a
// resumption costs on the wire depends on the ticket it carries.
void noteClientHello(int writing, int, int contentType, const void* buf, size_t len, SSL*,
                     void* arg) {
  if (writing || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
  if (*static_cast<const unsigned char*>(buf) != SSL3_MT_CLIENT_HELLO) return;
  *static_cast<size_t*>(arg) = len;
}

// Whether the client asked for a certificate status (status_request), for
// the handshake's log line: a client that wants no OCSP response asks for
// none.
int statusRequestedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int noteStatusRequest(SSL* ssl, int*, void*) {
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_status_request, &ext, &len) == 1) {
    SSL_set_ex_data(ssl, statusRequestedIndex(), ssl);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

bool statusRequested(SSL* ssl) { return SSL_get_ex_data(ssl, statusRequestedIndex()) != nullptr; }

}  // namespace

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "cv_test_server: %s\n", message.c_str());
  std::exit(1);
}

std::string takeSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no error queued";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

namespace {

// The bytes of --ocsp-response, read once; every handshake staples a copy.
std::string ocspResponseBytes;

int stapleResponse(SSL* ssl, void*) {
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(ocspResponseBytes.data(),
                                                          ocspResponseBytes.size()));
  if (copy == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  // The connection frees the copy.
  SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(ocspResponseBytes.size()));
  return SSL_TLSEXT_ERR_OK;
}

void stapleOcspResponse(SSL_CTX* ctx, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) fatal("cannot read " + path + ": " + std::strerror(errno));
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) ocspResponseBytes.append(chunk, got);
  std::fclose(file);
  if (ocspResponseBytes.empty()) fatal("the OCSP response file " + path + " is empty");
  SSL_CTX_set_tlsext_status_cb(ctx, stapleResponse);
}

}  // namespace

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
  if (!opt.groups.empty() && SSL_CTX_set1_groups_list(ctx.get(), opt.groups.c_str()) != 1) {
    fatal("cannot set the groups " + opt.groups + ": " + takeSslError());
  }
  // Sessions are resumed from stateless tickets, under TLS 1.2 and 1.3
  // alike; there is no session cache. --no-tickets turns tickets off, and
  // with them resumption; the tickets-flood mode still makes tickets on
  // request (SSL_new_session_ticket, stateful ones).
  //
  // --stateful-tickets keeps every session in the server's cache instead.
  // Under TLS 1.3 a ticket is then the session's id (SSL_OP_NO_TICKET with
  // the cache on), so the resumed ClientHello carries 32 bytes where a
  // stateless ticket carries the whole session, the client's certificate
  // included, and the server looks the session up instead of decrypting
  // and parsing it. Under TLS 1.2 the client resumes by session id.
  //
  // The renegotiate mode stands for servers that set no session id context
  // although they verify client certificates: OpenSSL then fails every
  // handshake in which the client offers a session the server can decrypt,
  // a renegotiation's included, with an internal_error alert ("session id
  // context uninitialized").
  static const unsigned char kSessionContext[] = "cv_test_server";
  if (opt.mode != findMode("renegotiate")) {
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  }
  if (opt.statefulTickets) {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
    // OpenSSL's default size (20480 sessions, the oldest go first) is
    // ample: a client offers the newest ticket it was given.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  } else {
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  }
  if (opt.noTickets) {
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
  }
  if (opt.refuseResumption || opt.refuseResumptionOnce) {
    // A server that cannot cope with resumption: a ticket it made itself
    // aborts the handshake. Once: only the first such ticket does (a server
    // that lost its state and then recovered); later ones resume as usual.
    static std::atomic<bool> refusedOne{false};
    static bool once = false;
    once = opt.refuseResumptionOnce && !opt.refuseResumption;
    SSL_CTX_set_session_ticket_cb(
        ctx.get(), nullptr,
        [](SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS status,
           void*) -> SSL_TICKET_RETURN {
          if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) {
            return SSL_TICKET_RETURN_IGNORE_RENEW;
          }
          if (!once || !refusedOne.exchange(true)) return SSL_TICKET_RETURN_ABORT;
          return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE
                                              : SSL_TICKET_RETURN_USE_RENEW;
        },
        nullptr);
  }
  if (!opt.ocspResponse.empty()) stapleOcspResponse(ctx.get(), opt.ocspResponse);
  SSL_CTX_set_client_hello_cb(ctx.get(), noteStatusRequest, nullptr);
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
  if (opt.fastOpen) allowFastOpen(fd);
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

void writeNumberFile(const std::string& path, uint64_t number) {
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  FILE* file = std::fopen(temp.c_str(), "we");
  if (file == nullptr) fatal("cannot write " + temp + ": " + std::strerror(errno));
  const bool written =
      std::fprintf(file, "%llu\n", static_cast<unsigned long long>(number)) > 0;
  if (std::fclose(file) != 0 || !written) fatal("cannot write " + temp);
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    fatal("cannot rename " + temp + " to " + path + ": " + std::strerror(errno));
  }
}

void writePortFile(const std::string& path, uint16_t port) { writeNumberFile(path, port); }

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

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(Server& server, uint64_t id, int fd)
    : server_(server), id_(id), fd_(fd) {}

Connection::~Connection() { close(false); }

const Options& Connection::options() const { return server_.options(); }

bool Connection::handshake(SSL_CTX* ctx) {
  ssl_.reset(SSL_new(ctx));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
    log("cannot set up the connection: " + takeSslError());
    close();
    return false;
  }
  // The log line gives the ClientHello's size; --quiet spares the
  // callback on every message.
  size_t clientHelloBytes = 0;
  if (!options().quiet) {
    SSL_set_msg_callback(ssl_.get(), noteClientHello);
    SSL_set_msg_callback_arg(ssl_.get(), &clientHelloBytes);
  }
  const bool accepted = SSL_accept(ssl_.get()) == 1;
  SSL_set_msg_callback(ssl_.get(), nullptr);
  SSL_set_msg_callback_arg(ssl_.get(), nullptr);
  if (!accepted) {
    log("handshake failed: " + takeSslError());
    close();
    return false;
  }
  log(std::string("handshake done, ") + SSL_get_version(ssl_.get()) + " " +
      SSL_get_cipher_name(ssl_.get()) + (SSL_session_reused(ssl_.get()) ? ", resumed" : "") +
      (statusRequested(ssl_.get()) ? ", status requested" : "") +
      ", ClientHello " + std::to_string(clientHelloBytes) + " bytes");
  return true;
}

void Connection::log(const std::string& message) { server_.log(id_, message); }

bool Connection::pause(int ms) { return server_.pause(ms); }

bool Connection::stopping() { return server_.stopping(); }

void Connection::countRequest() { server_.countRequest(); }

void Connection::close(bool reset) {
  ssl_.reset();
  if (fd_ < 0) return;
  server_.closeConnection(id_, fd_, reset);
  fd_ = -1;
}

void Connection::finish() {
  if (ssl_) {
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    ssl_.reset();
  }
  if (fd_ >= 0) lingerAndDrain(fd_);
  close();
}

// ---------------------------------------------------------------------------
// Server

Server::Server(Options opt, SslCtxPtr ctx, int listenFd, int signalFd)
    : opt_(std::move(opt)), ctx_(std::move(ctx)), listenFd_(listenFd), signalFd_(signalFd) {
  if (pipe2(donePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fatal(std::string("pipe2: ") + std::strerror(errno));
  }
}

Server::~Server() {
  close(donePipe_[0]);
  close(donePipe_[1]);
}

void Server::log(uint64_t id, const std::string& message) {
  if (opt_.quiet) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "cv_test_server: connection %llu: %s\n",
               static_cast<unsigned long long>(id), message.c_str());
}

bool Server::pause(int ms) {
  if (ms <= 0) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool Server::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void Server::countRequest() {
  std::lock_guard<std::mutex> lock(countMutex_);
  ++requests_;
  if (!opt_.countFile.empty()) writeNumberFile(opt_.countFile, requests_);
}

void Server::closeConnection(uint64_t id, int fd, bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reset) {
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  const auto it = workers_.find(id);
  if (it != workers_.end()) it->second.fd = -1;
  close(fd);
}

void Server::serve(uint64_t id, int fd) {
  try {
    Connection connection(*this, id, fd);
    const Mode& mode = id <= opt_.fixedFirst ? defaultMode() : *opt_.mode;
    if (!mode.tls || connection.handshake(ctx_.get())) mode.serve(connection);
  } catch (const std::exception& e) {
    // The connection has been closed on the way out.
    log(id, std::string("failed: ") + e.what());
  }
  ERR_clear_error();
  // Tell the accepting thread that this one can be joined. The pipe is
  // non-blocking; should it ever be full, the thread is joined at exit.
  const ssize_t ignored = write(donePipe_[1], &id, sizeof id);
  (void)ignored;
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
    workers_[id].fd = fd;
  }
  try {
    std::thread worker(&Server::serve, this, id, fd);
    std::lock_guard<std::mutex> lock(mutex_);
    workers_[id].thread = std::move(worker);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cv_test_server: cannot start a thread: %s\n", e.what());
    std::lock_guard<std::mutex> lock(mutex_);
    close(fd);
    workers_.erase(id);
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
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      finished = std::move(it->second.thread);
      workers_.erase(it);
    }
    if (finished.joinable()) finished.join();
  }
}

// Wakes every connection thread out of whatever it waits for and joins it.
void Server::stopAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& entry : workers_) {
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
      if (workers_.empty()) break;
      id = workers_.begin()->first;
      next = std::move(workers_.begin()->second.thread);
    }
    if (next.joinable()) next.join();
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.erase(id);
  }
}

void Server::run() {
  for (;;) {
    if (listenFd_ < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (workers_.empty()) break;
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
      if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
          !opt_.quiet) {
        std::fprintf(stderr, "cv_test_server: %s, stopping\n",
                     strsignal(static_cast<int>(info.ssi_signo)));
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

}  // namespace cv_test_server
