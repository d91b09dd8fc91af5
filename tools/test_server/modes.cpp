#include "modes.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

#include "options.h"
#include "server.h"

namespace cv_test_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultBytes = 4096;
constexpr size_t kDefaultFloodBytes = size_t{256} << 20;
constexpr size_t kDefaultReplyEarlyBytes = 16384;
constexpr int kDefaultDelayMs = 2000;
constexpr int kDefaultHoldMs = 10000;
constexpr int kDripIntervalMs = 500;
// How often a connection that waits on its socket looks whether the
// server is stopping.
constexpr int kStopCheckMs = 100;
constexpr char kRawText[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
// A TLS record: alert, version 3.1, length 2, fatal, handshake_failure.
constexpr unsigned char kFatalAlert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28};
// A TLS record: application data, version 3.3 (TLS 1.3 records say so too),
// 32 zero bytes: longer than any cipher's nonce and tag, and no valid seal.
constexpr unsigned char kForgedRecord[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};

int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Byte i of the generated bulk replies: '<', then the alphabet over and over.
char patternByte(size_t i) {
  return i == 0 ? '<' : static_cast<char>('a' + (i - 1) % 26);
}

// ---------------------------------------------------------------------------
// Plain TCP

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

ssize_t rawReadHello(int fd) {
  char hello[16384];
  return recv(fd, hello, sizeof hello, 0);
}

void serveRawSilent(Connection& c) {
  c.log("holding without a word");
  rawWaitForPeerClose(c.fd());
  c.close();
}

// raw-close and raw-reset: one read of the client's hello, the pause, then
// the end of the connection.
void closeAfterHello(Connection& c, bool reset) {
  const ssize_t got = rawReadHello(c.fd());
  c.log("read " + std::to_string(got) + " bytes, " + (reset ? "resetting" : "closing"));
  c.close(c.pause(c.options().delay()) && reset);
}

void serveRawClose(Connection& c) { closeAfterHello(c, false); }

void serveRawReset(Connection& c) { closeAfterHello(c, true); }

void serveRawText(Connection& c) {
  if (c.pause(c.options().delay())) {
    rawSendAll(c.fd(), kRawText, sizeof kRawText - 1);
    c.log("sent plain text");
    lingerAndDrain(c.fd());
  }
  c.close();
}

void serveRawAlert(Connection& c) {
  const ssize_t got = rawReadHello(c.fd());
  if (got > 0 && c.pause(c.options().delay())) {
    rawSendAll(c.fd(), kFatalAlert, sizeof kFatalAlert);
    c.log("read " + std::to_string(got) + " bytes, sent a handshake_failure alert");
    lingerAndDrain(c.fd());
  }
  c.close();
}

// ---------------------------------------------------------------------------
// TLS, after the handshake

// One read of the request, as most modes start.
bool readRequest(Connection& c, std::string& request) {
  request.assign(16384, '\0');
  size_t size = 0;
  if (SSL_read_ex(c.ssl(), request.data(), request.size(), &size) != 1) {
    c.log("no request: " + takeSslError());
    return false;
  }
  request.resize(size);
  c.log("request of " + std::to_string(size) + " bytes");
  c.countRequest();
  return true;
}

// One read of the request, then the --delay-ms pause.
bool requestThenPause(Connection& c, std::string& request) {
  return readRequest(c, request) && c.pause(c.options().delay());
}

// Writes one buffer with one SSL_write; false once the peer is gone.
bool sslWrite(Connection& c, const char* data, size_t size) {
  if (size == 0) return true;
  size_t written = 0;
  if (SSL_write_ex(c.ssl(), data, size, &written) != 1) {
    c.log("write failed: " + takeSslError());
    return false;
  }
  return true;
}

bool sslWrite(Connection& c, const std::string& text) {
  return sslWrite(c, text.data(), text.size());
}

void waitForPeerClose(Connection& c) {
  char sink[4096];
  size_t got = 0;
  while (SSL_read_ex(c.ssl(), sink, sizeof sink, &got) == 1) {
  }
  ERR_clear_error();
}

// Ends in order after a complete answer, at once after a failed one.
void finishOrClose(Connection& c, bool answered) {
  if (answered) {
    c.finish();
  } else {
    c.close();
  }
}

void serveFixed(Connection& c) {
  std::string request;
  if (requestThenPause(c, request)) finishOrClose(c, sslWrite(c, c.options().reply));
}

void serveEcho(Connection& c) {
  std::string request;
  if (requestThenPause(c, request)) finishOrClose(c, sslWrite(c, request));
}

void serveOneChar(Connection& c) {
  std::string request;
  if (requestThenPause(c, request)) finishOrClose(c, sslWrite(c, "<", 1));
}

void serveNoLt(Connection& c) {
  std::string request;
  if (requestThenPause(c, request)) finishOrClose(c, sslWrite(c, "rejected", 8));
}

void serveClose(Connection& c) {
  std::string request;
  if (requestThenPause(c, request)) c.finish();
}

void serveSilent(Connection& c) {
  std::string request;
  if (!readRequest(c, request)) return;
  c.log("holding without a reply");
  waitForPeerClose(c);
  c.close();
}

void serveBytes(Connection& c) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  std::string bulk(c.options().byteCount(), '\0');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = patternByte(i);
  finishOrClose(c, sslWrite(c, bulk));
}

void serveRecords(Connection& c) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  const std::string& text = c.options().reply;
  const size_t pieces = std::min(c.options().records, std::max<size_t>(text.size(), 1));
  bool ok = true;
  size_t from = 0;
  for (size_t piece = 0; ok && piece < pieces; ++piece) {
    const size_t to = text.size() * (piece + 1) / pieces;
    ok = sslWrite(c, text.data() + from, to - from);
    from = to;
  }
  finishOrClose(c, ok);
}

void serveReset(Connection& c) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  c.log("resetting");
  c.close(true);
}

void serveHold(Connection& c) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  if (sslWrite(c, c.options().reply)) waitForPeerClose(c);
  c.close();
}

void serveDrip(Connection& c) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  const std::string& text = c.options().reply;
  bool ok = true;
  for (size_t i = 0; ok && i < text.size(); ++i) {
    if (i > 0 && !c.pause(kDripIntervalMs)) ok = false;
    if (ok) ok = sslWrite(c, &text[i], 1);
  }
  finishOrClose(c, ok);
}

// A reset throws away whatever the kernel still holds to send, and Nagle's
// algorithm holds a small segment back while an earlier one is not yet
// acknowledged (after TLS 1.3 session tickets, say). So the connection
// sends at once from here on, and the reset waits, at most a second, until
// nothing is left unsent.
void sendEverythingBeforeReset(Connection& c) {
  const int on = 1;
  setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  int unsent = 0;
  while (ioctl(c.fd(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0 && msUntil(deadline) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void serveResetMid(Connection& c) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  const std::string& text = c.options().reply;
  sslWrite(c, text.data(), text.size() / 2);
  sendEverythingBeforeReset(c);
  c.log("resetting after " + std::to_string(text.size() / 2) + " bytes");
  c.close(true);
}

// Ends the connection with a bare TCP close: no close_notify, neither now
// nor when the connection is freed, and a half-close with a short drain so
// that the peer sees an orderly FIN rather than a reset.
void closeWithoutNotify(Connection& c) {
  SSL_set_quiet_shutdown(c.ssl(), 1);
  c.log("closing without close_notify");
  lingerAndDrain(c.fd());
  c.close();
}

// The first `bytes` bytes of the --reply text in whole records, then the
// TCP close without close_notify.
void replyThenFin(Connection& c, size_t bytes) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  if (!sslWrite(c, c.options().reply.data(), bytes)) {
    c.close();
    return;
  }
  c.log("sent " + std::to_string(bytes) + " bytes of the reply");
  closeWithoutNotify(c);
}

void serveCutFin(Connection& c) { replyThenFin(c, c.options().reply.size() / 2); }

void serveWholeFin(Connection& c) { replyThenFin(c, c.options().reply.size()); }

// Seals text into TLS records as SSL_write would send them, but into
// memory: `wire` gets the bytes that would have gone out. The connection's
// write sequence moves on, so only a cut copy of them may follow on the
// socket.
bool sealInMemory(Connection& c, const std::string& text, std::string& wire) {
  BIO* socketBio = SSL_get_wbio(c.ssl());
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr || BIO_up_ref(socketBio) != 1) {
    BIO_free(memory);
    return false;
  }
  SSL_set0_wbio(c.ssl(), memory);  // the connection owns the memory BIO now
  const bool sealed = sslWrite(c, text);
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory, &data);
  if (sealed && size > 0) wire.assign(data, static_cast<size_t>(size));
  SSL_set0_wbio(c.ssl(), socketBio);  // frees the memory BIO
  return sealed && !wire.empty();
}

// Half the reply in whole records, then the record with the other half
// sealed in memory and only the first half of its bytes sent: the client
// holds a record it can never complete when the TCP close comes.
void serveCutFinRecord(Connection& c) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  const std::string& text = c.options().reply;
  const size_t whole = text.size() / 2;
  std::string wire;
  if (!sslWrite(c, text.data(), whole) || !sealInMemory(c, text.substr(whole), wire)) {
    c.close();
    return;
  }
  const size_t cut = wire.size() / 2;
  if (!rawSendAll(c.fd(), wire.data(), cut)) {
    c.close();
    return;
  }
  c.log("sent " + std::to_string(whole) + " bytes of the reply in whole records and " +
        std::to_string(cut) + " of the " + std::to_string(wire.size()) + " bytes of the next");
  closeWithoutNotify(c);
}

// Half the reply, then a fatal alert from OpenSSL itself. An application
// cannot send an alert of its choice, and one written by hand would have to
// be sealed under the connection's keys; so the server reads a forged
// record instead of the socket's input: it fails its integrity check, and
// OpenSSL answers on the socket with a fatal bad_record_mac alert, sealed
// like every record of the connection.
void serveCutAlert(Connection& c) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  const std::string& text = c.options().reply;
  if (!sslWrite(c, text.data(), text.size() / 2)) {
    c.close();
    return;
  }
  BIO* input = BIO_new_mem_buf(kForgedRecord, sizeof kForgedRecord);
  if (input == nullptr) {
    c.close();
    return;
  }
  SSL_set0_rbio(c.ssl(), input);  // the connection owns it; the socket stays its wbio
  char sink[64];
  size_t got = 0;
  if (SSL_read_ex(c.ssl(), sink, sizeof sink, &got) == 1) {
    c.log("the forged record was accepted; closing");
  } else {
    c.log("sent " + std::to_string(text.size() / 2) + " bytes of the reply, then a fatal alert (" +
          takeSslError() + ")");
  }
  lingerAndDrain(c.fd());
  c.close();
}

// Sets or clears O_NONBLOCK on fd.
void setNonBlocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// After the request the server asks for a new handshake (TLS 1.2), waits
// until the client has completed it, and answers in order. OpenSSL runs the
// client's handshake inside SSL_read, which would then go on to wait for
// data that the client, waiting for its reply, never sends: so the socket
// is non-blocking while the server reads, and it stops reading once the
// renegotiation is done.
void serveRenegotiate(Connection& c) {
  constexpr int kRenegotiationMs = 10000;
  std::string request;
  if (!requestThenPause(c, request)) return;
  SSL* ssl = c.ssl();
  if (SSL_version(ssl) != TLS1_2_VERSION) {
    c.log("renegotiation needs TLS 1.2; closing");
    c.close();
    return;
  }
  if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) {
    c.log("cannot ask for a renegotiation: " + takeSslError());
    c.close();
    return;
  }
  setNonBlocking(c.fd(), true);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRenegotiationMs);
  std::string failure = "no new handshake within 10 s";
  for (int left; SSL_renegotiate_pending(ssl) == 1 && (left = msUntil(deadline)) > 0;) {
    if (c.stopping()) {
      failure = "the server stops";
      break;
    }
    char sink[4096];
    size_t got = 0;
    if (SSL_read_ex(ssl, sink, sizeof sink, &got) == 1) {
      c.log("ignored " + std::to_string(got) + " bytes of data during the renegotiation");
      continue;
    }
    const int error = SSL_get_error(ssl, 0);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      failure = takeSslError();
      break;
    }
    pollfd pfd{c.fd(), static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&pfd, 1, std::min(left, kStopCheckMs));
  }
  ERR_clear_error();
  setNonBlocking(c.fd(), false);
  if (SSL_renegotiate_pending(ssl) == 1) {
    c.log("renegotiation failed: " + failure);
    c.close();
    return;
  }
  c.log(std::string("renegotiated") + (SSL_session_reused(ssl) ? ", resumed" : ""));
  finishOrClose(c, sslWrite(c, c.options().reply));
}

void serveFlood(Connection& c) {
  std::string request;
  if (!requestThenPause(c, request)) return;
  std::vector<char> chunk(65536);
  const size_t total = c.options().byteCount();
  bool ok = true;
  for (size_t sent = 0; ok && sent < total;) {
    const size_t size = std::min(chunk.size(), total - sent);
    for (size_t i = 0; i < size; ++i) chunk[i] = patternByte(sent + i);
    ok = sslWrite(c, chunk.data(), size);
    sent += size;
  }
  finishOrClose(c, ok);
}

void serveCloseEarly(Connection& c) { c.close(); }

// Sets how long one send on fd may block; a blocked send fails after it.
void setSendTimeout(int fd, int ms) {
  timeval limit{};
  limit.tv_sec = ms / 1000;
  limit.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Session tickets back to back, no application data: a client must keep
// its own deadline although records keep arriving. The server first makes
// tickets into memory for --delay-ms without sending anything, then sends
// that backlog at once and goes on making and sending tickets, for 10 s in
// all or until the peer goes away. The backlog keeps the client's socket
// full for a while even where the client takes tickets in faster than the
// server makes them.
void serveTicketsFlood(Connection& c) {
  std::string request;
  if (!readRequest(c, request)) return;
  if (SSL_version(c.ssl()) != TLS1_3_VERSION) {
    c.log("session tickets after the handshake need TLS 1.3; closing");
    c.close();
    return;
  }
  constexpr int kTicketsPerBatch = 256;
  constexpr int kStreamMs = 10000;
  BIO* socketBio = SSL_get_wbio(c.ssl());
  BIO* batch = BIO_new(BIO_s_mem());
  if (batch == nullptr || BIO_up_ref(socketBio) != 1) {
    BIO_free(batch);
    c.log("no memory for the ticket batches");
    c.close();
    return;
  }
  SSL_set0_wbio(c.ssl(), batch);  // the connection owns the batch buffer now
  // Stateful tickets: a ticket is then a session identifier, not the
  // session encrypted, which makes tickets cheap to make.
  SSL_set_options(c.ssl(), SSL_OP_NO_TICKET);

  const auto start = Clock::now();
  const auto sendFrom = start + std::chrono::milliseconds(c.options().delay());
  const auto end = start + std::chrono::milliseconds(kStreamMs);
  unsigned long long made = 0;
  bool peerGone = false;
  for (int left; !peerGone && (left = msUntil(end)) > 0 && !c.stopping();) {
    for (int i = 0; i < kTicketsPerBatch && !peerGone; ++i) {
      if (SSL_new_session_ticket(c.ssl()) != 1 || SSL_do_handshake(c.ssl()) != 1) {
        c.log("ticket " + std::to_string(made + 1) + " failed: " + takeSslError());
        peerGone = true;
      }
      ++made;
    }
    if (Clock::now() < sendFrom) continue;
    // A peer that stops reading fills the socket; a send then blocks at
    // most until the end.
    setSendTimeout(c.fd(), left);
    char* data = nullptr;
    long pending = BIO_get_mem_data(batch, &data);
    for (long off = 0; !peerGone && off < pending;) {
      ssize_t n = send(c.fd(), data + off, static_cast<size_t>(pending - off), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        peerGone = true;
        break;
      }
      off += n;
    }
    (void)BIO_reset(batch);
  }
  SSL_set0_wbio(c.ssl(), socketBio);  // frees the batch buffer
  c.log("made " + std::to_string(made) + " session tickets" +
        (peerGone ? ", the peer is gone" : ""));
  finishOrClose(c, !peerGone);
}

// Waits without reading until the peer closes or resets the connection,
// until ms milliseconds pass, or until the server stops. Unread input
// stays where it is, so a peer that keeps writing fills the socket.
void holdUnread(Connection& c, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (int left; (left = msUntil(deadline)) > 0 && !c.stopping();) {
    pollfd pfd{c.fd(), POLLRDHUP, 0};
    const int ready = poll(&pfd, 1, std::min(left, kStopCheckMs));
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      c.log("the peer closed");
      return;
    }
  }
}

// Reads the request only until --bytes bytes have come, answers, and then
// reads nothing more for --delay-ms: a client that writes a longer request
// gets stuck unless it notices the reply.
void serveReplyEarly(Connection& c) {
  const size_t wanted = c.options().byteCount();
  std::vector<char> sink(16384);
  size_t got = 0;
  while (got < wanted) {
    size_t size = 0;
    if (SSL_read_ex(c.ssl(), sink.data(), std::min(sink.size(), wanted - got), &size) != 1) {
      c.log("the request ended after " + std::to_string(got) + " bytes: " + takeSslError());
      c.close();
      return;
    }
    if (got == 0) c.countRequest();
    got += size;
  }
  c.log("read " + std::to_string(got) + " bytes, replying and reading no more");
  if (sslWrite(c, c.options().reply)) holdUnread(c, c.options().delay());
  c.close();
}

// Name, TLS or plain TCP, handler, default --bytes, default --delay-ms, help.
constexpr Mode kModes[] = {
    {"fixed", true, serveFixed, kDefaultBytes, 0, "the --reply text"},
    {"echo", true, serveEcho, kDefaultBytes, 0, "the request back"},
    {"one-char", true, serveOneChar, kDefaultBytes, 0, "\"<\" and the close"},
    {"no-lt", true, serveNoLt, kDefaultBytes, 0, "\"rejected\", which lacks the '<'"},
    {"close", true, serveClose, kDefaultBytes, 0, "close_notify without a reply"},
    {"silent", true, serveSilent, kDefaultBytes, 0,
     "reads the request, never answers"},
    {"delay", true, serveFixed, kDefaultBytes, kDefaultDelayMs,
     "the --reply text after --delay-ms (default 2000)"},
    {"bytes", true, serveBytes, kDefaultBytes, 0,
     "--bytes bytes (default 4096) of '<abc...' in one write"},
    {"records", true, serveRecords, kDefaultBytes, 0,
     "the --reply text cut into --records records"},
    {"reset", true, serveReset, kDefaultBytes, 0, "a TCP reset instead of a reply"},
    {"hold", true, serveHold, kDefaultBytes, 0,
     "the --reply text, then no close until the peer's"},
    {"drip", true, serveDrip, kDefaultBytes, 0,
     "the --reply text one byte every 500 ms"},
    {"reset-mid", true, serveResetMid, kDefaultBytes, 0,
     "half the --reply text, then a TCP reset"},
    {"flood", true, serveFlood, kDefaultFloodBytes, 0,
     "--bytes bytes (default 256 MiB) of '<abc...'"},
    {"close-early", true, serveCloseEarly, kDefaultBytes, 0,
     "closes right after the handshake, before any request"},
    {"tickets-flood", true, serveTicketsFlood, kDefaultBytes, kDefaultHoldMs,
     "TLS 1.3 session tickets, no data: --delay-ms of them at once, then more (10 s)"},
    {"reply-early", true, serveReplyEarly, kDefaultReplyEarlyBytes, kDefaultHoldMs,
     "the --reply text once --bytes request bytes came; then reads no more"},
    {"cut-fin", true, serveCutFin, kDefaultBytes, 0,
     "half the --reply text, then a TCP close without close_notify"},
    {"cut-fin-record", true, serveCutFinRecord, kDefaultBytes, 0,
     "half the --reply text, then part of the next record and a TCP close"},
    {"cut-alert", true, serveCutAlert, kDefaultBytes, 0,
     "half the --reply text, then a fatal bad_record_mac alert"},
    {"whole-fin", true, serveWholeFin, kDefaultBytes, 0,
     "the --reply text, then a TCP close without close_notify"},
    {"renegotiate", true, serveRenegotiate, kDefaultBytes, 0,
     "TLS 1.2: renegotiates after the request, then the --reply text (no session id context)"},
    {"raw-silent", false, serveRawSilent, kDefaultBytes, 0,
     "plain TCP: accepts and says nothing"},
    {"raw-close", false, serveRawClose, kDefaultBytes, 0,
     "plain TCP: reads the hello and closes"},
    {"raw-reset", false, serveRawReset, kDefaultBytes, 0,
     "plain TCP: reads the hello and resets"},
    {"raw-text", false, serveRawText, kDefaultBytes, 0,
     "plain TCP: an HTTP error line instead of TLS"},
    {"raw-alert", false, serveRawAlert, kDefaultBytes, 0,
     "plain TCP: a fatal handshake_failure alert record"},
};

}  // namespace

const Mode* findMode(const std::string& name) {
  const auto* found = std::find_if(std::begin(kModes), std::end(kModes),
                                   [&](const Mode& mode) { return name == mode.name; });
  return found == std::end(kModes) ? nullptr : found;
}

const Mode& defaultMode() { return kModes[0]; }

void printModes(FILE* out) {
  for (const Mode& mode : kModes) std::fprintf(out, "  %-14s %s\n", mode.name, mode.help);
}

}  // namespace cv_test_server
