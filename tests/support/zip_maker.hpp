#pragma once
// Test archives made by make_zip.py (Python's zipfile) at test time.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base64.hpp"

namespace corvane::testing {

// The archive's bytes, or empty when it could not be made. make_zip.py describes the entries it
// takes.
inline Bytes make_zip(const nlohmann::json& entries) {
    static int counter = 0;
    auto base = std::filesystem::temp_directory_path() /
                ("corvane-zip-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    auto spec = base.string() + ".json", out = base.string() + ".zip";
    std::ofstream(spec) << nlohmann::json{{"entries", entries}}.dump();
    std::string cmd = "/usr/bin/python3 '" CORVANE_MAKE_ZIP "' '" + spec + "' '" + out + "'";
    Bytes bytes;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(out, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        auto text = s.str();
        bytes.assign(text.begin(), text.end());
    }
    std::filesystem::remove(spec);
    std::filesystem::remove(out);
    return bytes;
}

}  // namespace corvane::testing
