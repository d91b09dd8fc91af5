// Bytes that must not outlive their use in readable memory: pass-phrases,
// private keys as text, key files as read. Wiped when replaced or freed.
#ifndef CVSSL_SECRET_H
#define CVSSL_SECRET_H

#include <cstddef>
#include <string>

#include <openssl/crypto.h>

namespace cvssl_internal {

class Secret {
 public:
  Secret() = default;
  Secret(const void* data, size_t len) { assign(data, len); }
  Secret(const Secret& other) { assign(other.data(), other.size()); }
  Secret& operator=(const Secret& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  ~Secret() { wipe(); }

  void assign(const void* data, size_t len) {
    wipe();
    // The string never grows after this, so no unwiped copy is left behind
    // by a reallocation.
    bytes_.reserve(len + 1);
    bytes_.assign(static_cast<const char*>(data), len);
  }
  void wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(&bytes_[0], bytes_.size());
    bytes_.clear();
  }

  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

}  // namespace cvssl_internal

#endif
