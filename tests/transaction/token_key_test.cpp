// Client keys in a hardware token, named by URI: a SoftHSM2 token made in a
// folder of the test's own holds the test PKI's client key (and its
// certificate); pkcs11-provider reaches it through an OpenSSL configuration
// that only the library's private context loads. End to end against the
// test server, which requires a client certificate from the test CA: the
// reply, the PIN missing and refused, objects that are not there, options
// that contradict each other, the process's default context left without
// the token's provider, and a child made by fork that opens the token
// again.
//
// Needs softhsm2, opensc (pkcs11-tool) and pkcs11-provider (Debian 12:
// bookworm-backports; tools/install_deps.sh installs them); skips with the
// reason where one is missing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_files.h"
#include "test_server.h"

// pkcs11-provider loads the PKCS#11 module with RTLD_DEEPBIND, which
// AddressSanitizer's runtime refuses (it ends the process).
#if defined(__SANITIZE_ADDRESS__)
#define CV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

#ifdef CV_ADDRESS_SANITIZER
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

const char kPin[] = "246810";
const char kTokenLabel[] = "cvssl-test";
const char kKeyUri[] = "pkcs11:token=cvssl-test;object=client;type=private";
// A token that no test logs into: a login holds for the whole process (a
// PKCS#11 module's login is per application), so a PIN can be refused only
// where none was accepted before.
const char kNoLoginLabel[] = "cvssl-nologin";
const char kNoLoginKeyUri[] = "pkcs11:token=cvssl-nologin;object=client;type=private";
constexpr long kCallTimeoutMs = 10000;

bool isFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The first of the paths that is there, or "".
std::string firstFile(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (isFile(path)) return path;
  }
  return "";
}

// Runs a shell command; its output (standard error too) into *output.
bool run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output->append(buf, n);
  return pclose(pipe) == 0;
}

// OpenSSL's folder of provider modules ("MODULESDIR: \"/usr/lib/...\""):
// the multiarch folder on Debian, where pkcs11-provider puts pkcs11.so.
std::string providerModule() {
  std::string dir = OpenSSL_version(OPENSSL_MODULES_DIR);
  const size_t open = dir.find('"');
  const size_t close = dir.rfind('"');
  if (open != std::string::npos && close > open) dir = dir.substr(open + 1, close - open - 1);
  std::string listed;
  if (run("dpkg -L pkcs11-provider | grep '/pkcs11\\.so$'", &listed)) {
    listed = listed.substr(0, listed.find('\n'));
  } else {
    listed.clear();
  }
  return firstFile({dir + "/pkcs11.so", listed});
}

std::string softhsmModule() {
  std::string listed;
  if (run("dpkg -L libsofthsm2 | grep '/libsofthsm2\\.so$'", &listed)) {
    listed = listed.substr(0, listed.find('\n'));
  } else {
    listed.clear();
  }
  return firstFile({"/usr/lib/softhsm/libsofthsm2.so", listed});
}

// A SoftHSM2 token in a folder of its own with the test PKI's client key
// and certificate, and the OpenSSL configuration that reaches it. Made once
// for the test program; the folder goes at the end. Empty skipReason once
// it is there.
struct Token {
  std::unique_ptr<TempDir> dir;
  std::string conf;
  std::string skipReason;
};

Token* token = nullptr;

std::string makeToken(Token* t) {
  if (kAddressSanitizer) {
    return "pkcs11-provider loads the token's module with RTLD_DEEPBIND, which "
           "AddressSanitizer refuses";
  }
  const std::string provider = providerModule();
  const std::string softhsm = softhsmModule();
  std::string out;
  if (provider.empty()) {
    return "pkcs11-provider is not installed (Debian 12: bookworm-backports; "
           "tools/install_deps.sh installs it where that can be reached)";
  }
  if (softhsm.empty()) return "softhsm2 is not installed";
  if (!run("command -v softhsm2-util && command -v pkcs11-tool", &out)) {
    return "softhsm2-util or pkcs11-tool (opensc) is not installed";
  }
  t->dir = std::make_unique<TempDir>("cv-token");
  const std::string tokens = t->dir->path("tokens");
  if (!run("mkdir " + tokens, &out)) return "cannot make the token folder: " + out;
  writeFile(t->dir->path("softhsm2.conf"),
            "directories.tokendir = " + tokens + "\nobjectstore.backend = file\n"
            "log.level = ERROR\n");
  setenv("SOFTHSM2_CONF", t->dir->path("softhsm2.conf").c_str(), 1);
  t->conf = t->dir->path("openssl.cnf");
  writeFile(t->conf,
            "openssl_conf = openssl_init\n"
            "[openssl_init]\nproviders = provider_sect\n"
            "[provider_sect]\ndefault = default_sect\npkcs11 = pkcs11_sect\n"
            "[default_sect]\nactivate = 1\n"
            "[pkcs11_sect]\nmodule = " + provider + "\n"
            "pkcs11-module-path = " + softhsm + "\nactivate = 1\n");
  const std::string der = t->dir->path("client.der");
  const std::string certDer = t->dir->path("client-cert.der");
  if (!run("openssl pkey -in " + pkiPath("client.key") + " -outform DER -out " + der, &out) ||
      !run("openssl x509 -in " + pkiPath("client.pem") + " -outform DER -out " + certDer, &out)) {
    return "cannot convert the client key and certificate: " + out;
  }
  for (const char* label : {kTokenLabel, kNoLoginLabel}) {
    const std::string tool = "pkcs11-tool --module " + softhsm + " --token-label " + label +
                             " --login --pin " + kPin;
    const bool made =
        run(std::string("softhsm2-util --init-token --free --label ") + label + " --pin " + kPin +
                " --so-pin 13579", &out) &&
        run(tool + " --write-object " + der + " --type privkey --id 01 --label client", &out) &&
        run(tool + " --write-object " + certDer + " --type cert --id 01 --label client", &out);
    if (!made) return "cannot make the SoftHSM2 token: " + out;
  }
  return "";
}

class TokenEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    token = new Token;
    token->skipReason = makeToken(token);
  }
  void TearDown() override {
    delete token;
    token = nullptr;
  }
};

const auto* const kTokenEnvironment = ::testing::AddGlobalTestEnvironment(new TokenEnvironment);

struct Outcome {
  int code = -1;
  std::string body;
  cvssl_failure failure{};
};

// Options for a key in the token: the test PKI's CA, the configuration
// that loads pkcs11-provider, the key's URI and the PIN when given.
struct TokenOptions {
  std::string keyUri = kKeyUri;
  std::string certUri = pkiPath("client.pem");
  const char* pin = kPin;
};

std::unique_ptr<cvssl_options, decltype(&cvssl_options_free)> makeOptions(
    const TokenOptions& t) {
  std::unique_ptr<cvssl_options, decltype(&cvssl_options_free)> o(cvssl_options_new(),
                                                                  cvssl_options_free);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_OPENSSL_CONF, token->conf.c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_KEY_URI, t.keyUri.c_str()), CVSSL_OK);
  if (!t.certUri.empty()) {
    EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_URI, t.certUri.c_str()),
              CVSSL_OK);
  }
  if (t.pin != nullptr) {
    EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PIN, t.pin), CVSSL_OK);
  }
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, kCallTimeoutMs), CVSSL_OK);
  return o;
}

Outcome send(const cvssl_options* o, int port) {
  static const char kRequest[] = "<request/>";
  Outcome out;
  out.failure.size = sizeof out.failure;
  cvssl_reply* reply = nullptr;
  out.code = cvssl_send(o, "127.0.0.1", port, kRequest, sizeof kRequest - 1, &reply,
                        &out.failure);
  if (reply != nullptr) {
    size_t len = 0;
    const unsigned char* body = cvssl_reply_body(reply, &len);
    out.body.assign(reinterpret_cast<const char*>(body), len);
    cvssl_reply_free(reply);
  }
  return out;
}

class TokenKeyTest : public OneServerTest<TestServer> {
 protected:
  void SetUp() override {
    OneServerTest::SetUp();
    if (token == nullptr || !token->skipReason.empty()) {
      GTEST_SKIP() << (token != nullptr ? token->skipReason : "no token");
    }
    startServer(serverArgs("fixed"));
  }
  int port() const { return server_->port(); }
};

// ---------------------------------------------------------------------------
// The reply, with the certificate from a file, from the token by its own URI
// and searched beside the key.

struct CertificateCase {
  const char* name;
  std::string certUri;
};

class TokenCertificate : public TokenKeyTest,
                         public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(TokenCertificate, ServerAcceptsTheTokensKey) {
  TokenOptions t;
  t.certUri = GetParam().certUri;
  auto o = makeOptions(t);
  const Outcome first = send(o.get(), port());
  ASSERT_EQ(first.code, CVSSL_OK) << first.failure.message << " / "
                                  << first.failure.openssl_errors;
  EXPECT_EQ(first.body, kOkReply);
  // The kept context signs again with the token's key.
  const Outcome second = send(o.get(), port());
  EXPECT_EQ(second.code, CVSSL_OK) << second.failure.message;
  // Nothing of the token's provider reached the process's default context.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "pkcs11"), 0);

  cvssl_certificate_info info{};
  info.size = sizeof info;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  ASSERT_EQ(cvssl_credentials_describe(o.get(), &info, &failure), CVSSL_OK) << failure.message;
  EXPECT_NE(std::string(info.subject).find("CN=CV Test Client"), std::string::npos)
      << info.subject;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TokenCertificate,
    ::testing::Values(
        CertificateCase{"pem_file", pkiPath("client.pem")},
        CertificateCase{"in_token", "pkcs11:token=cvssl-test;object=client;type=cert"},
        CertificateCase{"beside_the_key", ""}),
    [](const ::testing::TestParamInfo<CertificateCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Failures: the code, the URI named, and never the PIN.

struct FailureCase {
  const char* name;
  std::string keyUri;
  const char* pin;
  std::string certUri;
  int code;
  const char* says;  // in the message
};

class TokenFailure : public TokenKeyTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TokenFailure, NamesTheUriAndTheCause) {
  const FailureCase& c = GetParam();
  TokenOptions t;
  t.keyUri = c.keyUri;
  t.pin = c.pin;
  t.certUri = c.certUri;
  auto o = makeOptions(t);
  const Outcome out = send(o.get(), port());
  EXPECT_EQ(out.code, c.code) << out.failure.message;
  EXPECT_EQ(out.failure.phase, CVSSL_PHASE_CREDENTIALS);
  EXPECT_EQ(out.failure.request_sent, CVSSL_REQUEST_NONE);
  const std::string message = out.failure.message;
  EXPECT_NE(message.find(c.says), std::string::npos) << message << " / " << out.failure.openssl_errors;
  EXPECT_NE(message.find("pkcs11:token=cvssl-"), std::string::npos) << message;
  for (const char* secret : {"999999", kPin, "pin-value"}) {
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(std::string(out.failure.openssl_errors).find(secret), std::string::npos)
        << out.failure.openssl_errors;
    EXPECT_EQ(std::string(out.failure.legacy_text).find(secret), std::string::npos);
  }
  // The same again comes from the kept failure, the same way.
  const Outcome again = send(o.get(), port());
  EXPECT_EQ(again.code, c.code);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "pkcs11"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TokenFailure,
    ::testing::Values(
        FailureCase{"wrong_pin", kNoLoginKeyUri, "999999", pkiPath("client.pem"),
                    CVSSL_E_PASSPHRASE, "refused the PIN"},
        FailureCase{"no_pin", kNoLoginKeyUri, nullptr, pkiPath("client.pem"),
                    CVSSL_E_PASSPHRASE, "needs a PIN"},
        FailureCase{"wrong_pin_in_uri", std::string(kNoLoginKeyUri) + "?pin-value=999999",
                    nullptr, pkiPath("client.pem"), CVSSL_E_PASSPHRASE, "refused the PIN"},
        FailureCase{"no_such_object", "pkcs11:token=cvssl-test;object=nothing;type=private",
                    kPin, pkiPath("client.pem"), CVSSL_E_CREDENTIALS, "No private key found"},
        FailureCase{"no_such_certificate", kKeyUri, kPin,
                    "pkcs11:token=cvssl-test;object=nothing;type=cert", CVSSL_E_CREDENTIALS,
                    "No certificate found"},
        FailureCase{"certificate_of_another_key", kKeyUri, kPin, pkiPath("client-otherca.pem"),
                    CVSSL_E_CREDENTIALS, "are not a pair"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST_F(TokenKeyTest, MissingConfigurationFileIsACredentialsFailure) {
  auto o = makeOptions(TokenOptions{});
  const std::string missing = token->dir->path("no-such.cnf");
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_OPENSSL_CONF, missing.c_str()),
            CVSSL_OK);
  const Outcome out = send(o.get(), port());
  EXPECT_EQ(out.code, CVSSL_E_CREDENTIALS);
  EXPECT_NE(std::string(out.failure.message).find(missing), std::string::npos)
      << out.failure.message;
}

// ---------------------------------------------------------------------------
// fork: a child opens the token again instead of using the parent's
// sessions, and the parent's kept context still works after it.

TEST_F(TokenKeyTest, ChildMadeByForkOpensTheTokenAgain) {
  auto o = makeOptions(TokenOptions{});
  ASSERT_EQ(send(o.get(), port()).code, CVSSL_OK);

  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    const Outcome out = send(o.get(), port());
    const std::string said =
        out.code == CVSSL_OK ? out.body : std::string("failed: ") + out.failure.message;
    if (write(pipeFds[1], said.data(), said.size()) < 0) _exit(2);
    _exit(out.code == CVSSL_OK ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string childSaid;
  const bool ended =
      readAll(pipeFds[0], childSaid, std::chrono::steady_clock::now() + std::chrono::seconds(15));
  close(pipeFds[0]);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(ended) << "the child was still inside its call after 15 s";
  EXPECT_EQ(childSaid, kOkReply);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const Outcome after = send(o.get(), port());
  EXPECT_EQ(after.code, CVSSL_OK) << after.failure.message;
}

// ---------------------------------------------------------------------------
// Options that contradict a key by URI: refused at the call, before any
// store is opened (no token needed).

struct ComboCase {
  const char* name;
  cvssl_option option;
  const char* value;  // a text, or with PASSPHRASE the bytes
  bool withKeyUri;
};

class TokenOptionCombination : public ::testing::TestWithParam<ComboCase> {};

TEST_P(TokenOptionCombination, IsBadOptionAtTheCall) {
  const ComboCase& c = GetParam();
  std::unique_ptr<cvssl_options, decltype(&cvssl_options_free)> o(cvssl_options_new(),
                                                                  cvssl_options_free);
  // Without a key by URI, credentials that would do on their own.
  ASSERT_EQ(cvssl_options_set_string(o.get(), c.withKeyUri ? CVSSL_OPT_KEY_URI
                                                           : CVSSL_OPT_CERT_FILE,
                                     c.withKeyUri ? kKeyUri : pkiPath("client.pem").c_str()),
            CVSSL_OK);
  if (c.option == CVSSL_OPT_PASSPHRASE) {
    ASSERT_EQ(cvssl_options_set_bytes(o.get(), c.option, c.value, 4), CVSSL_OK);
  } else {
    ASSERT_EQ(cvssl_options_set_string(o.get(), c.option, c.value), CVSSL_OK);
  }
  cvssl_failure failure{};
  failure.size = sizeof failure;
  cvssl_reply* reply = nullptr;
  // Nothing listens there: a call that went on would fail otherwise.
  EXPECT_EQ(cvssl_send(o.get(), "127.0.0.1", closedPort(), "x", 1, &reply, &failure),
            CVSSL_E_BAD_OPTION)
      << failure.message;
  EXPECT_EQ(reply, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, TokenOptionCombination,
    ::testing::Values(ComboCase{"key_file", CVSSL_OPT_KEY_FILE, "/tmp/k.pem", true},
                      ComboCase{"cert_file", CVSSL_OPT_CERT_FILE, "/tmp/c.pem", true},
                      ComboCase{"pkcs12", CVSSL_OPT_PKCS12_FILE, "/tmp/c.p12", true},
                      ComboCase{"passphrase", CVSSL_OPT_PASSPHRASE, "pass", true},
                      ComboCase{"cert_uri_alone", CVSSL_OPT_CERT_URI, "pkcs11:object=c", false},
                      ComboCase{"pin_alone", CVSSL_OPT_PIN, "1234", false}),
    [](const ::testing::TestParamInfo<ComboCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// The same path through OpenSSL's own file store ("file:" URIs), which needs
// no token: in the process's default context, and in a private one made
// from a configuration with the default provider alone. The PIN is what
// the store asks for: the pass-phrase of an encrypted key.

struct FileUriCase {
  const char* name;
  const char* key;          // files of the test PKI
  const char* cert;
  const char* pin;          // null: none
  bool privateContext;
  int code;
};

class FileUriKey : public OneServerTest<TestServer>,
                   public ::testing::WithParamInterface<FileUriCase> {};

TEST_P(FileUriKey, LoadsThroughTheStore) {
  const FileUriCase& c = GetParam();
  TempDir dir("cv-file-uri");
  const std::string conf = dir.path("default-only.cnf");
  writeFile(conf, "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                  "[provider_sect]\ndefault = default_sect\n[default_sect]\nactivate = 1\n");
  startServer(serverArgs("fixed"));
  std::unique_ptr<cvssl_options, decltype(&cvssl_options_free)> o(cvssl_options_new(),
                                                                  cvssl_options_free);
  const std::string keyUri = "file:" + pkiPath(c.key);
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()), 0);
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_KEY_URI, keyUri.c_str()), 0);
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_URI, pkiPath(c.cert).c_str()), 0);
  if (c.pin != nullptr) {
    ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PIN, c.pin), 0);
  }
  if (c.privateContext) {
    ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_OPENSSL_CONF, conf.c_str()), 0);
  }
  const Outcome out = send(o.get(), server_->port());
  EXPECT_EQ(out.code, c.code) << out.failure.message;
  if (c.code == CVSSL_OK) {
    EXPECT_EQ(out.body, kOkReply);
  } else {
    EXPECT_NE(std::string(out.failure.message).find(keyUri), std::string::npos)
        << out.failure.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileUriKey,
    ::testing::Values(
        FileUriCase{"plain_default_context", "client.key", "client.crt", nullptr, false, CVSSL_OK},
        FileUriCase{"plain_private_context", "client.key", "client.crt", nullptr, true, CVSSL_OK},
        FileUriCase{"encrypted_right", "client-encrypted.pem", "client-encrypted.pem", "secret",
                    true, CVSSL_OK},
        FileUriCase{"encrypted_wrong", "client-encrypted.pem", "client-encrypted.pem", "wrong",
                    true, CVSSL_E_PASSPHRASE},
        FileUriCase{"encrypted_none", "client-encrypted.pem", "client-encrypted.pem", nullptr,
                    true, CVSSL_E_PASSPHRASE},
        FileUriCase{"missing_file", "no-such-key.pem", "client.crt", nullptr, true,
                    CVSSL_E_CREDENTIALS}),
    [](const ::testing::TestParamInfo<FileUriCase>& param) { return param.param.name; });

}  // namespace
