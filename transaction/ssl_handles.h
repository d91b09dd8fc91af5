// Owning handles for the OpenSSL objects the library creates: each frees
// its object exactly once, with the function OpenSSL provides for it.
#ifndef CVSSL_SSL_HANDLES_H
#define CVSSL_SSL_HANDLES_H

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

namespace cvssl_internal {

// Pairs OpenSSL object types with their release calls, as stateless deleters for the unique_ptr
// aliases below. A handle runs its deleter only when it holds a non-null pointer, and moving it
// passes the duty to free along. Where an OpenSSL call takes over the reference, as SSL_set_bio
// does, the handle must be released afterwards, or the object is freed twice. For
// reference-counted types the deleter drops one reference, so a handle needs a reference of its
// own.
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
// SSL_free also frees the BIOs set on the connection and drops its reference to the context.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
// Frees a single BIO, not a chain; a chain would need BIO_free_all.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
// The method must outlive every BIO made from it, because a BIO keeps only a pointer to it.
struct BioMethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};
struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
// Frees the certificates along with the stack, so it must not hold a stack whose certificates are
// borrowed.
struct X509StackFree {
  void operator()(STACK_OF(X509)* certs) const { sk_X509_pop_free(certs, X509_free); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
// Objects made in a library context must be released before it, so declare its handle ahead of
// theirs.
struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* ctx) const { OSSL_LIB_CTX_free(ctx); }
};
struct ProviderUnload {
  void operator()(OSSL_PROVIDER* provider) const { OSSL_PROVIDER_unload(provider); }
};
struct StoreClose {
  void operator()(OSSL_STORE_CTX* store) const { OSSL_STORE_close(store); }
};
// Frees the object inside the info too; take a get1 reference to keep a key or certificate longer.
struct StoreInfoFree {
  void operator()(OSSL_STORE_INFO* info) const { OSSL_STORE_INFO_free(info); }
};
struct UiMethodFree {
  void operator()(UI_METHOD* method) const { UI_destroy_method(method); }
};
struct X509CrlStackFree {
  void operator()(STACK_OF(X509_CRL)* crls) const { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
};
// Each X509_INFO takes its certificate, CRL and key with it, so whatever is kept needs its own
// reference first.
struct X509InfoStackFree {
  void operator()(STACK_OF(X509_INFO)* infos) const {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};
struct OcspResponseFree {
  void operator()(OCSP_RESPONSE* response) const { OCSP_RESPONSE_free(response); }
};
struct OcspBasicFree {
  void operator()(OCSP_BASICRESP* basic) const { OCSP_BASICRESP_free(basic); }
};
struct OcspCertIdFree {
  void operator()(OCSP_CERTID* id) const { OCSP_CERTID_free(id); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, BioMethodFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, LibCtxFree>;
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, ProviderUnload>;
using StorePtr = std::unique_ptr<OSSL_STORE_CTX, StoreClose>;
using StoreInfoPtr = std::unique_ptr<OSSL_STORE_INFO, StoreInfoFree>;
using UiMethodPtr = std::unique_ptr<UI_METHOD, UiMethodFree>;
using X509CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), X509CrlStackFree>;
using X509InfoStackPtr = std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, OcspResponseFree>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, OcspBasicFree>;
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, OcspCertIdFree>;

}  // namespace cvssl_internal

#endif
