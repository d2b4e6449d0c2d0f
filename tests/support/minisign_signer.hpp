#pragma once
// A minisign signer for tests, on libsodium: a fresh key pair per signer,
// public key and signature texts in the feeds' form (base64 of the minisign
// file's text), and the inner file texts for tests that damage them.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"

namespace corvane::testing {

class MinisignSigner {
  public:
    MinisignSigner() {
        if (sodium_init() < 0) std::abort();
        randombytes_buf(key_id_.data(), key_id_.size());
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
    }

    // The minisign public key file's text, and the feeds' form of it.
    std::string public_key_file() const {
        std::vector<uint8_t> raw = {'E', 'd'};
        raw.insert(raw.end(), key_id_.begin(), key_id_.end());
        raw.insert(raw.end(), public_key_.begin(), public_key_.end());
        return "untrusted comment: minisign public key\n" + encode_base64(raw) + "\n";
    }
    std::string public_key_text() const { return b64(public_key_file()); }

    // A signature file's text. `algorithm` is "ED" (over the BLAKE2b-512 hash)
    // or "Ed" (over the data); other values are written as they are.
    std::string signature_file(std::span<const uint8_t> data,
                               std::string_view trusted_comment = "timestamp:1\tfile:test",
                               std::string_view algorithm = "ED") const {
        std::array<uint8_t, crypto_sign_BYTES> sig;
        if (algorithm == "ED") {
            std::array<uint8_t, crypto_generichash_BYTES_MAX> hash;
            crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), secret_key_.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), secret_key_.data());
        }
        std::vector<uint8_t> line(algorithm.begin(), algorithm.end());
        line.insert(line.end(), key_id_.begin(), key_id_.end());
        line.insert(line.end(), sig.begin(), sig.end());
        std::vector<uint8_t> global(sig.begin(), sig.end());
        global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
        std::array<uint8_t, crypto_sign_BYTES> global_sig;
        crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(),
                             secret_key_.data());
        return "untrusted comment: signature from a test key\n" + encode_base64(line) +
               "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
               encode_base64(global_sig) + "\n";
    }

    // The feeds' form of a signature.
    std::string sign(std::span<const uint8_t> data,
                     std::string_view trusted_comment = "timestamp:1\tfile:test",
                     std::string_view algorithm = "ED") const {
        return b64(signature_file(data, trusted_comment, algorithm));
    }
    std::string sign(std::string_view data,
                     std::string_view trusted_comment = "timestamp:1\tfile:test") const {
        return sign(bytes_of(data), trusted_comment);
    }

    static std::string b64(std::string_view text) { return encode_base64(bytes_of(text)); }
    static std::span<const uint8_t> bytes_of(std::string_view s) {
        return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    }

  private:
    std::array<uint8_t, 8> key_id_;
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_;
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_;
};

}  // namespace corvane::testing
