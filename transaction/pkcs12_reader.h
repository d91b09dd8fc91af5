// Reading a PKCS#12 file: current files in the process's own OpenSSL
// context, files in the legacy algorithms of older tools (RC2, 3DES) in a
// context of their own. Internal.
#ifndef CVSSL_PKCS12_READER_H
#define CVSSL_PKCS12_READER_H

#include <string>

#include "call_settings.h"
#include "failure.h"
#include "secret.h"
#include "ssl_handles.h"

namespace cvssl_internal {

struct Pkcs12Contents {
  PkeyPtr key;
  X509Ptr cert;
  X509StackPtr chain;   // the other certificates, as the file holds them
  bool legacy = false;  // encrypted with algorithms of OpenSSL's legacy provider
};

// Opens the PKCS#12 bytes of credentials c (its file named in messages)
// with their pass-phrase, or without one with either form of an empty
// one. A pass-phrase is called wrong only when the file's integrity check
// refuses it. False with failure filled: CVSSL_E_PASSPHRASE, or
// CVSSL_E_CREDENTIALS for what is no PKCS#12 file or cannot be read.
bool readPkcs12(const Credentials& c, const Secret& bytes, Pkcs12Contents* out,
                Failure* failure);

// The encryption algorithms of a PKCS#12 file's parts, by their long names
// and comma-separated ("pbeWithSHA1And40BitRC2-CBC, ...").
std::string pkcs12Algorithms(PKCS12* p12);

}  // namespace cvssl_internal

#endif
