/*
 * Verifies minisign signatures: the public key and signature arrive as base64 of minisign file
 * text, are decoded to UTF-8 and then parsed line by line. Ed25519 is checked first over the data
 * (or, for "ED", its BLAKE2b-512 hash), then the global signature over the signature bytes plus
 * the trusted comment. verify_signature works on bytes held in memory. verify_held_installer works
 * on a file descriptor, hashing it in 64 KiB reads (or mapping it for "Ed"), and then requires the
 * trusted comment's version to match the expected one.
 */
#include "update/signature.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "update/semver.hpp"

namespace corvane {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The key file's second line decodes to 2 algorithm bytes, an 8-byte key id and the Ed25519 public
// key.
struct PublicKey {
    std::array<uint8_t, 8> key_id;
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

struct SignatureFile {
    bool prehashed = false;  // "ED": over the BLAKE2b-512 hash of the data
    std::array<uint8_t, 8> key_id;
    std::array<uint8_t, crypto_sign_BYTES> signature;
    std::string trusted_comment;
    std::array<uint8_t, crypto_sign_BYTES> global_signature;
};

// sodium_init runs once, under the thread-safe init of a function-local static; it returns 1 when
// already initialised, which also counts as ready.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The file's lines, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // "a\n\nb\n" gives "a", "" and "b": a final line end adds no empty last line.
    while (!text.empty()) {
        size_t end = text.find('\n');
        auto line = text.substr(0, end);
        // A CRLF file gives the same lines as an LF one.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A base64 line of exactly `size` bytes.
Result<Bytes> decode_line(std::string_view line, size_t size) {
    auto bytes = decode_base64(trim_white_space(line));
    // The exact size check is what lets supported() and the copies below index the bytes without
    // further bounds checks.
    if (!bytes || bytes->size() != size) return fail(std::string(kInvalidMinisign));
    return bytes;
}

// "E" then "d" or "D".
bool supported(const Bytes& b) {
    // Needs at least two bytes, which decode_line's size check guarantees.
    return b[0] == 'E' && (b[1] == 'd' || b[1] == 'D');
}

Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 2) return fail(std::string(kInvalidMinisign));
    auto bytes = decode_line(lines[1], 2 + 8 + crypto_sign_PUBLICKEYBYTES);
    if (!bytes) return std::move(bytes).take_error();
    if (!supported(*bytes)) return fail(std::string(kUnsupportedAlgorithm));
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

Result<SignatureFile> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    // The four lines are: untrusted comment, signature, trusted comment, global signature.
    if (lines.size() < 4) return fail(std::string(kInvalidMinisign));
    auto sig = decode_line(lines[1], 2 + 8 + crypto_sign_BYTES);
    if (!sig) return std::move(sig).take_error();
    if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
        return fail(std::string(kInvalidMinisign));
    auto global = decode_line(lines[3], crypto_sign_BYTES);
    if (!global) return std::move(global).take_error();
    // The algorithm is checked only after every line decoded, so a bad encoding is reported before
    // an unsupported algorithm.
    if (!supported(*sig)) return fail(std::string(kUnsupportedAlgorithm));
    SignatureFile out;
    out.prehashed = (*sig)[1] == 'D';
    std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
    std::copy_n(sig->begin() + 10, out.signature.size(), out.signature.begin());
    out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy_n(global->begin(), out.global_signature.size(), out.global_signature.begin());
    return out;
}

bool ed25519_holds(const std::array<uint8_t, crypto_sign_BYTES>& sig, const uint8_t* data,
                   size_t size, const PublicKey& key) {
    return crypto_sign_verify_detached(sig.data(), data, size, key.key.data()) == 0;
}

// `data` is what Ed25519 signed: the BLAKE2b-512 hash for "ED", the bytes for "Ed".
Result<void> check(std::span<const uint8_t> data, const SignatureFile& sig, const PublicKey& key) {
    if (!sodium_ready()) return fail("libsodium could not be initialised");
    // A key id mismatch is reported before any signature math runs.
    if (sig.key_id != key.key_id) return fail(std::string(kOtherKey));
    if (!ed25519_holds(sig.signature, data.data(), data.size(), key))
        return fail(std::string(kVerificationFailed));
    // The global signature covers the 64 signature bytes followed by the trusted comment text,
    // which binds the comment to this signature.
    std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!ed25519_holds(sig.global_signature, global.data(), global.size(), key))
        return fail(std::string(kVerificationFailed));
    return ok();
}

using Hash = std::array<uint8_t, crypto_generichash_BYTES_MAX>;

Hash hash_of(std::span<const uint8_t> bytes) {
    Hash hash;
    // Unkeyed BLAKE2b with the maximum 64-byte output, matching the "ED" prehash.
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    return hash;
}

struct Parsed {
    PublicKey key;
    SignatureFile sig;
};

Result<Parsed> parse_both(std::string_view signature, std::string_view public_key) {
    auto key_text = decode_base64_text(public_key);
    // The key is read before the signature, so when both are bad only the key's failure is
    // reported.
    auto key = key_text ? parse_public_key(*key_text) : std::move(key_text).take_error();
    if (!key) return fail("the updater's public key could not be read: " + key.error());
    auto sig_text = decode_base64_text(signature);
    auto sig = sig_text ? parse_signature(*sig_text) : std::move(sig_text).take_error();
    if (!sig) return fail("the signature could not be read: " + sig.error());
    return Parsed{*key, std::move(sig).value()};
}

// The first tab-separated piece that begins with "version:", without that prefix.
std::optional<std::string_view> signed_version(std::string_view comment) {
    constexpr std::string_view kVersion = "version:";
    for (;;) {
        size_t tab = comment.find('\t');
        auto piece = comment.substr(0, tab);
        if (piece.size() >= kVersion.size() && piece.substr(0, kVersion.size()) == kVersion)
            return piece.substr(kVersion.size());
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

// Reads the whole file from its start, hashing as it goes: the host's memory
// stays flat however large the installer is. Gives the length read.
Result<uint64_t> hash_file(int fd, Hash& hash) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    std::vector<uint8_t> chunk(1 << 16);
    uint64_t at = 0;
    for (;;) {
        // pread reads at explicit offsets from 0, so the fd's own file position neither matters
        // nor changes.
        ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
        // An interrupted read is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        if (n == 0) break;
        crypto_generichash_update(&state, chunk.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    crypto_generichash_final(&state, hash.data(), hash.size());
    // The length read is returned so the caller can compare it with the size that was downloaded.
    return at;
}

// A legacy "Ed" signature covers the bytes themselves, which Ed25519 reads in
// one piece: the file is mapped for the check, never copied.
Result<void> check_mapped(int fd, uint64_t size, const SignatureFile& sig, const PublicKey& key) {
    // mmap rejects a zero length, so an empty file is checked as an empty span.
    if (size == 0) return check({}, sig, key);
    void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return fail("the installer could not be read: " + last_os_error());
    auto r = check({static_cast<const uint8_t*>(map), static_cast<size_t>(size)}, sig, key);
    ::munmap(map, static_cast<size_t>(size));
    return r;
}

Result<void> check_signed_version(const CheckedSignature& checked, std::string_view version) {
    auto signed_text = signed_version(checked.trusted_comment);
    if (!signed_text) return fail("the signature names no version");
    auto a = parse_version(*signed_text), b = parse_version(version);
    // The versions compare by parse_version when both parse, so "v1.2.3" matches "1.2.3".
    // Otherwise they must match as exact text.
    bool same = a && b ? *a == *b : *signed_text == version;
    if (!same)
        return fail(fmt::format("the signature is for version {}, not {}", *signed_text, version));
    return ok();
}

}  // namespace

Result<std::string> decode_base64_text(std::string_view text) {
    auto bytes = decode_base64(trim_white_space(text));
    if (!bytes) return std::move(bytes).take_error();
    std::string out(bytes->begin(), bytes->end());
    // Bytes that are not valid UTF-8 fail with the checker's text.
    if (auto bad = utf8_error(out)) return fail(*bad);
    return out;
}

Result<CheckedSignature> verify_signature(std::span<const uint8_t> bytes,
                                          std::string_view signature, std::string_view public_key,
                                          std::string_view what) {
    auto parsed = parse_both(signature, public_key);
    if (!parsed) return std::move(parsed).take_error();
    const auto& [key, sig] = *parsed;
    Hash hash;
    // The hash is computed only for "ED"; for "Ed" the bytes themselves are checked.
    if (sig.prehashed) hash = hash_of(bytes);
    auto r = check(sig.prehashed ? std::span<const uint8_t>(hash) : bytes, sig, key);
    if (!r) return fail(fmt::format("the signature does not match the {}: {}", what, r.error()));
    return CheckedSignature{sig.trusted_comment};
}

Result<void> verify_held_installer(int fd, uint64_t size, std::string_view signature,
                                   std::string_view version, std::string_view public_key) {
    // The parse result is held until after the file is read, so a read failure or length mismatch
    // is reported ahead of a bad key or signature.
    auto parsed = parse_both(signature, public_key);
    Hash hash;
    auto length = hash_file(fd, hash);
    if (!length) return fail("the installer could not be read: " + length.error());
    if (*length != size)
        return fail(fmt::format("the installer is {} bytes, not the {} that were downloaded",
                                *length, size));
    if (!parsed) return std::move(parsed).take_error();
    const auto& [key, sig] = *parsed;
    // "ED" reuses the hash made while reading; "Ed" needs the whole file, so it is mapped.
    auto r = sig.prehashed ? check(hash, sig, key) : check_mapped(fd, size, sig, key);
    if (!r) return fail(fmt::format("the signature does not match the installer: {}", r.error()));
    return check_signed_version(CheckedSignature{sig.trusted_comment}, version);
}

bool same_held_offer(const std::optional<HeldOffer>& a, const std::optional<HeldOffer>& b) {
    // Two absent offers count as the same; one absent and one present do not.
    if (!a || !b) return !a && !b;
    return a->version == b->version && a->signature == b->signature;
}

std::string offer_change_reason(const std::optional<std::string>& version) {
    if (version) return "the feed now offers " + *version;
    return "the feed no longer offers it";
}

}  // namespace corvane
