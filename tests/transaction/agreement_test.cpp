// The two interfaces run one exchange, so they must agree: for every
// credential form and every way an exchange can fail, cv_send_timeout and
// cvssl_send accept the same cases and refuse the same ones, and where they
// refuse, the text the legacy call writes is the legacy_text of
// cv_last_failure() after it and of cvssl_send's own record.
// cvssl_credentials_describe, which loads credentials without connecting,
// accepts exactly the credentials that an exchange accepts.
//
// Both interfaces use the default trust here (SSL_CERT_FILE names the test
// CA), since the legacy call has no other.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "cvssl/cvssl.h"
#include "test_files.h"
#include "exchange_helpers.h"
#include "test_server.h"

namespace {

const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

const char kRequest[] = "<agree/>";
const std::string kCertKey = errorText("Cannot find/load cert/key file.");
const std::string kHandshakeSsl = errorText("Unable to connect to SSL server. SSL_Error=1");

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

// The PEM block of text's first certificate with one line of its base64
// changed by edit: the certificate stays a PEM block but no longer reads.
std::string damagedCertificate(const std::string& pem, char (*edit)(char)) {
  std::string block = pem.substr(0, pem.find("-----END CERTIFICATE-----") + 26);
  // The fourth line of base64, well inside the block.
  size_t line = block.find('\n');
  for (int i = 0; i < 4; ++i) line = block.find('\n', line + 1);
  for (size_t at = line + 1; at < block.size() && block[at] != '\n'; ++at) {
    block[at] = edit(block[at]);
  }
  return block;
}

// The files the suite makes itself, in a folder of this process removed at
// its end: key files whose certificate after the client's is damaged, a
// folder where a file is expected, and a PKCS#12 file.
class Fixtures {
 public:
  Fixtures() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cv-agree.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::string client = fileText(pkiPath("client.pem"));
    const std::string intermediate = fileText(pkiPath("int-ca.pem"));
    // A character that base64 does not have.
    writeFile(path("extra-bad-base64.pem"),
              client + damagedCertificate(intermediate, [](char) { return '!'; }));
    // Valid base64 of bytes that are no certificate.
    writeFile(path("extra-bad-der.pem"),
              client + damagedCertificate(intermediate, [](char) { return 'A'; }));
    // A chain file cut while it was written: no END line.
    writeFile(path("extra-cut.pem"),
              client + intermediate.substr(0, intermediate.find("-----END")));
    std::filesystem::create_directory(path("folder.pem"));
    const std::string p12 = path("client.p12");
    const std::string make = "openssl pkcs12 -export -in " + pkiPath("client.crt") +
                             " -inkey " + pkiPath("client.key") +
                             " -passout pass:p12secret -out " + p12;
    if (std::system(make.c_str()) != 0) throw std::runtime_error("cannot make " + p12);
    const std::string der = path("client.der");
    const std::string toDer =
        "openssl x509 -in " + pkiPath("client.crt") + " -outform DER -out " + der;
    if (std::system(toDer.c_str()) != 0) throw std::runtime_error("cannot make " + der);
  }
  ~Fixtures() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Fixtures(const Fixtures&) = delete;
  Fixtures& operator=(const Fixtures&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

Fixtures* fixtures = nullptr;

// A key file of a row: "@name" is made by the suite, any other name is a
// file of the test PKI.
std::string keyPath(const std::string& name) {
  return name[0] == '@' ? fixtures->path(name.substr(1)) : pkiPath(name);
}

class AgreementBase : public OneServerTest<TestServer> {
 public:
  static void SetUpTestSuite() { fixtures = new Fixtures; }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }
};

// cvssl_send's outcome: its code, the reply or the failure record, and the
// thread's last failure right after it.
struct SecondOutcome {
  int code = -1;
  std::string body;
  cvssl_failure failure{};
  bool lastIsNull = false;
  cvssl_failure last{};
};

SecondOutcome sendSecond(const cvssl_options* o, int port) {
  SecondOutcome out;
  out.failure.size = sizeof out.failure;
  cvssl_reply* reply = nullptr;
  out.code = cvssl_send(o, "localhost", port, kRequest, sizeof kRequest - 1, &reply,
                        &out.failure);
  const cvssl_failure* last = cv_last_failure();
  out.lastIsNull = last == nullptr;
  if (last != nullptr) out.last = *last;
  if (reply != nullptr) {
    size_t len = 0;
    const unsigned char* body = cvssl_reply_body(reply, &len);
    out.body.assign(reinterpret_cast<const char*>(body), len);
    cvssl_reply_free(reply);
  }
  return out;
}

// cvssl_credentials_describe's outcome, in the same shape.
SecondOutcome describe(const cvssl_options* o) {
  SecondOutcome out;
  out.failure.size = sizeof out.failure;
  cvssl_certificate_info info{};
  info.size = sizeof info;
  out.code = cvssl_credentials_describe(o, &info, &out.failure);
  out.body = info.subject;
  const cvssl_failure* last = cv_last_failure();
  out.lastIsNull = last == nullptr;
  if (last != nullptr) out.last = *last;
  return out;
}

// ---------------------------------------------------------------------------
// One key file, the default trust: the cases both interfaces can express.

struct AgreementCase {
  const char* name;
  const char* mode;  // of the test server; nullptr: nothing listens on the port
  std::vector<std::string> serverExtra;
  const char* serverCert;
  const char* keyFile;  // see keyPath
  int timeoutMs;
  int code;             // CVSSL_OK when both succeed
  std::string legacy;   // what cv_send writes: the reply, or the failure's text
  bool credentialsUsable;
  // The legacy call's own reply rule (a text of fewer than two characters
  // is no reply) refuses what cvssl_send delivers as a reply.
  bool legacyReplyRule = false;
};

void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

enum class Order { kLegacyFirst, kSecondFirst };

void PrintTo(Order order, std::ostream* os) {
  *os << (order == Order::kLegacyFirst ? "cv_send first" : "cvssl_send first");
}

class AgreementTest
    : public AgreementBase,
      public ::testing::WithParamInterface<std::tuple<AgreementCase, Order>> {};

// Each interface is called first once: the second call of a pair may be
// served from what the first left in the context cache (a context, or a
// failure kept for the same bytes), and both ways must agree.
TEST_P(AgreementTest, BothInterfacesAgree) {
  const AgreementCase& c = std::get<0>(GetParam());
  const Order order = std::get<1>(GetParam());
  const int port =
      c.mode != nullptr ? startServer(serverArgs(c.mode, c.serverExtra, c.serverCert)).port()
                        : closedPort();
  const std::string keyFile = keyPath(c.keyFile);
  OptionsPtr o(cvssl_options_new());
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, keyFile.c_str()), CVSSL_OK);
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, c.timeoutMs), CVSSL_OK);

  SecondOutcome second;
  if (order == Order::kSecondFirst) second = sendSecond(o.get(), port);
  const BufferedReply legacy =
      sendWithBuffer(kRequest, keyFile, "localhost", port, 4096, c.timeoutMs);
  const cvssl_failure* lastAfterLegacy = cv_last_failure();
  const cvssl_failure afterLegacy = lastAfterLegacy != nullptr ? *lastAfterLegacy : cvssl_failure{};
  if (order == Order::kLegacyFirst) second = sendSecond(o.get(), port);
  const SecondOutcome described = describe(o.get());

  // The legacy call.
  EXPECT_EQ(legacy.text(), c.legacy);
  if (c.code == CVSSL_OK) {
    EXPECT_EQ(lastAfterLegacy, nullptr) << afterLegacy.message;
  } else {
    ASSERT_NE(lastAfterLegacy, nullptr);
    EXPECT_EQ(legacy.text(), afterLegacy.legacy_text) << afterLegacy.message;
  }

  // cvssl_send.
  if (c.code == CVSSL_OK || c.legacyReplyRule) {
    EXPECT_EQ(second.code, CVSSL_OK) << second.failure.message;
    EXPECT_TRUE(second.lastIsNull) << second.last.message;
  } else {
    EXPECT_EQ(second.code, c.code) << second.failure.message;
    EXPECT_EQ(second.failure.code, second.code);
    EXPECT_EQ(std::string(second.failure.legacy_text), legacy.text()) << second.failure.message;
    ASSERT_FALSE(second.lastIsNull);
    EXPECT_STREQ(second.last.legacy_text, second.failure.legacy_text);
    // The same kind of failure in the same phase, whichever interface met it.
    EXPECT_EQ(afterLegacy.code, second.code) << afterLegacy.message << " | "
                                             << second.failure.message;
    EXPECT_EQ(afterLegacy.phase, second.failure.phase);
  }
  if (c.code == CVSSL_OK) {
    EXPECT_EQ(second.body, legacy.text());
  }

  // cvssl_credentials_describe: usable credentials exactly where the
  // exchange found them usable, with the exchange's failure otherwise.
  if (c.credentialsUsable) {
    EXPECT_EQ(described.code, CVSSL_OK) << described.failure.message;
    EXPECT_TRUE(described.lastIsNull) << described.last.message;
  } else {
    EXPECT_EQ(described.code, c.code) << described.failure.message;
    EXPECT_EQ(std::string(described.failure.legacy_text), legacy.text());
    EXPECT_STREQ(described.failure.message, second.failure.message);
    ASSERT_FALSE(described.lastIsNull);
    EXPECT_EQ(described.last.code, c.code);
  }
}

std::vector<AgreementCase> agreementCases() {
  const std::string ok = kOkReply;
  return {
      {"good_key_file", "fixed", {}, "server", "client.pem", 5000, CVSSL_OK, ok, true},
      // The intermediate after the client certificate is sent with it.
      {"good_key_file_with_its_intermediate", "fixed", {}, "server", "client-chain.pem", 5000,
       CVSSL_OK, ok, true},
      {"extra_certificate_with_bad_base64", "fixed", {}, "server", "@extra-bad-base64.pem", 5000,
       CVSSL_E_CREDENTIALS, kCertKey, false},
      {"extra_certificate_that_is_no_certificate", "fixed", {}, "server", "@extra-bad-der.pem",
       5000, CVSSL_E_CREDENTIALS, kCertKey, false},
      {"extra_certificate_cut_off", "fixed", {}, "server", "@extra-cut.pem", 5000,
       CVSSL_E_CREDENTIALS, kCertKey, false},
      {"key_and_certificate_not_a_pair", "fixed", {}, "server", "client-mismatch.pem", 5000,
       CVSSL_E_CREDENTIALS, kCertKey, false},
      {"certificate_without_key", "fixed", {}, "server", "client-nokey.pem", 5000,
       CVSSL_E_CREDENTIALS, kCertKey, false},
      {"empty_file", "fixed", {}, "server", "client-empty.pem", 5000, CVSSL_E_CREDENTIALS,
       kCertKey, false},
      {"encrypted_key_without_pass_phrase", "fixed", {}, "server", "client-encrypted.pem", 5000,
       CVSSL_E_PASSPHRASE, kCertKey, false},
      {"missing_file", "fixed", {}, "server", "@missing.pem", 5000, CVSSL_E_CREDENTIALS,
       kCertKey, false},
      {"a_folder", "fixed", {}, "server", "@folder.pem", 5000, CVSSL_E_CREDENTIALS, kCertKey,
       false},
      {"server_certificate_not_trusted", "fixed", {}, "server-otherca", "client.pem", 5000,
       CVSSL_E_PEER_VERIFICATION, kHandshakeSsl, true},
      // TLS 1.3 refuses after our Finished: the read meets the alert.
      {"server_refuses_our_certificate", "fixed", {}, "server", "client-otherca.pem", 5000,
       CVSSL_E_CERTIFICATE_REJECTED, errorText("SSL read failed. Error=1"), true},
      {"server_refuses_our_certificate_tls12", "fixed", {"--tls-max", "1.2"}, "server",
       "client-otherca.pem", 5000, CVSSL_E_CERTIFICATE_REJECTED, kHandshakeSsl, true},
      {"connection_refused", nullptr, {}, "server", "client.pem", 5000, CVSSL_E_CONNECT,
       errorText("Unable to connect to server. connect() returned=-1"), true},
      {"server_closes_without_reply", "close", {}, "server", "client.pem", 5000,
       CVSSL_E_NO_REPLY, errorText("SSL read failed. Error=6"), true},
      {"server_resets_instead_of_replying", "reset", {}, "server", "client.pem", 5000,
       CVSSL_E_READ, errorText("SSL read failed. Error=5"), true},
      {"server_silent_past_the_limit", "silent", {}, "server", "client.pem", 500,
       CVSSL_E_TIMEOUT, errorText("SSL read failed. Error=2"), true},
      {"reply_without_lt_is_a_rejection", "no-lt", {}, "server", "client.pem", 5000,
       CVSSL_E_REPLY_REJECTED,
       errorText("Request rejected by SSL server. Make sure you supplied valid certificate."),
       true},
      // "<" alone: no reply to the legacy call, a whole reply to cvssl_send.
      {"reply_of_one_character", "one-char", {}, "server", "client.pem", 5000, CVSSL_E_NO_REPLY,
       errorText("SSL read failed. Error=0"), true, true},
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgreementTest,
    ::testing::Combine(::testing::ValuesIn(agreementCases()),
                       ::testing::Values(Order::kLegacyFirst, Order::kSecondFirst)),
    [](const ::testing::TestParamInfo<std::tuple<AgreementCase, Order>>& p) {
      return std::string(std::get<0>(p.param).name) +
             (std::get<1>(p.param) == Order::kLegacyFirst ? "_legacy_first" : "_second_first");
    });

// ---------------------------------------------------------------------------
// Forms only the second interface takes: cvssl_send and
// cvssl_credentials_describe accept and refuse the same credentials, with
// the same record.

struct FormCase {
  const char* name;
  void (*set)(cvssl_options*);
  int code;
  const char* subject = "CN=CV Test Client,O=CV Test";  // of our certificate, when accepted
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class FormAgreementTest : public AgreementBase, public ::testing::WithParamInterface<FormCase> {};

TEST_P(FormAgreementTest, SendAndDescribeAgree) {
  const FormCase& c = GetParam();
  const int port = startServer(serverArgs("fixed")).port();
  OptionsPtr o(cvssl_options_new());
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000), CVSSL_OK);
  c.set(o.get());
  const SecondOutcome sent = sendSecond(o.get(), port);
  const SecondOutcome described = describe(o.get());

  EXPECT_EQ(sent.code, c.code) << sent.failure.message;
  EXPECT_EQ(described.code, c.code) << described.failure.message;
  if (c.code == CVSSL_OK) {
    EXPECT_EQ(sent.body, kOkReply);
    EXPECT_EQ(described.body, c.subject);
    EXPECT_TRUE(sent.lastIsNull);
    EXPECT_TRUE(described.lastIsNull);
    return;
  }
  EXPECT_EQ(sent.failure.phase, CVSSL_PHASE_CREDENTIALS);
  EXPECT_EQ(described.failure.phase, CVSSL_PHASE_CREDENTIALS);
  EXPECT_STREQ(sent.failure.message, described.failure.message);
  EXPECT_EQ(std::string(sent.failure.legacy_text), kCertKey);
  EXPECT_EQ(std::string(described.failure.legacy_text), kCertKey);
  ASSERT_FALSE(described.lastIsNull);
  EXPECT_EQ(described.last.code, c.code);
}

void setString(cvssl_options* o, cvssl_option option, const std::string& value) {
  ASSERT_EQ(cvssl_options_set_string(o, option, value.c_str()), CVSSL_OK);
}

void setBytes(cvssl_options* o, cvssl_option option, const std::string& value) {
  ASSERT_EQ(cvssl_options_set_bytes(o, option, value.data(), value.size()), CVSSL_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FormAgreementTest,
    ::testing::Values(
        FormCase{"pkcs12_with_its_pass_phrase",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_PKCS12_FILE, fixtures->path("client.p12"));
                   setBytes(o, CVSSL_OPT_PASSPHRASE, "p12secret");
                 },
                 CVSSL_OK},
        FormCase{"pkcs12_with_a_wrong_pass_phrase",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_PKCS12_FILE, fixtures->path("client.p12"));
                   setBytes(o, CVSSL_OPT_PASSPHRASE, "p12secreT");
                 },
                 CVSSL_E_PASSPHRASE},
        FormCase{"pkcs12_without_pass_phrase",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_PKCS12_FILE, fixtures->path("client.p12"));
                 },
                 CVSSL_E_PASSPHRASE},
        FormCase{"pem_file_given_as_pkcs12",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_PKCS12_FILE, pkiPath("client.pem"));
                   setBytes(o, CVSSL_OPT_PASSPHRASE, "p12secret");
                 },
                 CVSSL_E_CREDENTIALS},
        FormCase{"pkcs12_with_a_key_file_too",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_PKCS12_FILE, fixtures->path("client.p12"));
                   setString(o, CVSSL_OPT_KEY_FILE, pkiPath("client.key"));
                   setBytes(o, CVSSL_OPT_PASSPHRASE, "p12secret");
                 },
                 CVSSL_E_CREDENTIALS},
        FormCase{"separate_key_file",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_CERT_FILE, pkiPath("client.crt"));
                   setString(o, CVSSL_OPT_KEY_FILE, pkiPath("client.key"));
                 },
                 CVSSL_OK},
        FormCase{"separate_key_file_of_another_certificate",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_CERT_FILE, pkiPath("client.crt"));
                   setString(o, CVSSL_OPT_KEY_FILE, pkiPath("client-second.pem"));
                 },
                 CVSSL_E_CREDENTIALS},
        FormCase{"separate_key_file_missing",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_CERT_FILE, pkiPath("client.crt"));
                   setString(o, CVSSL_OPT_KEY_FILE, fixtures->path("missing.key"));
                 },
                 CVSSL_E_CREDENTIALS},
        FormCase{"separate_key_file_and_a_damaged_extra_certificate",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_CERT_FILE, fixtures->path("extra-bad-base64.pem"));
                   setString(o, CVSSL_OPT_KEY_FILE, pkiPath("client.key"));
                 },
                 CVSSL_E_CREDENTIALS},
        FormCase{"encrypted_key_with_its_pass_phrase",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_CERT_FILE, pkiPath("client-encrypted.pem"));
                   setBytes(o, CVSSL_OPT_PASSPHRASE, "secret");
                 },
                 CVSSL_OK, "CN=CV Encrypted Client,O=CV Test"},
        FormCase{"encrypted_key_with_a_wrong_pass_phrase",
                 [](cvssl_options* o) {
                   setString(o, CVSSL_OPT_CERT_FILE, pkiPath("client-encrypted.pem"));
                   setBytes(o, CVSSL_OPT_PASSPHRASE, "secreT");
                 },
                 CVSSL_E_PASSPHRASE},
        FormCase{"pem_text",
                 [](cvssl_options* o) {
                   setBytes(o, CVSSL_OPT_CERT_PEM, fileText(pkiPath("client.crt")));
                   setBytes(o, CVSSL_OPT_KEY_PEM, fileText(pkiPath("client.key")));
                 },
                 CVSSL_OK},
        FormCase{"pem_text_key_and_certificate_in_one",
                 [](cvssl_options* o) {
                   setBytes(o, CVSSL_OPT_CERT_PEM, fileText(pkiPath("client.pem")));
                 },
                 CVSSL_OK},
        FormCase{"pem_text_with_a_damaged_extra_certificate",
                 [](cvssl_options* o) {
                   setBytes(o, CVSSL_OPT_CERT_PEM,
                            fileText(fixtures->path("extra-bad-base64.pem")));
                 },
                 CVSSL_E_CREDENTIALS},
        FormCase{"pem_text_key_of_another_certificate",
                 [](cvssl_options* o) {
                   setBytes(o, CVSSL_OPT_CERT_PEM, fileText(pkiPath("client.crt")));
                   setBytes(o, CVSSL_OPT_KEY_PEM, fileText(pkiPath("client-second.pem")));
                 },
                 CVSSL_E_CREDENTIALS},
        FormCase{"pem_text_and_a_certificate_file",
                 [](cvssl_options* o) {
                   setBytes(o, CVSSL_OPT_CERT_PEM, fileText(pkiPath("client.pem")));
                   setString(o, CVSSL_OPT_CERT_FILE, pkiPath("client.pem"));
                 },
                 CVSSL_E_CREDENTIALS}),
    [](const ::testing::TestParamInfo<FormCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// A key file of the wrong form: both interfaces refuse it with a message
// that names the form it has.

struct WrongFormCase {
  const char* name;
  const char* file;  // "@name": made by the suite; otherwise of the test PKI
  const char* says;
};

void PrintTo(const WrongFormCase& c, std::ostream* os) { *os << c.name; }

class WrongFormTest : public AgreementBase, public ::testing::WithParamInterface<WrongFormCase> {};

TEST_P(WrongFormTest, SaysWhatTheFileIs) {
  const WrongFormCase& c = GetParam();
  const std::string file =
      c.file[0] == '@' ? fixtures->path(c.file + 1) : pkiPath(c.file);
  char reply[512];
  // The credentials fail before any connection: no server is needed.
  cv_send_timeout("<r/>", file.c_str(), "127.0.0.1", 9, reply, sizeof reply, 2000);
  EXPECT_STREQ(reply, "<r_error>Cannot find/load cert/key file.</r_error>");
  const cvssl_failure* legacy = cv_last_failure();
  ASSERT_NE(legacy, nullptr);
  EXPECT_NE(std::string(legacy->message).find(c.says), std::string::npos) << legacy->message;

  OptionsPtr o(cvssl_options_new());
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, file.c_str()), CVSSL_OK);
  cvssl_certificate_info info{};
  info.size = sizeof info;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  EXPECT_EQ(cvssl_credentials_describe(o.get(), &info, &failure), CVSSL_E_CREDENTIALS);
  EXPECT_STREQ(failure.message, legacy->message);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WrongFormTest,
    ::testing::Values(WrongFormCase{"pkcs12", "@client.p12", "it is a PKCS#12 file, not PEM"},
                      WrongFormCase{"der_certificate", "@client.der", "binary (DER), not PEM"},
                      WrongFormCase{"certificate_only", "client.crt", "certificates only"},
                      WrongFormCase{"key_only", "client.key", "a private key only"}),
    [](const ::testing::TestParamInfo<WrongFormCase>& p) { return std::string(p.param.name); });

}  // namespace
