// The TLS side of one connection attempt: telling the connection which
// server it must meet, the handshake and why it failed, the pins, and what
// a finished handshake reports. Internal.
#ifndef CVSSL_HANDSHAKE_H
#define CVSSL_HANDSHAKE_H

#include <array>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "exchange.h"
#include "net.h"

struct cvssl_reply;

namespace cvssl_internal {

// Tells ssl the server it must meet: SNI and a DNS-name check for a name,
// an IP-address check (and no SNI) for an IP literal. False when the name
// cannot be checked in a certificate.
bool nameServer(SSL* ssl, const ServerName& expected);

// Notes on conn the alerts that the server sends on ssl.
void watchAlerts(SSL* ssl, Connection* conn);

// Where a handshake stands: ok, waiting for the socket (status
// SSL_ERROR_WANT_READ or _WANT_WRITE), or failed with the failure's code,
// the SSL_get_error status, a sentence, and what the verification and
// OpenSSL said.
struct HandshakeOutcome {
  bool ok = false;
  bool waiting = false;
  int code = 0;
  int status = 0;
  std::string message;
  long verifyResult = 0;
  std::string verifyReason;
  std::string opensslErrors;
};

// Takes the handshake on conn (its socket connected) as far as the socket
// allows without waiting: done, waiting, or failed (the deadline passed
// included). where names the server in messages.
HandshakeOutcome continueHandshake(Connection& conn, const std::string& where);

// True when the server's public key matches one of the pins.
bool pinsMatch(SSL* ssl, const std::vector<std::array<unsigned char, 32>>& pins);

// What the second interface reports of a finished connection.
void describeConnection(SSL* ssl, cvssl_reply* reply);

}  // namespace cvssl_internal

#endif
