#pragma once
// minisign signatures as the feeds deliver them: the public key and each
// signature reach the host as base64 of the text of a minisign file. Ed25519
// and BLAKE2b-512 come from libsodium.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <corvane/result.hpp>
#include "core/base64.hpp"

namespace corvane {

// What a signature that held vouches for.
struct CheckedSignature {
    std::string trusted_comment;  // the third line after "trusted comment: "
};

// The verifier's own texts, carried inside the messages below.
inline constexpr std::string_view kInvalidMinisign = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

// White space trimmed, base64 decoded, the bytes taken as UTF-8; a failure is
// the decoder's or the UTF-8 check's text.
Result<std::string> decode_base64_text(std::string_view text);

// Checks `bytes` against the signature text with the public key text; `what`
// names the thing ("bundle", "installer") in "the signature does not match the {}: {}".
// Other failures: "the updater's public key could not be read: {}",
// "the signature could not be read: {}".
Result<CheckedSignature> verify_signature(std::span<const uint8_t> bytes,
                                          std::string_view signature, std::string_view public_key,
                                          std::string_view what);

// Checks the installer in the file `fd` (read from its start, never held
// whole in memory): its length against `size`, its signature, and that the
// signature's trusted comment names `version`. An installer is only ever
// taken for the version its signed comment names.
Result<void> verify_held_installer(int fd, uint64_t size, std::string_view signature,
                                   std::string_view version, std::string_view public_key);

// An installer by its version and signature texts: the held one, or the one a feed offers.
struct HeldOffer {
    std::string version;
    std::string signature;
};

// True when both are absent, or both present with byte-equal versions and signatures.
bool same_held_offer(const std::optional<HeldOffer>& a, const std::optional<HeldOffer>& b);

// "the feed now offers {}", or "the feed no longer offers it" without a version.
std::string offer_change_reason(const std::optional<std::string>& version);

}  // namespace corvane
