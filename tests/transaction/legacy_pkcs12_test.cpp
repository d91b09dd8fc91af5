// PKCS#12 files in the legacy algorithms of older tools (RC2-40, 3DES):
// read with their right pass-phrase in a context of the library's own, a
// wrong pass-phrase still called wrong, and the process's own OpenSSL
// context left without the legacy algorithms, on this thread and others.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "counting_server.h"
#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_server.h"

namespace {

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

// A file the test PKI makes only where openssl has the legacy provider.
std::string legacyFile() {
  const std::string path = pkiPath("client-legacy.p12");
  return access(path.c_str(), R_OK) == 0 ? path : "";
}

OptionsPtr pkcs12Options(const std::string& file, const char* pass) {
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PKCS12_FILE, file.c_str()), CVSSL_OK);
  if (pass != nullptr) {
    EXPECT_EQ(cvssl_options_set_bytes(o.get(), CVSSL_OPT_PASSPHRASE, pass, strlen(pass)),
              CVSSL_OK);
  }
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000), CVSSL_OK);
  return o;
}

// Whether the process's default context offers RC2 on the calling thread.
bool defaultContextHasRc2() {
  EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
  EVP_CIPHER_free(rc2);
  return rc2 != nullptr;
}

bool rc2OnAnotherThread() {
  bool has = true;
  std::thread([&has] { has = defaultContextHasRc2(); }).join();
  return has;
}

TEST(LegacyPkcs12, OpensWithItsPassPhraseAndLeavesTheProcessAsItWas) {
  const std::string file = legacyFile();
  if (file.empty()) GTEST_SKIP() << "the test PKI has no legacy PKCS#12 file";
  ASSERT_FALSE(defaultContextHasRc2()) << "the process already offers the legacy algorithms";

  CountingServer server("echo", {});
  OptionsPtr o = pkcs12Options(file, "secret");
  cvssl_failure failure{};
  failure.size = sizeof failure;
  cvssl_reply* reply = nullptr;
  const std::string request = "<order id=\"1\"/>";
  ASSERT_EQ(cvssl_send(o.get(), "localhost", server.port(), request.data(), request.size(),
                       &reply, &failure),
            CVSSL_OK)
      << failure.message;
  size_t len = 0;
  const unsigned char* body = cvssl_reply_body(reply, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), len), request);
  cvssl_reply_free(reply);
  EXPECT_EQ(server.requests(), 1);

  EXPECT_FALSE(defaultContextHasRc2());
  EXPECT_FALSE(rc2OnAnotherThread());
}

TEST(LegacyPkcs12, DescriptionSaysTheContainerIsLegacy) {
  const std::string file = legacyFile();
  if (file.empty()) GTEST_SKIP() << "the test PKI has no legacy PKCS#12 file";
  struct Case {
    std::string file;
    int legacy;
  } cases[] = {{file, 1}, {pkiPath("client.p12"), 0}};
  for (const Case& c : cases) {
    OptionsPtr o = pkcs12Options(c.file, "secret");
    cvssl_certificate_info info{};
    info.size = sizeof info;
    cvssl_failure failure{};
    failure.size = sizeof failure;
    ASSERT_EQ(cvssl_credentials_describe(o.get(), &info, &failure), CVSSL_OK) << failure.message;
    EXPECT_EQ(info.legacy_container, c.legacy) << c.file;
    EXPECT_NE(std::string(info.subject).find("CN="), std::string::npos) << c.file;
  }
}

// The integrity check decides: only a pass-phrase it refuses is wrong.
TEST(LegacyPkcs12, WrongOrMissingPassPhraseIsStillSaidSo) {
  const std::string file = legacyFile();
  if (file.empty()) GTEST_SKIP() << "the test PKI has no legacy PKCS#12 file";
  struct Case {
    const char* pass;
    const char* says;
  } cases[] = {{"nope", "The pass-phrase does not open the PKCS#12 file"},
               {nullptr, "is protected and no pass-phrase was given"}};
  for (const Case& c : cases) {
    OptionsPtr o = pkcs12Options(file, c.pass);
    cvssl_certificate_info info{};
    info.size = sizeof info;
    cvssl_failure failure{};
    failure.size = sizeof failure;
    EXPECT_EQ(cvssl_credentials_describe(o.get(), &info, &failure), CVSSL_E_PASSPHRASE);
    EXPECT_NE(std::string(failure.message).find(c.says), std::string::npos) << failure.message;
  }
  EXPECT_FALSE(defaultContextHasRc2());
}

}  // namespace
