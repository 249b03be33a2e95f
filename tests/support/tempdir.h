// A short temporary directory for a test's files (directories stored in korvo.cfg hold at most 63
// characters), removed with everything in it when the object goes. Made with TempDir::enter, it is also
// the working directory for its life, and the previous working directory is restored afterwards.
#pragma once

#include <filesystem>
#include <string>

class TempDir {
  public:
    enum Mode { stayOutside, enter };

    // Made in /tmp, or in parent when one is given. Throws std::runtime_error when the directory cannot
    // be made or entered.
    explicit TempDir(Mode mode = stayOutside, const std::string& parent = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of a file in the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    std::filesystem::path previous_; // the working directory to return to; empty when not entered
};
