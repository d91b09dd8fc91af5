// Marks the names that libcvssl exports. The library is built with hidden
// visibility, so everything without CVSSL_EXPORT stays internal. Only the
// library's own build defines CVSSL_BUILDING; a program that includes these
// headers sees plain declarations.
#ifndef CVSSL_EXPORT_H
#define CVSSL_EXPORT_H

#if defined(CVSSL_BUILDING)
#define CVSSL_EXPORT __attribute__((visibility("default")))
#else
#define CVSSL_EXPORT
#endif

#endif
