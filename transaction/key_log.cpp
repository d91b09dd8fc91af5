#include "key_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvssl_internal {
namespace {

int keyLogIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void writeKeyLogLine(const SSL* ssl, const char* line) {
  if (keyLogIndex() < 0) return;
  const auto* file = static_cast<const KeyLogFile*>(SSL_get_ex_data(ssl, keyLogIndex()));
  if (file != nullptr) file->write(line);
}

std::string notUsed(const std::string& path, const std::string& why) {
  return "The key log file " + path + " is not used: " + why;
}

}  // namespace

bool KeyLogFile::open(const std::string& path, std::string* warning) {
  // Never created here: a file made on purpose, with its mode chosen,
  // is the only one that receives secrets. O_NONBLOCK: a FIFO at the
  // path cannot stall the call (it is refused below).
  fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                                     O_NONBLOCK));
  if (!fd_.valid()) {
    const int error = errno;
    *warning = notUsed(path, error == ELOOP ? std::string("it is a symbolic link")
                             : error == ENOENT
                                 ? std::string("it does not exist (create it with mode 0600)")
                                 : std::string(std::strerror(error)));
    return false;
  }
  struct stat st;
  std::string why;
  char text[96];
  if (fstat(fd_.get(), &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_uid != geteuid()) {
    std::snprintf(text, sizeof text, "it belongs to uid %lu, not to this process's uid %lu",
                  static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(geteuid()));
    why = text;
  } else if ((st.st_mode & 07777) != 0600) {
    std::snprintf(text, sizeof text, "its mode is %04o, not 0600",
                  static_cast<unsigned>(st.st_mode & 07777));
    why = text;
  }
  if (why.empty()) return true;
  fd_.reset();
  *warning = notUsed(path, why);
  return false;
}

void KeyLogFile::write(const char* line) const {
  if (!fd_.valid()) return;
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line), std::strlen(line)}, {&newline, 1}};
  // A line lost to a full disk is not worth failing a transaction for.
  while (writev(fd_.get(), parts, 2) < 0 && errno == EINTR) {
  }
}

void installKeyLogCallback(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, writeKeyLogLine); }

bool attachKeyLog(SSL* ssl, const KeyLogFile* file) {
  return keyLogIndex() >= 0 && SSL_set_ex_data(ssl, keyLogIndex(), const_cast<KeyLogFile*>(file)) == 1;
}

}  // namespace cvssl_internal
