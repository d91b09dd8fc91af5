// Revocation of the server's certificate: CRLs of a file (the server's
// certificate, or its whole chain), and the OCSP response the server
// staples (if stapled, or required), under TLS 1.2 and 1.3. Every server
// is a cv_test_server that counts the requests it reads: a refused server
// must have read none. The test PKI has a revoked server certificate and a
// revoked intermediate, CRLs with and without them, and OCSP responses made
// offline (good, revoked, unknown, signed by a stranger).

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "counting_server.h"
#include "cvssl/cvssl.h"
#include "exchange_helpers.h"
#include "test_files.h"
#include "test_server.h"

namespace {

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

OptionsPtr options(long maxTls = CVSSL_TLS_1_3) {
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, pkiPath("client.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000), CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_MAX_TLS_VERSION, maxTls), CVSSL_OK);
  return o;
}

OptionsPtr crlOptions(const std::string& crlFile, long check) {
  OptionsPtr o = options();
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CRL_FILE, crlFile.c_str()), CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_CRL_CHECK, check), CVSSL_OK);
  return o;
}

struct Outcome {
  int code = -1;
  std::string body;
  int resumed = -1;
  int ocspStatus = -1;
  cvssl_failure failure{};
};

Outcome send(const cvssl_options* o, int port) {
  Outcome r;
  r.failure.size = sizeof r.failure;
  cvssl_reply* reply = nullptr;
  const std::string request = "<ping/>";
  r.code = cvssl_send(o, "localhost", port, request.data(), request.size(), &reply, &r.failure);
  if (reply != nullptr) {
    size_t len = 0;
    const unsigned char* body = cvssl_reply_body(reply, &len);
    r.body.assign(reinterpret_cast<const char*>(body), len);
    r.resumed = cvssl_reply_resumed(reply);
    r.ocspStatus = cvssl_reply_ocsp_status(reply);
    cvssl_reply_free(reply);
  }
  return r;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A refusal of the server's certificate in the handshake: nothing sent,
// nothing read by the server.
void expectRefused(const Outcome& r, CountingServer& server, const std::string& messageHas) {
  EXPECT_EQ(r.code, CVSSL_E_PEER_VERIFICATION) << r.failure.message;
  EXPECT_EQ(r.failure.phase, CVSSL_PHASE_HANDSHAKE);
  EXPECT_TRUE(has(r.failure.message, messageHas)) << r.failure.message;
  EXPECT_EQ(r.failure.request_sent, CVSSL_REQUEST_NONE);
  EXPECT_EQ(r.failure.may_have_arrived, 0);
  EXPECT_EQ(server.requests(), 0) << server.log();
}

// The first CRL of a PEM file: the root's, in the test PKI's crl.pem.
std::string firstCrl(const std::string& path) {
  const std::string text = fileText(path);
  const std::string end = "-----END X509 CRL-----\n";
  const size_t at = text.find(end);
  return at == std::string::npos ? std::string() : text.substr(0, at + end.size());
}

TEST(RevocationOptions, SettersRefuseValuesOutOfRange) {
  OptionsPtr o = options();
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_CRL_CHECK, 3), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_CRL_CHECK, -1), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_OCSP, 3), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_OCSP, -1), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_CRL_FILE, 1), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CRL_CHECK, "leaf"), CVSSL_E_BAD_OPTION);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_CRL_CHECK, CVSSL_CRL_CHECK_CHAIN), CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_OCSP, CVSSL_OCSP_REQUIRE), CVSSL_OK);
  EXPECT_EQ(cvssl_reply_ocsp_status(nullptr), CVSSL_OCSP_STATUS_NONE);
}

// Settings the call refuses before it connects, and CRL files it cannot
// use.
struct RefusedSettings {
  const char* name;
  const char* crlFile;  // a file of the test PKI, a missing one, or "" for none
  long check;
  int code;
  const char* messageHas;
};

void PrintTo(const RefusedSettings& c, std::ostream* os) { *os << c.name; }

class RefusedSettingsTest : public ::testing::TestWithParam<RefusedSettings> {};

TEST_P(RefusedSettingsTest, FailsTheCallBeforeAnythingIsSent) {
  const RefusedSettings& c = GetParam();
  CountingServer server("fixed", {});
  OptionsPtr o = options();
  const std::string file = *c.crlFile != '\0' ? pkiPath(c.crlFile) : "";
  ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CRL_FILE, file.c_str()), CVSSL_OK);
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_CRL_CHECK, c.check), CVSSL_OK);
  const Outcome r = send(o.get(), server.port());
  EXPECT_EQ(r.code, c.code) << r.failure.message;
  EXPECT_TRUE(has(r.failure.message, c.messageHas)) << r.failure.message;
  EXPECT_EQ(r.failure.request_sent, CVSSL_REQUEST_NONE);
  EXPECT_EQ(server.requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Crl, RefusedSettingsTest,
    ::testing::Values(
        RefusedSettings{"check_without_file", "", CVSSL_CRL_CHECK_LEAF, CVSSL_E_BAD_OPTION,
                        "no CVSSL_OPT_CRL_FILE"},
        RefusedSettings{"file_without_check", "crl.pem", CVSSL_CRL_CHECK_OFF,
                        CVSSL_E_BAD_OPTION, "CVSSL_OPT_CRL_CHECK is off"},
        RefusedSettings{"missing_file", "no-such-crl.pem", CVSSL_CRL_CHECK_LEAF, CVSSL_E_TRUST,
                        "Cannot read the CRL file"},
        RefusedSettings{"file_without_crl", "ca.pem", CVSSL_CRL_CHECK_CHAIN, CVSSL_E_TRUST,
                        "holds no PEM CRL"}),
    [](const ::testing::TestParamInfo<RefusedSettings>& row) { return row.param.name; });

// The server's certificate (and its chain) against the CRLs.
struct CrlCase {
  const char* name;
  const char* serverCert;  // cert.pem and cert.key of the test PKI
  long check;
  const char* crlFile;     // of the test PKI; "root-only" for the root's CRL alone
  const char* refusal;     // "" when the exchange succeeds
};

void PrintTo(const CrlCase& c, std::ostream* os) { *os << c.name; }

class CrlTest : public ::testing::TestWithParam<CrlCase> {};

TEST_P(CrlTest, RevokedCertificatesAreRefusedInTheHandshake) {
  const CrlCase& c = GetParam();
  TempDir dir;
  std::string crlFile = pkiPath(c.crlFile);
  if (std::string(c.crlFile) == "root-only") {
    crlFile = dir.path("root-only.pem");
    writeFile(crlFile, firstCrl(pkiPath("crl.pem")));
  }
  CountingServer server("fixed", {}, c.serverCert);
  OptionsPtr o = crlOptions(crlFile, c.check);
  const Outcome r = send(o.get(), server.port());
  if (*c.refusal == '\0') {
    EXPECT_EQ(r.code, CVSSL_OK) << r.failure.message;
    EXPECT_EQ(r.body, kOkReply);
    EXPECT_EQ(r.ocspStatus, CVSSL_OCSP_STATUS_NONE);
    return;
  }
  expectRefused(r, server, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CrlTest,
    ::testing::Values(
        CrlCase{"leaf_good", "server", CVSSL_CRL_CHECK_LEAF, "crl.pem", ""},
        CrlCase{"leaf_revoked", "server-revoked", CVSSL_CRL_CHECK_LEAF, "crl.pem",
                "certificate CN=localhost,OU=Revoked,O=CV Test revoked (CRL)"},
        CrlCase{"leaf_revoked_clean_crl", "server-revoked", CVSSL_CRL_CHECK_LEAF,
                "crl-clean.pem", ""},
        // Leaf looks at the server's own certificate only; Chain at its issuer too.
        CrlCase{"leaf_ignores_revoked_issuer", "server-intrevoked-full", CVSSL_CRL_CHECK_LEAF,
                "crl.pem", ""},
        CrlCase{"chain_revoked_issuer", "server-intrevoked-full", CVSSL_CRL_CHECK_CHAIN,
                "crl.pem",
                "its issuing CA CN=CV Revoked Intermediate CA,O=CV Test is revoked (CRL)"},
        CrlCase{"chain_good", "server", CVSSL_CRL_CHECK_CHAIN, "crl.pem", ""},
        CrlCase{"chain_revoked", "server-revoked", CVSSL_CRL_CHECK_CHAIN, "crl.pem",
                "revoked (CRL)"},
        // No CRL of the server's issuer: refused, not waved through.
        CrlCase{"leaf_issuer_without_crl", "server-intrevoked-full", CVSSL_CRL_CHECK_LEAF,
                "root-only", "unable to get certificate CRL"}),
    [](const ::testing::TestParamInfo<CrlCase>& row) { return row.param.name; });

// A CRL file replaced at its path is read again by the next call, though
// the first call kept a session for the server: the session belongs to the
// context of the old file and is not offered.
TEST(CrlFile, ReplacedFileTakesEffectOnTheNextCall) {
  TempDir dir;
  const std::string crlFile = dir.path("crl.pem");
  writeFile(crlFile, fileText(pkiPath("crl-clean.pem")));
  CountingServer server("fixed", {}, "server-revoked");
  OptionsPtr o = crlOptions(crlFile, CVSSL_CRL_CHECK_LEAF);
  Outcome r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.resumed, 1);

  const std::string next = dir.path("crl.pem.new");
  writeFile(next, fileText(pkiPath("crl.pem")));
  ASSERT_EQ(std::rename(next.c_str(), crlFile.c_str()), 0);
  r = send(o.get(), server.port());
  EXPECT_EQ(r.code, CVSSL_E_PEER_VERIFICATION) << r.failure.message;
  EXPECT_TRUE(has(r.failure.message, "revoked (CRL)")) << r.failure.message;
  EXPECT_EQ(r.failure.request_sent, CVSSL_REQUEST_NONE);
  EXPECT_EQ(server.requests(), 2);
}

// Stapled OCSP responses under each mode, TLS 1.2 and 1.3.
struct OcspCase {
  const char* name;
  const char* serverCert;
  const char* staple;  // a DER response of the test PKI, "" for none
  long mode;
  int status;          // the reply's status, or -1 when refused
  const char* refusal;
};

void PrintTo(const OcspCase& c, std::ostream* os) { *os << c.name; }

const char* tlsName(long version) { return version == CVSSL_TLS_1_2 ? "tls12" : "tls13"; }

class OcspTest : public ::testing::TestWithParam<std::tuple<OcspCase, long>> {};

TEST_P(OcspTest, StapleIsJudgedBeforeAnythingIsSent) {
  const OcspCase& c = std::get<0>(GetParam());
  std::vector<std::string> extra;
  if (*c.staple != '\0') extra = {"--ocsp-response", pkiPath(c.staple)};
  CountingServer server("fixed", extra, c.serverCert);
  OptionsPtr o = options(std::get<1>(GetParam()));
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_OCSP, c.mode), CVSSL_OK);
  const Outcome r = send(o.get(), server.port());
  if (c.status < 0) {
    expectRefused(r, server, c.refusal);
    return;
  }
  EXPECT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.ocspStatus, c.status);
  // Off asks for no status at all.
  server.requests();
  EXPECT_EQ(occurrences(server.log(), ", status requested"), c.mode == CVSSL_OCSP_OFF ? 0 : 1)
      << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Staples, OcspTest,
    ::testing::Combine(
        ::testing::Values(
            OcspCase{"off_revoked", "server-revoked", "ocsp-revoked.der", CVSSL_OCSP_OFF,
                     CVSSL_OCSP_STATUS_NONE, ""},
            OcspCase{"if_stapled_good", "server", "ocsp-good.der", CVSSL_OCSP_IF_STAPLED,
                     CVSSL_OCSP_STATUS_GOOD, ""},
            OcspCase{"if_stapled_none", "server", "", CVSSL_OCSP_IF_STAPLED,
                     CVSSL_OCSP_STATUS_NOT_STAPLED, ""},
            OcspCase{"if_stapled_unknown", "server-dnsonly", "ocsp-unknown.der",
                     CVSSL_OCSP_IF_STAPLED, CVSSL_OCSP_STATUS_UNKNOWN, ""},
            OcspCase{"if_stapled_revoked", "server-revoked", "ocsp-revoked.der",
                     CVSSL_OCSP_IF_STAPLED, -1, "revoked (OCSP)"},
            // A revoked server that staples another certificate's good response.
            OcspCase{"if_stapled_other_certificate", "server-revoked", "ocsp-good.der",
                     CVSSL_OCSP_IF_STAPLED, -1, "not about the server's certificate"},
            OcspCase{"if_stapled_bad_signer", "server", "ocsp-badsigner.der",
                     CVSSL_OCSP_IF_STAPLED, -1, "not signed by the issuer"},
            OcspCase{"require_good", "server", "ocsp-good.der", CVSSL_OCSP_REQUIRE,
                     CVSSL_OCSP_STATUS_GOOD, ""},
            OcspCase{"require_none", "server", "", CVSSL_OCSP_REQUIRE, -1,
                     "no stapled OCSP response"},
            OcspCase{"require_revoked", "server-revoked", "ocsp-revoked.der",
                     CVSSL_OCSP_REQUIRE, -1, "revoked (OCSP)"},
            OcspCase{"require_unknown", "server-dnsonly", "ocsp-unknown.der",
                     CVSSL_OCSP_REQUIRE, -1, "\"unknown\""}),
        ::testing::Values(CVSSL_TLS_1_2, CVSSL_TLS_1_3)),
    [](const ::testing::TestParamInfo<std::tuple<OcspCase, long>>& row) {
      return std::string(std::get<0>(row.param).name) + "_" + tlsName(std::get<1>(row.param));
    });

class OcspResumptionTest : public ::testing::TestWithParam<long> {};

// A resumed handshake carries no staple: under Require it passes, as the
// session was checked at the full handshake that made it.
TEST_P(OcspResumptionTest, ResumedSessionCountsAsCheckedAtItsFullHandshake) {
  CountingServer server("fixed", {"--ocsp-response", pkiPath("ocsp-good.der")});
  OptionsPtr o = options(GetParam());
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_OCSP, CVSSL_OCSP_REQUIRE), CVSSL_OK);
  Outcome r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.resumed, 0);
  EXPECT_EQ(r.ocspStatus, CVSSL_OCSP_STATUS_GOOD);
  r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.resumed, 1);
  EXPECT_EQ(r.ocspStatus, CVSSL_OCSP_STATUS_RESUMED);
  EXPECT_EQ(server.requests(), 2);
}

// A session made where no staple was needed is not offered where one is:
// the stricter call makes a full handshake and refuses.
TEST_P(OcspResumptionTest, SessionOfLaxerSettingsIsNotOffered) {
  CountingServer server("fixed", {});
  OptionsPtr o = options(GetParam());
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_OCSP, CVSSL_OCSP_IF_STAPLED), CVSSL_OK);
  Outcome r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.ocspStatus, CVSSL_OCSP_STATUS_NOT_STAPLED);
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_OCSP, CVSSL_OCSP_REQUIRE), CVSSL_OK);
  r = send(o.get(), server.port());
  EXPECT_EQ(r.code, CVSSL_E_PEER_VERIFICATION) << r.failure.message;
  EXPECT_TRUE(has(r.failure.message, "no stapled OCSP response")) << r.failure.message;
  EXPECT_EQ(r.failure.request_sent, CVSSL_REQUEST_NONE);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(occurrences(server.log(), ", resumed"), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Versions, OcspResumptionTest,
                         ::testing::Values(CVSSL_TLS_1_2, CVSSL_TLS_1_3),
                         [](const ::testing::TestParamInfo<long>& row) {
                           return tlsName(row.param);
                         });

// Both checks on one connection: a chain that passes the CRLs and a good
// staple.
TEST(Revocation, CrlAndOcspTogether) {
  CountingServer server("fixed", {"--ocsp-response", pkiPath("ocsp-good.der")});
  OptionsPtr o = crlOptions(pkiPath("crl.pem"), CVSSL_CRL_CHECK_CHAIN);
  ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_OCSP, CVSSL_OCSP_REQUIRE), CVSSL_OK);
  const Outcome r = send(o.get(), server.port());
  ASSERT_EQ(r.code, CVSSL_OK) << r.failure.message;
  EXPECT_EQ(r.ocspStatus, CVSSL_OCSP_STATUS_GOOD);
}

}  // namespace
