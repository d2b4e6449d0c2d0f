#pragma once
// Signed test bundles: a manifest, an index page and the archive's signature.

#include <nlohmann/json.hpp>

#include <string>

#include "minisign_signer.hpp"
#include "zip_maker.hpp"

namespace corvane::testing {

// 64 hexadecimal digits made from a seed character.
inline std::string hex_id(char c) {
    return std::string(64, c);
}

// The fingerprint the test bundles carry.
inline const std::string kFp = hex_id('f');

inline nlohmann::json manifest_entry(const std::string& id, uint64_t built,
                                     const std::string& fingerprint) {
    nlohmann::json m = {{"id", id}, {"fingerprint", fingerprint}, {"built", built}};
    return {{"name", "bundle.json"}, {"data", m.dump()}, {"method", "deflated"}};
}

// A complete bundle whose index page says `page`.
inline Bytes bundle_zip(const std::string& id, uint64_t built, const std::string& fingerprint,
                        const std::string& page = "<html><head></head><body>bundle</body></html>") {
    return make_zip({manifest_entry(id, built, fingerprint),
                     {{"name", "index.html"}, {"data", page}, {"method", "deflated"}},
                     {{"name", "app.js"}, {"data", "console.log(1)"}}});
}

inline std::string sign_bytes(const MinisignSigner& signer, const Bytes& bytes) {
    return signer.sign(std::span<const uint8_t>(bytes));
}

}  // namespace corvane::testing
