// Whether the hosts file answers a name before any name server: read again
// whenever nsswitch.conf or the hosts file changes.

#include "hosts_file.h"

#include <sys/stat.h>

#include <cctype>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cvssl_internal {
namespace {

// What identifies a file's content cheaply: it is read again when any of
// these changes.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  bool exists = false;

  static FileIdentity of(const char* path) {
    FileIdentity id;
    struct stat st;
    if (stat(path, &st) != 0) return id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.exists = true;
    return id;
  }
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           exists == o.exists;
  }
};

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The words of each line of a small text file, comments ('#') dropped;
// nothing when it cannot be read or is implausibly large.
std::vector<std::vector<std::string>> wordsOfLines(const char* path) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(path);
  std::string line;
  std::size_t total = 0;
  while (in && std::getline(in, line)) {
    total += line.size();
    if (total > 4 * 1024 * 1024) return {};
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(std::move(w));
    if (!out.empty()) lines.push_back(std::move(out));
  }
  return lines;
}

// The names of the hosts file, and whether it is consulted first, as of
// the files' identities last seen.
class HostsFile {
 public:
  bool answers(const std::string& name) {
    const FileIdentity nsswitch = FileIdentity::of(kNsswitch);
    const FileIdentity hosts = FileIdentity::of(kHosts);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!(nsswitch == nsswitch_)) {
      filesFirst_ = readFilesFirst();
      nsswitch_ = nsswitch;
    }
    if (!filesFirst_) return false;
    if (!(hosts == hosts_)) {
      names_ = readNames();
      hosts_ = hosts;
    }
    return names_.count(lowerCase(name)) != 0;
  }

 private:
  static constexpr const char* kNsswitch = "/etc/nsswitch.conf";
  static constexpr const char* kHosts = "/etc/hosts";

  // glibc's default without a hosts line asks the name servers first.
  static bool readFilesFirst() {
    for (const auto& words : wordsOfLines(kNsswitch)) {
      if (words[0] == "hosts:") return words.size() > 1 && words[1] == "files";
      if (words[0] == "hosts" && words.size() > 2 && words[1] == ":") return words[2] == "files";
    }
    return false;
  }

  static std::unordered_set<std::string> readNames() {
    std::unordered_set<std::string> names;
    for (const auto& words : wordsOfLines(kHosts)) {
      for (std::size_t i = 1; i < words.size(); ++i) names.insert(lowerCase(words[i]));
    }
    return names;
  }

  std::mutex mutex_;
  FileIdentity nsswitch_;
  FileIdentity hosts_;
  bool filesFirst_ = false;
  std::unordered_set<std::string> names_;
};

HostsFile& hostsFile() {
  static HostsFile* const file = new HostsFile();  // never destroyed: used until exit
  return *file;
}

}  // namespace

bool hostsFileAnswers(const std::string& name) { return hostsFile().answers(name); }

}  // namespace cvssl_internal
