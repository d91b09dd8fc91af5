/* The version banner: maker, version, build number, target system and
 * release date, in exported globals under their plain names. C and C++. */
#ifndef CVSSL_OSVER_H
#define CVSSL_OSVER_H

#include "cvssl/export.h"

#ifdef __cplusplus
extern "C" {
#endif

CVSSL_EXPORT extern float CV_VERSION;        /* 3.0 */
CVSSL_EXPORT extern const char* buildNum;    /* "005": text, zeros kept */
CVSSL_EXPORT extern const char* osInfo;      /* "Solaris 2.8" */
CVSSL_EXPORT extern const char* releaseDate; /* "May 12, 2003" */
/* The composed banner; empty until the first call of get_version_string. */
CVSSL_EXPORT extern char versionInfo[128];

/* Composes "Corvane International - version-<CV_VERSION>.<buildNum>
 * <osInfo>, <releaseDate>" into versionInfo and returns versionInfo. A text
 * longer than 127 characters is cut. Calls must not overlap. */
CVSSL_EXPORT char* get_version_string(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif
