// Marks the names that libcvssl exports. The library is built with hidden
// visibility, so everything without CVSSL_EXPORT stays internal.
#ifndef CVSSL_EXPORT_H
#define CVSSL_EXPORT_H

#define CVSSL_EXPORT __attribute__((visibility("default")))

#endif
