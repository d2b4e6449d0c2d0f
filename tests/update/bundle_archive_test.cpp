/*
 * Tests how a zip archive of a bundle is checked, read, stored and served. check_bundle_archive
 * takes the raw bytes, a signature over them and a public key text. It returns either a loaded
 * bundle that exposes its id, manifest and built value, or one exact error text, and these texts
 * are pinned case by case. The bundle's read returns an entry's whole content, an empty optional
 * for folders and unknown names, or an error for a damaged entry. store_bundle_archive writes
 * bytes under a validated id, and ServedBundle with BundleAssets keeps each read whole while
 * another thread swaps the served bundle.
 */
#include "update/bundle_archive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bundle_test_support.hpp"
#include "temp_dir.hpp"
#include "update/bundle_assets.hpp"
#include "update/bundle_state.hpp"
#include "update/signature.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace testing;

// Each passing case expects this id. The '63 digits' case drops its first character, so an id one
// digit short of hex_id's output is refused.
const std::string kId = hex_id('a');

// Wraps a manifest object as the bundle.json entry at the archive root. The object is dumped to
// text, so cases can also carry values of the wrong type, such as a string or a negative built.
json manifest(const json& m) {
    return {{"name", "bundle.json"}, {"data", m.dump()}};
}
// Builds a page with an empty head. The name parameter lets a case offer a name that differs from
// index.html only in letter case.
json page(const std::string& name = "index.html") {
    return {{"name", name}, {"data", "<head></head>"}};
}

TEST(BundleArchiveTest, ChecksInOrderWithTheirTexts) {
    MinisignSigner signer, other;
    const json good = {{"id", kId}, {"fingerprint", kFp}, {"built", 5}};
    struct Case {
        std::string name;
        Bytes bytes;
        std::string expected;  // empty: it passes
        // Null means the bytes are signed by signer, the key the check is given. Pointing at other
        // signs them with a second key, which the check must refuse.
        const MinisignSigner* by = nullptr;
    };
    // Boundaries to note: a claimed size of 62914561 is refused while 62914560 passes. built 0
    // parses but counts as incomplete, while -1 and "5" already fail parsing with u64 errors, so
    // range and type are checked at different stages.
    std::vector<Case> cases = {
        {"complete, no commit or version", make_zip({manifest(good), page()}), ""},
        {"ZIP64 records",
         make_zip({{{"name", "bundle.json"}, {"data", good.dump()}, {"zip64", true}},
                   {{"name", "index.html"}, {"data", "x"}, {"zip64", true}}}),
         ""},
        {"signed, not a ZIP", Bytes{'n', 'o', 't', ' ', 'z', 'i', 'p'},
         "it is not a zip archive: Not a zip archive"},
        {"nested manifest",
         make_zip({{{"name", "dist/bundle.json"}, {"data", good.dump()}}, page()}),
         "it holds no bundle.json"},
        {"encrypted manifest",
         make_zip({{{"name", "bundle.json"}, {"data", good.dump()}, {"encrypt", true}}, page()}),
         "it holds no bundle.json"},
        {"upper-case id",
         make_zip({manifest({{"id", hex_id('A')}, {"fingerprint", kFp}, {"built", 5}}), page()}),
         "its bundle.json is incomplete"},
        {"63 digits",
         make_zip({manifest({{"id", kId.substr(1)}, {"fingerprint", kFp}, {"built", 5}}), page()}),
         "its bundle.json is incomplete"},
        {"built 0", make_zip({manifest({{"id", kId}, {"fingerprint", kFp}, {"built", 0}}), page()}),
         "its bundle.json is incomplete"},
        {"negative built",
         make_zip({manifest({{"id", kId}, {"fingerprint", kFp}, {"built", -1}}), page()}),
         "its bundle.json does not parse: invalid value: integer `-1`, expected u64"},
        {"built as text",
         make_zip({manifest({{"id", kId}, {"fingerprint", kFp}, {"built", "5"}}), page()}),
         "its bundle.json does not parse: invalid type: string \"5\", expected u64"},
        {"Index.html only", make_zip({manifest(good), page("Index.html")}),
         "it holds no index.html"},
        {"CRC-broken manifest",
         make_zip({{{"name", "bundle.json"}, {"data", good.dump()}, {"break_crc", true}}, page()}),
         "its bundle.json could not be read: Invalid checksum"},
        {"an entry larger than a bundle",
         make_zip({manifest(good),
                   page(),
                   {{"name", "huge.js"}, {"data", "x"}, {"claim_size", 62914561}}}),
         "its entry huge.js is larger than a bundle may be"},
        {"just the size of a bundle",
         make_zip({manifest(good),
                   page(),
                   {{"name", "full.js"}, {"data", "x"}, {"claim_size", 62914560}}}),
         ""},
        {"two entries of one name", make_zip({manifest(good), page(), page()}),
         "it is not a zip archive: two entries are named index.html"},
        {"another key", make_zip({manifest(good), page()}),
         "the signature does not match the bundle: " + std::string(kOtherKey), &other},
    };
    for (auto& c : cases) {
        // Guards each case against empty bytes, which would exercise no named check.
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        auto sig = sign_bytes(c.by ? *c.by : signer, c.bytes);
        // The bytes are moved into the check, so c.bytes is not read again. The key is always
        // signer's, which is what turns the 'another key' case into a mismatch.
        auto r = check_bundle_archive(std::move(c.bytes), sig, signer.public_key_text());
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // A passing archive must hand back the manifest's id, fingerprint and built value of 5
            // unchanged.
            EXPECT_EQ((*r)->id(), kId);
            EXPECT_EQ((*r)->manifest().fingerprint, kFp);
            EXPECT_EQ((*r)->built(), 5u);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.expected) << c.name;
        }
    }
}

// The archive mixes a 300000-byte deflated entry, a folder, a CRC-broken entry and one whose
// recorded size of 1000 understates its 300000 bytes. The archive still passes the check, so this
// damage only shows when read is called.
TEST(BundleArchiveTest, EntriesAreServedWhole) {
    MinisignSigner signer;
    std::string big(300000, 'z');
    auto bytes = make_zip(
        {manifest_entry(kId, 5, kFp),
         page(),
         {{"name", "big.js"}, {"data", big}, {"method", "deflated"}},
         {{"name", "assets/"}, {"data", ""}},
         {{"name", "broken.css"}, {"data", "body{}"}, {"break_crc", true}},
         {{"name", "liar.js"}, {"data", big}, {"method", "deflated"}, {"claim_size", 1000}}});
    auto sig = sign_bytes(signer, bytes);
    // .value() makes the test fail unless the whole archive passes check_bundle_archive despite
    // broken.css and liar.js.
    auto bundle = check_bundle_archive(std::move(bytes), sig, signer.public_key_text()).value();
    EXPECT_EQ(*bundle->read("big.js"), big);
    EXPECT_EQ(*bundle->read("index.html"), "<head></head>");
    EXPECT_EQ(*bundle->read("assets/"), std::nullopt);     // a folder
    EXPECT_EQ(*bundle->read("Index.html"), std::nullopt);  // names are compared byte for byte
    for (int i = 0; i < 2; ++i)  // a failure, on every request, never content
        EXPECT_EQ(bundle->read("broken.css").error(), "Invalid checksum");
    EXPECT_EQ(bundle->read("liar.js").error(),  // more data than its recorded size
              "the entry holds more than its recorded size");
}

// The id is validated before the disk is touched. The upper-case id is refused with its text and
// the folder is never created.
TEST(BundleArchiveTest, StoreWritesThroughAPartFile) {
    const test::TempDir tmp;
    const auto folder = tmp / "b";
    Bytes bytes = {1, 2, 3};
    auto r = store_bundle_archive(folder, hex_id('A'), bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a bundle id: " + hex_id('A'));
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_TRUE(store_bundle_archive(folder, kId, bytes));
    // The stored archive lands at bundle_archive_path with all 3 bytes, and no file with the
    // .zip.part name is left beside it after a successful store.
    EXPECT_EQ(fs::file_size(bundle_archive_path(folder, kId)), 3u);
    EXPECT_FALSE(fs::exists(folder / (kId + ".zip.part")));
}

// Answers every key with a "built-in " text. Any fallback to the built-in source would therefore
// show up as content instead of the expected empty answer.
class NoBuiltin : public AssetSource {
  public:
    std::optional<std::string> get(std::string_view key) const override {
        return std::string("built-in ") + std::string(key);
    }
};

// Requests on many threads while the served bundle changes under them: each
// answer is whole and comes from one of the two bundles.
TEST(BundleArchiveTest, GetsStayWholeWhileTheServedBundleIsSwapped) {
    MinisignSigner signer;
    std::string a(200000, 'a'), b(150000, 'b');
    auto load = [&](const std::string& body) {
        auto bytes = make_zip({manifest_entry(kId, 5, kFp),
                               page(),
                               {{"name", "app.js"}, {"data", body}, {"method", "deflated"}}});
        auto sig = sign_bytes(signer, bytes);
        return check_bundle_archive(std::move(bytes), sig, signer.public_key_text()).value();
    };
    auto first = load(a), second = load(b);
    // One ServedBundle is shared by the swapping loop and by BundleAssets, so every reader sees
    // each swap.
    auto served = std::make_shared<ServedBundle>();
    served->set_served_bundle(first);
    BundleAssets assets(served, std::make_shared<NoBuiltin>());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, done{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                // The key keeps a doubled leading slash, and the bundle still answers it as
                // app.js.
                auto got = assets.get("//app.js");
                // A torn read mixing both bundles, a missing answer or an error would match
                // neither whole body and would be counted here.
                if (!got || !*got || (**got != a && **got != b)) ++bad;
                ++done;
            }
        });
    // Swaps until the six readers have made 600 requests between them, so reads and swaps surely
    // overlap. Odd i serves first and even i serves second.
    for (int i = 0; done < 600; ++i)
        served->set_served_bundle(i % 2 ? first : second);
    // Readers only check stop between requests, so every thread must be joined before bad is read.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // While a bundle is served the built-in assets are never asked.
    EXPECT_EQ(*assets.get("/favicon.ico"), std::nullopt);
}

}  // namespace
}  // namespace corvane
