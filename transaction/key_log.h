// The key log for debugging: the TLS secrets of a call's connections,
// appended to a file in the NSS key log format, so that a capture of the
// traffic can be decrypted. Internal.
//
// Every client context carries the one callback (installed when it is
// made); the file travels with each connection in its ex_data. A call
// without a key log attaches nothing, and the callback returns at once.
// Carrying the file per connection keeps it out of what selects a kept
// context: turning the key log on or off neither parses credentials again
// nor loses the sessions kept for resumption, and the file is checked
// afresh on every call.
#ifndef CVSSL_KEY_LOG_H
#define CVSSL_KEY_LOG_H

#include <string>

#include <openssl/ssl.h>

#include "net.h"

namespace cvssl_internal {

class KeyLogFile {
 public:
  // Opens path for appending: only an existing regular file of mode 0600
  // that belongs to this process's user, never through a symbolic link.
  // False, with the warning that says why the file is not used, otherwise.
  bool open(const std::string& path, std::string* warning);
  // Appends one line; lines of several connections and processes never
  // mix (one write to a file opened for appending).
  void write(const char* line) const;

 private:
  UniqueFd fd_;
};

// Makes ctx hand its connections' secrets to the key log attached to each.
void installKeyLogCallback(SSL_CTX* ctx);

// Makes ssl's secrets go to file (which must outlive ssl's handshakes).
bool attachKeyLog(SSL* ssl, const KeyLogFile* file);

}  // namespace cvssl_internal

#endif
