// Files that tests make for themselves: a folder of the test process,
// removed with everything in it at the end, and whole-file reads and
// writes.
#ifndef CV_TEST_FILES_H
#define CV_TEST_FILES_H

#include <filesystem>
#include <string>

// A new folder in the system's temporary folder ("cv-test.XXXXXX"), removed
// with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "cv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The path of name inside the folder.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole file, "" when it cannot be read.
std::string fileText(const std::string& path);

// Writes text as the whole file; throws std::runtime_error when it cannot.
void writeFile(const std::string& path, const std::string& text);

// Shows content as /etc/<name> in this mount namespace only (a test that
// made a namespace of its own). Gives "" or why it could not; the file
// behind the mount is removed at once, so nothing is left behind.
std::string overlayEtcFile(const std::string& name, const std::string& content);

#endif
