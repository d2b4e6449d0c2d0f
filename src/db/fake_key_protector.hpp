#pragma once
// A key protector for tests: a reversible scramble that fails on demand.

#include <algorithm>
#include <optional>
#include <string>

#include "db/key_protector.hpp"

namespace corvane {

class FakeKeyProtector : public KeyProtector {
  public:
    std::optional<std::string> fail_protect;    // set: protect fails with this text
    std::optional<std::string> fail_unprotect;  // set: unprotect fails with this text
    int protect_calls = 0;
    int unprotect_calls = 0;

    Result<Bytes> protect(std::span<const uint8_t> data) override {
        ++protect_calls;
        if (fail_protect) return fail(*fail_protect);
        Bytes blob(kMagic.begin(), kMagic.end());
        for (uint8_t b : data)
            blob.push_back(b ^ 0x5a);
        return blob;
    }

    Result<SecretBytes> unprotect(std::span<const uint8_t> blob) override {
        ++unprotect_calls;
        if (fail_unprotect) return fail(*fail_unprotect);
        if (blob.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
            return fail("not a blob of the fake protector");
        SecretBytes out(blob.size() - kMagic.size());
        for (size_t i = 0; i < out.size(); ++i)
            out.data()[i] = blob[kMagic.size() + i] ^ 0x5a;
        return out;
    }

    std::string key_store() const override { return "fake"; }

  private:
    static constexpr std::string_view kMagic = "fake";
};

}  // namespace corvane
