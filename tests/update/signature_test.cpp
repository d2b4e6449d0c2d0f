/*
 * Tests signature checking, base64 text decoding, version parsing and ordering, held-installer
 * checks, offer helpers and synced file writes. Signatures are built with MinisignSigner, and then
 * either edited or given the wrong key or data, before they go to verify_signature. That call
 * returns a Result, and its error text is compared word for word. HeldInstallerTest writes the
 * same bytes to a temporary file and passes an open descriptor, so the size, signature and signed
 * version are all judged from the file itself.
 */
#include "update/signature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "minisign_signer.hpp"
#include "temp_dir.hpp"
#include "under_ci.hpp"
#include "update/semver.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::MinisignSigner;

// Nineteen bytes long; the size case of HeldInstallerTest depends on this count.
const std::string kData = "the archive's bytes";

// Each case either must verify (empty expected text) or must fail with exactly the expected text.
TEST(SignatureTest, TextsOfEveryFailure) {
    MinisignSigner signer, other;
    const auto data = MinisignSigner::bytes_of(kData);
    const auto good = signer.signature_file(data);
    const auto key = signer.public_key_text();
    struct Case {
        std::string name, signature, key, data, expected;
    };
    const std::string no_match = "the signature does not match the bundle: ";
    const std::string unreadable = "the signature could not be read: ";
    std::string no_prefix = good;
    // find returns the position of the newline, so +1 starts at the prefix itself; 17 is the
    // length of "trusted comment: ", so the line then reads "comment: ...".
    no_prefix.replace(no_prefix.find("\ntrusted comment: ") + 1, 17, "comment: ");
    std::string short_line = good;
    // Removes the last four characters of the line just before the trusted comment.
    short_line.erase(short_line.find("\ntrusted") - 4, 4);
    std::string tampered = good;
    // The signer's own comment is changed after signing, so only the check over the trusted
    // comment can catch it; 11 is the length of "timestamp:1".
    tampered.replace(tampered.find("timestamp:1"), 11, "timestamp:2");
    // Signed with the algorithm tag "Ex", which is neither "Ed" nor "ED".
    std::string unknown = MinisignSigner::b64(signer.signature_file(data, "c", "Ex"));
    auto key_file = signer.public_key_file();
    // The file ends in a newline, so searching back from size - 2 finds the newline before the
    // last line; keeping everything through it drops that final line.
    std::string three_lines = good.substr(0, good.rfind('\n', good.size() - 2) + 1);
    // The key text is trimmed of surrounding whitespace and CR/LF, but a leading '!' is rejected
    // at offset 0.
    const Case cases[] = {
        {"prehashed", MinisignSigner::b64(good), key, kData, ""},
        {"over the data", signer.sign(data, "c", "Ed"), key, kData, ""},
        {"spaces around the key", signer.sign(data), " \n" + key + "\r\n ", kData, ""},
        {"'!' in the key", signer.sign(data), "!" + key, kData,
         "the updater's public key could not be read: Invalid symbol 33, offset 0."},
        {"another key", signer.sign(data), other.public_key_text(), kData,
         no_match + std::string(kOtherKey)},
        {"missing comment prefix", MinisignSigner::b64(no_prefix), key, kData,
         unreadable + std::string(kInvalidMinisign)},
        {"short line", MinisignSigner::b64(short_line), key, kData,
         unreadable + std::string(kInvalidMinisign)},
        {"a line missing", MinisignSigner::b64(three_lines), key, kData,
         unreadable + std::string(kInvalidMinisign)},
        {"unknown algorithm", unknown, key, kData, unreadable + std::string(kUnsupportedAlgorithm)},
        {"tampered comment", MinisignSigner::b64(tampered), key, kData,
         no_match + std::string(kVerificationFailed)},
        {"flipped data byte", signer.sign(data), key, "the archive's bytez",
         no_match + std::string(kVerificationFailed)},
        {"not UTF-8", encode_base64(std::vector<uint8_t>{0xff, 'a'}), key, kData,
         unreadable + "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        auto r = verify_signature(MinisignSigner::bytes_of(c.data), c.signature, c.key, "bundle");
        if (c.expected.empty()) {
            // r.error() is only read when r failed.
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.expected) << c.name;
        }
    }
    // The trusted comment comes back as signed, tab included.
    auto ok = verify_signature(data, signer.sign(data, "timestamp:9\tversion:2"), key, "bundle");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->trusted_comment, "timestamp:9\tversion:2");

    // A key whose algorithm is not Ed25519.
    auto raw = decode_base64(key_file.substr(key_file.find('\n') + 1, 56));
    ASSERT_TRUE(raw);
    (*raw)[1] = 'x';
    // The edited key is rebuilt as a whole key file and then base64-encoded, which is the same
    // form public_key_text gives.
    auto bad_key = MinisignSigner::b64("untrusted comment: k\n" + encode_base64(*raw) + "\n");
    // The error text names the updater's key whatever label is passed.
    auto r = verify_signature(data, signer.sign(data), bad_key, "installer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "the updater's public key could not be read: " + std::string(kUnsupportedAlgorithm));
}

// A signature made by Debian's minisign tool passes; the tool's key file is taken as it is.
TEST(SignatureTest, MinisignToolSignatureVerifies) {
    // std::system returns non-zero when the shell cannot find the tool.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0)
        CORVANE_SKIP_OR_FAIL_UNDER_CI("minisign is not installed");
    const test::TempDir dir;
    auto file = dir / "bundle.zip";
    std::ofstream(file, std::ios::binary) << kData;
    // -G makes a key pair without a password (-W) into files pub and sec; -S then writes
    // bundle.zip.minisig with the given trusted comment.
    auto cmd = "cd '" + dir.path().string() +
               "' && minisign -G -W -p pub -s sec >/dev/null && "
               "minisign -S -s sec -m bundle.zip -t 'timestamp:1\tversion:1.2.3' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Both files are base64-encoded whole, exactly as the tool wrote them.
    auto r = verify_signature(MinisignSigner::bytes_of(kData),
                              MinisignSigner::b64(read(dir / "bundle.zip.minisig")),
                              MinisignSigner::b64(read(dir / "pub")), "bundle");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->trusted_comment, "timestamp:1\tversion:1.2.3");
}

TEST(SignatureTest, DecodeBase64TextTrimsAndNamesTheFault) {
    // Unicode and ASCII whitespace around the text are both trimmed before decoding.
    EXPECT_EQ(decode_base64_text("\xe2\x80\x83 aGk=\n").value(), "hi");  // U+2003 and ASCII
    EXPECT_EQ(decode_base64_text("aGk").error(), "Invalid padding");
    // The decoded bytes are also checked as UTF-8, and the fault is named by its index.
    EXPECT_EQ(decode_base64_text("wg==").error(), "incomplete utf-8 byte sequence from index 0");
}

TEST(VersionTest, ParseAndOrder) {
    // Build metadata may have leading zeros; pre-release numeric identifiers may not.
    for (const char* good : {"1.2.3", "0.0.0", "1.2.3-alpha.1", "1.2.3+build.007", "1.2.3-0a+x"})
        EXPECT_TRUE(parse_semver(good)) << good;
    // Rejects a leading "v", surrounding spaces, empty identifiers, underscores and a major one
    // past the 64-bit range.
    for (const char* bad :
         {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.3-a_b",
          " 1.2.3", "v1.2.3", "1.2.-3", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    // parse_version, unlike parse_semver, trims whitespace and any number of leading 'v'
    // characters.
    EXPECT_EQ(parse_version(" vv1.2.3\n").value().text(), "1.2.3");
    EXPECT_FALSE(parse_version("1.2"));
    // Ascending, build metadata last.
    const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
                           "1.0.0+2",     "1.0.0+10",      "1.0.0+a",
                           "1.0.1",       "1.1.0",         "2.0.0"};
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        auto a = parse_semver(order[i]).value(), b = parse_semver(order[i + 1]).value();
        EXPECT_LT(a, b) << order[i] << " < " << order[i + 1];
        EXPECT_NE(a, b);
    }
    EXPECT_EQ(parse_semver("1.0.0+b").value(), parse_semver("1.0.0+b").value());
}

class HeldInstallerTest : public ::testing::Test {
  protected:
    void SetUp() override {}

    // Writes kData, opens it read-only, and verifies it against a fresh signature with the given
    // comment and algorithm; size is the downloaded length the file must match.
    Result<void> check(const std::string& comment, const std::string& version,
                       uint64_t size = kData.size(), std::string_view algorithm = "ED") {
        auto path = dir / "held-setup.exe";
        EXPECT_TRUE(write_file_synced(path, MinisignSigner::bytes_of(kData)));
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto r = verify_held_installer(
            fd, size, signer.sign(MinisignSigner::bytes_of(kData), comment, algorithm), version,
            signer.public_key_text());
        ::close(fd);
        return r;
    }

    MinisignSigner signer;
    test::TempDir dir;
};

TEST_F(HeldInstallerTest, SizeSignatureAndSignedVersion) {
    struct Case {
        std::string comment, version, expected;
    };
    // The first "version:" field in the comment decides; a leading "v" on the expected version is
    // accepted, but spaces and build metadata are not dropped.
    const Case cases[] = {
        {"timestamp:1\tversion:1.17.0", "v1.17.0", ""},
        {"timestamp:1\tversion:1.17.0", "1.17.0+build",
         "the signature is for version 1.17.0, not 1.17.0+build"},
        {"version:1.17.0\tversion:1.18.0", "1.17.0", ""},
        {"version:1.18.0\tversion:1.17.0", "1.17.0",
         "the signature is for version 1.18.0, not 1.17.0"},
        {"version:1.17", "1.17", ""},
        {"version:1.17", "1.17.0", "the signature is for version 1.17, not 1.17.0"},
        {"version:1.17", " 1.17", "the signature is for version 1.17, not  1.17"},
        {"timestamp:1\tversion", "1.17.0", "the signature names no version"},
    };
    for (const auto& c : cases) {
        auto r = check(c.comment, c.version);
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << c.comment << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.comment;
            EXPECT_EQ(r.error(), c.expected);
        }
    }
    // A signature over the data itself (not its hash) is checked from the file too.
    EXPECT_TRUE(check("version:1.17.0", "1.17.0", kData.size(), "Ed"));
    EXPECT_EQ(check("version:1.17.0", "1.18.0", kData.size(), "Ed").error(),
              "the signature is for version 1.17.0, not 1.18.0");
    // The size is judged before the signature, which here would not hold.
    auto r = check("version:1.0.0", "1.0.0", kData.size() + 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the installer is 19 bytes, not the 20 that were downloaded");
    r = verify_held_installer(-1, 1, "", "1.0.0", "");
    ASSERT_FALSE(r);
    // rfind(..., 0) == 0 only checks that the error starts with this text.
    EXPECT_EQ(r.error().rfind("the installer could not be read: Bad file descriptor", 0), 0u);
}

TEST(OfferHelpersTest, SameOfferAndReason) {
    EXPECT_TRUE(same_held_offer(std::nullopt, std::nullopt));
    EXPECT_FALSE(same_held_offer(HeldOffer{"1.0.0", "s"}, std::nullopt));
    EXPECT_TRUE(same_held_offer(HeldOffer{"1.0.0", "s"}, HeldOffer{"1.0.0", "s"}));
    EXPECT_FALSE(same_held_offer(HeldOffer{"1.0.0", "s"}, HeldOffer{"1.0.0", "t"}));
    // Versions are compared as text, so "v1.0.0" is a different offer.
    EXPECT_FALSE(same_held_offer(HeldOffer{"1.0.0", "s"}, HeldOffer{"v1.0.0", "s"}));
    EXPECT_EQ(offer_change_reason(std::string("1.2.0")), "the feed now offers 1.2.0");
    EXPECT_EQ(offer_change_reason(std::nullopt), "the feed no longer offers it");
}

TEST(WriteFileSyncedTest, ReplacesWholeFileAndNamesFailure) {
    const test::TempDir dir;
    auto path = dir / "state.json.part";
    ASSERT_TRUE(write_file_synced(path, MinisignSigner::bytes_of("a longer first text")));
    // The shorter second write must replace the whole file, with no tail left from the first.
    ASSERT_TRUE(write_file_synced(path, MinisignSigner::bytes_of("short")));
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "short");
    auto r = write_file_synced(dir / "missing" / "x", MinisignSigner::bytes_of("x"));
    ASSERT_FALSE(r);
    // A missing parent directory fails with the OS error text and its number.
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane
