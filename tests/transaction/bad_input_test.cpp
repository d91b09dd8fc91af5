// cv_send at the edges of its arguments: missing and tiny buffers, missing
// or empty texts, a request far larger than one record, an overlong host.
// A guard region after every buffer must come back untouched.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exchange_helpers.h"
#include "cvssl/cvssl.h"
#include "test_server.h"

namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr int kLimitMs = 5000;
constexpr size_t kGuardBytes = 64;
constexpr char kGuard = static_cast<char>(0xA5);

const std::string kConnectFailed = errorText("Unable to connect to server. connect() returned=-1");
const std::string kResolveFailed = errorText("Failed to resolve host");
const std::string kKeyFileFailed = errorText("Cannot find/load cert/key file.");

const auto* const kTestCa = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

// A zero-filled reply buffer of `size` bytes followed by a guard region
// that the call must not touch.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(int size)
      : size_(static_cast<size_t>(std::max(size, 0))), bytes_(size_ + kGuardBytes, '\0') {
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(size_), bytes_.end(), kGuard);
  }
  char* data() { return bytes_.data(); }
  // The text in the buffer, never read beyond it.
  std::string text() const { return std::string(bytes_.data(), strnlen(bytes_.data(), size_)); }
  bool guardIntact() const {
    return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(size_), bytes_.end(),
                       [](char c) { return c == kGuard; });
  }

 private:
  size_t size_;
  std::vector<char> bytes_;
};

class BadInputTest : public OneServerTest<TestServer> {
 protected:
  int start(std::vector<std::string> args) { return startServer(std::move(args)).port(); }

  // One call with a guarded buffer of replySize bytes; null texts are
  // passed as null.
  std::string send(const char* request, const char* pem, const char* host, int port,
                   int replySize = 2048, int limitMs = kLimitMs) {
    GuardedBuffer buffer(replySize);
    char* r = cv_send_timeout(request, pem, host, port, buffer.data(), replySize, limitMs);
    EXPECT_EQ(r, buffer.data());
    EXPECT_TRUE(buffer.guardIntact()) << "written beyond " << replySize << " bytes";
    return buffer.text();
  }

  const std::string pem_ = pkiPath("client.pem");
};

// With no usable buffer the call does nothing at all: no descriptor, and the
// server (which takes one connection only) still has it for a good call.
TEST_F(BadInputTest, NoUsableBufferMeansNoNetworkWork) {
  const int port = start(serverArgs("fixed", {"--max-conn", "1"}));
  const int fdsWithServer = openFdCount();
  EXPECT_EQ(cv_send_timeout("<r/>", pem_.c_str(), kHost, port, nullptr, 2048, kLimitMs), nullptr);
  EXPECT_EQ(cv_send("<r/>", pem_.c_str(), kHost, port, nullptr, 2048), nullptr);
  for (int size : {INT_MIN, -1, 0}) {
    EXPECT_EQ(send("<r/>", pem_.c_str(), kHost, port, size), "") << size;
  }
  // One byte: room for the terminator only, which is written.
  GuardedBuffer one(1);
  one.data()[0] = 'x';
  EXPECT_EQ(cv_send("<r/>", pem_.c_str(), kHost, port, one.data(), 1), one.data());
  EXPECT_EQ(one.data()[0], '\0');
  EXPECT_TRUE(one.guardIntact());

  EXPECT_EQ(openFdCount(), fdsWithServer);
  EXPECT_EQ(send("<r/>", pem_.c_str(), kHost, port), kOkReply);
}

// Buffer sizes around the limits: 2 leaves room for one character, 157 and
// 158 for the longest error text of the exchange. Replies and error texts
// alike are cut to size - 1 characters and stay terminated.
struct SizeCase {
  int size;
  std::string bulkReply;  // from a server that answers 4096 bytes
  std::string refused;    // from a port where nothing listens
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size; }

class BufferSizeTest : public BadInputTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BufferSizeTest, CutsToTheBuffer) {
  const SizeCase& c = GetParam();
  const int port = start(serverArgs("bytes", {"--bytes", "4096"}));
  EXPECT_EQ(send("<r/>", pem_.c_str(), kHost, port, c.size), c.bulkReply);
  EXPECT_EQ(send("<r/>", pem_.c_str(), kHost, closedPort(), c.size), c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BufferSizeTest,
    ::testing::Values(
        // The one-byte read delivers "<", too short for a reply, so the
        // read-failure text follows, cut to its first character: "<" again.
        SizeCase{2, "<", "<"},
        SizeCase{157, bulkPattern(156), kConnectFailed},
        SizeCase{158, bulkPattern(157), kConnectFailed}),
    [](const ::testing::TestParamInfo<SizeCase>& p) { return std::to_string(p.param.size); });

// A missing request is an empty one: nothing is written, so the server waits
// for a request and the client for a reply until the limit ends the read.
TEST_F(BadInputTest, MissingOrEmptyRequestWritesNothing) {
  const int port = start(serverArgs("echo"));
  const std::string timedOut = errorText("SSL read failed. Error=2");
  EXPECT_EQ(send(nullptr, pem_.c_str(), kHost, port, 2048, 300), timedOut);
  EXPECT_EQ(send("", pem_.c_str(), kHost, port, 2048, 300), timedOut);
  EXPECT_EQ(send("<r/>", pem_.c_str(), kHost, port), "<r/>");
}

// Missing, empty or impossible host and key-file names fail before any
// connection is made.
TEST_F(BadInputTest, MissingHostOrKeyFileFailsBeforeConnecting) {
  const int port = start(serverArgs("fixed", {"--max-conn", "1"}));
  // Longer than a DNS name may be, as one label and as dotted labels.
  const std::string longLabel(300, 'a');
  std::string dotted;
  while (dotted.size() < 300) dotted += std::string(48, 'b') + ".";
  dotted.resize(300);
  ASSERT_NE(dotted.back(), '.');

  struct Case {
    const char* pem;
    const char* host;
    std::string expected;
  };
  const Case cases[] = {
      {pem_.c_str(), nullptr, kResolveFailed},
      {pem_.c_str(), "", kResolveFailed},
      {pem_.c_str(), longLabel.c_str(), kResolveFailed},
      {pem_.c_str(), dotted.c_str(), kResolveFailed},
      {nullptr, kHost, kKeyFileFailed},
      {"", kHost, kKeyFileFailed},
      {nullptr, nullptr, kKeyFileFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send("<r/>", c.pem, c.host, port), c.expected)
        << (c.pem != nullptr ? c.pem : "(null)") << " / "
        << (c.host != nullptr ? std::string(c.host).substr(0, 20) : "(null)");
  }
  EXPECT_EQ(send("<r/>", pem_.c_str(), kHost, port), kOkReply);
}

// A request of 1 MiB is written whole; the server echoes what its one read
// got, which is the first record: 16384 bytes.
TEST_F(BadInputTest, RequestOfOneMebibyte) {
  const int port = start(serverArgs("echo"));
  std::string request(size_t{1} << 20, '\0');
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
  request[0] = '<';
  EXPECT_EQ(send(request.c_str(), pem_.c_str(), kHost, port, 20000), request.substr(0, 16384));
  // With the usual buffer the same reply arrives cut to 2047 bytes.
  EXPECT_EQ(send(request.c_str(), pem_.c_str(), kHost, port, 2048), request.substr(0, 2047));
}

}  // namespace
