// The doctor (cvssl_diagnose): checks, stage by stage, what an exchange
// with the same settings would meet, and says what is wrong and what to do
// about it. It never sends a request. Internal.
#ifndef CVSSL_DIAGNOSE_H
#define CVSSL_DIAGNOSE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "call_settings.h"
#include "cvssl/cvssl.h"
#include "net.h"
#include "ssl_handles.h"

namespace cvssl_internal {

// The findings so far, in the order the checks ran.
class Findings {
 public:
  void add(int code, int severity, const char* check, std::string message,
           std::string remedy = std::string());
  bool hasError() const;
  const std::vector<cvssl_finding>& all() const { return all_; }

 private:
  std::vector<cvssl_finding> all_;
};

// An account whose access to the files is checked: the calling process
// (its effective ids), or a user named by the caller.
struct Account {
  std::string name;  // empty for the calling process
  uid_t uid = 0;
  std::vector<gid_t> gids;  // the primary group first

  static Account self();
  // False when there is no such user.
  static bool named(const std::string& user, Account* out);
};

// What the credentials stage leaves for the TLS stage.
struct LoadedCredentials {
  SslCtxPtr ctx;        // key, certificate and chain loaded; trust set
  X509StorePtr trust;   // the trusted CAs
  X509* leaf = nullptr;  // ours, owned by ctx
  std::vector<X509Ptr> fileChain;  // the certificates after ours, as the file holds them
  int keyType = 0;      // EVP_PKEY base id of our key
};

// Credentials and trust: the files (for the calling process and, when
// given, for other), what they hold, our certificate's dates, purpose and
// chain. True when credentials and trust loaded (loaded filled).
bool checkCredentials(const CallSettings& settings, const Account* other, Findings* findings,
                      LoadedCredentials* loaded);

// The network: the host's addresses, then each address in turn. Fills
// answered with those that accepted a connection.
bool checkNetwork(const CallSettings& settings, const ServerName& server, const char* host,
                  int port, Findings* findings, std::vector<Address>* answered);

// TLS against the first address that answered: versions, the server's
// certificate, what it asks of ours, its verdict.
void checkTls(const CallSettings& settings, const ServerName& server, const char* host,
              int port, const Address& address, LoadedCredentials& loaded,
              Findings* findings);

// One line for a certificate name ("CN=CV Test CA,O=CV Test").
std::string nameLine(const X509_NAME* name);

// A certificate's date, "2026-12-19 09:41 UTC"; "?" when there is none.
std::string dateText(const ASN1_TIME* t);

}  // namespace cvssl_internal

// The diagnosis as the C interface hands it out.
struct cvssl_diagnosis {
  std::vector<cvssl_finding> findings;
  bool tlsRan = false;
};

#endif
