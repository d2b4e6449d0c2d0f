#pragma once
// A fresh folder for one test, made by mkdtemp under the system's temporary
// folder (so parallel runs never share one) and removed with all it holds.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::test {

class TempDir {
  public:
    // `prefix` names the folder after the tests that use it: /tmp/<prefix>-XXXXXX.
    explicit TempDir(std::string_view prefix = "corvane") {
        std::string name =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("no temporary folder");
        path_ = name;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace corvane::test
