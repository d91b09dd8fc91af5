#include "handshake.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "options_internal.h"
#include "tls_policy.h"
#include "transport.h"

namespace cvssl_internal {
namespace {

bool isRetryStatus(int status) {
  return status == SSL_ERROR_WANT_READ || status == SSL_ERROR_WANT_WRITE;
}

// Notes the alerts the server sends (close_notify aside): they tell why it
// ended the connection.
void noteAlert(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
  const int description = ret & 0xff;
  if (description == SSL_AD_CLOSE_NOTIFY) return;
  auto* conn = static_cast<Connection*>(SSL_get_app_data(ssl));
  if (conn == nullptr) return;
  conn->alert = description;
  conn->alertText = SSL_alert_desc_string_long(ret);
}

HandshakeOutcome failed(int code, int status, std::string message) {
  HandshakeOutcome outcome;
  outcome.code = code;
  outcome.status = status;
  outcome.message = std::move(message);
  return outcome;
}

// Why the handshake failed, in the order of certainty: the limit, our check
// of the server's certificate (its revocation, then the chain), the
// server's alert, the rest.
HandshakeOutcome whyFailed(const Connection& conn, int status, const std::string& where) {
  if (isRetryStatus(status) && conn.transport.deadline->expired()) {
    return failed(CVSSL_E_TIMEOUT, status,
                  "The TLS handshake with " + where + " took longer than the time limit");
  }
  const long verify = SSL_get_verify_result(conn.ssl.get());
  if (!conn.revocation.refusal.empty()) {
    HandshakeOutcome outcome;
    outcome.verifyResult = verify;
    if (verify != X509_V_OK) outcome.verifyReason = X509_verify_cert_error_string(verify);
    outcome.code = CVSSL_E_PEER_VERIFICATION;
    outcome.status = status;
    outcome.message = "Server certificate refused for " + where + ": " +
                      conn.revocation.refusal;
    outcome.opensslErrors = drainOpenSslErrors();
    return outcome;
  }
  if (verify != X509_V_OK) {
    HandshakeOutcome outcome;
    outcome.verifyResult = verify;
    outcome.verifyReason = X509_verify_cert_error_string(verify);
    outcome.code = CVSSL_E_PEER_VERIFICATION;
    outcome.status = status;
    outcome.message = "Server certificate refused for " + where + ": " + outcome.verifyReason +
                      " (verify result " + std::to_string(verify) + ")";
    return outcome;
  }
  if (refusedOurCertificate(conn)) {
    return failed(CVSSL_E_CERTIFICATE_REJECTED, status,
                  "The server " + where + " refused our certificate: " + conn.alertText);
  }
  const std::string reasons = drainOpenSslErrors();
  HandshakeOutcome outcome = failed(
      CVSSL_E_PROTOCOL, status,
      "The TLS handshake with " + where + " failed" +
          (conn.alert >= 0           ? ": the server sent the alert " + conn.alertText
           : !reasons.empty()        ? ": " + reasons
           : conn.transport.ended    ? ": the server closed the connection"
                                     : ""));
  outcome.opensslErrors = reasons;
  return outcome;
}

}  // namespace

bool nameServer(SSL* ssl, const ServerName& expected) {
  const char* name = expected.verifyName.c_str();
  if (expected.ipLiteral) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
}

void watchAlerts(SSL* ssl, Connection* conn) {
  SSL_set_app_data(ssl, conn);
  SSL_set_info_callback(ssl, noteAlert);
}

HandshakeOutcome continueHandshake(Connection& conn, const std::string& where) {
  if (!conn.started) {
    BioPtr bio = newSocketBio(&conn.transport);
    if (!bio) return failed(CVSSL_E_OUT_OF_MEMORY, SSL_ERROR_SSL, "Out of memory");
    // One BIO reads and writes; the connection takes over its one reference.
    SSL_set_bio(conn.ssl.get(), bio.get(), bio.get());
    bio.release();
    conn.started = true;
  }
  ERR_clear_error();
  const int r = SSL_connect(conn.ssl.get());
  if (r != 1) {
    const int status = SSL_get_error(conn.ssl.get(), r);
    if (isRetryStatus(status) && !conn.transport.deadline->expired()) {
      HandshakeOutcome waiting;
      waiting.waiting = true;
      waiting.status = status;
      return waiting;
    }
    return whyFailed(conn, status, where);
  }
  // A TLS 1.2 server may ask for a new handshake later (to ask for the
  // client certificate after reading the request). Such a renegotiation
  // offers no ticket: a server that keeps no session id context refuses a
  // resumption of a session with a client certificate outright.
  if (SSL_version(conn.ssl.get()) < TLS1_3_VERSION) {
    SSL_set_options(conn.ssl.get(), SSL_OP_NO_TICKET);
  }
  HandshakeOutcome outcome;
  outcome.ok = true;
  return outcome;
}

bool pinsMatch(SSL* ssl, const std::vector<std::array<unsigned char, 32>>& pins) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  EVP_PKEY* key = peer != nullptr ? X509_get0_pubkey(peer) : nullptr;
  unsigned char* der = nullptr;
  int len = key != nullptr ? i2d_PUBKEY(key, &der) : -1;
  std::array<unsigned char, 32> digest{};
  bool hashed = len > 0 && SHA256(der, static_cast<size_t>(len), digest.data()) != nullptr;
  OPENSSL_free(der);
  if (!hashed) return false;
  for (const auto& pin : pins) {
    if (pin == digest) return true;
  }
  return false;
}

namespace {

std::vector<unsigned char> derOf(X509* cert) {
  std::vector<unsigned char> der;
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return der;
  der.resize(static_cast<size_t>(len));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

}  // namespace

void describeConnection(SSL* ssl, cvssl_reply* reply) {
  reply->group = negotiatedGroup(ssl);
  // The chain the handshake verified; a resumed handshake verified none and
  // has the chain the session kept, as the server sent it.
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  if (chain == nullptr) chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    reply->peerChain.push_back(derOf(sk_X509_value(chain, i)));
  }
  reply->protocol = SSL_get_version(ssl);
  const char* cipher = SSL_get_cipher_name(ssl);
  reply->cipher = cipher != nullptr ? cipher : "";
  reply->resumed = SSL_session_reused(ssl) == 1;
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer != nullptr && X509_up_ref(peer) == 1) reply->peer.reset(peer);
  if (peer != nullptr) reply->peerCertificate = derOf(peer);
}

}  // namespace cvssl_internal
