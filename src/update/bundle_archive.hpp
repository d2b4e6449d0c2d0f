#pragma once
// Web bundles: signed ZIP archives read from memory with libzip. The
// signature is checked before any ZIP parsing; a checked archive is a
// LoadedBundle that serves its entries to any number of threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "update/served_bundle.hpp"

namespace corvane {

struct BundleManifest {
    std::string id;
    std::string fingerprint;
    uint64_t built = 0;
    std::optional<std::string> commit;
    std::optional<std::string> version;
};

// The text of a `bundle.json`; failure: the JSON reader's text.
Result<BundleManifest> parse_bundle_manifest(std::string_view text);

class ZipBundle;

// A bundle that passed check_bundle_archive: its manifest and its opened archive.
class ArchiveBundle : public LoadedBundle {
  public:
    ~ArchiveBundle() override;
    const std::string& id() const override { return manifest_.id; }
    uint64_t built() const override { return manifest_.built; }
    // The entry's bytes; nothing when there is none or it is a folder; the
    // reader's text when it cannot be read ("Invalid checksum"...).
    Result<std::optional<std::string>> read(std::string_view entry) const override;
    const BundleManifest& manifest() const { return manifest_; }

  private:
    friend Result<std::shared_ptr<const ArchiveBundle>> check_bundle_archive(Bytes,
                                                                             std::string_view,
                                                                             std::string_view);
    ArchiveBundle(BundleManifest manifest, std::unique_ptr<ZipBundle> zip);
    BundleManifest manifest_;
    std::unique_ptr<ZipBundle> zip_;
};

// The signature, then the archive (no entry larger than a bundle may be),
// its `bundle.json` and its `index.html`.
Result<std::shared_ptr<const ArchiveBundle>> check_bundle_archive(Bytes bytes,
                                                                  std::string_view signature,
                                                                  std::string_view public_key);

// Writes "{id}.zip.part" synced, then renames it to "{id}.zip".
Result<void> store_bundle_archive(const std::filesystem::path& folder, std::string_view id,
                                  std::span<const uint8_t> bytes);

}  // namespace corvane
