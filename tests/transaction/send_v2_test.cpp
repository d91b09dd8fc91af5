// cvssl_send, the second interface: per-call trust, credentials in every
// form, framing, pins, and failure records that say why. The default verify
// locations point at nothing here, so every success proves that the CA file
// or directory of the call was used.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_files.h"
#include "test_server.h"

namespace {

// Nothing is trusted by default in this program.
class NoDefaultTrust : public ::testing::Environment {
 public:
  // Google Test runs this before the first test. The last argument 1 replaces values already in
  // the environment, so a developer's own certificate settings cannot make a test pass.
  void SetUp() override {
    setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
};
// The variable exists only for its initializer, which registers the environment before the tests
// are started. Google Test takes ownership of the object, so nothing here may delete it.
const auto* const kNoDefaultTrust = ::testing::AddGlobalTestEnvironment(new NoDefaultTrust);

// Lets a unique_ptr give the options back through the library's own function, also when a failed
// ASSERT leaves a test early.
struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

// Reads in binary mode, so no byte is translated. A file that cannot be opened yields an empty
// string and no error of its own.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The outcome of one cvssl_send.
struct Result {
  // Overwritten by send with the code of the call. The strings and peerCertificate are filled only
  // on success.
  int code = -1;
  std::string body;
  std::string protocol;
  bool peerCertificate = false;
  cvssl_failure failure{};
};

// The options of a call that should succeed against the test server:
// client.pem and the test CA given per call.
OptionsPtr goodOptions() {
  // The tests change single options on top of these, passing nullptr to take a file back out. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, pkiPath("client.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000), CVSSL_OK);
  return o;
}

// Makes one call and copies what the tests look at into a Result, so the reply can be freed here.
// The checks every successful reply must pass are made here too, and so apply to each test that
// goes through this function.
Result send(const cvssl_options* o, int port, const std::string& request = "<ping/>",
            const char* host = "localhost") {
  Result r;
  // Must be set before the call: the size tells the library how much of the record the caller has
  // room for.
  r.failure.size = sizeof r.failure;
  cvssl_reply* reply = nullptr;
  r.code = cvssl_send(o, host, port, request.data(), request.size(), &reply, &r.failure);
  if (r.code == CVSSL_OK) {
    EXPECT_NE(reply, nullptr);
    size_t len = 0;
    const unsigned char* body = cvssl_reply_body(reply, &len);
    // Assigned with its length, since a body may hold zero bytes and a plain C string copy would
    // stop at the first one.
    r.body.assign(reinterpret_cast<const char*>(body), len);
    // This reads one byte past the reported length on purpose; the interface is expected to keep a
    // terminator there that len does not count.
    EXPECT_EQ(body[len], 0) << "body not followed by a zero byte";
    r.protocol = cvssl_reply_protocol(reply);
    size_t derLen = 0;
    const unsigned char* der = cvssl_reply_peer_certificate(reply, &derLen);
    r.peerCertificate = der != nullptr && derLen > 0;
    // Described from the handshake's certificate and from its DER: the same.
    cvssl_certificate_info fromReply{}, fromDer{};
    // Both records need their size before they are filled, just as the failure record does.
    fromReply.size = fromDer.size = sizeof fromReply;
    EXPECT_EQ(cvssl_reply_peer_certificate_info(reply, &fromReply), CVSSL_OK);
    if (r.peerCertificate) {
      EXPECT_EQ(cvssl_certificate_describe(der, derLen, &fromDer), CVSSL_OK);
      EXPECT_STREQ(fromReply.subject, fromDer.subject);
      EXPECT_STREQ(fromReply.sha256, fromDer.sha256);
      EXPECT_EQ(fromReply.not_after, fromDer.not_after);
    }
    EXPECT_GT(cvssl_reply_seconds(reply), 0.0);
    cvssl_reply_free(reply);
  } else {
    // A failed call must leave the pointer null, so there is nothing to free on this path.
    EXPECT_EQ(reply, nullptr);
  }
  return r;
}

class SendV2Test : public OneServerTest<TestServer> {
 protected:
  // Starts the test server in the given mode and returns its port for send. The cert argument is a
  // test PKI name such as "server-expired", and extra carries further server arguments.
  int start(const std::string& mode, std::vector<std::string> extra = {},
            const std::string& cert = "server") {
    return startServer(serverArgs(mode, std::move(extra), cert)).port();
  }
};

TEST_F(SendV2Test, CaFileOfTheCallAndABinaryReply) {
  int port = start("echo");
  OptionsPtr o = goodOptions();
  // The length is given because a literal alone would end at the zero byte, leaving 5 bytes.
  // Counted out: 5 for the opening tag, 3 for the raw bytes and 6 for the closing tag make 14.
  const std::string request("<bin>\0\x01\xff</bin>", 14);
  Result r = send(o.get(), port, request);
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.body, request) << "the zero byte must not cut the reply";
  EXPECT_EQ(r.protocol, "TLSv1.3");
  EXPECT_TRUE(r.peerCertificate);
  // A success must leave no failure behind for this thread.
  EXPECT_EQ(cv_last_failure(), nullptr);
}

TEST_F(SendV2Test, CaDirectoryOfTheCall) {
  // A hashed directory holding the test CA alone.
  const TempDir temp("cv-ca-dir");
  const std::string dir = temp.path("ca");
  // OpenSSL finds a CA in a directory by a file name made from the hash of its subject, so copying
  // ca.pem is not enough; rehash adds the hashed name. The steps are joined by &&, so the result
  // is 0 only if each one worked.
  ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir + " && cp " + pkiPath("ca.pem") +
                         " " + dir + "/ && openssl rehash " + dir + " 2>/dev/null")
                            .c_str()),
            0);
  int port = start("fixed");
  OptionsPtr o = goodOptions();
  // The CA file goes first, so that only the directory can account for the success.
  cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, nullptr);
  cvssl_options_set_string(o.get(), CVSSL_OPT_CA_PATH, dir.c_str());
  Result r = send(o.get(), port);
  EXPECT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.body, kOkReply);
}

// Credentials in each form the interface takes.
TEST_F(SendV2Test, CredentialForms) {
  int port = start("fixed");
  const std::string certPem = readFile(pkiPath("client.crt"));
  const std::string keyPem = readFile(pkiPath("client.key"));
  const TempDir temp("cv-forms");
  const std::string p12 = temp.path("client.p12");
  // Bundles the same certificate and key into one file. The pass-phrase must match the one the
  // PKCS#12 form below hands over.
  ASSERT_EQ(std::system(("openssl pkcs12 -export -in " + pkiPath("client.crt") + " -inkey " +
                         pkiPath("client.key") + " -passout pass:p12secret -out " + p12)
                            .c_str()),
            0);
  struct Form {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything. That is why the PEM texts
    // and the PKCS#12 path are passed to each of them, needed or not.
    void (*set)(cvssl_options*, const std::string&, const std::string&, const std::string&);
  };
  const Form forms[] = {
      {"separate key file",
       [](cvssl_options* o, const std::string&, const std::string&, const std::string&) {
         // Replaces the combined client.pem of the good options with a file that is paired with a
         // separate key file.
         cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, pkiPath("client.crt").c_str());
         cvssl_options_set_string(o, CVSSL_OPT_KEY_FILE, pkiPath("client.key").c_str());
       }},
      {"PEM text",
       [](cvssl_options* o, const std::string& cert, const std::string& key, const std::string&) {
         // Clears client.pem, leaving the two texts in memory as the credentials.
         cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, nullptr);
         cvssl_options_set_bytes(o, CVSSL_OPT_CERT_PEM, cert.data(), cert.size());
         cvssl_options_set_bytes(o, CVSSL_OPT_KEY_PEM, key.data(), key.size());
       }},
      {"PKCS#12",
       [](cvssl_options* o, const std::string&, const std::string&, const std::string& file) {
         cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, nullptr);
         cvssl_options_set_string(o, CVSSL_OPT_PKCS12_FILE, file.c_str());
         // The length counts the characters without the terminating zero: 9 for this pass-phrase,
         // 6 for the one in the next form.
         cvssl_options_set_bytes(o, CVSSL_OPT_PASSPHRASE, "p12secret", 9);
       }},
      {"encrypted key with its pass-phrase",
       [](cvssl_options* o, const std::string&, const std::string&, const std::string&) {
         cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, pkiPath("client-encrypted.pem").c_str());
         cvssl_options_set_bytes(o, CVSSL_OPT_PASSPHRASE, "secret", 6);
       }},
  };
  // Each form starts from fresh options, so settings of an earlier form cannot help a later one.
  // The server is shared by all of them.
  for (const Form& form : forms) {
    OptionsPtr o = goodOptions();
    form.set(o.get(), certPem, keyPem, p12);
    Result r = send(o.get(), port);
    EXPECT_EQ(r.code, CVSSL_OK) << form.name << ": " << r.failure.message;
    EXPECT_EQ(r.body, kOkReply) << form.name;
  }
  std::remove(p12.c_str());
}

// One failure case: the server, what differs from the good options, and
// what the record must say.
struct FailureCase {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
  // digits and underscores.
  const char* name;
  const char* mode;
  const char* serverCert;  // test PKI name of the server's certificate
  // Applied after goodOptions, so it states only the difference. It must be a function or a lambda
  // without captures.
  void (*change)(cvssl_options*);
  int code;
  int phase;
  const char* inMessage;  // a part of the message
  // Compared as a whole, unlike inMessage, which only has to occur somewhere in the message.
  const char* legacyText;
};

// Google Test finds this by the argument's type, so it has to stay in the same namespace as
// FailureCase. It prints the name where the default would dump the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public SendV2Test, public ::testing::WithParamInterface<FailureCase> {};

// Everything but the server's setup and the one change is known to work, so the failure can be
// traced to the case itself. The code is checked twice, as returned and as recorded.
TEST_P(FailureTest, SaysWhatFailedAndWhy) {
  const FailureCase& c = GetParam();
  int port = start(c.mode, {}, c.serverCert);
  OptionsPtr o = goodOptions();
  c.change(o.get());
  Result r = send(o.get(), port);
  EXPECT_EQ(r.code, c.code) << r.failure.message;
  EXPECT_EQ(r.failure.code, c.code);
  EXPECT_EQ(r.failure.phase, c.phase);
  EXPECT_NE(std::string(r.failure.message).find(c.inMessage), std::string::npos)
      << r.failure.message;
  EXPECT_STREQ(r.failure.legacy_text, c.legacyText);
  // The same record for the thread's last failure.
  const cvssl_failure* last = cv_last_failure();
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->message, r.failure.message);
}

// For cases where the server alone causes the failure.
void noChange(cvssl_options*) {}

// Expired, misnamed, untrusted and wrongly pinned servers all share this legacy text. Only the
// code and the message tell them apart.
const char kHandshake1[] = "<r_error>Unable to connect to SSL server. SSL_Error=1</r_error>";
const char kCertKey[] = "<r_error>Cannot find/load cert/key file.</r_error>";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(
        FailureCase{"expired_server_certificate", "fixed", "server-expired", noChange,
                    CVSSL_E_PEER_VERIFICATION, CVSSL_PHASE_HANDSHAKE,
                    "certificate has expired (verify result 10)", kHandshake1},
        FailureCase{"server_certificate_for_another_host", "fixed", "server-wronghost", noChange,
                    CVSSL_E_PEER_VERIFICATION, CVSSL_PHASE_HANDSHAKE, "hostname mismatch (verify result 62)",
                    kHandshake1},
        FailureCase{"server_from_an_unknown_ca", "fixed", "server",
                    [](cvssl_options* o) {
                      // The server is a good one; only the trust is replaced, so no issuer for its
                      // certificate can be found.
                      cvssl_options_set_string(o, CVSSL_OPT_CA_FILE,
                                               pkiPath("other-ca.pem").c_str());
                    },
                    CVSSL_E_PEER_VERIFICATION, CVSSL_PHASE_HANDSHAKE,
                    "unable to get local issuer certificate", kHandshake1},
        FailureCase{"peer_name_not_in_the_certificate", "fixed", "server",
                    [](cvssl_options* o) {
                      // The connection still goes to localhost. The option changes only the name
                      // the certificate is checked against.
                      cvssl_options_set_string(o, CVSSL_OPT_PEER_NAME, "tx.example.com");
                    },
                    CVSSL_E_PEER_VERIFICATION, CVSSL_PHASE_HANDSHAKE, "hostname mismatch (verify result 62)",
                    kHandshake1},
        FailureCase{"client_certificate_from_another_ca", "fixed", "server",
                    [](cvssl_options* o) {
                      // The phase is the read because under TLS 1.3 the client finishes its
                      // handshake before the server has judged the client certificate. The refusal
                      // therefore arrives with the first read.
                      cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE,
                                               pkiPath("client-otherca.pem").c_str());
                    },
                    CVSSL_E_CERTIFICATE_REJECTED, CVSSL_PHASE_READ, "refused our certificate",
                    "<r_error>SSL read failed. Error=1</r_error>"},
        FailureCase{"encrypted_key_without_pass_phrase", "fixed", "server",
                    [](cvssl_options* o) {
                      cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE,
                                               pkiPath("client-encrypted.pem").c_str());
                    },
                    CVSSL_E_PASSPHRASE, CVSSL_PHASE_CREDENTIALS, "no pass-phrase was given",
                    kCertKey},
        FailureCase{"encrypted_key_with_a_wrong_pass_phrase", "fixed", "server",
                    [](cvssl_options* o) {
                      cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE,
                                               pkiPath("client-encrypted.pem").c_str());
                      cvssl_options_set_bytes(o, CVSSL_OPT_PASSPHRASE, "wrong", 5);
                    },
                    CVSSL_E_PASSPHRASE, CVSSL_PHASE_CREDENTIALS, "does not decrypt", kCertKey},
        FailureCase{"missing_key_file", "fixed", "server",
                    [](cvssl_options* o) {
                      cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, "/nonexistent/client.pem");
                    },
                    CVSSL_E_CREDENTIALS, CVSSL_PHASE_CREDENTIALS, "No such file or directory",
                    kCertKey},
        FailureCase{"missing_ca_file", "fixed", "server",
                    [](cvssl_options* o) {
                      // The code and phase speak of trust, while the legacy text is the one used
                      // for certificate and key files.
                      cvssl_options_set_string(o, CVSSL_OPT_CA_FILE, "/nonexistent/ca.pem");
                    },
                    CVSSL_E_TRUST, CVSSL_PHASE_TRUST, "No such file or directory", kCertKey},
        FailureCase{"wrong_pin", "fixed", "server",
                    [](cvssl_options* o) {
                      // The pin is well formed, so setting it succeeds and the mismatch shows only
                      // once the server's key is known.
                      cvssl_options_set_string(
                          o, CVSSL_OPT_PINS, "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
                    },
                    CVSSL_E_PIN_MISMATCH, CVSSL_PHASE_HANDSHAKE, "matches none of the pins",
                    kHandshake1},
        FailureCase{"silent_server", "silent", "server",
                    [](cvssl_options* o) { cvssl_options_set_long(o, CVSSL_OPT_TIMEOUT_MS, 500); },
                    CVSSL_E_TIMEOUT, CVSSL_PHASE_READ, "within the time limit",
                    "<r_error>SSL read failed. Error=2</r_error>"},
        FailureCase{"closed_without_reply", "close", "server", noChange, CVSSL_E_NO_REPLY,
                    CVSSL_PHASE_READ, "without a reply",
                    "<r_error>SSL read failed. Error=6</r_error>"},
        FailureCase{"reply_without_lt", "no-lt", "server", noChange, CVSSL_E_REPLY_REJECTED,
                    CVSSL_PHASE_REPLY, "holds no",
                    "<r_error>Request rejected by SSL server. Make sure you supplied valid "
                    "certificate.</r_error>"},
        FailureCase{"reply_over_the_maximum", "fixed", "server",
                    [](cvssl_options* o) {
                      cvssl_options_set_long(o, CVSSL_OPT_MAX_REPLY_BYTES, 5);
                    },
                    CVSSL_E_REPLY_TOO_LARGE, CVSSL_PHASE_REPLY, "maximum of 5 bytes",
                    "<r_error>SSL read failed. Error=0</r_error>"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(SendV2Test, RefusedConnectionNamesTheAddressAndTheSystemError) {
  OptionsPtr o = goodOptions();
  const int port = closedPort();
  // A numeric address avoids the name localhost, which may resolve to an IPv6 address and would
  // then not match the text expected below.
  Result r = send(o.get(), port, "<x/>", "127.0.0.1");
  EXPECT_EQ(r.code, CVSSL_E_CONNECT);
  EXPECT_EQ(r.failure.sys_errno, ECONNREFUSED);
  EXPECT_STREQ(r.failure.sys_error, std::strerror(ECONNREFUSED));
  EXPECT_EQ(std::string(r.failure.address), "127.0.0.1:" + std::to_string(port));
}

TEST_F(SendV2Test, AlertOfTheServerIsRecorded) {
  // Capped at TLS 1.2, where the server checks the client certificate before the handshake ends.
  // The same certificate under TLS 1.3 fails in the read phase, as the case
  // client_certificate_from_another_ca shows.
  int port = start("fixed", {"--tls-max", "1.2"});
  OptionsPtr o = goodOptions();
  cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, pkiPath("client-otherca.pem").c_str());
  Result r = send(o.get(), port);
  EXPECT_EQ(r.code, CVSSL_E_CERTIFICATE_REJECTED) << r.failure.message;
  EXPECT_EQ(r.failure.phase, CVSSL_PHASE_HANDSHAKE) << "TLS 1.2 refuses during the handshake";
  // Which alert the server picks is left open; only its number and a text for it must be there.
  EXPECT_GT(r.failure.tls_alert, 0);
  EXPECT_STRNE(r.failure.tls_alert_text, "");
}

// The public key's SHA-256 of the server certificate, as a pin.
std::string pinOf(const std::string& certFile) {
  FILE* f = std::fopen(certFile.c_str(), "r");
  if (f == nullptr) return "";
  // Takes the first certificate in the file and skips PEM blocks of other kinds.
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and the caller frees it. The encoding includes the
  // key's algorithm, not just the key bits, and a pin is the hash of exactly these bytes. The key
  // itself is borrowed from cert and must not be freed.
  int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  unsigned char digest[32];
  unsigned int digestLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  // Base64 of 32 bytes takes 44 characters, plus the terminating zero that EVP_EncodeBlock writes:
  // 45 of the 64 bytes.
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, 32);
  return "sha256//" + std::string(reinterpret_cast<char*>(b64));
}

TEST_F(SendV2Test, RightPinAmongOthersAndPeerNameOverride) {
  int port = start("fixed");
  OptionsPtr o = goodOptions();
  // Pins are separated by a semicolon. The first does not match, so success proves that one match
  // in the list is enough.
  const std::string pins =
      "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;" + pinOf(pkiPath("server.pem"));
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PINS, pins.c_str()), CVSSL_OK);
  // Connected by address, verified by name.
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PEER_NAME, "localhost"), CVSSL_OK);
  Result r = send(o.get(), port, "<x/>", "127.0.0.1");
  EXPECT_EQ(r.code, CVSSL_OK) << r.failure.message;
}

TEST_F(SendV2Test, FramingCloseReadsEveryRecordFirstReadOnlyOne) {
  int port = start("records", {"--records", "3"});
  OptionsPtr o = goodOptions();
  Result whole = send(o.get(), port);
  ASSERT_EQ(whole.code, CVSSL_OK) << whole.failure.message;
  // The same options are used again with only the framing changed, so any difference between the
  // replies comes from it.
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_REPLY_END, CVSSL_REPLY_END_FIRST_READ),
            CVSSL_OK);
  Result first = send(o.get(), port);
  ASSERT_EQ(first.code, CVSSL_OK) << first.failure.message;
  EXPECT_LT(first.body.size(), whole.body.size());
  // The shorter body must be the beginning of the whole one, not merely smaller.
  EXPECT_EQ(whole.body.compare(0, first.body.size(), first.body), 0);
}

TEST(SendV2Options, RefuseValuesOutOfRange) {
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PINS, "sha1//abc"), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PINS, "sha256//tooshort="),
            CVSSL_E_BAD_OPTION);
  // 0x0301 is the protocol number of TLS 1.0, which is too old to be accepted as a minimum.
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MIN_TLS_VERSION, 0x0301),
            CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MAX_REPLY_BYTES, 0), CVSSL_E_BAD_OPTION);
  // An option has one type, and the setter of another type refuses it, even where the text, as on
  // the next line, would read as a number.
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_CA_FILE, 1), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_TIMEOUT_MS, "1"), CVSSL_E_BAD_OPTION);
  // No credentials at all.
  cvssl_failure failure{};
  failure.size = sizeof failure;
  cvssl_reply* reply = nullptr;
  // Every setting above was refused, so the options are still without credentials. No server is
  // needed: the answer must be the same whether or not anything listens on this port.
  EXPECT_EQ(cvssl_send(o.get(), "localhost", 443, "x", 1, &reply, &failure), CVSSL_E_CREDENTIALS);
  EXPECT_EQ(reply, nullptr);
}

TEST(SendV2Options, DescribesTheCredentialsCertificate) {
  OptionsPtr o(cvssl_options_new());
  cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, pkiPath("client.pem").c_str());
  cvssl_certificate_info info{};
  info.size = sizeof info;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  ASSERT_EQ(cvssl_credentials_describe(o.get(), &info, &failure), CVSSL_OK) << failure.message;
  EXPECT_NE(std::string(info.subject).find("CN="), std::string::npos) << info.subject;
  // A SHA-256 digest has 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ(std::strlen(info.sha256), 64u);
  EXPECT_LT(info.not_before, info.not_after);
}

// The legacy calls leave their failure for the thread to read, with the
// very text they wrote.
TEST_F(SendV2Test, LegacyCallsLeaveTheirFailure) {
  // Both the certificate path and the port are bad. The code expected below shows that the
  // credentials are looked at before the connection is tried.
  const BufferedReply out =
      sendWithBuffer("<x/>", "/nonexistent/client.pem", "localhost", closedPort(), 2048, 1000);
  const cvssl_failure* last = cv_last_failure();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->code, CVSSL_E_CREDENTIALS);
  EXPECT_STREQ(last->legacy_text, out.text().c_str());
  EXPECT_STREQ(last->sys_error, std::strerror(ENOENT));
}

}  // namespace

namespace {

// The phases of a reply or a failure, in the order they run.
std::vector<double> phasesOf(const cvssl_timings& t) {
  // The total is left out, so that a caller can add the phases up and compare the sum with it.
  return {t.resolve, t.connect, t.handshake, t.write, t.first_byte};
}

}  // namespace

// A reply says how long each phase took, which address it used, the group
// of the key exchange and the server's chain; a failure says how far it
// came. The phases follow one another, so together they never exceed the
// total; a phase not reached is -1.
TEST_F(SendV2Test, RepliesAndFailuresTimeTheirPhases) {
  const int port = start("fixed");
  OptionsPtr o = goodOptions();
  // The order matters: the first call makes a full handshake, and the second, with the same
  // options and server, resumes its session.
  for (const bool resumed : {false, true}) {
    cvssl_reply* reply = nullptr;
    cvssl_failure failure{};
    failure.size = sizeof failure;
    ASSERT_EQ(cvssl_send(o.get(), "127.0.0.1", port, "<t/>", 4, &reply, &failure), CVSSL_OK)
        << failure.message;
    EXPECT_EQ(cvssl_reply_resumed(reply), resumed ? 1 : 0);
    cvssl_timings t{};
    t.size = sizeof t;
    ASSERT_EQ(cvssl_reply_timings(reply, &t), CVSSL_OK);
    double sum = 0;
    for (const double phase : phasesOf(t)) {
      EXPECT_GE(phase, 0.0);
      sum += phase;
    }
    // Three measures nested in each other: the phases fit in the total, and the total fits in the
    // seconds reported for the reply.
    EXPECT_LE(sum, t.total);
    EXPECT_LE(t.total, cvssl_reply_seconds(reply));
    EXPECT_EQ(std::string(cvssl_reply_address(reply)), "127.0.0.1:" + std::to_string(port));
    EXPECT_STRNE(cvssl_reply_group(reply), "") << "TLS 1.3 always agrees on a group";

    // The chain begins with the certificate the reply names; a full
    // handshake verified it up to the test CA.
    size_t leafLen = 0, firstLen = 0;
    const unsigned char* leaf = cvssl_reply_peer_certificate(reply, &leafLen);
    ASSERT_GE(cvssl_reply_peer_chain_count(reply), 1u);
    const unsigned char* first = cvssl_reply_peer_chain_certificate(reply, 0, &firstLen);
    ASSERT_EQ(firstLen, leafLen);
    EXPECT_EQ(std::memcmp(first, leaf, leafLen), 0);
    // A resumed TLS session sends no certificates again, so only the full handshake is held to a
    // chain of exactly two: the server's certificate and the CA.
    if (!resumed) {
      ASSERT_EQ(cvssl_reply_peer_chain_count(reply), 2u);
      size_t rootLen = 0;
      const unsigned char* root = cvssl_reply_peer_chain_certificate(reply, 1, &rootLen);
      cvssl_certificate_info info{};
      info.size = sizeof info;
      ASSERT_EQ(cvssl_certificate_describe(root, rootLen, &info), CVSSL_OK);
      EXPECT_STREQ(info.subject, info.issuer) << "the chain ends at the self-signed CA";
    }
    // Starts at a value other than 0, so the check below proves that an index past the end also
    // resets the length.
    size_t none = 7;
    EXPECT_EQ(cvssl_reply_peer_chain_certificate(reply, 9, &none), nullptr);
    EXPECT_EQ(none, 0u);
    cvssl_reply_free(reply);
  }

  // Refused: resolved and connected (in vain), no handshake.
  cvssl_reply* reply = nullptr;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  ASSERT_EQ(cvssl_send(o.get(), "127.0.0.1", closedPort(), "<t/>", 4, &reply, &failure),
            CVSSL_E_CONNECT);
  // The test set only the size of the outer record; the library fills in the size of the nested
  // one.
  EXPECT_EQ(failure.timings.size, sizeof(cvssl_timings));
  EXPECT_GE(failure.timings.resolve, 0.0);
  EXPECT_GE(failure.timings.connect, 0.0);
  EXPECT_EQ(failure.timings.handshake, -1.0);
  EXPECT_EQ(failure.timings.first_byte, -1.0);
  EXPECT_GE(failure.timings.total, failure.timings.connect);

  // A record of 3.1's size ends before the timings: they are not written.
  cvssl_failure older{};
  // The size ends the record just before timings, as for a caller built without that field. The 42
  // serves as a marker: were the library to write past the stated size, it would be overwritten.
  older.size = offsetof(cvssl_failure, timings);
  older.timings.total = 42;
  EXPECT_EQ(cvssl_send(o.get(), "127.0.0.1", closedPort(), "<t/>", 4, &reply, &older),
            CVSSL_E_CONNECT);
  EXPECT_EQ(older.timings.total, 42);
}

// A server that never answers: the request was written, no byte came, and
// the wait for it fills the time limit.
TEST_F(SendV2Test, FailureAtTheLimitTimesTheWaitForTheReply) {
  const int port = start("silent");
  OptionsPtr o = goodOptions();
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 400), CVSSL_OK);
  cvssl_reply* reply = nullptr;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  ASSERT_EQ(cvssl_send(o.get(), "127.0.0.1", port, "<t/>", 4, &reply, &failure),
            CVSSL_E_TIMEOUT);
  const cvssl_timings& t = failure.timings;
  EXPECT_GE(t.handshake, 0.0);
  EXPECT_GE(t.write, 0.0);
  EXPECT_EQ(t.first_byte, -1.0) << "no byte of a reply came";
  // The option is in milliseconds and the timings are in seconds, so a limit of 400 must show as
  // at least 0.4.
  EXPECT_GE(t.total, 0.4);
  // first_byte is left out because it is -1 here and would take a whole second off the sum, making
  // the check pass too easily.
  EXPECT_LE(t.resolve + t.connect + t.handshake + t.write, t.total);
}
