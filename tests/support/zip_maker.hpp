#pragma once
// Test archives made by make_zip.py (Python's zipfile) at test time.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base64.hpp"
#include "temp_dir.hpp"

namespace corvane::testing {

// The archive's bytes, or empty when it could not be made. make_zip.py describes the entries it
// takes.
inline Bytes make_zip(const nlohmann::json& entries) {
    const test::TempDir dir;
    const auto spec = (dir / "spec.json").string(), out = (dir / "out.zip").string();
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
    return bytes;
}

}  // namespace corvane::testing
