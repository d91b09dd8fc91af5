// The TLS library's process-wide set-up, done when this library is loaded
// and checked before every exchange. Internal.
#ifndef CVSSL_TLS_LIBRARY_H
#define CVSSL_TLS_LIBRARY_H

namespace cvssl_internal {

// True once the TLS library is set up; sets it up again (at most one
// thread at a time) while it is not.
bool tlsLibraryReady();

// Why the set-up failed: the text ("TLS library initialisation failed:
// <reason>. Error=") and the number that follows it.
const char* tlsLibraryErrorMessage();
int tlsLibraryError();

}  // namespace cvssl_internal

#endif
