// Owning handles for the OpenSSL objects the library creates: each frees
// its object exactly once, with the function OpenSSL provides for it.
#ifndef CVSSL_SSL_HANDLES_H
#define CVSSL_SSL_HANDLES_H

#include <memory>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace cvssl_internal {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BioMethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};
struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, BioMethodFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

}  // namespace cvssl_internal

#endif
