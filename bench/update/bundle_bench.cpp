// Verifying and loading a 60 MiB bundle, and serving its index.html and a
// 5 MiB asset, beside the same files from in-memory built-in assets.

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "minisign_signer.hpp"
#include "update/bundle_archive.hpp"
#include "update/bundle_assets.hpp"
#include "update/signature.hpp"
#include "zip_maker.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Asset source backed by a map. The transparent comparator lets find take a string_view without
// building a string. get returns nullopt for a missing key, otherwise the stored text.
class MemoryAssets : public AssetSource {
  public:
    std::map<std::string, std::string, std::less<>> files;
    std::optional<std::string> get(std::string_view key) const override {
        auto it = files.find(key);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
};

// Runs f n times and returns the mean wall-clock milliseconds per call; n must be positive, since
// the total is divided by it.
template <class F>
double millis_per(int n, F&& f) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
    testing::MinisignSigner signer;
    std::string index = "<!doctype html><html><head><title>x</title></head><body>" +
                        std::string(20000, 'p') + "</body></html>";
    std::string asset;
    // Grows line by line until it reaches at least 5 MiB. Each line carries its own index, and the
    // doubled braces are fmt escapes for literal braces.
    for (int i = 0; asset.size() < (5u << 20); ++i)
        asset += fmt::format("function f{0}(a) {{ return a * {0}; }}\n", i);
    nlohmann::json manifest = {
        {"id", std::string(64, 'a')}, {"fingerprint", std::string(64, 'f')}, {"built", 2}};
    // The manifest is stored uncompressed, while the page and the script are deflated. The random
    // media entry is 60 MiB (62914560) minus 1 MiB and 200000 bytes, leaving room for the other
    // entries.
    auto bytes =
        testing::make_zip({{{"name", "bundle.json"}, {"data", manifest.dump()}},
                           {{"name", "index.html"}, {"data", index}, {"method", "deflated"}},
                           {{"name", "app.js"}, {"data", asset}, {"method", "deflated"}},
                           {{"name", "media.bin"}, {"random", 62914560 - (1 << 20) - 200000}}});
    // An empty result means the archive could not be built.
    if (bytes.empty()) {
        fmt::print(stderr, "could not make the archive\n");
        return 1;
    }
    auto signature = signer.sign(std::span<const uint8_t>(bytes));
    auto key = signer.public_key_text();
    fmt::print("archive: {:.1f} MiB\n", bytes.size() / 1048576.0);

    // Signature check only, with its result discarded, to set against the full verify-and-load
    // figure.
    double verify = millis_per(5, [&] { (void)verify_signature(bytes, signature, key, "bundle"); });
    fmt::print("signature alone:            {:8.2f} ms\n", verify);
    std::shared_ptr<const ArchiveBundle> loaded;
    double check = millis_per(5, [&] {
        auto r = check_bundle_archive(bytes, signature, key);
        if (!r) fmt::print(stderr, "{}\n", r.error());
        // After the five runs, `loaded` holds the bundle from the last one, which is served below.
        loaded = r.value();
    });
    fmt::print("verify and load:            {:8.2f} ms\n", check);

    auto served = std::make_shared<ServedBundle>();
    served->store_provider(std::make_shared<const DesktopInfoProvider>(
        [] { return std::optional<std::string>(R"({"os":"linux"})"); }));
    auto builtin = std::make_shared<MemoryAssets>();
    builtin->files = {{"/index.html", index}, {"/app.js", asset}};
    // Both asset views share `served`. Clearing the served bundle before the built-in timings
    // makes those calls run with no bundle served.
    BundleAssets from_builtin(served, builtin);
    served->set_served_bundle(loaded);
    BundleAssets from_bundle(served, builtin);

    // 2000 calls for the small page but 50 for the 5 MiB asset, keeping each timing short.
    double b_index = millis_per(2000, [&] { (void)from_bundle.get("/index.html"); });
    double b_asset = millis_per(50, [&] { (void)from_bundle.get("/app.js"); });
    served->set_served_bundle(nullptr);
    double i_index = millis_per(2000, [&] { (void)from_builtin.get("/index.html"); });
    double i_asset = millis_per(50, [&] { (void)from_builtin.get("/app.js"); });
    fmt::print("index.html from the bundle: {:8.3f} ms   built-in: {:8.3f} ms\n", b_index, i_index);
    fmt::print("5 MiB asset from the bundle:{:8.3f} ms   built-in: {:8.3f} ms\n", b_asset, i_asset);
    return 0;
}
