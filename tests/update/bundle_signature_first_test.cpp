// A bundle's signature is checked before its archive is read: whatever is
// wrong with the ZIP, an archive whose signature fails answers with the
// signature's text, so no unsigned byte ever reaches the ZIP reader.

#include <gtest/gtest.h>

#include "bundle_test_support.hpp"
#include "update/bundle_archive.hpp"
#include "update/signature.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;
using namespace testing;

// Pairs each of the nine archives with each of the four signature faults, thirty-six cases in all.
// For every pair, check_bundle_archive must fail with exactly the text that verify_signature gives
// for the same bytes, signature and key, so the archive's own fault never shows through.
TEST(BundleSignatureFirst, TheSignatureTextWinsOverEveryZipFault) {
    const std::string id = hex_id('a'), fp = hex_id('f');
    const json good = {{"id", id}, {"fingerprint", fp}, {"built", 5}};
    // Wraps a manifest object as the root bundle.json entry, with its JSON text as the entry's
    // data; the fault cases reuse it with altered fields.
    auto manifest = [](const json& m) { return json{{"name", "bundle.json"}, {"data", m.dump()}}; };
    const json page = {{"name", "index.html"}, {"data", "<head></head>"}};
    struct Archive {
        std::string name;
        Bytes bytes;
    };
    // Each entry carries the fault its name gives. The first is a well-formed bundle, so the
    // signature faults are also tried on an archive with nothing else wrong.
    const Archive archives[] = {
        {"no ZIP fault", make_zip({manifest(good), page})},
        {"not a ZIP", Bytes{'n', 'o', 't', ' ', 'z', 'i', 'p'}},
        {"no bundle.json", make_zip({{{"name", "dist/bundle.json"}, {"data", good.dump()}}, page})},
        {"encrypted bundle.json",
         make_zip({{{"name", "bundle.json"}, {"data", good.dump()}, {"encrypt", true}}, page})},
        {"bundle.json does not parse", make_zip({manifest({{"id", id}, {"built", -1}}), page})},
        {"bundle.json incomplete",
         make_zip({manifest({{"id", id}, {"fingerprint", fp}, {"built", 0}}), page})},
        {"CRC-broken bundle.json",
         make_zip({{{"name", "bundle.json"}, {"data", good.dump()}, {"break_crc", true}}, page})},
        {"no index.html", make_zip(json::array({manifest(good)}))},
        {"two entries of one name", make_zip({manifest(good), page, page})},
    };
    MinisignSigner signer, other;
    const std::string key = signer.public_key_text();
    struct Fault {
        std::string name;
        std::function<std::string(const Bytes&)> sign;
        std::string key;
    };
    // "other bytes signed" is a real signature over the archive plus one appended byte. "no public
    // key" signs correctly but checks against an empty key text.
    const Fault faults[] = {
        {"another key", [&](const Bytes& b) { return sign_bytes(other, b); }, key},
        {"other bytes signed",
         [&](const Bytes& b) {
             Bytes changed = b;
             changed.push_back('x');
             return sign_bytes(signer, changed);
         },
         key},
        {"unreadable signature", [](const Bytes&) { return std::string("not a signature"); }, key},
        {"no public key", [&](const Bytes& b) { return sign_bytes(signer, b); }, ""},
    };
    for (const auto& a : archives) {
        ASSERT_FALSE(a.bytes.empty()) << a.name;
        for (const auto& f : faults) {
            SCOPED_TRACE(a.name + ", " + f.name);
            const auto sig = f.sign(a.bytes);
            auto expected = verify_signature(a.bytes, sig, f.key, "bundle");
            // Every fault must already fail on its own here, or the comparison below would not
            // show that the signature decides first.
            ASSERT_FALSE(expected);
            auto r = check_bundle_archive(a.bytes, sig, f.key);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), expected.error());
        }
    }
}

}  // namespace
}  // namespace corvane
