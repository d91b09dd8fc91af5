// The doctor: cvssl_diagnose against the test PKI's bad variants, served by
// cv_test_server and openssl s_server on loopback, each case checked by the
// codes and severities of its findings; the file checks for another
// account; and the cvssl-doctor program's report, JSON and exit status.
// The test server counts the requests it reads: a diagnosis must leave the
// count at 0.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_files.h"
#include "test_server.h"

namespace {

using Args = std::vector<std::string>;

// A case lists the findings it must see, not all it may see. Code and severity have to match in
// one and the same finding, so the right code with another severity does not count.
struct Expected {
  int code;
  int severity;
};

// Where the case's server comes from.
enum class Server { kTestServer, kOpenssl, kNone };

// One row of the tables below, filled by position: a field added or moved here shifts the values
// of every row. The test starts the server the row asks for, turns client into options with apply,
// and compares the findings with expected and ok.
struct DiagnoseCase {
  const char* name;
  Server server;
  Args serverArgs;  // cv_test_server: after the certificate and CA; s_server: all of them
  Args client;      // option=value pairs: cert, p12, pass, ca; min13
  std::vector<Expected> expected;
  // What cvssl_diagnosis_ok must say. Warnings and notes leave it true: pkcs12_legacy expects a
  // WARNING and is still ok.
  bool ok;
};

// gtest prints a parameter through this operator. Without it a failure would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const DiagnoseCase& c) { return os << c.name; }

std::string pki(const std::string& name) { return pkiPath(name); }

// Our key with a certificate of the test CA that expires two days from now,
// made once per test process: a file made with the test PKI would expire
// two days after the build folder was made.
std::string expiringClientPem() {
  // The static's initializer runs on the first call only, so the openssl commands cost nothing
  // unless a case asks for "@expiring", and later calls return the same path.
  static const std::string path = [] {
    // The process id keeps test processes that run at the same time from writing each other's
    // files. ExpiringClientCleanup builds the same name again, so both must change together.
    const std::string base =
        ::testing::TempDir() + "cv-expiring-client-" + std::to_string(getpid());
    // "set -e" ends the script at the first step that fails, so its status reaches the check below
    // instead of that of the last rm. The extensions go through a file because x509 -req takes
    // them from -extfile, and the fixed serial number spares the CA a serial file. The result
    // holds the key first, then the certificate. The quotes keep a path with spaces in one piece.
    const std::string command =
        "set -e; printf 'extendedKeyUsage=clientAuth\\nbasicConstraints=CA:FALSE\\n' > '" +
        base + ".ext'; openssl req -new -key '" + pki("client.key") +
        "' -subj '/O=CV Test/CN=CV Expiring Client' -out '" + base +
        ".csr' 2>/dev/null; openssl x509 -req -in '" + base + ".csr' -CA '" + pki("ca.pem") +
        "' -CAkey '" + pki("ca.key") + "' -set_serial 4242 -days 2 -extfile '" + base +
        ".ext' -out '" + base + ".crt' 2>/dev/null; cat '" + pki("client.key") + "' '" + base +
        ".crt' > '" + base + ".pem'; rm -f '" + base + ".ext' '" + base + ".csr' '" + base +
        ".crt'";
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
    // return the path. After a failure the path is still returned, and the case that uses it fails
    // as well.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return base + ".pem";
  }();
  return path;
}

// Removes the file expiringClientPem made, at the end of the test program.
class ExpiringClientCleanup : public ::testing::Environment {
 public:
  // The name is built here instead of calling expiringClientPem, which would make the file just to
  // delete it in a run where no case needed it. If there is no file, remove fails and the result
  // is ignored.
  void TearDown() override {
    std::remove((::testing::TempDir() + "cv-expiring-client-" + std::to_string(getpid()) +
                 ".pem").c_str());
  }
};
// The initializer registers the environment before main runs the tests. gtest owns the object and
// deletes it, so nothing here may.
const auto* const kExpiringCleanup =
    ::testing::AddGlobalTestEnvironment(new ExpiringClientCleanup);

// The options of a case: "cert=client.pem" and the like; the CA is the
// test CA unless the case names one.
struct OptionsPtr {
  cvssl_options* o = cvssl_options_new();
  // Runs also when an ASSERT leaves the test early, so the options need no cleanup of their own on
  // that path.
  ~OptionsPtr() { cvssl_options_free(o); }
};

// Applies the pairs in their order. A key that matches none of the names below sets nothing and
// raises no error, so a misspelt key in a table shows only through the findings.
void apply(cvssl_options* o, const Args& client) {
  bool ca = false;
  for (const std::string& pair : client) {
    // Only the first '=' splits, so a value may hold more of them: "pass=nope" gives "pass" and
    // "nope". A bare word works too: for "min13" find returns npos, the key is the whole word, and
    // npos + 1 wraps to 0, so the value is "min13" again, which that key ignores.
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    const std::string value = pair.substr(eq + 1);
    // A plain name is looked up in the test PKI, and a value with a slash is taken as it stands,
    // as "/nonexistent/client.pem" needs. "@expiring" is a mark rather than a call in the table,
    // because the tables are built before main and the call would run openssl at every start of
    // the program.
    const std::string path = value == "@expiring"               ? expiringClientPem()
                             : value.find('/') == std::string::npos ? pki(value)
                                                                    : value;
    if (key == "cert") cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, path.c_str());
    if (key == "p12") cvssl_options_set_string(o, CVSSL_OPT_PKCS12_FILE, path.c_str());
    // Uses value, not path: the path worked out above is meaningless for a pass-phrase, as it is
    // for a cipher list.
    if (key == "pass") cvssl_options_set_bytes(o, CVSSL_OPT_PASSPHRASE, value.data(), value.size());
    if (key == "min13") cvssl_options_set_long(o, CVSSL_OPT_MIN_TLS_VERSION, CVSSL_TLS_1_3);
    // One key sets two options, the list and the check of the server's own certificate against it.
    if (key == "crl") {
      cvssl_options_set_string(o, CVSSL_OPT_CRL_FILE, path.c_str());
      cvssl_options_set_long(o, CVSSL_OPT_CRL_CHECK, CVSSL_CRL_CHECK_LEAF);
    }
    // The text after '=' is not looked at for ocsp, pq and min13. Naming the key is what turns the
    // option on.
    if (key == "ocsp") cvssl_options_set_long(o, CVSSL_OPT_OCSP, CVSSL_OCSP_REQUIRE);
    if (key == "pq") cvssl_options_set_long(o, CVSSL_OPT_REQUIRE_PQ_GROUP, 1);
    if (key == "ciphers") cvssl_options_set_string(o, CVSSL_OPT_CIPHERS, value.c_str());
    if (key == "ca") {
      cvssl_options_set_string(o, CVSSL_OPT_CA_FILE, path.c_str());
      ca = true;
    }
  }
  // Comes after the loop because "ca" may stand anywhere among the pairs.
  if (!ca) cvssl_options_set_string(o, CVSSL_OPT_CA_FILE, pki("ca.pem").c_str());
  cvssl_options_set_long(o, CVSSL_OPT_TIMEOUT_MS, 10000);
}

// Copies the findings out in the library's order. Callers free the diagnosis and go on reading
// these records, so they must stay usable without d.
std::vector<cvssl_finding> findingsOf(const cvssl_diagnosis* d) {
  std::vector<cvssl_finding> all(cvssl_diagnosis_count(d));
  for (size_t i = 0; i < all.size(); ++i) {
    // The library fills a record only as far as its size says, so the size has to be set in each
    // element before the call.
    all[i].size = sizeof all[i];
    EXPECT_EQ(cvssl_diagnosis_finding(d, i, &all[i]), CVSSL_OK);
  }
  return all;
}

// Text for failure messages, one indented line for each finding with its name, severity number,
// check and message.
std::string describe(const std::vector<cvssl_finding>& findings) {
  std::string text;
  for (const cvssl_finding& f : findings) {
    text += std::string("  ") + cvssl_finding_name(f.code) + " [" + std::to_string(f.severity) +
            "] " + f.check + ": " + f.message + "\n";
  }
  return text;
}

// Each case gets a new fixture, so servers and count files are not shared between cases. The
// descriptor count around the test catches a diagnosis that leaves a socket or file open.
class DiagnoseTest : public ::testing::TestWithParam<DiagnoseCase> {
 protected:
  void SetUp() override { fdsBefore_ = openFdCount(); }
  void TearDown() override {
    // Released before counting, so that descriptors held for the server do not look like leaks.
    // Left to the destructor, it would go only after the count.
    server_.reset();
    EXPECT_EQ(openFdCount(), fdsBefore_) << "descriptor left open";
  }
  int fdsBefore_ = 0;
  std::unique_ptr<ServerProcess> server_;
  TempDir dir_;
};

// Starts the server of the case, runs one diagnosis against it, copies the results out, and then
// judges the findings, the overall verdict, the remedies and the server's request count.
TEST_P(DiagnoseTest, FindsWhatIsWrong) {
  const DiagnoseCase& c = GetParam();
  const std::string countFile = dir_.path("count");
  int port = 0;
  if (c.server == Server::kTestServer) {
    Args args = {"--quiet", "--ca", pki("ca.pem"), "--count-file", countFile};
    bool cert = false;
    for (const std::string& a : c.serverArgs) cert = cert || a == "--cert";
    // The usual certificate is added only when the case names none: tls12_only gets server.pem,
    // while server_expired brings its own. A case that gives --cert must give --key too, since
    // both defaults are dropped together.
    if (!cert) args.insert(args.end(), {"--cert", pki("server.pem"), "--key", pki("server.key")});
    args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
    server_ = std::make_unique<TestServer>(args);
    port = server_->port();
  } else if (c.server == Server::kOpenssl) {
    server_ = std::make_unique<OpensslServer>(c.serverArgs);
    port = server_->port();
  } else {
    // The options are still diagnosed in full. Only the connection has nothing to reach.
    port = closedPort();
  }
  OptionsPtr options;
  apply(options.o, c.client);
  cvssl_diagnosis* d = nullptr;
  // CVSSL_OK says that the diagnosis ran, not that all is well. Bad credentials and refused
  // connections come back as findings, so this holds for failing cases too.
  ASSERT_EQ(cvssl_diagnose(options.o, "localhost", port, &d), CVSSL_OK);
  const std::vector<cvssl_finding> findings = findingsOf(d);
  const int ok = cvssl_diagnosis_ok(d);
  cvssl_diagnosis_free(d);
  // The order of the findings is not checked, and findings beyond the expected ones are let
  // through here. In a case that should be ok, an unexpected error can still show in the verdict
  // below.
  for (const Expected& e : c.expected) {
    bool found = false;
    for (const cvssl_finding& f : findings) found = found || (f.code == e.code && f.severity == e.severity);
    EXPECT_TRUE(found) << "no " << cvssl_finding_name(e.code) << " of severity " << e.severity
                       << " among\n"
                       << describe(findings);
  }
  EXPECT_EQ(ok, c.ok ? 1 : 0) << describe(findings);
  for (const cvssl_finding& f : findings) {
    // Relies on the severities being numbered in rising order, so that errors are included with
    // warnings.
    if (f.severity >= CVSSL_SEVERITY_WARNING) {
      EXPECT_NE(f.remedy[0], '\0') << cvssl_finding_name(f.code) << " gives no remedy";
    }
  }
  if (c.server == Server::kTestServer) {
    // Read while the server is still running, since TearDown stops it later. A real request sent
    // by the diagnosis would make the count at least 1.
    EXPECT_EQ(fileText(countFile), "0\n") << "the diagnosis sent a request";
  }
}

// s_server with our test CA asked for (unless options change it) and a
// client certificate required.
Args sserver(const std::string& cert, Args more) {
  // The name stands for a pair of files: "server" gives server.pem and server.key. With
  // -verify_return_error s_server ends the connection when the client's certificate fails. Without
  // it the server would go on, and the cases that expect a refusal would see none.
  Args args = {"-cert", pki(cert + ".pem"), "-key", pki(cert + ".key"), "-Verify", "1",
               "-verify_return_error", "-rev"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

constexpr int OK = CVSSL_SEVERITY_OK;
constexpr int INFO = CVSSL_SEVERITY_INFO;
constexpr int WARNING = CVSSL_SEVERITY_WARNING;
constexpr int ERROR = CVSSL_SEVERITY_ERROR;

// Three rows differ only in where the refusal shows. With -CAfile other-ca.pem the server both
// asks for and checks with the other CA, so the mismatch is visible in its request. With
// -verifyCAfile it asks for ours but checks with the other, so the CA matches and only the refusal
// tells. In TLS 1.3 the client finishes its handshake before the server has judged its
// certificate, so the refusal comes after it. With -no_tls1_3 it falls inside the handshake and is
// a SERVER_ALERT.
const DiagnoseCase kServerCases[] = {
    {"all_well", Server::kTestServer, {}, {"cert=client.pem"},
     {{CVSSL_FINDING_CREDENTIALS_LOADED, OK}, {CVSSL_FINDING_ADDRESS_ANSWERED, OK},
      {CVSSL_FINDING_TLS13_ACCEPTED, OK}, {CVSSL_FINDING_TLS12_ACCEPTED, OK},
      {CVSSL_FINDING_SERVER_CERT_OK, OK}, {CVSSL_FINDING_CLIENT_CA_MATCH, OK},
      {CVSSL_FINDING_SIGALGS_MATCH, OK}, {CVSSL_FINDING_CERT_ACCEPTED, OK}},
     true},
    {"tls12_only", Server::kTestServer, {"--tls-max", "1.2"}, {"cert=client.pem"},
     {{CVSSL_FINDING_TLS13_REFUSED, INFO}, {CVSSL_FINDING_CERT_ACCEPTED, OK}}, true},
    {"tls12_only_but_13_required", Server::kOpenssl,
     sserver("server", {"-CAfile", pki("ca.pem"), "-no_tls1_3"}), {"cert=client.pem", "min13"},
     {{CVSSL_FINDING_TLS13_REFUSED, ERROR}}, false},
    {"server_expired", Server::kTestServer,
     {"--cert", pki("server-expired.pem"), "--key", pki("server-expired.key")},
     {"cert=client.pem"}, {{CVSSL_FINDING_SERVER_CERT_EXPIRED, ERROR}}, false},
    {"server_not_yet_valid", Server::kTestServer,
     {"--cert", pki("server-notyet.pem"), "--key", pki("server-notyet.key")},
     {"cert=client.pem"}, {{CVSSL_FINDING_SERVER_CERT_NOT_YET_VALID, ERROR}}, false},
    {"server_wrong_host", Server::kTestServer,
     {"--cert", pki("server-wronghost.pem"), "--key", pki("server-wronghost.key")},
     {"cert=client.pem"}, {{CVSSL_FINDING_SERVER_NAME_MISMATCH, ERROR}}, false},
    {"server_self_signed", Server::kTestServer,
     {"--cert", pki("server-selfsigned.pem"), "--key", pki("server-selfsigned.key")},
     {"cert=client.pem"}, {{CVSSL_FINDING_SERVER_UNTRUSTED_ROOT, ERROR}}, false},
    {"server_without_intermediate", Server::kTestServer,
     {"--cert", pki("server-chain.pem"), "--key", pki("server-chain.key")},
     {"cert=client.pem"}, {{CVSSL_FINDING_SERVER_CHAIN_INCOMPLETE, ERROR}}, false},
    {"server_asks_other_ca", Server::kOpenssl, sserver("server", {"-CAfile", pki("other-ca.pem")}),
     {"cert=client.pem"},
     {{CVSSL_FINDING_CLIENT_CA_MISMATCH, ERROR},
      {CVSSL_FINDING_CERT_REFUSED_AFTER_HANDSHAKE, ERROR}},
     false},
    {"server_verifies_with_other_ca", Server::kOpenssl,
     sserver("server", {"-CAfile", pki("ca.pem"), "-verifyCAfile", pki("other-ca.pem")}),
     {"cert=client.pem"},
     {{CVSSL_FINDING_CLIENT_CA_MATCH, OK}, {CVSSL_FINDING_CERT_REFUSED_AFTER_HANDSHAKE, ERROR}},
     false},
    {"server_refuses_in_tls12_handshake", Server::kOpenssl,
     sserver("server", {"-CAfile", pki("other-ca.pem"), "-no_tls1_3"}), {"cert=client.pem"},
     {{CVSSL_FINDING_CLIENT_CA_MISMATCH, ERROR}, {CVSSL_FINDING_SERVER_ALERT, ERROR}}, false},
    {"server_wants_ecdsa_signatures", Server::kOpenssl,
     sserver("server", {"-CAfile", pki("ca.pem"), "-client_sigalgs", "ECDSA+SHA256"}),
     {"cert=client.pem"}, {{CVSSL_FINDING_SIGALGS_MISMATCH, ERROR}}, false},
    {"server_closes_after_handshake", Server::kTestServer, {"--mode", "close-early"},
     {"cert=client.pem"}, {{CVSSL_FINDING_CERT_REFUSED_AFTER_HANDSHAKE, ERROR}}, false},
    {"not_tls", Server::kTestServer, {"--mode", "raw-text"}, {"cert=client.pem"},
     {{CVSSL_FINDING_NOT_TLS, ERROR}, {CVSSL_FINDING_HANDSHAKE_FAILED, ERROR}}, false},
    // The options' revocation checks and TLS policy, as a transaction applies them.
    {"server_revoked_by_crl", Server::kTestServer,
     {"--cert", pki("server-revoked.pem"), "--key", pki("server-revoked.key")},
     {"cert=client.pem", "crl=crl.pem"}, {{CVSSL_FINDING_SERVER_CERT_REVOKED, ERROR}}, false},
    {"server_good_against_crl", Server::kTestServer, {}, {"cert=client.pem", "crl=crl.pem"},
     {{CVSSL_FINDING_SERVER_CERT_OK, OK}, {CVSSL_FINDING_CERT_ACCEPTED, OK}}, true},
    {"server_revoked_by_staple", Server::kTestServer,
     {"--cert", pki("server-revoked.pem"), "--key", pki("server-revoked.key"),
      "--ocsp-response", pki("ocsp-revoked.der")},
     {"cert=client.pem", "ocsp=require"}, {{CVSSL_FINDING_SERVER_CERT_REVOKED, ERROR}}, false},
    {"no_staple_where_required", Server::kTestServer, {}, {"cert=client.pem", "ocsp=require"},
     {{CVSSL_FINDING_SERVER_CERT_REVOKED, ERROR}}, false},
    {"cipher_list_left_empty", Server::kTestServer, {}, {"cert=client.pem", "ciphers=NULL"},
     {{CVSSL_FINDING_TLS_OPTIONS_REFUSED, ERROR}}, false},
    {"nothing_listens", Server::kNone, {}, {"cert=client.pem"},
     {{CVSSL_FINDING_ADDRESS_REFUSED, ERROR}, {CVSSL_FINDING_STAGE_SKIPPED, INFO}}, false},
};

// Cases whose finding comes from the files alone run without a server. Those that load and need
// the server's judgement use the test server. client_chain_without_intermediate shows the two
// sides together: the incomplete chain is only a WARNING, but the issuer then matches no CA the
// server asks for, and that ERROR makes the verdict false.
const DiagnoseCase kClientCases[] = {
    {"key_without_pass_phrase", Server::kNone, {}, {"cert=client-encrypted.pem"},
     {{CVSSL_FINDING_PASSPHRASE_MISSING, ERROR}}, false},
    {"key_with_wrong_pass_phrase", Server::kNone, {}, {"cert=client-encrypted.pem", "pass=nope"},
     {{CVSSL_FINDING_PASSPHRASE_WRONG, ERROR}}, false},
    {"pkcs12_with_wrong_pass_phrase", Server::kNone, {}, {"p12=client.p12", "pass=nope"},
     {{CVSSL_FINDING_PASSPHRASE_WRONG, ERROR}}, false},
    {"pkcs12_legacy", Server::kTestServer, {}, {"p12=client-legacy.p12", "pass=secret"},
     {{CVSSL_FINDING_PKCS12_LEGACY, WARNING}, {CVSSL_FINDING_CERT_ACCEPTED, OK}}, true},
    {"pkcs12_legacy_with_wrong_pass_phrase", Server::kNone, {},
     {"p12=client-legacy.p12", "pass=nope"}, {{CVSSL_FINDING_PASSPHRASE_WRONG, ERROR}}, false},
    {"key_not_the_certificates", Server::kNone, {}, {"cert=client-mismatch.pem"},
     {{CVSSL_FINDING_KEY_MISMATCH, ERROR}}, false},
    {"certificate_without_key", Server::kNone, {}, {"cert=client-nokey.pem"},
     {{CVSSL_FINDING_WRONG_FORM, ERROR}}, false},
    {"key_given_as_certificate", Server::kNone, {}, {"cert=client.key"},
     {{CVSSL_FINDING_WRONG_FORM, ERROR}}, false},
    {"pkcs12_given_as_pem", Server::kNone, {}, {"cert=client.p12"},
     {{CVSSL_FINDING_WRONG_FORM, ERROR}}, false},
    {"no_such_file", Server::kNone, {}, {"cert=/nonexistent/client.pem"},
     {{CVSSL_FINDING_FILE_MISSING, ERROR}, {CVSSL_FINDING_STAGE_SKIPPED, INFO}}, false},
    {"client_expired", Server::kNone, {}, {"cert=client-expired.pem"},
     {{CVSSL_FINDING_CLIENT_CERT_EXPIRED, ERROR}}, false},
    {"pkcs12_with_its_pass_phrase", Server::kTestServer, {}, {"p12=client.p12", "pass=secret"},
     {{CVSSL_FINDING_CREDENTIALS_LOADED, OK}, {CVSSL_FINDING_CERT_ACCEPTED, OK}}, true},
    {"client_expires_in_two_days", Server::kTestServer, {}, {"cert=@expiring"},
     {{CVSSL_FINDING_CLIENT_CERT_EXPIRES_SOON, WARNING}, {CVSSL_FINDING_CERT_ACCEPTED, OK}},
     true},
    {"client_without_client_auth", Server::kTestServer, {}, {"cert=client-noclientauth.pem"},
     {{CVSSL_FINDING_CLIENT_CERT_NO_CLIENT_AUTH, ERROR},
      {CVSSL_FINDING_CERT_REFUSED_AFTER_HANDSHAKE, ERROR}},
     false},
    {"client_chain_without_intermediate", Server::kTestServer, {}, {"cert=client-chain-leaf.pem"},
     {{CVSSL_FINDING_CLIENT_CHAIN_INCOMPLETE, WARNING}, {CVSSL_FINDING_CLIENT_CA_MISMATCH, ERROR}},
     false},
    {"client_chain_with_root", Server::kTestServer, {}, {"cert=client-chain-root.pem"},
     {{CVSSL_FINDING_CLIENT_CHAIN_HAS_ROOT, INFO}, {CVSSL_FINDING_CERT_ACCEPTED, OK}}, true},
};

// Both tables run through the same test, told apart by the prefix Servers or Credentials. gtest
// takes only letters, digits and underscores in these names and wants them unique within a table,
// so the name field must keep to that.
INSTANTIATE_TEST_SUITE_P(Servers, DiagnoseTest, ::testing::ValuesIn(kServerCases),
                         [](const auto& param) { return std::string(param.param.name); });
INSTANTIATE_TEST_SUITE_P(Credentials, DiagnoseTest, ::testing::ValuesIn(kClientCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A post-quantum key exchange required: with OpenSSL 3.5 or newer the
// doctor shakes hands with a server that offers X25519 alone and says the
// group is classical; before 3.5 it says the option cannot be used here.
TEST(DiagnosePolicy, PostQuantumRequirementIsJudgedAsAnExchangeWould) {
  // X25519 is the only group offered, so a handshake that succeeds can only have used a classical
  // key exchange.
  TestServer server({"--quiet", "--ca", pki("ca.pem"), "--cert", pki("server.pem"), "--key",
                     pki("server.key"), "--groups", "X25519"});
  OptionsPtr options;
  apply(options.o, {"cert=client.pem", "pq=1"});
  cvssl_diagnosis* d = nullptr;
  ASSERT_EQ(cvssl_diagnose(options.o, "localhost", server.port(), &d), CVSSL_OK);
  const std::vector<cvssl_finding> findings = findingsOf(d);
  EXPECT_EQ(cvssl_diagnosis_ok(d), 0) << describe(findings);
  cvssl_diagnosis_free(d);
  // The number is that of the library loaded at run time, not of the headers: 0x30500000 is 3.5.0,
  // and 3.0.0 gives 0x30000000 and takes the second branch. Either way the severity is ERROR and
  // the verdict above is 0.
  const int expected = OpenSSL_version_num() >= 0x30500000UL
                           ? CVSSL_FINDING_KEY_EXCHANGE_NOT_POST_QUANTUM
                           : CVSSL_FINDING_TLS_OPTIONS_REFUSED;
  bool found = false;
  for (const cvssl_finding& f : findings) {
    found = found || (f.code == expected && f.severity == CVSSL_SEVERITY_ERROR);
  }
  EXPECT_TRUE(found) << "no " << cvssl_finding_name(expected) << " among\n" << describe(findings);
}

// The codes of one diagnosis of files under dir for the account user.
std::vector<cvssl_finding> diagnoseFiles(const std::string& cert, const char* user) {
  OptionsPtr options;
  apply(options.o, {"cert=" + cert});
  cvssl_diagnosis* d = nullptr;
  // Nothing listens on the port, so the diagnosis also holds connection findings. Callers pick out
  // the file findings with fileFinding.
  EXPECT_EQ(cvssl_diagnose_as(options.o, "localhost", closedPort(), user, &d), CVSSL_OK);
  std::vector<cvssl_finding> findings = findingsOf(d);
  cvssl_diagnosis_free(d);
  return findings;
}

// Returns the first finding of the "files" check whose message names who, which sets the account's
// finding apart from others of that check, or nullptr. The pointer leads into the vector, so it is
// good only until the vector is assigned again.
const cvssl_finding* fileFinding(const std::vector<cvssl_finding>& findings, const std::string& who) {
  for (const cvssl_finding& f : findings) {
    if (std::string(f.check) == "files" && std::string(f.message).find(who) != std::string::npos) {
      return &f;
    }
  }
  return nullptr;
}

// The worker account's view: a folder it cannot pass, a file it cannot
// read, and both fixed. The calling process (root in CI) reads them all.
TEST(DiagnoseFiles, ChecksAnotherAccountsAccess) {
  TempDir dir;
  const std::string folder = dir.path("keys");
  // Opens the temporary folder itself to other accounts: cutting folder at its last slash leaves
  // the parent of "keys". Otherwise the diagnosis could stop at that parent and name it instead of
  // the folder under test.
  ASSERT_EQ(chmod(folder.substr(0, folder.rfind('/')).c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string file = folder + "/client.pem";
  writeFile(file, fileText(pki("client.pem")));
  // Both obstacles are in place from the start, the folder (0700) and the file (0600). The first
  // diagnosis must name the folder, because the path fails there before the file's own mode
  // matters.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);

  auto findings = diagnoseFiles(file, "nobody");
  const cvssl_finding* f = fileFinding(findings, "nobody");
  ASSERT_NE(f, nullptr) << describe(findings);
  EXPECT_EQ(f->code, CVSSL_FINDING_FILE_UNREADABLE);
  EXPECT_NE(std::string(f->message).find("the folder " + folder), std::string::npos) << f->message;
  EXPECT_NE(std::string(f->remedy).find("g+x " + folder), std::string::npos) << f->remedy;

  // Lifts the first obstacle only. The file is still 0600, so the code stays the same but the
  // message must now name the file with its mode, -rw-------.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  findings = diagnoseFiles(file, "nobody");
  // Looked up again because the assignment above replaced the records that f pointed to.
  f = fileFinding(findings, "nobody");
  ASSERT_NE(f, nullptr) << describe(findings);
  EXPECT_EQ(f->code, CVSSL_FINDING_FILE_UNREADABLE);
  EXPECT_NE(std::string(f->message).find(file + " (-rw-------"), std::string::npos) << f->message;

  // 0644 lets every account read the file, and the folder can already be passed, so the same path
  // now gives a finding of severity OK.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  findings = diagnoseFiles(file, "nobody");
  f = fileFinding(findings, "nobody");
  ASSERT_NE(f, nullptr) << describe(findings);
  EXPECT_EQ(f->code, CVSSL_FINDING_FILE_READABLE);
  EXPECT_EQ(f->severity, CVSSL_SEVERITY_OK);
}

TEST(DiagnoseApi, RefusesWhatItCannotRun) {
  OptionsPtr options;
  // Starts as a non-null value that is never followed, so the check for nullptr below proves that
  // a refused call clears the output.
  cvssl_diagnosis* d = reinterpret_cast<cvssl_diagnosis*>(&options);
  EXPECT_EQ(cvssl_diagnose(nullptr, "localhost", 1, &d), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(cvssl_diagnose(options.o, nullptr, 1, &d), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_diagnose_as(options.o, "localhost", 1, "no-such-user-here", &d),
            CVSSL_E_BAD_OPTION);
  // No credentials at all: a finding, not a refusal.
  ASSERT_EQ(cvssl_diagnose(options.o, "localhost", closedPort(), &d), CVSSL_OK);
  cvssl_finding f{};
  f.size = sizeof f;
  ASSERT_EQ(cvssl_diagnosis_finding(d, 0, &f), CVSSL_OK);
  EXPECT_EQ(f.code, CVSSL_FINDING_NO_CREDENTIALS);
  // The count itself is the first index past the end. The successful read of index 0 above shows
  // that the list is not empty.
  EXPECT_EQ(cvssl_diagnosis_finding(d, cvssl_diagnosis_count(d), &f), CVSSL_E_BAD_OPTION);
  // A record of an older, shorter layout is filled as far as it reaches.
  struct {
    size_t size;
    int code;
    int severity;
    // Lies right where the stated size ends: with a size_t of 8 bytes, 8 + 4 + 4 puts it at byte
    // 16. A library that wrote past the caller's size would overwrite 12345.
    int guard;
  } shortRecord{offsetof(cvssl_finding, check), 0, 0, 12345};
  ASSERT_EQ(cvssl_diagnosis_finding(d, 0, reinterpret_cast<cvssl_finding*>(&shortRecord)),
            CVSSL_OK);
  EXPECT_EQ(shortRecord.code, CVSSL_FINDING_NO_CREDENTIALS);
  EXPECT_EQ(shortRecord.guard, 12345);
  EXPECT_EQ(cvssl_diagnosis_ok(d), 0);
  cvssl_diagnosis_free(d);
  EXPECT_STREQ(cvssl_finding_name(CVSSL_FINDING_PKCS12_LEGACY), "PKCS12_LEGACY");
  EXPECT_STREQ(cvssl_finding_name(-1), "UNKNOWN");
}

// The program: its output and exit status.
struct Outcome {
  // The exit status, or -1 when the program could not be started through the pipe or was ended by
  // a signal.
  int status;
  std::string out;
};

// The arguments go through the shell as they are, so spaces separate them and nothing is quoted.
// Error output is merged into out, which lets the tests find messages on either stream. The
// program writes to a pipe, not a terminal, and the check for colour depends on that.
Outcome doctor(const std::string& args) {
  const std::string command = std::string(CV_DOCTOR_PATH) + " " + args + " 2>&1";
  Outcome run{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  // Called only after reading to the end of the output, so the program cannot block on a full pipe
  // while pclose waits for it.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class DoctorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Args is spelled out because make_unique cannot deduce a type from a bare braced list.
    server_ = std::make_unique<TestServer>(
        Args{"--quiet", "--cert", pki("server.pem"), "--key", pki("server.key"), "--ca",
             pki("ca.pem")});
    target_ = "localhost:" + std::to_string(server_->port());
  }
  std::unique_ptr<TestServer> server_;
  std::string target_;
};

TEST_F(DoctorProgramTest, ReportsSuccessAndProblems) {
  Outcome ok = doctor("--cert " + pki("client.pem") + " --ca " + pki("ca.pem") + " " + target_);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("\u2713 handshake"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("A transaction would succeed."), std::string::npos) << ok.out;
  // Looks for the start of any terminal colour sequence.
  EXPECT_EQ(ok.out.find("\033["), std::string::npos) << "colour without a terminal";

  // The same server and CA as in the good run, but an encrypted key and no pass-phrase, so the one
  // error comes from the credentials. The summary must count 1 problem, so stages left out because
  // of it may not add to the number.
  Outcome bad = doctor("--cert " + pki("client-encrypted.pem") + " --ca " + pki("ca.pem") + " " +
                   target_);
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.out.find("\u2717 credentials"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("    -> Give the pass-phrase"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("A transaction would fail: 1 problem."), std::string::npos) << bad.out;

  // The pass-phrase from the environment, findings as JSON.
  Outcome json = doctor("--json --cert " + pki("client-encrypted.pem") + " --ca " + pki("ca.pem") + " " + target_);
  EXPECT_EQ(json.status, 1) << json.out;
  // rfind with position 0 matches only at the very start. As out also holds the error output, this
  // shows that nothing at all is printed before the JSON object.
  EXPECT_EQ(json.out.rfind("{\"target\":\"" + target_ + "\",\"ok\":false,\"findings\":[", 0), 0u)
      << json.out;
  // The number is written out on purpose instead of the constant: programs that read the JSON see
  // 112, so a renumbering has to fail here.
  EXPECT_NE(json.out.find("\"code\":112,\"name\":\"PASSPHRASE_MISSING\",\"severity\":\"error\""),
            std::string::npos)
      << json.out;
  // Set in this process, because the program started by popen inherits its environment. The
  // command line carries only the variable's name. It is unset right after the run so that later
  // runs do not see it.
  setenv("CV_DOCTOR_TEST_PASS", "secret", 1);
  json = doctor("--json --pass-env CV_DOCTOR_TEST_PASS --cert " + pki("client-encrypted.pem") +
                " --ca " + pki("ca.pem") + " " + target_);
  unsetenv("CV_DOCTOR_TEST_PASS");
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_NE(json.out.find("\"ok\":true"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"name\":\"CERT_ACCEPTED\""), std::string::npos) << json.out;
}

// Neighbouring string literals without a comma join into one command line, so the commas decide
// where a case ends and the trailing spaces inside the pieces matter. The last case, "--crl", ends
// where its value should follow, and port 70000 is above the limit of 65535.
TEST(DoctorProgram, RefusesABadCommandLine) {
  for (const char* args : {"", "--cert x.pem", "--cert x.pem localhost", "--pass secret localhost:1",
                           "--timeout 0 localhost:1", "--bogus localhost:1",
                           "--p12 a.p12 --cert b.pem localhost:1", "--pass-env CV_UNSET_VAR_X "
                           "--cert x.pem localhost:1", "--as-user no-such-user-here --cert x.pem "
                           "localhost:1", "localhost:70000", "--crl-chain --cert x.pem localhost:1",
                           "--ocsp always --cert x.pem localhost:1", "--crl"}) {
    const Outcome run = doctor(args);
    // Status 2 is kept for a command line that cannot be run, apart from 1 for a diagnosis that
    // found problems and 0 for success, so scripts can tell them apart.
    EXPECT_EQ(run.status, 2) << args << "\n" << run.out;
    EXPECT_NE(run.out.find("cvssl-doctor: "), std::string::npos) << args;
  }
}

}  // namespace
