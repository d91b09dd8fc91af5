#include "cvssl/osver.h"

#include <cstdio>

extern "C" {

float CV_VERSION = 3.0f;
const char* buildNum = "005";
const char* osInfo = "Solaris 2.8";
const char* releaseDate = "May 12, 2003";
char versionInfo[128];

char* get_version_string(void) {
  // The texts are globals a caller may repoint; a null one prints as empty
  // rather than crashing, and the write is bounded by the buffer.
  std::snprintf(versionInfo, sizeof(versionInfo),
                "Corvane International - version-%.1f.%s %s, %s",
                static_cast<double>(CV_VERSION), buildNum ? buildNum : "",
                osInfo ? osInfo : "", releaseDate ? releaseDate : "");
  return versionInfo;
}

}  // extern "C"
