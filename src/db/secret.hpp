/*
 * Move-only holders for key bytes and key text that zero their storage before letting it go.
 * clear() wipes the current contents and then empties the holder; the destructor and move
 * assignment both call it first. Copies are deleted, so the only way to hand a key on is to move
 * it.
 */
#pragma once
// Buffers for key material: move-only, wiped when they go.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Overwrites memory in a way the compiler may not drop.
void wipe(void* data, size_t size);

class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    // A vector's move constructor leaves the source empty, so the source holds nothing left to
    // wipe.
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    // Wipes this holder's own bytes before taking the other's; the self-check keeps a self-move
    // from wiping the bytes it would keep.
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { clear(); }

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    std::span<const uint8_t> span() const { return bytes_; }
    void clear() {
        wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

  private:
    std::vector<uint8_t> bytes_;
};

class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    // Wipes the source after the move: a short string can be copied rather than moved, leaving the
    // text behind in the source.
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            clear();
            text_ = std::move(other.text_);
            other.clear();
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { clear(); }

    std::string_view view() const { return text_; }
    size_t size() const { return text_.size(); }
    // For building a statement in place; the caller wipes what it builds.
    std::string& text() { return text_; }
    // Wipes before clearing, since clear() sets the length that wipe needs to zero.
    void clear() {
        wipe(text_.data(), text_.size());
        text_.clear();
    }

  private:
    std::string text_;
};

}  // namespace corvane
