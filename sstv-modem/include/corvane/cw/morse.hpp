#pragma once
// The Morse table, and the sender that keys a text into tone samples.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>
#include "corvane/sstv/source.hpp"

namespace corvane::cw {

struct MorseEntry {
    std::string_view text;
    std::string_view pattern;
};

// The 56 entries in their fixed order (the decoder's reverse lookup uses it).
std::span<const MorseEntry> morse_table();

// The pattern of a text (upper-cased first), or nothing.
std::optional<std::string_view> morse_pattern(std::string_view text);

// The character of a pattern: the first entry in table order, except that
// "<KN>" wins over "("; "*" when no entry has it.
std::string_view morse_character(std::string_view pattern);

// Upper-cases one character as full Unicode upper-casing does for anything that
// can reach the table; other characters come back unchanged.
std::string upper_character(char32_t c);

struct Element {
    bool key_down;
    double duration;  // seconds
};

class MorseSender final : public sstv::SampleSource {
  public:
    // Fails with "WPM {}" or "spacing WPM {} against {}".
    static Result<MorseSender> create(std::string_view text, double wpm, double spacing_wpm,
                                      double pitch, double rate);

    // The total_seconds a sender of this text would have, counted without
    // building one (no memory grows with the text); the same failures.
    static Result<double> seconds_of(std::string_view text, double wpm, double spacing_wpm);

    Result<void> set_hold_share(double share);
    std::optional<std::size_t> fill(std::span<float> buffer) override;

    double total_seconds() const { return total_seconds_; }
    // UTF-16 offset of the character being keyed; readable from other threads.
    std::shared_ptr<const std::atomic<std::uint64_t>> progress() const { return progress_; }
    const std::vector<Element>& elements() const { return elements_; }
    const std::vector<std::uint64_t>& positions() const { return positions_; }

    // Fills the gaps with a quiet 2900 Hz tone when set.
    bool hold = false;

  private:
    MorseSender() = default;
    std::uint64_t length_of(std::size_t element) const;

    std::vector<Element> elements_;
    std::vector<std::uint64_t> positions_;
    std::shared_ptr<std::atomic<std::uint64_t>> progress_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    double pitch_ = 0;
    double rate_ = 0;
    double amplitude_ = 0.7;
    std::uint64_t text_length_ = 0;
    std::size_t index_ = 0;
    std::uint64_t sample_ = 0;
    std::uint64_t samples_ = 0;
    double phase_ = 0;
    double edge_ = 0;
    double total_seconds_ = 0;
    double hold_share_ = 0.1;
    double hold_phase_ = 0;
};

}  // namespace corvane::cw
