// What the C interface promises its callers beyond a single exchange: a
// call made with a cancellation pending returns normally, a record shorter
// than this library's is filled only as far as its size reaches, a
// PKCS#12 pass-phrase is taken whole, pins are refused unless they are
// exactly SHA-256 digests, a copy of options lives on after the original,
// and cv_last_failure() and the caller's failure record tell the truth
// after cvssl_credentials_describe and cvssl_send, out of memory included;
// a call that ran out of memory holds up no later call.
//
// Every call here names the server by address, so that no lookup thread is
// started: the forked child below starts from a process of one thread.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cvssl/cvssl.h"
#include "test_files.h"
#include "exchange_helpers.h"
#include "test_server.h"

// ---------------------------------------------------------------------------
// Allocation failures on demand: the n-th allocation through operator new
// on the thread that asks for it throws std::bad_alloc. The library's C++
// allocations come here too (the executable's operator new replaces the
// standard one process-wide).

namespace {

thread_local long allocationsUntilFailure = 0;  // 0: none fails
thread_local bool allocationFailed = false;

void* allocate(std::size_t size) {
  if (allocationsUntilFailure > 0 && --allocationsUntilFailure == 0) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace {

void* allocateOrNull(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Every form that pairs with the plain delete, so that whatever one of them
// allocated, the delete below frees (a sanitizer checks that they pair).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

struct OptionsFree {
  void operator()(cvssl_options* o) const { cvssl_options_free(o); }
};
using OptionsPtr = std::unique_ptr<cvssl_options, OptionsFree>;

OptionsPtr optionsWithCertFile(const std::string& path) {
  OptionsPtr o(cvssl_options_new());
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, path.c_str()), CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 5000), CVSSL_OK);
  return o;
}

// One cvssl_send to 127.0.0.1; the reply is handed to inspect before it is
// freed.
int sendTo(const cvssl_options* o, int port, cvssl_failure* failure,
           const std::function<void(const cvssl_reply*)>& inspect = nullptr) {
  failure->size = sizeof *failure;
  cvssl_reply* reply = nullptr;
  const int code = cvssl_send(o, "127.0.0.1", port, "<c/>", 4, &reply, failure);
  if (reply != nullptr && inspect) inspect(reply);
  cvssl_reply_free(reply);
  return code;
}

int describeWith(const cvssl_options* o, cvssl_certificate_info* info,
                 cvssl_failure* failure) {
  failure->size = sizeof *failure;
  return cvssl_credentials_describe(o, info, failure);
}

// ---------------------------------------------------------------------------
// A thread with a cancellation pending (enabled, deferred) calls
// cvssl_credentials_describe: the call must return its result, and the
// thread is cancelled at its next cancellation point after it. An abort
// would end the process, so each case runs in a child.

struct CancelProbe {
  const cvssl_options* options;
  int code = -1;
  bool returned = false;
};

// In a frame of its own that returns normally: the frame that the
// cancellation unwinds holds no buffers (AddressSanitizer would find the
// guard zones of unwound buffers still marked when the thread ends).
[[gnu::noinline]] int describeOnce(const cvssl_options* options) {
  cvssl_certificate_info info{};
  info.size = sizeof info;
  cvssl_failure failure{};
  failure.size = sizeof failure;
  return cvssl_credentials_describe(options, &info, &failure);
}

void* describeWithCancelPending(void* arg) {
  auto* probe = static_cast<CancelProbe*>(arg);
  pthread_cancel(pthread_self());
  probe->code = describeOnce(probe->options);
  probe->returned = true;
  pthread_testcancel();
  return nullptr;
}

// Exit codes of the child.
enum : int { kChildOk = 0, kNotReturned = 10, kWrongCode = 11, kNotCancelled = 12 };

int describeInCancelledThread(const cvssl_options* options, int expectedCode) {
  CancelProbe probe{options};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, describeWithCancelPending, &probe) != 0) return 1;
  void* result = nullptr;
  pthread_join(thread, &result);
  if (!probe.returned) return kNotReturned;
  if (probe.code != expectedCode) return kWrongCode;
  return result == PTHREAD_CANCELED ? kChildOk : kNotCancelled;
}

struct CancelCase {
  const char* name;
  const char* certFile;  // of the test PKI
  int code;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelPendingTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelPendingTest, DescribeReturnsAndTheThreadEndsAfterIt) {
  const CancelCase& c = GetParam();
  OptionsPtr o = optionsWithCertFile(pkiPath(c.certFile));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(describeInCancelledThread(o.get(), c.code));

  int status = 0;
  pid_t done = 0;
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child still ran after 10 s";
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChildOk)
      << "10: the call did not return, 11: another result, 12: no cancellation after it";
}

INSTANTIATE_TEST_SUITE_P(Credentials, CancelPendingTest,
                         ::testing::Values(CancelCase{"usable", "client.pem", CVSSL_OK},
                                           CancelCase{"missing", "no-such-file.pem",
                                                      CVSSL_E_CREDENTIALS},
                                           CancelCase{"encrypted_without_pass_phrase",
                                                      "client-encrypted.pem",
                                                      CVSSL_E_PASSPHRASE}),
                         [](const ::testing::TestParamInfo<CancelCase>& p) {
                           return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// Certificate records of an older, shorter layout.

// A record followed by guard bytes, all set to one pattern before a call.
struct GuardedInfo {
  cvssl_certificate_info info;
  unsigned char guard[64];
};

constexpr unsigned char kPattern = 0xA5;

TEST(ShortCertificateRecord, FilledAsFarAsItsSizeAndNoFurther) {
  TestServer server(serverArgs("fixed"));
  OptionsPtr o = optionsWithCertFile(pkiPath("client.pem"));
  const std::string serverPem = fileText(pkiPath("server.pem"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(serverPem.data(), static_cast<int>(serverPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  const int derLen = i2d_X509(cert.get(), &der);
  ASSERT_GT(derLen, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  struct Describer {
    const char* name;
    std::function<int(cvssl_certificate_info*)> describe;
  };
  const std::vector<Describer> describers = {
      {"cvssl_certificate_describe",
       [&](cvssl_certificate_info* info) {
         return cvssl_certificate_describe(der, static_cast<size_t>(derLen), info);
       }},
      {"cvssl_reply_peer_certificate_info",
       [&](cvssl_certificate_info* info) {
         int result = -1;
         cvssl_failure failure{};
         const int sent = sendTo(o.get(), server.port(), &failure, [&](const cvssl_reply* r) {
           result = cvssl_reply_peer_certificate_info(r, info);
         });
         EXPECT_EQ(sent, CVSSL_OK) << failure.message;
         return result;
       }},
      {"cvssl_credentials_describe",
       [&](cvssl_certificate_info* info) {
         cvssl_failure failure{};
         return describeWith(o.get(), info, &failure);
       }},
  };
  // One field short of this library's record, and the bare size field.
  const size_t sizes[] = {offsetof(cvssl_certificate_info, sha256), sizeof(size_t)};

  for (const Describer& d : describers) {
    GuardedInfo full;
    std::memset(&full, kPattern, sizeof full);
    full.info.size = sizeof full.info;
    ASSERT_EQ(d.describe(&full.info), CVSSL_OK) << d.name;
    for (const size_t size : sizes) {
      SCOPED_TRACE(std::string(d.name) + " with a record of " + std::to_string(size) + " bytes");
      GuardedInfo shorter;
      std::memset(&shorter, kPattern, sizeof shorter);
      shorter.info.size = size;
      ASSERT_EQ(d.describe(&shorter.info), CVSSL_OK);
      EXPECT_EQ(shorter.info.size, size) << "the caller's size was changed";
      const auto* bytes = reinterpret_cast<const unsigned char*>(&shorter);
      size_t written = 0;
      for (size_t at = size; at < sizeof shorter; ++at) written += bytes[at] != kPattern;
      EXPECT_EQ(written, 0u) << "bytes written past the record's size";
      // What lies within the size is filled as in a full record.
      EXPECT_EQ(std::memcmp(bytes + sizeof(size_t),
                            reinterpret_cast<const unsigned char*>(&full) + sizeof(size_t),
                            size - sizeof(size_t)),
                0);
    }
  }
}

// ---------------------------------------------------------------------------
// A PKCS#12 pass-phrase is taken whole: bytes after a zero byte are part of
// it, never a tail to drop.

struct PassphraseCase {
  const char* name;
  std::string bytes;
  int code;
};

TEST(Pkcs12Passphrase, TakenWholeZeroBytesIncluded) {
  TempDir dir;
  const std::string p12 = dir.path("right.p12");
  ASSERT_EQ(std::system(("openssl pkcs12 -export -in " + pkiPath("client.crt") + " -inkey " +
                         pkiPath("client.key") + " -passout pass:right -out " + p12)
                            .c_str()),
            0);
  const int nowhere = closedPort();
  const PassphraseCase cases[] = {
      // The refusals below only count if the right bytes open the file.
      {"the pass-phrase", std::string("right"), CVSSL_OK},
      {"the pass-phrase, a zero byte and more", std::string("right\0tail", 10),
       CVSSL_E_PASSPHRASE},
      {"the pass-phrase and a zero byte", std::string("right\0", 6), CVSSL_E_PASSPHRASE},
      {"a zero byte and the pass-phrase", std::string("\0right", 6), CVSSL_E_PASSPHRASE},
      {"the pass-phrase cut short", std::string("righ"), CVSSL_E_PASSPHRASE},
  };
  for (const PassphraseCase& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsPtr o(cvssl_options_new());
    ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PKCS12_FILE, p12.c_str()), CVSSL_OK);
    ASSERT_EQ(cvssl_options_set_bytes(o.get(), CVSSL_OPT_PASSPHRASE, c.bytes.data(),
                                      c.bytes.size()),
              CVSSL_OK);
    ASSERT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, 2000), CVSSL_OK);
    cvssl_certificate_info info{};
    info.size = sizeof info;
    cvssl_failure failure{};
    EXPECT_EQ(describeWith(o.get(), &info, &failure), c.code) << failure.message;
    // An exchange loads the same way: past the credentials only with the
    // right bytes (and then refused by the port, where nothing listens).
    EXPECT_EQ(sendTo(o.get(), nowhere, &failure),
              c.code == CVSSL_OK ? CVSSL_E_CONNECT : c.code)
        << failure.message;
  }
}

// ---------------------------------------------------------------------------
// Pins: "sha256//" and the base64 of exactly 32 bytes (43 characters and
// one '='), one or more separated by ';'. A refused value leaves the
// options as they were.

std::string base64(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

// The base64 of the SHA-256 of the public key of a PEM certificate file.
std::string keyDigestBase64(const std::string& certFile) {
  const std::string pem = fileText(certFile);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  std::vector<unsigned char> digest(32);
  unsigned int digestLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest.data(), &digestLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return base64(digest);
}

TEST(Pins, OnlyWholeSha256DigestsAreTaken) {
  TestServer server(serverArgs("fixed"));
  const std::string right = keyDigestBase64(pkiPath("server.pem"));
  ASSERT_EQ(right.size(), 44u);
  const std::string other = base64(std::vector<unsigned char>(32, 0x11));
  const std::string short31 = base64(std::vector<unsigned char>(31, 0x22));
  const std::string long33 = base64(std::vector<unsigned char>(33, 0x33));
  ASSERT_EQ(short31.size(), 44u);
  ASSERT_EQ(short31.substr(42), "==");
  ASSERT_EQ(long33.size(), 44u);
  std::string newlineInside = right;
  newlineInside[20] = '\n';
  std::string foreignCharacter = right;
  foreignCharacter[20] = '*';

  struct PinCase {
    const char* name;
    std::string value;
    bool taken;
  };
  const PinCase cases[] = {
      {"the server's pin", "sha256//" + right, true},
      {"another pin, then the server's", "sha256//" + other + ";sha256//" + right, true},
      {"31 bytes: 42 characters and ==", "sha256//" + short31, false},
      {"33 bytes: 44 characters, no =", "sha256//" + long33, false},
      {"43 characters without their =", "sha256//" + right.substr(0, 43), false},
      {"a newline after the pin", "sha256//" + right + "\n", false},
      {"a newline inside the base64", "sha256//" + newlineInside, false},
      {"a character that is no base64", "sha256//" + foreignCharacter, false},
      {"a space before the pin", " sha256//" + right, false},
      {"another digest's prefix", "sha1//" + right, false},
      {"the prefix in capitals", "SHA256//" + right, false},
      {"one slash", "sha256/" + right, false},
      {"an empty pin after the ';'", "sha256//" + right + ";", false},
      {"an empty pin between two", "sha256//" + other + ";;sha256//" + right, false},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsPtr o = optionsWithCertFile(pkiPath("client.pem"));
    // A well-formed pin of another key first: the call fails on it unless
    // the value of the case replaced it.
    ASSERT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PINS, ("sha256//" + other).c_str()),
              CVSSL_OK);
    EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_PINS, c.value.c_str()),
              c.taken ? CVSSL_OK : CVSSL_E_BAD_OPTION);
    cvssl_failure failure{};
    EXPECT_EQ(sendTo(o.get(), server.port(), &failure),
              c.taken ? CVSSL_OK : CVSSL_E_PIN_MISMATCH)
        << failure.message;
  }
}

// ---------------------------------------------------------------------------
// A copy of options is whole by itself: key text and pass-phrase included.

TEST(OptionsCopy, WorksAfterTheOriginalIsFreed) {
  TestServer server(serverArgs("fixed"));
  const std::string keyAndCert = fileText(pkiPath("client-encrypted.pem"));
  cvssl_options* original = cvssl_options_new();
  ASSERT_NE(original, nullptr);
  ASSERT_EQ(cvssl_options_set_bytes(original, CVSSL_OPT_CERT_PEM, keyAndCert.data(),
                                    keyAndCert.size()),
            CVSSL_OK);
  ASSERT_EQ(cvssl_options_set_bytes(original, CVSSL_OPT_PASSPHRASE, "secret", 6), CVSSL_OK);
  ASSERT_EQ(cvssl_options_set_string(original, CVSSL_OPT_CA_FILE, pkiPath("ca.pem").c_str()),
            CVSSL_OK);
  ASSERT_EQ(cvssl_options_set_long(original, CVSSL_OPT_TIMEOUT_MS, 5000), CVSSL_OK);
  // A call with the original first, as a caller would make before copying:
  // nothing of the original may be kept beyond it.
  cvssl_failure failure{};
  ASSERT_EQ(sendTo(original, server.port(), &failure), CVSSL_OK) << failure.message;
  OptionsPtr copy(cvssl_options_dup(original));
  ASSERT_NE(copy, nullptr);
  cvssl_options_free(original);
  // New allocations of the same sizes take the freed blocks, so that a
  // copy still pointing into them would find other bytes there.
  std::vector<std::string> reuse;
  for (int i = 0; i < 64; ++i) reuse.emplace_back(keyAndCert.size(), 'x');

  cvssl_certificate_info info{};
  info.size = sizeof info;
  ASSERT_EQ(describeWith(copy.get(), &info, &failure), CVSSL_OK) << failure.message;
  EXPECT_STREQ(info.subject, "CN=CV Encrypted Client,O=CV Test");
  EXPECT_EQ(sendTo(copy.get(), server.port(), &failure), CVSSL_OK) << failure.message;
}

// ---------------------------------------------------------------------------
// cv_last_failure() after cvssl_credentials_describe: its failure, or none
// after a success; never what an earlier call left.

// Leaves a failure of cvssl_send as the thread's last one (and in record,
// when one is given), and returns its message.
std::string leaveAnEarlierFailure(cvssl_failure* record = nullptr) {
  cvssl_failure own{};
  cvssl_failure& failure = record != nullptr ? *record : own;
  failure.size = sizeof failure;
  cvssl_reply* reply = nullptr;
  EXPECT_EQ(cvssl_send(nullptr, "127.0.0.1", 1, "x", 1, &reply, &failure), CVSSL_E_BAD_OPTION);
  EXPECT_NE(cv_last_failure(), nullptr);
  return failure.message;
}

TEST(LastFailureAfterDescribe, ItsOwnFailureOrNone) {
  struct Case {
    const char* name;
    const char* certFile;  // of the test PKI; nullptr: no record given
    int code;
  };
  const Case cases[] = {
      {"usable credentials", "client.pem", CVSSL_OK},
      {"a missing file", "no-such-file.pem", CVSSL_E_CREDENTIALS},
      {"an encrypted key without pass-phrase", "client-encrypted.pem", CVSSL_E_PASSPHRASE},
      {"no certificate record", nullptr, CVSSL_E_BAD_OPTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsPtr o = optionsWithCertFile(pkiPath(c.certFile != nullptr ? c.certFile : "client.pem"));
    const std::string earlier = leaveAnEarlierFailure();
    cvssl_certificate_info info{};
    info.size = sizeof info;
    cvssl_failure failure{};
    failure.size = sizeof failure;
    const int code =
        cvssl_credentials_describe(o.get(), c.certFile != nullptr ? &info : nullptr, &failure);
    ASSERT_EQ(code, c.code) << failure.message;
    const cvssl_failure* last = cv_last_failure();
    if (code == CVSSL_OK) {
      EXPECT_EQ(last, nullptr) << "left: " << (last != nullptr ? last->message : "");
      continue;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->code, code);
    EXPECT_STREQ(last->message, failure.message);
    EXPECT_NE(std::string(last->message), earlier);
  }
}

// Every allocation of a call fails once in turn (the n-th allocation of
// the n-th call): whatever the call returns, the thread's last failure
// says the same, and so does the caller's record, also when the caller
// keeps one record for all its calls and an earlier failure is still in
// it. cvssl_send calls a port where nothing listens, so that it ends
// without a reply either way.

struct AllocatingCall {
  const char* name;
  int (*call)(const cvssl_options*, int port, cvssl_failure*);
};

void PrintTo(const AllocatingCall& c, std::ostream* os) { *os << c.name; }

class OutOfMemoryTest : public ::testing::TestWithParam<AllocatingCall> {
 protected:
  struct Counts {
    long calls = 0;
    int outOfMemory = 0;
  };

  // Runs the call with allocation 1, 2, ... failing, until it makes fewer
  // allocations than the one set to fail. check(code, record, earlier)
  // runs after every call that met the failure.
  Counts failEachAllocation(bool reuseRecord,
                            const std::function<void(long, int, const cvssl_failure&,
                                                     const std::string&)>& check) {
    // Credentials of their own for every call (a copy of the key file with a
    // comment of its own), so that each call loads them anew rather than
    // finding what an earlier call kept.
    TempDir dir;
    const std::string pem = fileText(pkiPath("client.pem"));
    OptionsPtr o = optionsWithCertFile(pkiPath("client.pem"));
    // Calls end at once here; a call that waits ends at this limit.
    EXPECT_EQ(cvssl_options_set_long(o.get(), CVSSL_OPT_TIMEOUT_MS, kLimitMs), CVSSL_OK);
    const int nowhere = closedPort();
    cvssl_failure kept{};
    Counts counts;
    for (long k = 1; k <= kMostAllocations; ++k) {
      const std::string keyFile = dir.path(std::to_string(k) + ".pem");
      {
        std::ofstream out(keyFile, std::ios::binary);
        out << pem << "# copy " << k << "\n";
      }
      EXPECT_EQ(cvssl_options_set_string(o.get(), CVSSL_OPT_CERT_FILE, keyFile.c_str()),
                CVSSL_OK);
      const std::string earlier = leaveAnEarlierFailure(reuseRecord ? &kept : nullptr);
      cvssl_failure fresh{};
      cvssl_failure& failure = reuseRecord ? kept : fresh;
      failure.size = sizeof failure;
      allocationFailed = false;
      allocationsUntilFailure = k;
      const int code = GetParam().call(o.get(), nowhere, &failure);
      allocationsUntilFailure = 0;
      counts.calls = k;
      if (!allocationFailed) break;  // the call needs fewer than k allocations
      counts.outOfMemory += code == CVSSL_E_OUT_OF_MEMORY;
      check(k, code, failure, earlier);
      if (::testing::Test::HasFatalFailure()) break;
      if (afterEachCall) afterEachCall(k, o.get(), nowhere);
      if (::testing::Test::HasFatalFailure()) break;
    }
    return counts;
  }

  static constexpr long kMostAllocations = 20000;
  static constexpr long kLimitMs = 1000;
  // Runs after each call that met the failure, without failures.
  std::function<void(long, const cvssl_options*, int)> afterEachCall;
};

TEST_P(OutOfMemoryTest, LastFailureTellsWhatTheCallReturned) {
  const Counts counts = failEachAllocation(
      false, [](long k, int code, const cvssl_failure& failure, const std::string& earlier) {
        const cvssl_failure* last = cv_last_failure();
        if (code == CVSSL_OK) {
          EXPECT_EQ(last, nullptr) << "allocation " << k << "; left: " << last->message;
          return;
        }
        ASSERT_NE(last, nullptr) << "allocation " << k << ", code " << code;
        EXPECT_EQ(last->code, code) << "allocation " << k;
        EXPECT_NE(std::string(last->message), earlier) << "allocation " << k;
        EXPECT_EQ(failure.code, code) << "allocation " << k;
      });
  EXPECT_LT(counts.calls, kMostAllocations) << "the call never got through";
  EXPECT_GT(counts.outOfMemory, 0) << "no call reported being out of memory";
}

TEST_P(OutOfMemoryTest, RecordReusedFromAnEarlierFailureTellsTheNewOne) {
  const Counts counts = failEachAllocation(
      true, [](long k, int code, const cvssl_failure& failure, const std::string&) {
        if (code == CVSSL_OK) return;
        EXPECT_EQ(failure.code, code) << "allocation " << k << "; the record says: "
                                      << failure.message;
      });
  EXPECT_GT(counts.outOfMemory, 0) << "no call reported being out of memory";
}

// A call that ran out of memory leaves nothing behind that holds up the
// next one: the same call without the failure ends as it would have.
TEST_P(OutOfMemoryTest, NextCallIsNotHeldUp) {
  cvssl_failure reference{};
  reference.size = sizeof reference;
  {
    OptionsPtr o = optionsWithCertFile(pkiPath("client.pem"));
    const int expected = GetParam().call(o.get(), closedPort(), &reference);
    ASSERT_NE(expected, CVSSL_E_TIMEOUT) << reference.message;
  }
  afterEachCall = [&](long k, const cvssl_options* o, int port) {
    cvssl_failure failure{};
    failure.size = sizeof failure;
    const auto start = Clock::now();
    const int code = GetParam().call(o, port, &failure);
    ASSERT_EQ(code, reference.code)
        << "after allocation " << k << " failed, the next call: " << failure.message;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLimitMs / 2))
        << "after allocation " << k << " failed";
  };
  const Counts counts = failEachAllocation(false, [](long, int, const cvssl_failure&,
                                                     const std::string&) {});
  EXPECT_GT(counts.outOfMemory, 0) << "no call reported being out of memory";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OutOfMemoryTest,
    ::testing::Values(
        AllocatingCall{"cvssl_credentials_describe",
                       [](const cvssl_options* o, int, cvssl_failure* failure) {
                         cvssl_certificate_info described{};
                         described.size = sizeof described;
                         return cvssl_credentials_describe(o, &described, failure);
                       }},
        AllocatingCall{"cvssl_send",
                       [](const cvssl_options* o, int port, cvssl_failure* failure) {
                         cvssl_reply* reply = nullptr;
                         const int code =
                             cvssl_send(o, "127.0.0.1", port, "<c/>", 4, &reply, failure);
                         cvssl_reply_free(reply);
                         return code;
                       }}),
    [](const ::testing::TestParamInfo<AllocatingCall>& p) { return std::string(p.param.name); });

}  // namespace
