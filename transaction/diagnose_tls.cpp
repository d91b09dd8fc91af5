// The doctor's network and TLS stages: the host's addresses and which of
// them answer, then handshakes with the first that answered: one per
// protocol version asked about (without our certificate), and one as an
// exchange would make it, with our certificate, that notes what the server
// asks of it. No request is ever written.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "diagnose.h"
#include "exchange.h"
#include "handshake.h"
#include "revocation.h"
#include "tls_policy.h"
#include "transport.h"

namespace cvssl_internal {
namespace {

// How long the server has, after the handshake, to refuse our certificate
// (TLS 1.3 refuses it only after the client's last handshake message).
constexpr int kVerdictWaitMs = 1000;

// Picks the tighter of two limits. A negative connectTimeoutMs means none was set, and a negative
// timeoutMs does not bound the connect limit: 5000 with 3000 gives 3000, 5000 with -1 gives 5000,
// and -1 with 3000 gives 3000.
int connectLimit(const CallSettings& s) {
  return s.connectTimeoutMs >= 0 && (s.timeoutMs < 0 || s.connectTimeoutMs < s.timeoutMs)
             ? s.connectTimeoutMs
             : s.timeoutMs;
}

// What one handshake met: the connection, and what the callbacks noted.
struct Probe : Connection {
  // Separates a failed TCP connection from a failed handshake: speaks() and reportHandshake() look
  // at it before they interpret anything about TLS.
  bool connected = false;
  // Set by noteMessage() as soon as the server has chosen a version, so it can be true although
  // the handshake failed later.
  bool serverHello = false;
  // Stays 0 unless shakeHands() got as far as running the handshake.
  int version = 0;
  // Result of the last handshake step. closePolitely() sends a closing message only while ok is
  // set, and reportHandshake() clears ok once the server has ended the connection.
  HandshakeOutcome outcome;
  // The server's certificate as our verification saw it: each error once,
  // with the certificate it concerned.
  struct VerifyError {
    int error;
    // 0 is the server's own certificate; higher numbers are the CAs above it.
    int depth;
    // Holds its own reference, so it outlives the verification; null when OpenSSL had no current
    // certificate for the error.
    X509Ptr cert;
  };
  // Empty means either that the chain verified or that no certificate ever arrived, so readers
  // must also check for a peer certificate. noteRequest() decides from it whether ours is
  // presented.
  std::vector<VerifyError> verifyErrors;
  bool certificateRequested = false;
  bool withheld = false;  // our certificate not presented: the server's did not verify
  // Text for the findings; caNameObjects holds the same names in a form that can be compared. A
  // name that could not be duplicated is here but not there.
  std::vector<std::string> caNames;
  std::vector<X509_NAME*> caNameObjects;  // owned (freed in the destructor)
  std::vector<int> sigalgs;               // TLS code points the server accepts
  // The protocol version when the request arrived. canSign() needs it because an RSA key can use
  // its PKCS#1 algorithms below TLS 1.3 only.
  int negotiatedAtRequest = 0;

  Probe() = default;
  // A copy would free the names in caNameObjects twice. The callbacks also find the probe by its
  // address, through the connection's app data, so it must stay where it is while the handshake
  // runs.
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    for (X509_NAME* n : caNameObjects) X509_NAME_free(n);
  }
};

// OpenSSL calls this for protocol messages in both directions; writeP is 0 for received ones. The
// first byte of a handshake message is its type. A TLS 1.3 HelloRetryRequest carries the
// ServerHello type too, and so also counts as an answer.
void noteMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl,
                 void*) {
  if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len < 1) return;
  if (static_cast<const unsigned char*>(buf)[0] != SSL3_MT_SERVER_HELLO) return;
  // The void pointer is turned back into a Connection first and only then cast down to Probe.
  // Going straight to Probe would rely on both having the same address.
  auto* probe = static_cast<Probe*>(static_cast<Connection*>(SSL_get_app_data(ssl)));
  if (probe != nullptr) probe->serverHello = true;
}

// Notes every error of the server's chain and goes on: the doctor wants to
// see the rest of the handshake too.
int noteVerify(int preverifyOk, X509_STORE_CTX* store) {
  // OpenSSL also calls back for certificates that pass; those leave nothing to note.
  if (preverifyOk == 1) return 1;
  // The store context knows nothing of the probe by itself. OpenSSL keeps the SSL object in the
  // context's ex data, and the SSL object leads on to the probe.
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* probe = ssl != nullptr
                    ? static_cast<Probe*>(static_cast<Connection*>(SSL_get_app_data(ssl)))
                    : nullptr;
  if (probe == nullptr) return 1;
  const int error = X509_STORE_CTX_get_error(store);
  // Errors are matched by code alone, not by depth: if two certificates of the chain have expired,
  // the first one met is kept and the second is dropped.
  for (const Probe::VerifyError& e : probe->verifyErrors) {
    if (e.error == error) return 1;
  }
  // The current certificate is only borrowed from the store context. The extra reference is what
  // X509Ptr later releases; without it the certificate would be freed once too often.
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert != nullptr) X509_up_ref(cert);
  probe->verifyErrors.push_back({error, X509_STORE_CTX_get_error_depth(store), X509Ptr(cert)});
  // Returning 1 overrides the failure, so the handshake can finish with a certificate that did not
  // verify. Whoever reads the outcome must therefore look at verifyErrors as well.
  return 1;
}

// Runs when the server asks for our certificate: notes what it asks for.
// Our certificate goes only to a server whose own certificate verified.
int noteRequest(SSL* ssl, void*) {
  // By the time a client runs this callback, the server's chain has been through noteVerify(), so
  // verifyErrors is complete for the decision at the end. Returning 1 lets the handshake go on,
  // with or without a certificate.
  auto* probe = static_cast<Probe*>(static_cast<Connection*>(SSL_get_app_data(ssl)));
  if (probe == nullptr) return 1;
  probe->certificateRequested = true;
  probe->negotiatedAtRequest = SSL_version(ssl);
  const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
  // The list may be null or empty when the server names no CA; caNames then stays empty, which
  // reportRequest() reports as any CA.
  for (int i = 0; names != nullptr && i < sk_X509_NAME_num(names); ++i) {
    X509_NAME* name = sk_X509_NAME_value(names, i);
    probe->caNames.push_back(nameLine(name));
    // The list belongs to the connection, so the probe keeps duplicates. A failed duplication
    // costs only the comparison, as the text is already stored.
    X509_NAME* copy = X509_NAME_dup(name);
    if (copy != nullptr) probe->caNameObjects.push_back(copy);
  }
  // Index -1 asks only for the number of algorithms; the loop then fetches them one by one.
  const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    unsigned char rsig = 0;
    unsigned char rhash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
    // The two bytes form the code point, hash byte first: rhash 0x04 and rsig 0x03 give 0x0403,
    // ecdsa_secp256r1_sha256.
    probe->sigalgs.push_back(rhash << 8 | rsig);
  }
  if (!probe->verifyErrors.empty()) {
    // Clears the certificate and key of this connection only; the context keeps its own. The
    // handshake continues with no client certificate, and withheld lets the reports tell this from
    // a real refusal.
    SSL_certs_clear(ssl);
    probe->withheld = true;
  }
  return 1;
}

// Connects to address and shakes hands over ctx; setup tunes the
// connection object first.
template <typename Setup>
void shakeHands(Probe* probe, SSL_CTX* ctx, const CallSettings& settings,
                const ServerName& server, const Address& address, const Deadline& deadline,
                const std::string& where, Setup setup) {
  // A list of one makes connectFirst() test exactly this address, with no other to fall back on.
  const std::vector<Address> one{address};
  // The connect step has its own limit, while the caller's deadline, started before this call, is
  // already running for the handshake.
  ConnectOutcome connected = connectFirst(one, Deadline(connectLimit(settings)));
  if (!connected.socket.valid()) return;
  probe->connected = true;
  probe->transport.socket = std::move(connected.socket);
  // The transport keeps a pointer, not a copy: the caller's Deadline must live as long as anything
  // is read or written through this probe.
  probe->transport.deadline = &deadline;
  int on = 1;
  // Sends the small handshake messages at once instead of letting TCP gather them. The result is
  // ignored because only speed depends on it.
  setsockopt(probe->transport.socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  probe->ssl.reset(SSL_new(ctx));
  if (!probe->ssl) return;
  // Both hooks go in before the first handshake step; an alert or a ServerHello that came earlier
  // would go unnoticed.
  watchAlerts(probe->ssl.get(), probe);
  SSL_set_msg_callback(probe->ssl.get(), noteMessage);
  if (!nameServer(probe->ssl.get(), server)) return;
  // Runs last before the first byte of TLS, on a connection that already has its server name, so
  // that what it installs covers the whole handshake.
  setup(probe->ssl.get());
  // Each round advances the handshake until it needs the socket, then waits for what status asks
  // for. The loop has no clock of its own: it ends when an outcome is no longer waiting, be it
  // success, failure or timeout.
  for (;;) {
    probe->outcome = continueHandshake(*probe, where);
    if (!probe->outcome.waiting) break;
    waitForTls(probe->transport, probe->outcome.status);
  }
  probe->version = SSL_version(probe->ssl.get());
  // OpenSSL's error queue belongs to the thread. Errors left there could be taken for the result
  // of a later call on another connection.
  ERR_clear_error();
}

void closePolitely(Probe* probe) {
  // SSL_shutdown() is for connections whose handshake finished; after a failed one it would only
  // add an error. It is called once, without waiting for the server's own closing message.
  if (probe->ssl && probe->outcome.ok) {
    ERR_clear_error();
    SSL_shutdown(probe->ssl.get());
  }
  ERR_clear_error();
}

// Whether the server speaks version: a handshake that offers it alone.
bool speaks(int version, const CallSettings& settings, const ServerName& server,
            const Address& address, const std::string& where, std::string* why) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // With the lowest and highest version equal, the server can accept this version or none. The
  // text in why is written only when the answer is false.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), version) != 1) {
    *why = "this OpenSSL cannot offer it";
    return false;
  }
  // Only the version is in question, so a certificate that does not verify must not spoil the
  // answer; that is judged in the later handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  Probe probe;
  const Deadline deadline(settings.timeoutMs);
  shakeHands(&probe, ctx.get(), settings, server, address, deadline, where, [](SSL*) {});
  closePolitely(&probe);
  // A ServerHello settles it, even if the handshake then fails, for instance because the server
  // insists on a client certificate. Otherwise the reasons are tried from the earliest and most
  // specific down: no connection, an alert, a timeout, a closed connection, and last an answer
  // that was not TLS.
  if (probe.serverHello) return true;
  *why = !probe.connected            ? "the connection failed"
         : probe.alert >= 0          ? "the server answered with the alert \"" + probe.alertText + "\""
         : probe.outcome.code == CVSSL_E_TIMEOUT ? "the server did not answer in time"
         : probe.transport.ended     ? "the server closed the connection"
                                     : "the server gave no TLS answer";
  return false;
}

// TLS code points (RFC 8446 4.2.3) that a key of type keyType can make
// under version.
bool canSign(int keyType, int sigalg, int version) {
  switch (keyType) {
    case EVP_PKEY_RSA:
      if (sigalg >= 0x0804 && sigalg <= 0x0806) return true;  // rsa_pss_rsae_*
      // A server that lists only 0x0401 can thus be served by an RSA key in a TLS 1.2 handshake
      // but not in a TLS 1.3 one, where RSA keys sign with PSS.
      return version < TLS1_3_VERSION && (sigalg == 0x0401 || sigalg == 0x0501 ||
                                          sigalg == 0x0601);  // rsa_pkcs1_* (TLS 1.2)
    case EVP_PKEY_RSA_PSS: return sigalg >= 0x0809 && sigalg <= 0x080b;
    case EVP_PKEY_EC: return sigalg == 0x0403 || sigalg == 0x0503 || sigalg == 0x0603;
    case EVP_PKEY_ED25519: return sigalg == 0x0807;
    case EVP_PKEY_ED448: return sigalg == 0x0808;
    default: return false;
  }
}

std::string sigalgName(int sigalg) {
  switch (sigalg) {
    // The two SHA-1 algorithms get names for the listing, but canSign() counts them for no key, so
    // a server that accepts nothing else is reported as a mismatch.
    case 0x0201: return "rsa_pkcs1_sha1";
    case 0x0203: return "ecdsa_sha1";
    case 0x0401: return "rsa_pkcs1_sha256";
    case 0x0501: return "rsa_pkcs1_sha384";
    case 0x0601: return "rsa_pkcs1_sha512";
    case 0x0403: return "ecdsa_secp256r1_sha256";
    case 0x0503: return "ecdsa_secp384r1_sha384";
    case 0x0603: return "ecdsa_secp521r1_sha512";
    case 0x0804: return "rsa_pss_rsae_sha256";
    case 0x0805: return "rsa_pss_rsae_sha384";
    case 0x0806: return "rsa_pss_rsae_sha512";
    case 0x0807: return "ed25519";
    case 0x0808: return "ed448";
    case 0x0809: return "rsa_pss_pss_sha256";
    case 0x080a: return "rsa_pss_pss_sha384";
    case 0x080b: return "rsa_pss_pss_sha512";
    default: {
      // Code points are built from two bytes, so the longest text is like 0xffff: six characters
      // and the terminator, which fit in eight.
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%04x", sigalg);
      return hex;
    }
  }
}

// Names the same key types that canSign() knows. A key reported as unknown can make none of the
// signatures there.
const char* keyTypeName(int keyType) {
  switch (keyType) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    case EVP_PKEY_EC: return "EC";
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    default: return "unknown";
  }
}

// The separator goes in only once there is text before it: two items a and b give "a; b", one item
// stands alone, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* sep = "; ") {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : sep) + item;
  return text;
}

// The names a certificate is valid for: its DNS names and IP addresses,
// else its common name.
std::string namesOf(X509* cert) {
  std::vector<std::string> names;
  // Returns a decoded copy that this function owns and frees below, or null without such an
  // extension; the loop condition and GENERAL_NAMES_free() both accept null.
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      // The length is passed along because an ASN.1 string is counted and need not end in a zero
      // byte.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
      const int len = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN];
      // The address is stored as raw bytes, 4 for IPv4 and 16 for IPv6. Any other length is
      // skipped rather than read as an address.
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text,
                    sizeof text) != nullptr) {
        names.push_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  // Also reached when the extension exists but holds neither DNS names nor IP addresses, for
  // example only e-mail addresses.
  if (names.empty()) {
    char cn[256];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn,
                                  sizeof cn) > 0) {
      names.push_back(std::string(cn) + " (common name)");
    }
  }
  return names.empty() ? "no name at all" : joined(names, ", ");
}

// Positive when t lies ahead of this machine's clock, negative when it is past; 1 day and 3600
// seconds ahead gives 90000. The sum is made in long long because dates some 68 years away would
// overflow an int. A time that cannot be read gives 0, which the caller does not take for clock
// skew.
long long secondsUntil(const ASN1_TIME* t) {
  int days = 0;
  int secs = 0;
  if (ASN1_TIME_diff(&days, &secs, nullptr, t) != 1) return 0;
  return static_cast<long long>(days) * 86400 + secs;
}

void reportVersions(const CallSettings& settings, const ServerName& server,
                    const Address& address, const std::string& where, Findings* findings) {
  std::string why13;
  std::string why12;
  // Two separate connections, one per version: a single handshake offering both would show only
  // the version the server prefers.
  const bool has13 = speaks(TLS1_3_VERSION, settings, server, address, where, &why13);
  const bool has12 = speaks(TLS1_2_VERSION, settings, server, address, where, &why12);
  // With neither version there is one finding that carries both reasons, and the return keeps the
  // separate refusals from repeating it.
  if (!has13 && !has12) {
    findings->add(CVSSL_FINDING_NOT_TLS, CVSSL_SEVERITY_ERROR, "versions",
                  where + " accepts neither TLS 1.3 (" + why13 + ") nor TLS 1.2 (" + why12 + ")",
                  "Check that the port is the server's TLS port; a server that still speaks "
                  "only TLS 1.1 or older must be upgraded");
    return;
  }
  if (has13) {
    findings->add(CVSSL_FINDING_TLS13_ACCEPTED, CVSSL_SEVERITY_OK, "versions",
                  where + " accepts TLS 1.3");
  } else {
    // TLS 1.2 was accepted if this point is reached, so the lack of TLS 1.3 is an error only when
    // the settings demand TLS 1.3 as the minimum.
    const bool needed = settings.minTlsVersion >= TLS1_3_VERSION;
    findings->add(CVSSL_FINDING_TLS13_REFUSED,
                  needed ? CVSSL_SEVERITY_ERROR : CVSSL_SEVERITY_INFO, "versions",
                  where + " does not accept TLS 1.3: " + why13,
                  needed ? "Allow TLS 1.2 (CVSSL_OPT_MIN_TLS_VERSION, Options(minVersion:)), "
                           "or have the server offer TLS 1.3"
                         : "");
  }
  if (has12) {
    findings->add(CVSSL_FINDING_TLS12_ACCEPTED, CVSSL_SEVERITY_OK, "versions",
                  where + " accepts TLS 1.2");
  } else {
    // TLS 1.3 was accepted here, since the case with neither version has returned; hence this is
    // information only.
    findings->add(CVSSL_FINDING_TLS12_REFUSED, CVSSL_SEVERITY_INFO, "versions",
                  where + " does not accept TLS 1.2: " + why12);
  }
}

void reportServerCertificate(const Probe& probe, const ServerName& server, Findings* findings) {
  // Borrowed from the connection and not to be freed. It is null when the handshake ended before
  // the server's certificate arrived.
  X509* peer = probe.ssl ? SSL_get0_peer_certificate(probe.ssl.get()) : nullptr;
  // No errors and no certificate means nothing was verified, so in that case nothing is reported,
  // neither good nor bad.
  if (probe.verifyErrors.empty()) {
    if (peer != nullptr) {
      findings->add(CVSSL_FINDING_SERVER_CERT_OK, CVSSL_SEVERITY_OK, "server certificate",
                    "The server's certificate " + nameLine(X509_get_subject_name(peer)) +
                        ", issued by " + nameLine(X509_get_issuer_name(peer)) +
                        ", verifies for " + server.verifyName + " (valid until " +
                        dateText(X509_get0_notAfter(peer)) + ")");
    }
    return;
  }
  for (const Probe::VerifyError& e : probe.verifyErrors) {
    // An error noted without a certificate falls back to the server's own; if that is missing too,
    // the texts show a question mark.
    X509* cert = e.cert ? e.cert.get() : peer;
    const std::string subject =
        cert != nullptr ? nameLine(X509_get_subject_name(cert)) : std::string("?");
    const std::string which =
        e.depth == 0 ? "The server's certificate " + subject : "The CA certificate " + subject;
    switch (e.error) {
      // The names come from the server's own certificate, whichever certificate the error carries,
      // because only that one has to match the host.
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        findings->add(CVSSL_FINDING_SERVER_NAME_MISMATCH, CVSSL_SEVERITY_ERROR,
                      "server certificate",
                      "The server's certificate does not name " + server.verifyName +
                          ": it is valid for " + (peer != nullptr ? namesOf(peer) : "?"),
                      "Connect by one of those names, or set the name to check "
                      "(CVSSL_OPT_PEER_NAME, Options(peerName:)); else the server needs a "
                      "certificate for " + server.verifyName);
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        findings->add(CVSSL_FINDING_SERVER_CERT_EXPIRED, CVSSL_SEVERITY_ERROR,
                      "server certificate",
                      which + " expired on " +
                          (cert != nullptr ? dateText(X509_get0_notAfter(cert)) : "?"),
                      "The server's operator must renew it");
        break;
      case X509_V_ERR_CERT_NOT_YET_VALID: {
        const long long ahead = cert != nullptr ? secondsUntil(X509_get0_notBefore(cert)) : 0;
        // Less than a day ahead points to a wrong clock. A start 5400 seconds ahead is reported as
        // 90 minutes, one 172800 seconds ahead goes to the other branch. So does 0, the value for
        // a missing certificate or an unreadable time.
        if (ahead > 0 && ahead < 24 * 3600) {
          findings->add(CVSSL_FINDING_CLOCK_SKEW, CVSSL_SEVERITY_ERROR, "server certificate",
                        which + " is valid from " + dateText(X509_get0_notBefore(cert)) +
                            ", " + std::to_string(ahead / 60) +
                            " minutes ahead of this machine's clock",
                        "Check this machine's clock (timedatectl; NTP), or wait until then");
        } else {
          findings->add(CVSSL_FINDING_SERVER_CERT_NOT_YET_VALID, CVSSL_SEVERITY_ERROR,
                        "server certificate",
                        which + " is valid only from " +
                            (cert != nullptr ? dateText(X509_get0_notBefore(cert)) : "?"),
                        "Check this machine's clock; else the server's operator must install "
                        "a certificate valid now");
        }
        break;
      }
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        // The same missing issuer as seen from the leaf: said once.
        if (e.depth == 0 && probe.verifyErrors.size() > 1) break;
        // When the leaf error is the only one, it is reported as an incomplete chain like the two
        // below.
        [[fallthrough]];
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: {
        const std::string issuer =
            cert != nullptr ? nameLine(X509_get_issuer_name(cert)) : std::string("?");
        findings->add(CVSSL_FINDING_SERVER_CHAIN_INCOMPLETE, CVSSL_SEVERITY_ERROR,
                      "server certificate",
                      which + " is issued by " + issuer +
                          ", which the server does not send and which is not trusted here",
                      "If " + issuer + " is an intermediate CA, the server must send it "
                      "after its certificate; if it is the root, trust it (CVSSL_OPT_CA_FILE, "
                      "Options(caFile:), cvssl.cafile, cvssl-doctor --ca)");
        break;
      }
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        findings->add(CVSSL_FINDING_SERVER_UNTRUSTED_ROOT, CVSSL_SEVERITY_ERROR,
                      "server certificate",
                      (e.error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
                           ? "The server's certificate " + subject + " is self-signed"
                           : "The server's chain ends at the root " + subject) +
                          ", which is not trusted here",
                      "Trust that root if it is the server's own CA (CVSSL_OPT_CA_FILE, "
                      "Options(caFile:), cvssl.cafile), after checking its fingerprint with "
                      "the server's operator");
        break;
      case X509_V_ERR_CERT_REVOKED:
        findings->add(CVSSL_FINDING_SERVER_CERT_REVOKED, CVSSL_SEVERITY_ERROR,
                      "server certificate", which + " is revoked (CRL)",
                      "The server's operator must install a certificate that is not revoked");
        break;
      // Without a usable CRL the certificate's state is unknown, and that is treated as an error
      // under the same finding code as a revocation. Only the text tells the two apart.
      case X509_V_ERR_UNABLE_TO_GET_CRL:
      case X509_V_ERR_CRL_HAS_EXPIRED:
      case X509_V_ERR_CRL_NOT_YET_VALID:
        findings->add(CVSSL_FINDING_SERVER_CERT_REVOKED, CVSSL_SEVERITY_ERROR,
                      "server certificate",
                      which + " cannot be checked against the CRL file: " +
                          X509_verify_cert_error_string(e.error),
                      "Put a current CRL of its issuer into the CRL file "
                      "(CVSSL_OPT_CRL_FILE, Options(crlFile:), cvssl.crl_file)");
        break;
      // The verify result's number goes into the text as well, so that an error without a branch
      // of its own can still be looked up.
      default:
        findings->add(CVSSL_FINDING_SERVER_CERT_REFUSED, CVSSL_SEVERITY_ERROR,
                      "server certificate",
                      which + " is refused: " + X509_verify_cert_error_string(e.error) +
                          " (verify result " + std::to_string(e.error) + ")",
                      "The server's operator must fix its certificate or chain");
    }
  }
}

void reportRequest(const Probe& probe, const LoadedCredentials& loaded, Findings* findings) {
  if (!probe.certificateRequested) {
    // A handshake that failed may have ended before the server got to ask, so the absence of a
    // request is reported only after a finished one.
    if (probe.outcome.ok) {
      findings->add(CVSSL_FINDING_NO_CLIENT_CERT_REQUEST, CVSSL_SEVERITY_INFO, "client CAs",
                    "The server asked for no client certificate in the handshake");
    }
    return;
  }
  if (probe.caNames.empty()) {
    findings->add(CVSSL_FINDING_CLIENT_CA_ANY, CVSSL_SEVERITY_INFO, "client CAs",
                  "The server asks for a client certificate and names no CA");
  } else {
    // The names in our chain: our issuer, and every certificate we hold
    // after ours (what we send and what we leave out).
    std::vector<const X509_NAME*> ours{X509_get_issuer_name(loaded.leaf)};
    for (const X509Ptr& cert : loaded.fileChain) {
      ours.push_back(X509_get_subject_name(cert.get()));
      ours.push_back(X509_get_issuer_name(cert.get()));
    }
    STACK_OF(X509)* built = nullptr;
    // Lends the context's own chain, so nothing here is freed; the pointer is null when the
    // context has none.
    SSL_CTX_get0_chain_certs(loaded.ctx.get(), &built);
    for (int i = 0; built != nullptr && i < sk_X509_num(built); ++i) {
      ours.push_back(X509_get_subject_name(sk_X509_value(built, i)));
      ours.push_back(X509_get_issuer_name(sk_X509_value(built, i)));
    }
    bool match = false;
    for (const X509_NAME* wanted : probe.caNameObjects) {
      // One name in common is enough. Once match is true, the remaining comparisons are skipped.
      for (const X509_NAME* have : ours) match = match || X509_NAME_cmp(wanted, have) == 0;
    }
    const std::string list = joined(probe.caNames);
    if (match) {
      findings->add(CVSSL_FINDING_CLIENT_CA_MATCH, CVSSL_SEVERITY_OK, "client CAs",
                    "The server asks for certificates from " + list + ": ours is one");
    } else {
      findings->add(CVSSL_FINDING_CLIENT_CA_MISMATCH, CVSSL_SEVERITY_ERROR, "client CAs",
                    "The server asks for certificates from " + list +
                        " only; ours is issued by " + nameLine(X509_get_issuer_name(loaded.leaf)),
                    "Use a client certificate from one of those CAs; if ours comes from an "
                    "intermediate of one of them, append that intermediate to the file after "
                    "our certificate");
    }
  }
  // Without a list of signature algorithms there is nothing to compare, and neither a match nor a
  // mismatch is claimed.
  if (probe.sigalgs.empty()) return;
  std::vector<std::string> names;
  std::vector<std::string> usable;
  for (int sigalg : probe.sigalgs) {
    names.push_back(sigalgName(sigalg));
    // Judged under the version of this very request, not the minimum in the settings, as the same
    // key can sign differently in TLS 1.2 and 1.3.
    if (canSign(loaded.keyType, sigalg, probe.negotiatedAtRequest)) {
      usable.push_back(sigalgName(sigalg));
    }
  }
  const std::string key = keyTypeName(loaded.keyType);
  if (!usable.empty()) {
    findings->add(CVSSL_FINDING_SIGALGS_MATCH, CVSSL_SEVERITY_OK, "signature algorithms",
                  "The server accepts client signatures our " + key + " key can make: " +
                      joined(usable, ", "));
  } else {
    // Lists everything the server named, since nothing was usable; the branch above lists only
    // what our key can make.
    findings->add(CVSSL_FINDING_SIGALGS_MISMATCH, CVSSL_SEVERITY_ERROR, "signature algorithms",
                  "The server accepts client signatures " + joined(names, ", ") +
                      " only, none of which our " + key + " key can make",
                  "Use a client key and certificate of a type the server accepts, or have the "
                  "server accept signatures of " + key + " keys");
  }
}

// The alert's name; OpenSSL 3.0 has none for certificate_required.
std::string alertName(const Probe& probe) {
  return probe.alert == TLS13_AD_CERTIFICATE_REQUIRED ? "certificate required" : probe.alertText;
}

// What an alert from the server says about our side.
std::string alertRemedy(int alert) {
  // The advice assumes that our certificate was presented, or that we had none to give.
  // reportHandshake() therefore leaves it out when the certificate was withheld on purpose.
  switch (alert) {
    case SSL_AD_UNKNOWN_CA:
      return "The server does not know the CA of our certificate: use a certificate from a CA "
             "it trusts, or send the intermediates (append them to the file after ours)";
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_UNKNOWN:
      return "The server refuses our certificate (its purpose, its key or its chain): ask its "
             "operator what it expects, and check the findings above";
    case SSL_AD_CERTIFICATE_EXPIRED: return "Renew our certificate";
    case SSL_AD_CERTIFICATE_REVOKED: return "Our certificate is revoked: ask the CA for a new one";
    case SSL_AD_ACCESS_DENIED:
      return "The server knows our certificate but does not let it in: ask its operator to "
             "allow it";
    case TLS13_AD_CERTIFICATE_REQUIRED:
      return "The server wants a client certificate and got none: give one";
    case SSL_AD_PROTOCOL_VERSION: return "No protocol version in common (see the versions above)";
    case SSL_AD_HANDSHAKE_FAILURE:
      return "No cipher, group or signature algorithm in common, or the server wanted a "
             "certificate we did not send";
    case SSL_AD_DECRYPT_ERROR:
      return "The server could not verify our signature: check that key and certificate belong "
             "together and that the server accepts the key's type";
    default: return "Ask the server's operator what the alert means for our connection";
  }
}

// Takes the probe as modifiable: it may read on from the connection, switches the transport's
// deadline for that time, and clears outcome.ok if the server has hung up.
void reportHandshake(Probe& probe, const Deadline& deadline, const std::string& where,
                     Findings* findings) {
  if (!probe.connected) {
    findings->add(CVSSL_FINDING_HANDSHAKE_FAILED, CVSSL_SEVERITY_ERROR, "handshake",
                  "The connection to " + where + " failed before the handshake",
                  "Run the doctor again: the server stopped answering while it ran");
    return;
  }
  // If our certificate was withheld, a server that insists on one is bound to refuse. That failure
  // says nothing about our side and is only information.
  const int severity = probe.withheld ? CVSSL_SEVERITY_INFO : CVSSL_SEVERITY_ERROR;
  const std::string withheldNote =
      probe.withheld ? " (our certificate was withheld from a server whose own certificate did "
                       "not verify)"
                     : "";
  if (!probe.outcome.ok) {
    // The server's own alert is the best explanation and comes first. Without one, a general
    // failure is reported only if the server's certificate verified; otherwise the certificate
    // findings already stand for it.
    if (probe.alert >= 0) {
      findings->add(CVSSL_FINDING_SERVER_ALERT, severity, "handshake",
                    "The server ended the handshake with the alert \"" + alertName(probe) + "\" (" +
                        std::to_string(probe.alert) + ")" + withheldNote,
                    probe.withheld ? "" : alertRemedy(probe.alert));
    } else if (probe.verifyErrors.empty()) {
      findings->add(CVSSL_FINDING_HANDSHAKE_FAILED, severity, "handshake",
                    probe.outcome.message + withheldNote,
                    probe.withheld ? "" : "Check that " + where + " is the server's TLS port "
                                          "and the findings above");
    }
    return;
  }
  const char* cipher = SSL_get_cipher_name(probe.ssl.get());
  findings->add(CVSSL_FINDING_HANDSHAKE_OK, CVSSL_SEVERITY_OK, "handshake",
                std::string("Handshake done: ") + SSL_get_version(probe.ssl.get()) + ", " +
                    (cipher != nullptr ? cipher : "?"));
  // Whether the server accepts our certificate can be asked only if it requested one and actually
  // got ours.
  if (!probe.certificateRequested || probe.withheld) return;
  // Before TLS 1.3 the server sends its last handshake message after it has received our
  // certificate, so a finished handshake already is its verdict.
  if (probe.version < TLS1_3_VERSION) {
    findings->add(CVSSL_FINDING_CERT_ACCEPTED, CVSSL_SEVERITY_OK, "first read",
                  "The server accepted our certificate (it finished the handshake after it)");
    return;
  }
  // TLS 1.3: the server judges our certificate after our last handshake
  // message, and tells only when we next read. Read a while without
  // writing anything.
  const Deadline verdict = Deadline(kVerdictWaitMs).capped(deadline);
  // Points the transport at a local, shorter deadline for the reads below. It must be switched
  // back before this function returns, or the transport would be left with a pointer to a dead
  // object.
  probe.transport.deadline = &verdict;
  int status = SSL_ERROR_WANT_READ;
  bool data = false;
  for (;;) {
    unsigned char byte;
    // SSL_get_error() also looks at the thread's error queue, so an old entry could turn a plain
    // wait into a failure.
    ERR_clear_error();
    // One byte is enough to show that the server is talking to us; its value is dropped. TLS 1.3
    // session tickets are handled inside SSL_read() and do not count as data.
    const int n = SSL_read(probe.ssl.get(), &byte, 1);
    if (n > 0) {
      data = true;
      break;
    }
    status = SSL_get_error(probe.ssl.get(), n);
    // Only a wait for more input continues the loop. When the time is up, status is still
    // SSL_ERROR_WANT_READ, which is how silence is told from a closed or failed connection below.
    if (status != SSL_ERROR_WANT_READ || verdict.expired()) break;
    waitForTls(probe.transport, status);
  }
  ERR_clear_error();
  probe.transport.deadline = &deadline;
  // Silence until the deadline counts as acceptance, since a refusal would have shown up as an
  // alert or a closed connection.
  if (data || status == SSL_ERROR_WANT_READ) {
    findings->add(CVSSL_FINDING_CERT_ACCEPTED, CVSSL_SEVERITY_OK, "first read",
                  data ? "The server accepted our certificate (it spoke first)"
                       : "The server accepted our certificate (the connection stayed open " +
                             std::to_string(kVerdictWaitMs / 1000) + " s after the handshake)");
    return;
  }
  if (probe.alert >= 0) {
    findings->add(CVSSL_FINDING_CERT_REFUSED_AFTER_HANDSHAKE, CVSSL_SEVERITY_ERROR, "first read",
                  "After the TLS 1.3 handshake the server refused our certificate with the "
                  "alert \"" + alertName(probe) + "\" (" + std::to_string(probe.alert) + ")",
                  alertRemedy(probe.alert));
  } else {
    findings->add(CVSSL_FINDING_CERT_REFUSED_AFTER_HANDSHAKE, CVSSL_SEVERITY_ERROR, "first read",
                  "The server closed the connection right after the handshake, before any "
                  "request, without an alert: it most likely refused our certificate",
                  "Ask the server's operator why it refuses our certificate; check the "
                  "findings above");
  }
  probe.outcome.ok = false;  // no close_notify after the server's end
}

}  // namespace

bool checkNetwork(const CallSettings& settings, const ServerName& server, const char* host,
                  int port, Findings* findings, std::vector<Address>* answered) {
  ResolveError why = ResolveError::kNone;
  // The lookup uses connectHost, while the findings speak of host, the name the caller passed in.
  const std::vector<Address> addresses =
      resolveHost(server.connectHost, port, Deadline(connectLimit(settings)), &why);
  if (addresses.empty()) {
    findings->add(CVSSL_FINDING_RESOLVE_FAILED, CVSSL_SEVERITY_ERROR, "resolve",
                  why == ResolveError::kTimedOut
                      ? std::string("Resolving ") + host + " took longer than the time limit"
                  : why == ResolveError::kBusy
                      ? std::string("No lookup of ") + host + " could be started"
                      : std::string("The host name ") + host + " does not resolve",
                  "Check the name, /etc/hosts and the name servers of /etc/resolv.conf "
                  "(getent hosts NAME asks as the library does)");
    return false;
  }
  std::vector<std::string> texts;
  // Every resolved address is listed, before any connection attempt, so the list is complete even
  // if none of them answers.
  for (const Address& a : addresses) texts.push_back(addressText(a));
  findings->add(CVSSL_FINDING_RESOLVED, CVSSL_SEVERITY_OK, "resolve",
                std::string(host) + " resolves to " + joined(texts, ", "));
  struct Tried {
    std::string address;
    // An errno value; it selects the finding in the last loop.
    int error;
  };
  // Failures are collected and reported only after all addresses were tried, because their
  // severity depends on whether another address answered.
  std::vector<Tried> failed;
  // Addresses are tried one after another, each with a fresh limit: three silent ones at 5000 ms
  // take about 15 seconds. The order of the lookup is kept in answered.
  for (const Address& a : addresses) {
    const std::vector<Address> one{a};
    ConnectOutcome outcome = connectFirst(one, Deadline(connectLimit(settings)));
    if (outcome.socket.valid()) {
      answered->push_back(a);
      findings->add(CVSSL_FINDING_ADDRESS_ANSWERED, CVSSL_SEVERITY_OK, "connect",
                    addressText(a) + " accepts connections");
    } else {
      // An attempt that failed without an errno counts as a timeout, so t.error is never 0 below.
      failed.push_back({addressText(a), outcome.lastErrno != 0 ? outcome.lastErrno : ETIMEDOUT});
    }
  }
  // If one address answers and another does not, the failure is a warning, since a connection is
  // still possible; if none answers, each failure is an error. This and the return value need
  // answered to be empty on entry.
  const int severity = answered->empty() ? CVSSL_SEVERITY_ERROR : CVSSL_SEVERITY_WARNING;
  for (const Tried& t : failed) {
    if (t.error == ECONNREFUSED) {
      findings->add(CVSSL_FINDING_ADDRESS_REFUSED, severity, "connect",
                    t.address + " refuses connections: nothing listens on that port there",
                    "Check the port and that the server runs");
    } else if (t.error == ETIMEDOUT) {
      findings->add(CVSSL_FINDING_ADDRESS_TIMED_OUT, severity, "connect",
                    t.address + " did not answer within the time limit",
                    "A firewall may drop the packets: check the route and the firewalls "
                    "between here and the server");
    } else {
      findings->add(CVSSL_FINDING_ADDRESS_FAILED, severity, "connect",
                    t.address + " cannot be reached: " + std::strerror(t.error),
                    "Check this machine's routes and addresses for that family");
    }
  }
  return !answered->empty();
}

void checkTls(const CallSettings& settings, const ServerName& server, const char* host,
              int port, const Address& address, LoadedCredentials& loaded,
              Findings* findings) {
  const std::string where = std::string(host) + ":" + std::to_string(port);
  // Runs on contexts of its own, so the version findings depend neither on our certificate nor on
  // the policy applied below.
  reportVersions(settings, server, address, where, findings);

  // The context in loaded is changed in place from here on: policy, callbacks and options stay set
  // after this function returns.
  SSL_CTX* ctx = loaded.ctx.get();
  if (SSL_CTX_set_min_proto_version(ctx, settings.minTlsVersion) != 1) return;
  // What the options ask of the TLS layer, as a transaction would apply it.
  Failure refused;
  // The chain stops at the first refusal, so refused holds the message of exactly that option.
  // Both checks come before anything is applied to the context.
  if (!checkTlsPolicy(settings, &refused) || !checkRevocationSettings(settings, &refused) ||
      !applyTlsPolicy(ctx, settings, &refused) || !applyRevocation(ctx, settings, &refused)) {
    findings->add(CVSSL_FINDING_TLS_OPTIONS_REFUSED, CVSSL_SEVERITY_ERROR, "options",
                  refused.message,
                  "Correct that option: every transaction with it fails before connecting");
    ERR_clear_error();
    return;
  }
  // Raises the level to at least 2 but never lowers it: a 3 set by the policy stays 3. It has to
  // follow applyTlsPolicy() to see what the policy chose.
  if (SSL_CTX_get_security_level(ctx) < 2) SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, noteVerify);
  // With no session cache and no tickets there is a full handshake, in which the server shows its
  // certificate and can ask for ours; a resumed session would skip both.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_cert_cb(ctx, noteRequest, nullptr);

  Probe probe;
  // Lives here rather than in the setup function because the connection gets its address for the
  // handshake and its refusal is read afterwards.
  RevocationCheck revocation;
  // One time budget for the connection, the handshake and the reading after it.
  const Deadline deadline(settings.timeoutMs);
  shakeHands(&probe, ctx, settings, server, address, deadline, where,
             [&revocation](SSL* ssl) { watchRevocation(ssl, &revocation); });
  // The order matters to the reader: several remedies in the handshake report point to the
  // findings above, which are these two.
  reportServerCertificate(probe, server, findings);
  reportRequest(probe, loaded, findings);
  if (revocation.refusal.empty()) {
    reportHandshake(probe, deadline, where, findings);
  } else {
    // The staple ended the handshake: that is the whole story of it.
    const bool none = revocation.refusal.find("no stapled OCSP response") != std::string::npos;
    findings->add(CVSSL_FINDING_SERVER_CERT_REVOKED, CVSSL_SEVERITY_ERROR, "server certificate",
                  "Refused by the revocation check: " + revocation.refusal,
                  none ? "The server's operator must have it staple its CA's OCSP response; "
                         "until then only Ocsp::IfStapled (CVSSL_OCSP_IF_STAPLED) reaches it"
                       : "The server's operator must staple a current, valid OCSP response "
                         "for a certificate that is not revoked");
  }
  // Skipped when the handshake failed and also when reportHandshake() cleared ok because the
  // server hung up; the group matters only on a connection that stands.
  if (probe.outcome.ok && settings.requirePqGroup) {
    const std::string group = negotiatedGroup(probe.ssl.get());
    if (!isPostQuantumGroup(group)) {
      findings->add(CVSSL_FINDING_KEY_EXCHANGE_NOT_POST_QUANTUM, CVSSL_SEVERITY_ERROR,
                    "key exchange",
                    "A post-quantum key exchange is required, and the server settled on " +
                        (group.empty() ? std::string("no named group") : group),
                    "The server must offer a hybrid ML-KEM group such as X25519MLKEM768 "
                    "(OpenSSL 3.5 or newer on its side)");
    }
  }
  // Comes last, as the reports above still read from the connection.
  closePolitely(&probe);
}

}  // namespace cvssl_internal
