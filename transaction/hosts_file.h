// Names that the hosts file answers before any name server is asked.
// Internal.
#ifndef CVSSL_HOSTS_FILE_H
#define CVSSL_HOSTS_FILE_H

#include <string>

namespace cvssl_internal {

// True when the hosts file answers name before any name server would be
// asked: "files" is the first source of nsswitch.conf's hosts line and the
// hosts file lists the name (in any case). Both files are read again
// whenever they change (device, inode, size, modification time).
bool hostsFileAnswers(const std::string& name);

}  // namespace cvssl_internal

#endif
