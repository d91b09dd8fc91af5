// Process-wide set-up of the TLS library, tied to the life of one object.
#ifndef CVSSL_SSLGLOBAL_H
#define CVSSL_SSLGLOBAL_H

#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

// The library holds one instance, constructed when the library is loaded.
// cv_send asks isInited() before every exchange and re-initialises the
// instance (by assigning a freshly constructed one) when it reports false.
class SSLGlobalInit {
 public:
  // Loads the TLS library's algorithms and error strings. OpenSSL 3 does
  // this once per process and reports failure through its result, which is
  // kept here (code and text) so that the exchange can report it.
  SSLGlobalInit() {
    err = 0;
    errMsg[0] = '\0';
    ERR_clear_error();
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) == 1) {
      inited = true;
      return;
    }
    unsigned long code = ERR_get_error();
    err = static_cast<int>(code & 0x7fffffffUL);
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::snprintf(errMsg, sizeof errMsg,
                  "TLS library initialisation failed: %s. Error=",
                  reason != nullptr ? reason : "unknown reason");
    ERR_clear_error();
    inited = false;
  }

  // OpenSSL 3 frees its process-wide tables itself when the process ends;
  // releasing them earlier would leave the TLS library unusable for every
  // other user in the process. What is ours to give back is the calling
  // thread's local state (its error queue), which OpenSSL re-creates on
  // demand.
  ~SSLGlobalInit() { OPENSSL_thread_stop(); }

  SSLGlobalInit(const SSLGlobalInit&) = default;
  SSLGlobalInit& operator=(const SSLGlobalInit&) = default;

  char* getErrMsg() { return errMsg; }
  int getErr() { return err; }
  bool isInited() { return inited; }

 private:
  char errMsg[128];
  int err;
  bool inited;
};

#endif
