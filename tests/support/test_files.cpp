/*
 * Makes and removes scratch folders, reads and writes whole files, and bind-mounts generated
 * content over a file in /etc.
 */
#include "test_files.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string overlayEtcFile(const std::string& name, const std::string& content) {
  const std::string source = (std::filesystem::temp_directory_path() /
                              ("cv-etc-" + std::to_string(getpid()) + "-" + name))
                                 .string();
  { std::ofstream(source) << content; }
  const int result = mount(source.c_str(), ("/etc/" + name).c_str(), nullptr, MS_BIND, nullptr);
  // Saved before unlink(), which may change errno. After a successful mount the content stays
  // visible, because the mount holds the file itself and not its name.
  const int error = errno;
  unlink(source.c_str());
  return result == 0 ? "" : "bind-mount over /etc/" + name + ": " + std::strerror(error);
}
