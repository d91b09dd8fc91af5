/* cvssl: one request to a transaction server over mutual TLS, one reply.
 *
 * The C interface of libcvssl. It compiles as C and as C++ and needs no
 * OpenSSL header. Link with -lcvssl (pkg-config cvssl, or the CMake package
 * cvssl::cvssl).
 */
#ifndef CVSSL_CVSSL_H
#define CVSSL_CVSSL_H

#include <stddef.h>

#include "cvssl/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one blocking exchange with the server at host:port, authenticating
 * with the private key and certificate(s) in the PEM file certKeyFile. The
 * reply, or a text of the form "<r_error>...</r_error>", lands in reply (at
 * most replySize - 1 bytes, always terminated). Returns reply (null when
 * reply is null). Resolving, connecting, the handshake, writing and reading
 * share one deadline of 60 seconds. Safe to call from several threads. */
CVSSL_EXPORT char* cv_send(const char* request, const char* certKeyFile,
                           const char* host, int port, char* reply,
                           int replySize);

/* The same exchange with a deadline of timeoutMs milliseconds; a negative
 * timeoutMs means no limit. */
CVSSL_EXPORT char* cv_send_timeout(const char* request,
                                   const char* certKeyFile, const char* host,
                                   int port, char* reply, int replySize,
                                   int timeoutMs);

/* The function types, for callers that look the functions up at run time
 * with dlsym. */
typedef char* (*cv_send_fn)(const char* request, const char* certKeyFile,
                            const char* host, int port, char* reply,
                            int replySize);
typedef char* (*cv_send_timeout_fn)(const char* request,
                                    const char* certKeyFile, const char* host,
                                    int port, char* reply, int replySize,
                                    int timeoutMs);

/* ------------------------------------------------------------------------
 * The second interface: options set per call, credentials and trust of
 * every common form, binary-safe request and reply, and failures that say
 * what failed and why.
 *
 *   cvssl_options* o = cvssl_options_new();
 *   cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, "/etc/app/client.pem");
 *   cvssl_options_set_string(o, CVSSL_OPT_CA_FILE, "/etc/app/ca.pem");
 *   cvssl_reply* reply = NULL;
 *   cvssl_failure failure = {0};
 *   failure.size = sizeof failure;
 *   if (cvssl_send(o, "tx.example.com", 7443, req, req_len, &reply, &failure) == CVSSL_OK) {
 *     size_t len; const unsigned char* body = cvssl_reply_body(reply, &len);
 *     ...
 *     cvssl_reply_free(reply);
 *   } else {
 *     fprintf(stderr, "%s\n", failure.message);
 *   }
 *   cvssl_options_free(o);
 * ------------------------------------------------------------------------ */

/* The contract of every exchange, both interfaces:
 *
 * Whole replies. With the close framing (the default of cvssl_send) a reply
 * ends only where the server ends it with close_notify. A connection that
 * ends any other way once part of a reply has come (a TCP close, a reset, an
 * alert, a record cut short) is a failure, CVSSL_E_REPLY_TRUNCATED (the time
 * limit: CVSSL_E_TIMEOUT), never a reply; the bytes that came are in the
 * failure's partial_reply. CVSSL_OPT_UNCLEAN_CLOSE_ENDS_REPLY accepts a TCP close after
 * whole records as the end, for servers that never send close_notify. The
 * first-read framing (cv_send, CVSSL_REPLY_END_FIRST_READ) returns what the
 * first read delivers: one TLS record, so a reply that the server splits into
 * several records or that is cut after its first record comes back cut,
 * with nothing to tell.
 *
 * Delivery. Every failure says how much of the request the TLS layer took
 * (request_sent) and whether the server may have received it
 * (may_have_arrived). Failures before the request is written (credentials,
 * trust, resolving, connecting, the handshake, pins) have sent nothing: such
 * a call is safe to repeat. Failures while writing or reading may follow a
 * request the server has received and acted on: repeat such a call only
 * where the server recognises a repeated request. One exception: a TLS 1.3
 * server that refuses our certificate does so after we may have written the
 * request, which it then never processes (may_have_arrived 0). The library
 * itself never sends a request twice: a second handshake after a failed
 * resumption and the racing of addresses both happen before any request
 * byte goes out.
 *
 * Lifetimes. A cvssl_options and a cvssl_reply belong to the caller until
 * freed with their functions. Texts returned by the cvssl_reply_* accessors
 * live as long as the reply. cv_last_failure() and a failure's partial_reply
 * stay valid until the calling thread's next call into this library.
 * cvssl_strerror's texts are static. */

/* The version of this header: 0xMMmmpp (major, minor, patch). */
#define CVSSL_VERSION_NUM 0x030300UL

/* Result codes: 0 for success, a failure's kind otherwise. The values are
 * fixed; new ones are only ever added. */
typedef enum cvssl_code {
  CVSSL_OK = 0,
  CVSSL_E_BAD_OPTION = 1,            /* unknown option, wrong kind or value */
  CVSSL_E_LIBRARY = 2,               /* the TLS library could not be set up */
  CVSSL_E_CREDENTIALS = 3,           /* our key or certificate: missing, unreadable, not a pair */
  CVSSL_E_PASSPHRASE = 4,            /* encrypted key or PKCS#12: pass-phrase missing or wrong */
  CVSSL_E_TRUST = 5,                 /* the CA file or directory cannot be used */
  CVSSL_E_RESOLVE = 6,               /* the host name does not resolve */
  CVSSL_E_CONNECT = 7,               /* no address accepted the connection */
  CVSSL_E_TIMEOUT = 8,               /* the time limit passed (the phase says where) */
  CVSSL_E_PEER_VERIFICATION = 9,     /* the server's certificate was refused */
  CVSSL_E_CERTIFICATE_REJECTED = 10, /* the server refused our certificate (alert) */
  CVSSL_E_PIN_MISMATCH = 11,         /* the server's key matches none of the pins */
  CVSSL_E_PROTOCOL = 12,             /* the handshake failed otherwise */
  CVSSL_E_WRITE = 13,                /* the request could not be written */
  CVSSL_E_READ = 14,                 /* the connection failed while reading */
  CVSSL_E_NO_REPLY = 15,             /* the server closed without a reply */
  CVSSL_E_REPLY_TOO_LARGE = 16,      /* the reply exceeds the maximum */
  CVSSL_E_REPLY_REJECTED = 17,       /* the reply holds no "<": a rejection */
  CVSSL_E_OUT_OF_MEMORY = 18,
  CVSSL_E_INTERNAL = 19,
  CVSSL_E_REPLY_TRUNCATED = 20       /* the connection ended inside the reply, without the
                                        server's close_notify: the reply is not whole */
} cvssl_code;

/* How much of the request the TLS layer took before a failure. */
typedef enum cvssl_request_sent {
  CVSSL_REQUEST_NONE = 0,     /* none of it: the server cannot have received it */
  CVSSL_REQUEST_PARTIAL = 1,  /* a part: the server may have received that part */
  CVSSL_REQUEST_ALL = 2       /* all of it */
} cvssl_request_sent;

/* Where an exchange failed. */
typedef enum cvssl_phase {
  CVSSL_PHASE_NONE = 0,
  CVSSL_PHASE_LOAD = 1,        /* setting up the TLS library, or loading libcvssl */
  CVSSL_PHASE_CREDENTIALS = 2, /* loading our key and certificate */
  CVSSL_PHASE_TRUST = 3,       /* loading the trusted CAs */
  CVSSL_PHASE_RESOLVE = 4,
  CVSSL_PHASE_CONNECT = 5,
  CVSSL_PHASE_HANDSHAKE = 6,
  CVSSL_PHASE_WRITE = 7,
  CVSSL_PHASE_READ = 8,
  CVSSL_PHASE_REPLY = 9        /* a reply arrived but cannot be used */
} cvssl_phase;

/* How long each phase of an exchange took, in seconds; -1 for a phase that
 * the exchange never reached. The phases follow one another; what is not in
 * them (loading the credentials, seeding, reading the rest of the reply) is
 * in total only. `size` as in cvssl_failure (a record inside a cvssl_failure
 * is filled as far as the failure's size reaches). */
typedef struct cvssl_timings {
  size_t size;
  double resolve;    /* looking up the host's addresses */
  double connect;    /* the TCP connection, every address tried */
  double handshake;  /* the TLS handshake (a second one after a refused resumption included) */
  double write;      /* writing the request */
  double first_byte; /* from the request written to the first byte of the reply (0 when the
                        reply began while the request was still being written) */
  double total;      /* the whole exchange */
} cvssl_timings;

/* What went wrong, filled by cvssl_send on failure. The caller sets `size`
 * to sizeof(cvssl_failure) before the call; fields beyond it are not
 * written, so the record can grow without breaking older callers. Every
 * text is terminated; an empty text means "none". */
typedef struct cvssl_failure {
  size_t size;
  int code;                  /* cvssl_code */
  int phase;                 /* cvssl_phase */
  char message[512];         /* one sentence: what failed and why */
  char legacy_text[256];     /* the "<r_error>...</r_error>" text of cv_send */
  char openssl_errors[512];  /* OpenSSL's reasons, "; " between them */
  long verify_result;        /* X509 verify result, 0 when verification passed or did not run */
  char verify_reason[128];   /* its text */
  int tls_alert;             /* TLS alert received from the server, -1 for none */
  char tls_alert_text[64];   /* its text, e.g. "unknown ca" */
  int sys_errno;             /* system error behind the failure, 0 for none */
  char sys_error[128];       /* its text, e.g. "Permission denied" */
  char address[64];          /* the server address tried last, "127.0.0.1:7443" / "[::1]:7443" */
  /* Added in 3.1; a record whose size ends before them is filled as before. */
  int request_sent;          /* cvssl_request_sent */
  int may_have_arrived;      /* 1 when the server may have received and acted on the
                                request (see "Delivery" above); 0 when it cannot have */
  const unsigned char* partial_reply; /* the bytes of the reply that came before the
                                failure (NULL when none); valid until the calling
                                thread's next call into this library */
  size_t partial_reply_len;
  /* Added in 3.2. */
  cvssl_timings timings;     /* how far the exchange came, and how long each phase took */
} cvssl_failure;

typedef enum cvssl_option {
  /* Texts (cvssl_options_set_string; NULL removes the setting). */
  CVSSL_OPT_CA_FILE = 1,        /* PEM file of trusted CAs */
  CVSSL_OPT_CA_PATH = 2,        /* hashed directory of trusted CAs; with CA_FILE, both
                                   count; neither: OpenSSL's default locations */
  CVSSL_OPT_CERT_FILE = 3,      /* PEM file: our certificate first, its chain after it,
                                   and our key unless KEY_FILE or KEY_PEM is set */
  CVSSL_OPT_KEY_FILE = 4,       /* PEM file with our private key */
  CVSSL_OPT_PKCS12_FILE = 5,    /* PKCS#12 file: key, certificate and chain */
  CVSSL_OPT_PEER_NAME = 6,      /* name the server's certificate must carry, sent as
                                   SNI (default: the host connected to) */
  CVSSL_OPT_PINS = 7,           /* "sha256//<base64>[;sha256//<base64>...]": the server's
                                   public key must match one of them */
  CVSSL_OPT_KEYLOG_FILE = 8,    /* for debugging: appends the TLS secrets of each
                                   connection to this file in the NSS key log format,
                                   which lets anyone who reads it decrypt the traffic.
                                   Used only when it is an existing regular file of
                                   mode 0600 owned by the process's user, not a
                                   symbolic link; otherwise the reply carries a
                                   warning that says why, and nothing is logged */
  /* Added in 3.3: what the TLS layer may use (GROUPS, CIPHERS, TLS13_CIPHERSUITES,
     MAX_TLS_VERSION, REQUIRE_PQ_GROUP) and the CRL file. */
  CVSSL_OPT_GROUPS = 9,         /* key exchange groups to offer, most wanted first, in
                                   OpenSSL's list form ("X25519MLKEM768:X25519");
                                   default: OpenSSL's. The ML-KEM groups need
                                   OpenSSL 3.5 or newer */
  CVSSL_OPT_CIPHERS = 10,       /* TLS 1.2 cipher suites, in OpenSSL's cipher list form
                                   ("ECDHE-ECDSA-AES256-GCM-SHA384:..."); default:
                                   OpenSSL's. A list can only narrow what security
                                   level 2 allows: one that leaves no usable suite
                                   is CVSSL_E_BAD_OPTION */
  CVSSL_OPT_TLS13_CIPHERSUITES = 11, /* TLS 1.3 cipher suites, ":" between them
                                   ("TLS_AES_256_GCM_SHA384"); default: OpenSSL's; as
                                   CIPHERS, none usable is CVSSL_E_BAD_OPTION */
  CVSSL_OPT_CRL_FILE = 12,      /* PEM file of one or more CRLs, for CVSSL_OPT_CRL_CHECK (see
                                   "Revocation" below); read again when the file changes */
  /* Bytes (cvssl_options_set_bytes; copied, the copy wiped when freed). */
  CVSSL_OPT_CERT_PEM = 20,      /* PEM text as for CERT_FILE */
  CVSSL_OPT_KEY_PEM = 21,       /* PEM text of our private key */
  CVSSL_OPT_PASSPHRASE = 22,    /* pass-phrase of the key or PKCS#12 file; without one an
                                   encrypted key fails at once (nothing ever prompts) */
  /* Numbers (cvssl_options_set_long). */
  CVSSL_OPT_TIMEOUT_MS = 40,         /* whole exchange; < 0 no limit; default 60000 */
  CVSSL_OPT_CONNECT_TIMEOUT_MS = 41, /* resolving and connecting; < 0: the whole limit */
  CVSSL_OPT_MIN_TLS_VERSION = 42,    /* CVSSL_TLS_1_2 (default) or CVSSL_TLS_1_3 */
  CVSSL_OPT_REPLY_END = 43,          /* CVSSL_REPLY_END_CLOSE (default) or _FIRST_READ */
  CVSSL_OPT_MAX_REPLY_BYTES = 44,    /* default 1048576; more is CVSSL_E_REPLY_TOO_LARGE */
  CVSSL_OPT_SESSION_RESUMPTION = 45, /* 1 (default) or 0 */
  CVSSL_OPT_UNCLEAN_CLOSE_ENDS_REPLY = 46, /* 0 (default) or 1: with the close framing, a
                                        TCP close after whole records ends the reply too
                                        (for servers that never send close_notify);
                                        cvssl_reply_clean_close tells which end it was */
  CVSSL_OPT_TCP_FAST_OPEN = 47,      /* 0 (default) or 1: TCP Fast Open, so that a server
                                        met before gets our ClientHello with the SYN (one
                                        round trip less); falls back to a plain connection
                                        where the server or the path refuses it. Never
                                        early data: the request always waits for the
                                        finished handshake */
  CVSSL_OPT_EXPIRY_WARNING_DAYS = 48, /* default 30: a reply warns of our certificates and
                                        the server's that expire within this many days;
                                        0 turns the warnings off */
  CVSSL_OPT_MAX_TLS_VERSION = 49,    /* CVSSL_TLS_1_2 or CVSSL_TLS_1_3 (default: the
                                        newest OpenSSL offers); below MIN_TLS_VERSION is
                                        CVSSL_E_BAD_OPTION at the call */
  CVSSL_OPT_REQUIRE_PQ_GROUP = 50,   /* 0 (default) or 1: the key exchange must use a
                                        post-quantum hybrid group (ML-KEM, such as
                                        X25519MLKEM768); any other fails the exchange
                                        after the handshake, before any request byte is
                                        written (CVSSL_E_PROTOCOL). Needs OpenSSL 3.5 or
                                        newer (older: CVSSL_E_BAD_OPTION at the call) */
  /* Added in 3.3: revocation of the server's certificate (see "Revocation" below). */
  CVSSL_OPT_CRL_CHECK = 51,          /* CVSSL_CRL_CHECK_OFF (default), _LEAF or _CHAIN */
  CVSSL_OPT_OCSP = 52,               /* CVSSL_OCSP_OFF (default), _IF_STAPLED or _REQUIRE */
  /* Added in 3.3: keys in hardware tokens (PKCS#11), named by URI and reached
     through OpenSSL's stores and providers. A library before 3.3 answers
     each of them with CVSSL_E_BAD_OPTION. */
  CVSSL_OPT_OPENSSL_CONF = 13,  /* text: an OpenSSL configuration file whose providers
                                   (pkcs11-provider) open the key of
                                   KEY_URI. They are loaded into a library context of
                                   libcvssl's own, never into the process's default
                                   one, once per version of the file. Ignored without
                                   KEY_URI; without it, KEY_URI is opened with what the
                                   process's default context offers */
  CVSSL_OPT_KEY_URI = 23,       /* text: the private key's URI, such as
                                   "pkcs11:token=pay;object=client;type=private". Goes
                                   with no other key or certificate option (else
                                   CVSSL_E_BAD_OPTION at the call) */
  CVSSL_OPT_CERT_URI = 24,      /* text: our certificate: a URI ("pkcs11:...", "file:..."),
                                   or without a scheme the path of a PEM file (our
                                   certificate first, its chain after it). Not set: the
                                   certificate at the key's URI (PKCS#11: the same
                                   object attributes, any type) that belongs to the key */
  CVSSL_OPT_PIN = 25            /* the token's PIN, for the store when it asks for one
                                   (cvssl_options_set_string or _set_bytes; copied, the
                                   copy wiped when freed, never logged). Only with
                                   KEY_URI. Missing or refused: CVSSL_E_PASSPHRASE */
} cvssl_option;

enum { CVSSL_TLS_1_2 = 0x0303, CVSSL_TLS_1_3 = 0x0304 };
enum { CVSSL_REPLY_END_CLOSE = 0, CVSSL_REPLY_END_FIRST_READ = 1 };

/* Revocation. A revoked server certificate is refused like any other that
 * fails verification: CVSSL_E_PEER_VERIFICATION in the handshake, before
 * any request byte is written (request_sent CVSSL_REQUEST_NONE,
 * may_have_arrived 0), with a message that says "revoked (CRL)",
 * "revoked (OCSP)" or "no stapled OCSP response".
 *
 * CRLs (CVSSL_OPT_CRL_CHECK with CVSSL_OPT_CRL_FILE): LEAF checks the
 * server's certificate against the CRL of its issuer; CHAIN checks every
 * certificate of the chain, so the file must hold a current CRL of each CA
 * of the chain, the root's included. A certificate whose issuer has no CRL
 * in the file, or whose CRL is out of date or badly signed, is refused as
 * well: the check fails closed. Either option without the other is
 * CVSSL_E_BAD_OPTION at the call (the trusted CAs' own CRLs are not used:
 * the system's store holds none, and a check that could never pass would
 * only hide the missing file). A CRL file that cannot be read or holds no
 * CRL is CVSSL_E_TRUST. The file belongs to the kept client context like
 * the CA file: a replaced or rewritten file (another device, inode, size
 * or modification time) is read again by the next call.
 *
 * Stapled OCSP (CVSSL_OPT_OCSP): IF_STAPLED asks the server for its OCSP
 * response; one that comes must be a successful response for the server's
 * certificate, signed by its issuer or a responder the issuer authorised,
 * within its validity (five minutes of leeway for clocks), and must not say
 * revoked; a server that staples nothing is accepted. REQUIRE also refuses
 * a server that staples nothing, and a response that says "unknown".
 * OFF asks for nothing.
 *
 * Resumed sessions. A resumed handshake carries neither the certificate
 * nor a staple. Sessions are kept per client context, and the CRL file
 * (its identity), the CRL check and the OCSP setting are part of that
 * context: a session is only offered under the settings it was made under,
 * after its full handshake passed these checks. A resumed session counts as
 * checked at that handshake (cvssl_reply_ocsp_status gives
 * CVSSL_OCSP_STATUS_RESUMED); a changed CRL file means a new context and so
 * a full handshake. Turn CVSSL_OPT_SESSION_RESUMPTION off to check every
 * connection afresh. */
enum { CVSSL_CRL_CHECK_OFF = 0, CVSSL_CRL_CHECK_LEAF = 1, CVSSL_CRL_CHECK_CHAIN = 2 };
enum { CVSSL_OCSP_OFF = 0, CVSSL_OCSP_IF_STAPLED = 1, CVSSL_OCSP_REQUIRE = 2 };

/* What the stapled OCSP response of a reply's connection said (a refused
 * one is a failure, never a reply). The values are fixed. */
typedef enum cvssl_ocsp_status {
  CVSSL_OCSP_STATUS_NONE = 0,        /* CVSSL_OCSP_OFF: no response asked for */
  CVSSL_OCSP_STATUS_NOT_STAPLED = 1, /* asked for, none came (CVSSL_OCSP_IF_STAPLED) */
  CVSSL_OCSP_STATUS_GOOD = 2,        /* a valid response: good */
  CVSSL_OCSP_STATUS_UNKNOWN = 3,     /* a valid response: the responder does not know the
                                        certificate (CVSSL_OCSP_IF_STAPLED) */
  CVSSL_OCSP_STATUS_RESUMED = 4      /* a resumed session: checked at its full handshake */
} cvssl_ocsp_status;

typedef struct cvssl_options cvssl_options;
typedef struct cvssl_reply cvssl_reply;

/* A new set of options with the defaults; NULL when out of memory. */
CVSSL_EXPORT cvssl_options* cvssl_options_new(void);
/* A copy (secrets included); NULL when out of memory. */
CVSSL_EXPORT cvssl_options* cvssl_options_dup(const cvssl_options* options);
/* Frees the options, wiping pass-phrase and key text first. NULL is fine. */
CVSSL_EXPORT void cvssl_options_free(cvssl_options* options);
/* Each returns CVSSL_OK, or CVSSL_E_BAD_OPTION for an option of another
 * kind or a value out of range (options unchanged). */
CVSSL_EXPORT int cvssl_options_set_string(cvssl_options* options, cvssl_option option,
                                          const char* value);
CVSSL_EXPORT int cvssl_options_set_bytes(cvssl_options* options, cvssl_option option,
                                         const void* data, size_t len);
CVSSL_EXPORT int cvssl_options_set_long(cvssl_options* options, cvssl_option option,
                                        long value);

/* One exchange with host:port: connect, handshake, write request_len bytes
 * of request, read the reply. Returns CVSSL_OK and sets *reply (free it
 * with cvssl_reply_free), or returns the failure's code, leaves *reply NULL
 * and fills *failure when it is not NULL. */
CVSSL_EXPORT int cvssl_send(const cvssl_options* options, const char* host, int port,
                            const void* request, size_t request_len, cvssl_reply** reply,
                            cvssl_failure* failure);

/* The reply's bytes (*len set; the bytes are followed by a zero byte that
 * len does not count), the protocol ("TLSv1.3"), the cipher suite, whether
 * the handshake resumed a session, the seconds the exchange took, and the
 * server's certificate in DER. */
CVSSL_EXPORT const unsigned char* cvssl_reply_body(const cvssl_reply* reply, size_t* len);
CVSSL_EXPORT const char* cvssl_reply_protocol(const cvssl_reply* reply);
CVSSL_EXPORT const char* cvssl_reply_cipher(const cvssl_reply* reply);
CVSSL_EXPORT int cvssl_reply_resumed(const cvssl_reply* reply);
CVSSL_EXPORT double cvssl_reply_seconds(const cvssl_reply* reply);
CVSSL_EXPORT const unsigned char* cvssl_reply_peer_certificate(const cvssl_reply* reply,
                                                               size_t* len);
/* 1 when the reply ended with the server's close_notify; 0 when it ended
 * with a TCP close that CVSSL_OPT_UNCLEAN_CLOSE_ENDS_REPLY accepted, or with
 * the first-read framing. */
CVSSL_EXPORT int cvssl_reply_clean_close(const cvssl_reply* reply);
/* Added in 3.2: the phases' times (CVSSL_OK, or CVSSL_E_BAD_OPTION without
 * a reply or record); the server address used ("127.0.0.1:7443",
 * "[::1]:7443"); the key-exchange group negotiated ("X25519"; "" when
 * none was, as in a resumed TLS 1.2 handshake); the server's certificate
 * chain, leaf first: the chain the handshake verified (up to the trusted
 * root), or in a resumed handshake the chain the session holds, as the
 * server sent it. */
CVSSL_EXPORT int cvssl_reply_timings(const cvssl_reply* reply, cvssl_timings* timings);
CVSSL_EXPORT const char* cvssl_reply_address(const cvssl_reply* reply);
CVSSL_EXPORT const char* cvssl_reply_group(const cvssl_reply* reply);
CVSSL_EXPORT size_t cvssl_reply_peer_chain_count(const cvssl_reply* reply);
CVSSL_EXPORT const unsigned char* cvssl_reply_peer_chain_certificate(const cvssl_reply* reply,
                                                                     size_t index, size_t* len);
/* Added in 3.2: warnings that did not stop the exchange, each one sentence:
 * certificates that expire within CVSSL_OPT_EXPIRY_WARNING_DAYS ("Our
 * certificate CN=client expires in 12 days (2027-01-01 00:00 UTC)"; ours
 * and our chain, then the server's and its chain), and a key log file
 * that is not used, with the reason. cvssl_reply_warning gives NULL for an
 * index past the count. */
CVSSL_EXPORT size_t cvssl_reply_warning_count(const cvssl_reply* reply);
CVSSL_EXPORT const char* cvssl_reply_warning(const cvssl_reply* reply, size_t index);
/* Added in 3.3: what the server's stapled OCSP response said, a
 * cvssl_ocsp_status (CVSSL_OCSP_STATUS_NONE without a reply). */
CVSSL_EXPORT int cvssl_reply_ocsp_status(const cvssl_reply* reply);
CVSSL_EXPORT void cvssl_reply_free(cvssl_reply* reply);

/* What a certificate says. `size` as in cvssl_failure. */
typedef struct cvssl_certificate_info {
  size_t size;
  char subject[256];      /* one line, RFC 2253 order, e.g. "CN=client,O=Example" */
  char issuer[256];
  char serial[80];        /* hexadecimal, upper case */
  long long not_before;   /* seconds since 1970 */
  long long not_after;
  char sha256[65];        /* fingerprint of the DER, lower-case hexadecimal */
  /* Added in 3.3; cvssl_credentials_describe only, 0 elsewhere: 1 when our
   * credentials came from a PKCS#12 file encrypted with the legacy
   * algorithms of older tools (RC2, 3DES). The library reads such a file
   * in an OpenSSL context of its own, never enabling those algorithms for
   * the process; re-exporting it with current algorithms is still wise. */
  int legacy_container;
} cvssl_certificate_info;

/* Describes the server's certificate of a reply, from the certificate the
 * handshake already parsed (cheaper than parsing its DER again): CVSSL_OK,
 * or CVSSL_E_BAD_OPTION when the reply has none. */
CVSSL_EXPORT int cvssl_reply_peer_certificate_info(const cvssl_reply* reply,
                                                   cvssl_certificate_info* info);
/* Describes a DER certificate. CVSSL_OK or CVSSL_E_BAD_OPTION (not a
 * certificate). */
CVSSL_EXPORT int cvssl_certificate_describe(const unsigned char* der, size_t len,
                                            cvssl_certificate_info* info);
/* Loads the credentials that options name (with the pass-phrase) without
 * connecting anywhere and describes our certificate: CVSSL_OK, or the
 * failure's code with *failure filled. */
CVSSL_EXPORT int cvssl_credentials_describe(const cvssl_options* options,
                                            cvssl_certificate_info* info,
                                            cvssl_failure* failure);

/* The failure of the last cv_send, cv_send_timeout or cvssl_send on the
 * calling thread, or NULL when that call succeeded (or none was made). The
 * record stays valid until the thread's next call. */
CVSSL_EXPORT const cvssl_failure* cv_last_failure(void);

/* A short text for a cvssl_code ("the reply was cut off before its end");
 * never NULL, static. */
CVSSL_EXPORT const char* cvssl_strerror(int code);

/* The version of the library that runs, as CVSSL_VERSION_NUM gives the one
 * compiled against. */
CVSSL_EXPORT unsigned long cvssl_version_num(void);

/* How many client contexts (parsed credentials and trust, with their
 * sessions for resumption) the process keeps; the least recently used goes
 * first. Default 64; at least 1. CVSSL_OK or CVSSL_E_BAD_OPTION. */
CVSSL_EXPORT int cvssl_set_max_contexts(long count);

/* ------------------------------------------------------------------------
 * Many exchanges at once from one thread: a batch.
 *
 *   cvssl_multi* m = cvssl_multi_new();
 *   for (i = 0; i < n; i++)
 *     cvssl_multi_add(m, o, "tx.example.com", 7443, req[i], req_len[i], NULL);
 *   cvssl_multi_run(m, 30000, 32);
 *   for (i = 0; i < n; i++) {
 *     const cvssl_reply* reply = NULL;
 *     cvssl_failure failure = {0};
 *     failure.size = sizeof failure;
 *     if (cvssl_multi_result(m, i, &reply, &failure) == CVSSL_OK) ... else ...
 *   }
 *   cvssl_multi_free(m);
 *
 * Each exchange of a batch runs the same steps as cvssl_send, on its own
 * connection, and keeps the same contract (see above): a reply is whole or
 * is a failure, every failure says whether its request may have arrived,
 * and no request goes out twice. Exchanges share name lookups, client
 * contexts and the sessions kept for resumption. A failure of one is its
 * own outcome and never stops the others.
 * ------------------------------------------------------------------------ */
typedef struct cvssl_multi cvssl_multi;

/* A new, empty batch; NULL when out of memory. */
CVSSL_EXPORT cvssl_multi* cvssl_multi_new(void);
/* Frees the batch with every reply and failure it holds. NULL is fine. */
CVSSL_EXPORT void cvssl_multi_free(cvssl_multi* multi);
/* Adds one exchange, as cvssl_send(options, host, port, request,
 * request_len, ...) would run it. The options (as they are now), the host
 * and the request are copied: the caller may change or free them at once.
 * Its own time limit (CVSSL_OPT_TIMEOUT_MS) counts from when the exchange
 * starts. Sets *index (when index is not NULL) to its place, 0 for the
 * first one added. CVSSL_OK, CVSSL_E_BAD_OPTION (no batch or options, or a
 * NULL request with a length) or CVSSL_E_OUT_OF_MEMORY. Options that name
 * no usable credentials give the exchange the outcome cvssl_send would give
 * it (CVSSL_E_CREDENTIALS). */
CVSSL_EXPORT int cvssl_multi_add(cvssl_multi* multi, const cvssl_options* options,
                                 const char* host, int port, const void* request,
                                 size_t request_len, size_t* index);
/* Runs every exchange added since the last run, at most max_in_flight of
 * them at once (1 to 1024; a value out of that range is CVSSL_E_BAD_OPTION),
 * in the order added, and returns when each has its outcome. timeout_ms
 * bounds the whole run (< 0: only each exchange's own limit): an exchange
 * still running then fails with CVSSL_E_TIMEOUT, and one that has not
 * started by then fails with CVSSL_E_TIMEOUT having sent nothing. Returns
 * CVSSL_OK even when exchanges failed; each one's outcome is in
 * cvssl_multi_result. */
CVSSL_EXPORT int cvssl_multi_run(cvssl_multi* multi, int timeout_ms, int max_in_flight);
/* How many exchanges have been added. */
CVSSL_EXPORT size_t cvssl_multi_count(const cvssl_multi* multi);
/* The outcome of the exchange at index: CVSSL_OK with *reply set (the reply
 * belongs to the batch and lives until cvssl_multi_free), or its failure's
 * code with *reply NULL and *failure filled when failure is not NULL (its
 * partial_reply also lives until cvssl_multi_free). CVSSL_E_BAD_OPTION for
 * an index never added or not run yet. May be asked any number of times. */
CVSSL_EXPORT int cvssl_multi_result(const cvssl_multi* multi, size_t index,
                                    const cvssl_reply** reply, cvssl_failure* failure);

/* ------------------------------------------------------------------------
 * The doctor: why a transaction would fail, without sending one.
 *
 *   cvssl_diagnosis* d = NULL;
 *   if (cvssl_diagnose(o, "tx.example.com", 7443, &d) == CVSSL_OK) {
 *     for (size_t i = 0; i < cvssl_diagnosis_count(d); i++) {
 *       cvssl_finding f = {0};
 *       f.size = sizeof f;
 *       cvssl_diagnosis_finding(d, i, &f);
 *       printf("%s: %s\n", f.check, f.message);
 *     }
 *     ok = cvssl_diagnosis_ok(d);
 *     cvssl_diagnosis_free(d);
 *   }
 *
 * The checks run in stages, in the order a person would check by hand:
 * credentials (the files and what they hold), trust, the network (name,
 * then each address), TLS (the protocol versions the server accepts, its
 * certificate, what it asks of ours, whether it accepts ours). The network
 * stage runs whatever the credentials stage found; the TLS stage runs only
 * when our credentials and trust load and some address answered, and is
 * otherwise reported as skipped (CVSSL_FINDING_STAGE_SKIPPED, INFO). It
 * connects and shakes hands (a few times: once per protocol version asked
 * about, once with our certificate) and waits a moment for the server's
 * verdict on our certificate, but never writes a request byte: a diagnosis
 * can never cause a transaction. Each connection has the options' time
 * limits. Kept contexts and sessions are neither used nor changed.
 * ------------------------------------------------------------------------ */
typedef enum cvssl_severity {
  CVSSL_SEVERITY_OK = 0,      /* checked and fine */
  CVSSL_SEVERITY_INFO = 1,    /* worth knowing, no trouble */
  CVSSL_SEVERITY_WARNING = 2, /* works now, may not for long or everywhere */
  CVSSL_SEVERITY_ERROR = 3    /* a transaction would fail for this */
} cvssl_severity;

/* What a finding is about. The values are fixed; new ones are only ever
 * added. cvssl_finding_name gives each its name ("FILE_UNREADABLE"). */
typedef enum cvssl_finding_code {
  /* Credentials and trust. */
  CVSSL_FINDING_NO_CREDENTIALS = 100,          /* none given, or they contradict each other */
  CVSSL_FINDING_FILE_READABLE = 101,           /* a credentials or CA file can be read */
  CVSSL_FINDING_FILE_MISSING = 102,            /* no such file (or folder on its path) */
  CVSSL_FINDING_FILE_UNREADABLE = 103,         /* permissions: owner, mode, the folders' modes */
  CVSSL_FINDING_FILE_NOT_REGULAR = 104,        /* a folder, a device, a FIFO, or over 1 MiB */
  CVSSL_FINDING_CREDENTIALS_LOADED = 110,      /* key and certificate load and are a pair */
  CVSSL_FINDING_KEY_MISMATCH = 111,            /* the key is not the certificate's */
  CVSSL_FINDING_PASSPHRASE_MISSING = 112,      /* encrypted key or PKCS#12, no pass-phrase */
  CVSSL_FINDING_PASSPHRASE_WRONG = 113,        /* the pass-phrase does not open it */
  CVSSL_FINDING_PKCS12_LEGACY = 114,           /* PKCS#12 encrypted with an algorithm that this
                                                  OpenSSL does not offer (RC2, 3DES) */
  CVSSL_FINDING_WRONG_FORM = 115,              /* PKCS#12 or DER given as PEM, certificates
                                                  without key, a key without certificate */
  CVSSL_FINDING_CREDENTIALS_UNUSABLE = 116,    /* the credentials fail to load otherwise */
  CVSSL_FINDING_CLIENT_CERT_USAGE = 120,       /* extended key usage allows client use */
  CVSSL_FINDING_CLIENT_CERT_NO_CLIENT_AUTH = 121, /* extended key usage lacks clientAuth */
  CVSSL_FINDING_CLIENT_CHAIN_COMPLETE = 122,   /* our chain reaches a root we hold */
  CVSSL_FINDING_CLIENT_CHAIN_INCOMPLETE = 123, /* an issuer is neither in the file nor trusted */
  CVSSL_FINDING_CLIENT_CHAIN_HAS_ROOT = 124,   /* the file holds the root (never sent) */
  CVSSL_FINDING_CLIENT_CERT_VALID = 125,       /* within its dates for more than 30 days */
  CVSSL_FINDING_CLIENT_CERT_EXPIRED = 126,
  CVSSL_FINDING_CLIENT_CERT_NOT_YET_VALID = 127,
  CVSSL_FINDING_CLIENT_CERT_EXPIRES_SOON = 128, /* within 30 days */
  CVSSL_FINDING_TRUST_LOADED = 130,            /* the trusted CAs load */
  CVSSL_FINDING_TRUST_UNUSABLE = 131,          /* the CA file or folder cannot be used */
  /* The network. */
  CVSSL_FINDING_RESOLVED = 200,                /* the addresses of the host */
  CVSSL_FINDING_RESOLVE_FAILED = 201,
  CVSSL_FINDING_ADDRESS_ANSWERED = 210,        /* one per address that accepted */
  CVSSL_FINDING_ADDRESS_REFUSED = 211,         /* one per address that refused */
  CVSSL_FINDING_ADDRESS_TIMED_OUT = 212,       /* one per address that did not answer in time */
  CVSSL_FINDING_ADDRESS_FAILED = 213,          /* unreachable or another error */
  /* TLS. */
  CVSSL_FINDING_TLS13_ACCEPTED = 300,
  CVSSL_FINDING_TLS13_REFUSED = 301,
  CVSSL_FINDING_TLS12_ACCEPTED = 302,
  CVSSL_FINDING_TLS12_REFUSED = 303,
  CVSSL_FINDING_NOT_TLS = 304,                 /* no TLS 1.2 or 1.3 handshake at all */
  CVSSL_FINDING_SERVER_CERT_OK = 310,          /* the server's certificate verifies */
  CVSSL_FINDING_SERVER_NAME_MISMATCH = 311,    /* the message lists the names it has */
  CVSSL_FINDING_SERVER_CHAIN_INCOMPLETE = 312, /* its issuer is neither sent nor trusted */
  CVSSL_FINDING_SERVER_CERT_EXPIRED = 313,
  CVSSL_FINDING_SERVER_CERT_NOT_YET_VALID = 314,
  CVSSL_FINDING_SERVER_UNTRUSTED_ROOT = 315,   /* the chain ends at a root we do not trust */
  CVSSL_FINDING_CLOCK_SKEW = 316,              /* not yet valid by minutes: a clock is wrong */
  CVSSL_FINDING_SERVER_CERT_REFUSED = 317,     /* refused for another reason */
  CVSSL_FINDING_SERVER_CERT_REVOKED = 318,     /* added in 3.3: revoked by a CRL of the CRL
                                                  file or its stapled OCSP response, or the
                                                  check cannot be made (no CRL for its
                                                  issuer, no staple where one is required) */
  CVSSL_FINDING_CLIENT_CA_MATCH = 320,         /* the server asks for a CA of our chain */
  CVSSL_FINDING_CLIENT_CA_MISMATCH = 321,      /* it asks for other CAs only (listed) */
  CVSSL_FINDING_NO_CLIENT_CERT_REQUEST = 322,  /* it asked for no client certificate */
  CVSSL_FINDING_CLIENT_CA_ANY = 323,           /* it asks for a certificate, names no CA */
  CVSSL_FINDING_SIGALGS_MATCH = 330,           /* it accepts a signature our key can make */
  CVSSL_FINDING_SIGALGS_MISMATCH = 331,        /* none that our key can make (listed) */
  CVSSL_FINDING_HANDSHAKE_OK = 340,            /* protocol and cipher */
  CVSSL_FINDING_SERVER_ALERT = 341,            /* the server ended the handshake: its alert */
  CVSSL_FINDING_HANDSHAKE_FAILED = 342,        /* failed otherwise (closed, timed out) */
  CVSSL_FINDING_CERT_ACCEPTED = 343,           /* the server kept the connection after our
                                                  certificate: it accepts it */
  CVSSL_FINDING_CERT_REFUSED_AFTER_HANDSHAKE = 344, /* TLS 1.3: refused at the first read */
  CVSSL_FINDING_KEY_EXCHANGE_NOT_POST_QUANTUM = 345, /* added in 3.3: a post-quantum group is
                                                  required, the server settled on another */
  CVSSL_FINDING_TLS_OPTIONS_REFUSED = 346,     /* added in 3.3: the groups, version range,
                                                  cipher lists or revocation settings cannot
                                                  be used here (the message says which) */
  /* The diagnosis itself. */
  CVSSL_FINDING_STAGE_SKIPPED = 900            /* a stage could not run: the message says why */
} cvssl_finding_code;

/* One finding. `size` as in cvssl_failure. Texts are terminated; remedy
 * is empty when there is nothing to do. */
typedef struct cvssl_finding {
  size_t size;
  int code;          /* cvssl_finding_code */
  int severity;      /* cvssl_severity */
  char check[32];    /* what was checked: "files", "credentials", "connect", ... */
  char message[512]; /* what was found, in one or two sentences */
  char remedy[512];  /* what to do about it */
} cvssl_finding;

typedef struct cvssl_diagnosis cvssl_diagnosis;

/* Checks what a cvssl_send with these options to host:port would meet.
 * CVSSL_OK when the checks could run (*out set; free it with
 * cvssl_diagnosis_free): the findings say what is wrong, if anything.
 * CVSSL_E_BAD_OPTION without options, host or out; CVSSL_E_LIBRARY when
 * the TLS library cannot be set up; CVSSL_E_OUT_OF_MEMORY. */
CVSSL_EXPORT int cvssl_diagnose(const cvssl_options* options, const char* host, int port,
                                cvssl_diagnosis** out);
/* The same, with the file checks made for the account as_user as well (a
 * user name, such as the PHP-FPM pool's user; NULL: only the calling
 * process): its uid and groups against each file's owner and mode and the
 * modes of the folders on its path. The files are still loaded by the
 * calling process. An unknown user is CVSSL_E_BAD_OPTION. */
CVSSL_EXPORT int cvssl_diagnose_as(const cvssl_options* options, const char* host, int port,
                                   const char* as_user, cvssl_diagnosis** out);
/* How many findings, in the order the checks ran. */
CVSSL_EXPORT size_t cvssl_diagnosis_count(const cvssl_diagnosis* diagnosis);
/* Copies the finding at index (as far as out->size reaches): CVSSL_OK, or
 * CVSSL_E_BAD_OPTION for no such index or no record. */
CVSSL_EXPORT int cvssl_diagnosis_finding(const cvssl_diagnosis* diagnosis, size_t index,
                                         cvssl_finding* out);
/* 1 only when a transaction would succeed: no finding is an ERROR and the
 * TLS stage ran; else 0. */
CVSSL_EXPORT int cvssl_diagnosis_ok(const cvssl_diagnosis* diagnosis);
/* NULL is fine. */
CVSSL_EXPORT void cvssl_diagnosis_free(cvssl_diagnosis* diagnosis);
/* The name of a finding code ("FILE_UNREADABLE"); "UNKNOWN" for others.
 * Static. */
CVSSL_EXPORT const char* cvssl_finding_name(int code);

typedef int (*cvssl_diagnose_fn)(const cvssl_options*, const char*, int, cvssl_diagnosis**);
typedef int (*cvssl_diagnose_as_fn)(const cvssl_options*, const char*, int, const char*,
                                    cvssl_diagnosis**);
typedef size_t (*cvssl_diagnosis_count_fn)(const cvssl_diagnosis*);
typedef int (*cvssl_diagnosis_finding_fn)(const cvssl_diagnosis*, size_t, cvssl_finding*);
typedef int (*cvssl_diagnosis_ok_fn)(const cvssl_diagnosis*);
typedef void (*cvssl_diagnosis_free_fn)(cvssl_diagnosis*);
typedef const char* (*cvssl_finding_name_fn)(int);

/* Function types of the second interface, for callers that use dlsym. */
typedef cvssl_options* (*cvssl_options_new_fn)(void);
typedef cvssl_options* (*cvssl_options_dup_fn)(const cvssl_options*);
typedef void (*cvssl_options_free_fn)(cvssl_options*);
typedef int (*cvssl_options_set_string_fn)(cvssl_options*, cvssl_option, const char*);
typedef int (*cvssl_options_set_bytes_fn)(cvssl_options*, cvssl_option, const void*, size_t);
typedef int (*cvssl_options_set_long_fn)(cvssl_options*, cvssl_option, long);
typedef int (*cvssl_send_fn)(const cvssl_options*, const char*, int, const void*, size_t,
                             cvssl_reply**, cvssl_failure*);
typedef const unsigned char* (*cvssl_reply_body_fn)(const cvssl_reply*, size_t*);
typedef const char* (*cvssl_reply_text_fn)(const cvssl_reply*);
typedef int (*cvssl_reply_resumed_fn)(const cvssl_reply*);
typedef double (*cvssl_reply_seconds_fn)(const cvssl_reply*);
typedef const unsigned char* (*cvssl_reply_peer_certificate_fn)(const cvssl_reply*, size_t*);
typedef void (*cvssl_reply_free_fn)(cvssl_reply*);
typedef int (*cvssl_certificate_describe_fn)(const unsigned char*, size_t,
                                             cvssl_certificate_info*);
typedef int (*cvssl_reply_peer_certificate_info_fn)(const cvssl_reply*,
                                                    cvssl_certificate_info*);
typedef int (*cvssl_credentials_describe_fn)(const cvssl_options*, cvssl_certificate_info*,
                                             cvssl_failure*);
typedef const cvssl_failure* (*cv_last_failure_fn)(void);
typedef int (*cvssl_reply_clean_close_fn)(const cvssl_reply*);
typedef const char* (*cvssl_strerror_fn)(int);
typedef unsigned long (*cvssl_version_num_fn)(void);
typedef cvssl_multi* (*cvssl_multi_new_fn)(void);
typedef void (*cvssl_multi_free_fn)(cvssl_multi*);
typedef int (*cvssl_multi_add_fn)(cvssl_multi*, const cvssl_options*, const char*, int,
                                  const void*, size_t, size_t*);
typedef int (*cvssl_multi_run_fn)(cvssl_multi*, int, int);
typedef int (*cvssl_reply_timings_fn)(const cvssl_reply*, cvssl_timings*);
typedef size_t (*cvssl_reply_peer_chain_count_fn)(const cvssl_reply*);
typedef const unsigned char* (*cvssl_reply_peer_chain_certificate_fn)(const cvssl_reply*, size_t,
                                                                      size_t*);
typedef size_t (*cvssl_reply_warning_count_fn)(const cvssl_reply*);
typedef const char* (*cvssl_reply_warning_fn)(const cvssl_reply*, size_t);
typedef size_t (*cvssl_multi_count_fn)(const cvssl_multi*);
typedef int (*cvssl_multi_result_fn)(const cvssl_multi*, size_t, const cvssl_reply**,
                                     cvssl_failure*);
typedef int (*cvssl_set_max_contexts_fn)(long);
typedef int (*cvssl_reply_ocsp_status_fn)(const cvssl_reply*);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif
