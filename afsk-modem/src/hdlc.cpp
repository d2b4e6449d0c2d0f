#include "afsk/hdlc.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "afsk/ax25.hpp"

namespace afsk {

Decoder::Decoder(const ModemConfig& config)
    : single_flips(config.single_flips),
      pair_flips(config.pair_flips),
      triple_flips(config.triple_flips),
      max_tries(config.repair_max_tries),
      min_open_flags(config.min_open_flags),
      repair(config.repair),
      repair_min_confidence(config.repair_min_confidence),
      repair_far(config.repair_far),
      text_position(config.repair_text_position),
      realign(config.realign_flags),
      erasure_tries(config.erasure_tries),
      fx25_receive(config.fx25_receive) {}

std::optional<std::vector<uint8_t>> redecode(Decoder& d, size_t count) {
    count = std::min<size_t>(count, d.saved);
    bool prev = d.flag_level;
    uint32_t ones = 0;
    uint32_t bits = 0;
    uint8_t byte = 0;
    size_t len = 0;
    for (size_t i = 0; i < count; ++i) {
        bool level = d.saved_levels[i] != 0;
        bool bit = level == prev;
        prev = level;
        if (bit) {
            if (++ones == 6) return std::nullopt;
        } else {
            if (ones == 5) {
                ones = 0;
                continue;
            }
            ones = 0;
        }
        byte = static_cast<uint8_t>((bit ? 0x80 : 0) | (byte >> 1));
        if (++bits == 8) {
            if (len == Decoder::kMaxFrame) return std::nullopt;
            d.redecoded[len++] = byte;
            bits = 0;
            byte = 0;
        }
    }
    if (bits != 0 || len <= 17) return std::nullopt;
    if (!ax25_fcs_ok(d.redecoded.data(), len)) return std::nullopt;
    if (!ax25_address_ok(d.redecoded.data(), len - 2)) return std::nullopt;
    return std::vector<uint8_t>(d.redecoded.begin(), d.redecoded.begin() + (len - 2));
}

namespace {

constexpr uint32_t kFcsCoveredBits = 16;

// A candidate's key is the XOR of a random word per level set high, after
// one for the flag level and the count: inverting levels XORs in theirs.
// Distinct level sequences collide about once in 2^64.
uint64_t level_key(uint64_t i) {
    uint64_t z = i + 0x9E3779B97F4A7C15ull;  // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The key of the first count saved levels as read.
uint64_t reading_key(const Decoder& d, size_t count) {
    // The levels that decide the candidate's bytes: those before the
    // closing flag and the level before the first.
    uint64_t key = level_key(0xF1A6000000000000ull + count * 2 + (d.flag_level ? 1 : 0));
    for (size_t i = 0; i < count; ++i) {
        if (d.saved_levels[i] != 0) key ^= level_key(i);
    }
    return key;
}

// Inverted levels this far apart change the stuffing of separate runs of ones.
constexpr uint32_t kApart = 10;

struct Repair {
    std::vector<uint8_t> bytes;
    uint32_t stretch = 0;
    uint32_t window = 0;
    float doubt = 0.0f;
    uint32_t spread = 0;
    float weight = 0.0f;
    std::vector<uint32_t> changes;
    uint32_t tries = 0;
    std::vector<uint32_t> flips;
};

// Where the repaired frame (len bytes with its FCS, in redecoded) differs
// from the decoder's own reading.
std::vector<uint32_t> changed_bits(const Decoder& d, size_t len) {
    std::vector<uint32_t> changes;
    if (len != d.frame_len) return changes;
    for (uint32_t i = 0; i < len; ++i) {
        const unsigned x = d.redecoded[i] ^ d.frame[i];
        for (uint32_t b = 0; b < 8; ++b) {
            if (x >> b & 1) changes.push_back(i * 8 + b);
        }
    }
    // A shifted run of bits (a stuffed bit gained or lost) changes many.
    if (changes.size() > 32) changes.clear();
    return changes;
}

bool flip_and_try(Decoder& d, std::initializer_list<uint32_t> positions, size_t count,
                  std::optional<Repair>& result) {
    for (uint32_t p : positions)
        d.saved_levels[p] ^= 1;
    auto r = redecode(d, count);
    for (uint32_t p : positions)
        d.saved_levels[p] ^= 1;
    if (!r) return false;
    if (!ax25_repair_ok(r->data(), r->size())) return false;
    Repair found;
    found.changes = changed_bits(d, r->size() + 2);
    // Every bit no more certain than the inverted ones might have been the
    // damage instead; a level error spoils its own bit and the next.
    float most = 0.0f;
    float weight = 0.0f;
    uint32_t first = std::numeric_limits<uint32_t>::max();
    uint32_t last = 0;
    for (uint32_t p : positions) {
        most = std::max(most, d.saved_conf[p]);
        weight += d.saved_conf[p];
        first = std::min(first, p);
        last = std::max(last, p);
    }
    const uint32_t spread = last - first + 2;
    // Within 16 bits the FCS tells every change from the frame sent; beyond
    // that it passes one wrong frame in 65536.
    if (!d.repair_far && spread > kFcsCoveredBits) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (d.saved_conf[i] <= most) {
            first = std::min(first, i);
            last = std::max(last, i);
        }
    }
    // Readings that differ from this one only at levels this doubtful read
    // every bit alike from the first 0 bit after them on, where stuffing
    // starts afresh: a stuffed bit gained in one and lost in the other
    // would leave them a bit or two apart, never whole bytes. What they
    // make of the frame differs only from the first doubtful level to there.
    uint32_t settled = last + 2;
    while (settled < count && (d.saved_levels[settled] == d.saved_levels[settled - 1]))
        ++settled;
    found.window = std::min<uint32_t>(settled, static_cast<uint32_t>(count) - 1) - first + 1;
    found.bytes = std::move(*r);
    found.stretch = last - first + 2;
    found.doubt = most;
    found.spread = spread;
    found.weight = weight;
    result = std::move(found);
    return true;
}

// The FCS is linear in the frame's bits: inverting a set of levels that
// changes no stuffing changes the FCS check by the sum of what inverting
// each level alone changes it by. Repair then decodes again only the sets
// whose change passes the check, and the sets whose stuffing differs.
class FcsModel {
  public:
    FcsModel(const Decoder& d, size_t count) : count_(count), payload_(count + 1, kStuffed) {
        // The levels as read, into bits and through destuffing.
        bits_.resize(count + 1);
        ones_.resize(count + 1);
        bool prev = d.flag_level;
        uint32_t ones = 0;
        uint32_t out = 0;
        uint16_t crc = 0xFFFF;
        bool valid = true;
        for (size_t i = 0; i < count; ++i) {
            const bool level = d.saved_levels[i] != 0;
            const bool bit = level == prev;
            prev = level;
            bits_[i] = bit;
            ones_[i] = static_cast<uint8_t>(std::min<uint32_t>(ones, 6));
            if (bit) {
                if (++ones == 6) valid = false;
            } else {
                if (ones == 5) {
                    ones = 0;
                    continue;
                }
                ones = 0;
            }
            payload_[i] = out++;
            crc = step(static_cast<uint16_t>(crc ^ (bit ? 1 : 0)));
        }
        // As redecode: whole bytes, more than the addresses and FCS, no longer
        // than a decoder keeps.
        out_ = out;
        valid_ = valid;
        length_ok_ = valid && out % 8 == 0 && out / 8 > 17 && out / 8 <= Decoder::kMaxFrame;
        if (length_ok_) {
            bytes_.assign(out / 8, 0);
            for (size_t i = 0; i < count; ++i) {
                if (payload_[i] != kStuffed && bits_[i] != 0)
                    bytes_[payload_[i] / 8] |= static_cast<uint8_t>(1u << (payload_[i] % 8));
            }
        }
        target_ = static_cast<uint16_t>(crc ^ kGoodResidue);
        // What inverting payload bit j changes: j's effect on the register,
        // carried through every later bit.
        syndrome_.resize(out);
        uint16_t x = 0x8408;
        for (size_t j = out; j-- > 0;) {
            syndrome_[j] = x;
            x = step(x);
        }
    }

    // What inverting the levels `at` (ascending) does: the check's change
    // while every stuffed bit stays where it was.
    struct Change {
        bool abort = false;    // a run of six ones
        bool shifted = false;  // a stuffed bit came, went or moved
        int moved = 0;         // stuffed bits gained less stuffed bits lost
        uint16_t check = 0;
    };
    Change change(const uint32_t* at, size_t size) const {
        Change c;
        // A reading with a run of six ones is left to decoding.
        if (!valid_ || size == 0 || at[size - 1] + 1 >= count_) {
            c.shifted = true;
            return c;
        }
        // Level i sets bit i (with the level before) and bit i + 1.
        const uint32_t last = at[size - 1] + 1;
        uint32_t ones = ones_[at[0]];
        size_t next = 0;
        for (size_t k = at[0]; k < count_; ++k) {
            bool flipped = false;
            while (next < size && at[next] + 1 < k)
                ++next;
            for (size_t m = next; m < size && at[m] <= k; ++m)
                flipped = flipped != (at[m] == k || at[m] + 1 == k);
            // Past the inverted bits, once the run of ones agrees again, so
            // does everything after.
            if (k > last && ones == ones_[k]) break;
            const bool bit = bits_[k] != flipped;
            bool stuffed = false;
            if (bit) {
                if (++ones == 6) {
                    c.abort = true;
                    return c;
                }
            } else {
                stuffed = ones == 5;
                ones = 0;
            }
            const bool was = payload_[k] == kStuffed;
            if (stuffed != was) {
                c.moved += stuffed ? 1 : -1;
                c.shifted = true;
            }
            if (!stuffed && !was && !c.shifted && flipped) c.check ^= syndrome_[payload_[k]];
        }
        return c;
    }
    // Whether redecoding must fail with `moved` stuffed bits gained: the
    // frame is no longer whole bytes, or no longer fits.
    bool must_fail(int moved) const {
        const int64_t bits = static_cast<int64_t>(out_) - moved;
        return !(bits % 8 == 0 && bits / 8 > 17 && bits / 8 <= int64_t{Decoder::kMaxFrame});
    }
    bool length_ok() const { return length_ok_; }
    // What the frame that inverting the levels `at` makes, where that moves
    // no stuffed bit and leaves whole bytes, is to repair: without the
    // addresses, control and protocol bytes it asks of a frame
    // (ax25_repair_ok), nothing; with them but, where `text`, with an APRS
    // position that does not read as one or another protocol byte to an
    // APRS destination, a frame that never stands; else a frame.
    enum class Kind { none, never_stands, frame };
    Kind kind(const uint32_t* at, size_t size, bool text) const {
        auto invert = [&] {
            for (size_t a = 0; a < size; ++a) {
                // Level i sets bit i (with the level before) and bit i + 1.
                for (size_t k = at[a]; k <= at[a] + 1 && k < count_; ++k) {
                    if (payload_[k] != kStuffed)
                        bytes_[payload_[k] / 8] ^= static_cast<uint8_t>(1u << (payload_[k] % 8));
                }
            }
        };
        invert();
        const uint8_t* b = bytes_.data();
        const size_t n = bytes_.size() - 2;
        const Kind k = !ax25_repair_ok(b, n) ? Kind::none
                       : text && !(ax25_position_ok(b, n) && ax25_aprs_protocol_ok(b, n))
                           ? Kind::never_stands
                           : Kind::frame;
        invert();
        return k;
    }
    uint16_t target() const { return target_; }

  private:
    static constexpr uint32_t kStuffed = std::numeric_limits<uint32_t>::max();
    static constexpr uint16_t kGoodResidue = 0xF0B8;
    static uint16_t step(uint16_t c) {
        return static_cast<uint16_t>((c & 1) != 0 ? (c >> 1) ^ 0x8408 : c >> 1);
    }
    size_t count_;
    std::vector<uint32_t> payload_;  // each bit's place in the frame, or kStuffed
    std::vector<uint8_t> bits_;
    std::vector<uint8_t> ones_;  // the run of ones before each bit
    std::vector<uint16_t> syndrome_;
    // The frame as read, FCS included, where it is whole bytes; inverted
    // and restored in place to check a change.
    mutable std::vector<uint8_t> bytes_;
    bool length_ok_ = false;
    bool valid_ = false;  // no run of six ones
    uint32_t out_ = 0;    // bits after destuffing
    uint16_t target_ = 0;
};

// Inverts the least certain bits one, two and three at a time, the likeliest
// set first.
std::optional<Repair> try_repair(Decoder& d) {
    const size_t n = d.saved;
    const size_t k = std::min<size_t>(n - 9, d.single_flips);
    d.repair_tried = 0;
    if (k == 0) return std::nullopt;
    std::vector<uint32_t> cand;
    cand.reserve(k);
    // The least certain bit that repair will not try.
    float untried = std::numeric_limits<float>::infinity();
    for (uint32_t i = 0; i + 10 <= n; ++i) {
        float c = d.saved_conf[i];
        if (cand.size() == k && !(c < d.saved_conf[cand.back()])) {
            untried = std::min(untried, c);
            continue;
        }
        // After any equal entries, so that earlier bits stay first among equals.
        auto at = std::upper_bound(cand.begin(), cand.end(), c,
                                   [&](float v, uint32_t idx) { return v < d.saved_conf[idx]; });
        const auto pos = at - cand.begin();
        if (cand.size() == k) {
            untried = std::min(untried, d.saved_conf[cand.back()]);
            cand.pop_back();
        }
        cand.insert(cand.begin() + pos, i);
    }
    // With more doubtful bits than repair tries, the damage most likely lies
    // outside the candidates, and a frame that passes the 16-bit FCS after a
    // few flips is far more often a lucky wrong one than the frame sent.
    if (untried < d.repair_min_confidence) return std::nullopt;
    // A bit's confidence grows with the log-likelihood that it was read
    // right, so the summed confidences of a set of bits rank how likely that
    // set was the damage. Trying the sets in that order makes the first that
    // passes the FCS the likeliest of them all: one fairly sure bit that
    // passes by chance no longer beats the two weak bits that were wrong.
    struct Flips {
        float weight;
        uint8_t size;
        std::array<uint32_t, 3> at;
    };
    std::vector<Flips> sets;
    const size_t kp = std::min<size_t>(cand.size(), d.pair_flips);
    const size_t kt = std::min<size_t>(cand.size(), d.triple_flips);
    sets.reserve(cand.size() + kp * kp / 2 + kt * kt * kt / 6);
    const auto conf = [&](uint32_t i) { return d.saved_conf[i]; };
    for (uint32_t a : cand)
        sets.push_back(Flips{conf(a), 1, {a, 0, 0}});
    for (size_t i = 0; i < kp; ++i) {
        for (size_t j = i + 1; j < kp; ++j)
            sets.push_back(Flips{conf(cand[i]) + conf(cand[j]), 2, {cand[i], cand[j], 0}});
    }
    for (size_t i = 0; i < kt; ++i) {
        for (size_t j = i + 1; j < kt; ++j) {
            for (size_t l = j + 1; l < kt; ++l) {
                sets.push_back(Flips{
                    conf(cand[i]) + conf(cand[j]) + conf(cand[l]), 3, {cand[i], cand[j], cand[l]}});
            }
        }
    }
    // Among equals the fewer inverted bits first, then the order above.
    std::stable_sort(sets.begin(), sets.end(), [](const Flips& a, const Flips& b) {
        return a.weight < b.weight || (a.weight == b.weight && a.size < b.size);
    });
    const size_t count = n - 8;
    const FcsModel model(d, count);
    std::vector<FcsModel::Change> change(cand.size());
    for (size_t i = 0; i < cand.size(); ++i)
        change[i] = model.change(&cand[i], 1);
    const uint64_t base = reading_key(d, count);
    std::optional<Repair> r;
    uint32_t tries = 0;  // sets that could have passed the FCS
    uint32_t sets_tried = 0;
    for (const Flips& s : sets) {
        if (d.max_tries != 0 && sets_tried == d.max_tries) break;
        if (!d.repair_far && s.size > 1 &&
            *std::max_element(s.at.begin(), s.at.begin() + s.size) -
                    *std::min_element(s.at.begin(), s.at.begin() + s.size) + 2 >
                kFcsCoveredBits)
            continue;
        ++sets_tried;
        // Levels far enough apart that their stuffing cannot meet add their
        // changes; closer ones are followed together.
        std::array<uint32_t, 3> at = s.at;
        for (size_t a = 1; a < s.size; ++a) {
            for (size_t b = a; b > 0 && at[b] < at[b - 1]; --b)
                std::swap(at[b], at[b - 1]);
        }
        FcsModel::Change sum;
        size_t from = 0;
        for (size_t a = 1; a <= s.size; ++a) {
            if (a < s.size && at[a] - at[a - 1] < kApart) continue;
            const FcsModel::Change c =
                a - from == 1 ? change[static_cast<size_t>(
                                    std::find(cand.begin(), cand.end(), at[from]) - cand.begin())]
                              : model.change(&at[from], a - from);
            sum.abort = sum.abort || c.abort;
            sum.shifted = sum.shifted || c.shifted;
            sum.moved += c.moved;
            sum.check ^= c.check;
            from = a;
        }
        // A set that makes a run of six ones, leaves the frame short of
        // whole bytes or makes addresses no station sends fails whatever
        // its FCS: it is no chance of a lucky pass, and the bound does not
        // count it.
        if (sum.abort || (sum.moved != 0 && model.must_fail(sum.moved)) ||
            (!sum.shifted && !model.length_ok()))
            continue;
        const auto kind =
            sum.shifted ? FcsModel::Kind::frame : model.kind(at.data(), s.size, d.text_position);
        if (kind == FcsModel::Kind::none) continue;
        // Nor does one whose frame the receiver would never let stand (see
        // ModemConfig::repair_text_position): should it pass, it only
        // contests others.
        const bool counted = kind == FcsModel::Kind::frame;
        if (counted) {
            d.repair_tried = ++tries;
            ++d.checked;
            if (d.keys.size() < Decoder::kKeptCandidates) {
                uint64_t key = base;
                for (size_t a = 0; a < s.size; ++a)
                    key ^= level_key(s.at[a]);
                d.keys.push_back(key);
            }
        }
        // Where stuffing moved within whole bytes only decoding tells.
        if (!sum.shifted && sum.check != model.target()) continue;
        const bool found = s.size == 1   ? flip_and_try(d, {s.at[0]}, count, r)
                           : s.size == 2 ? flip_and_try(d, {s.at[0], s.at[1]}, count, r)
                                         : flip_and_try(d, {s.at[0], s.at[1], s.at[2]}, count, r);
        if (found) {
            // One that could not stand still names a count of its own.
            r->tries = counted ? tries : tries + 1;
            r->flips.assign(s.at.begin(), s.at.begin() + s.size);
            return r;
        }
    }
    return std::nullopt;
}

DeliveredFrame repaired_frame(Repair&& r) {
    DeliveredFrame f;
    f.bytes = std::move(r.bytes);
    f.repaired = true;
    f.repair_stretch = r.stretch;
    f.repair_window = r.window;
    f.repair_doubt = r.doubt;
    f.repair_spread = r.spread;
    f.repair_weight = r.weight;
    f.repair_changes = std::move(r.changes);
    f.repair_tries = r.tries;
    f.repair_levels = std::move(r.flips);
    return f;
}

// The reading decoded and, when `repair`, repaired as if its frame began a
// byte later or ended a byte earlier: where noise spoilt the last flag
// before a frame, it opened on the flag before and read the spoilt one as
// its first byte; where noise spoilt its closing flag, it read on to the
// next one. The saved levels are left as they were.
std::optional<DeliveredFrame> realigned(Decoder& d, bool repair) {
    const size_t n = d.saved;
    if (n < 152 + 16) return std::nullopt;
    const bool flag_level = d.flag_level;
    const uint64_t frame_len = d.frame_len;
    // No reading of its own to compare a repair with.
    d.frame_len = 0;
    // Every set repair tried on this reading was a chance of a lucky FCS.
    uint32_t tried = repair ? d.repair_tried : 0;
    std::optional<DeliveredFrame> found;
    auto attempt = [&] {
        if (auto bytes = redecode(d, d.saved - 8)) {
            found.emplace();
            found->bytes = std::move(*bytes);
            found->realigned = true;
        } else if (repair) {
            if (auto r = try_repair(d)) {
                found = repaired_frame(std::move(*r));
                found->repair_tries += tried;
                found->realigned = true;
                // The reading a byte longer is the other frame it may be.
                found->repair_window = std::numeric_limits<uint32_t>::max();
            } else {
                tried += d.repair_tried;
            }
        }
    };
    auto& lv = d.saved_levels;
    auto& cf = d.saved_conf;
    std::array<uint8_t, 8> kept_levels{};
    std::array<float, 8> kept_conf{};
    // The first byte out.
    std::copy_n(lv.begin(), 8, kept_levels.begin());
    std::copy_n(cf.begin(), 8, kept_conf.begin());
    std::copy(lv.begin() + 8, lv.begin() + static_cast<std::ptrdiff_t>(n), lv.begin());
    std::copy(cf.begin() + 8, cf.begin() + static_cast<std::ptrdiff_t>(n), cf.begin());
    d.flag_level = kept_levels[7] != 0;
    d.saved = n - 8;
    attempt();
    std::copy_backward(lv.begin(), lv.begin() + static_cast<std::ptrdiff_t>(n - 8),
                       lv.begin() + static_cast<std::ptrdiff_t>(n));
    std::copy_backward(cf.begin(), cf.begin() + static_cast<std::ptrdiff_t>(n - 8),
                       cf.begin() + static_cast<std::ptrdiff_t>(n));
    std::copy_n(kept_levels.begin(), 8, lv.begin());
    std::copy_n(kept_conf.begin(), 8, cf.begin());
    d.flag_level = flag_level;
    if (!found) {
        // The last byte before the closing flag out.
        const auto last = static_cast<std::ptrdiff_t>(n - 16);
        const auto flag = static_cast<std::ptrdiff_t>(n - 8);
        std::copy_n(lv.begin() + last, 8, kept_levels.begin());
        std::copy_n(cf.begin() + last, 8, kept_conf.begin());
        std::copy_n(lv.begin() + flag, 8, lv.begin() + last);
        std::copy_n(cf.begin() + flag, 8, cf.begin() + last);
        d.saved = n - 8;
        attempt();
        std::copy_n(lv.begin() + last, 8, lv.begin() + flag);
        std::copy_n(cf.begin() + last, 8, cf.begin() + flag);
        std::copy_n(kept_levels.begin(), 8, lv.begin() + last);
        std::copy_n(kept_conf.begin(), 8, cf.begin() + last);
    }
    d.saved = n;
    d.frame_len = frame_len;
    return found;
}

// A reading that repairs into one frame and, a byte within its flags, into
// another: where noise spoilt a closing flag and the decoder read on to the
// next one, the frame sent, its FCS and the spoilt flag's byte can pass the
// FCS as a frame a byte longer once repair mends damage elsewhere, and every
// decoder that shares the damage finds that same wrong frame. One of the
// two passed by chance; the frame a byte within the flags, if the reading
// gives one, is returned, to contest the repair only.
std::optional<DeliveredFrame> realigned_rival(Decoder& d, const DeliveredFrame& repaired) {
    if (!d.realign) return std::nullopt;
    const uint32_t tried = d.repair_tried;
    auto other = realigned(d, true);
    d.repair_tried = tried;
    if (!other || other->bytes == repaired.bytes) return std::nullopt;
    other->rival_only = true;
    return other;
}

void close_frame(Decoder& d, std::vector<DeliveredFrame>& out) {
    d.checked = 0;
    d.keys.clear();
    d.reading = d.saved > 8 && d.saved < Decoder::kMaxSaved ? reading_key(d, d.saved - 8) : 0;
    if (ax25_fcs_ok(d.frame.data(), d.frame_len)) {
        DeliveredFrame f;
        f.bytes.assign(d.frame.begin(), d.frame.begin() + (d.frame_len - 2));
        out.push_back(std::move(f));
        return;
    }
    if (!may_repair(d)) return;
    if (d.repair && d.saved > 151 && d.saved <= Decoder::kMaxSaved - 1) {
        if (auto r = try_repair(d)) {
            out.push_back(repaired_frame(std::move(*r)));
            // Both go to the rivals, where each contests the other.
            if (auto other = realigned_rival(d, out.back())) out.push_back(std::move(*other));
            return;
        }
        if (d.realign) {
            if (auto f = realigned(d, true)) {
                out.push_back(std::move(*f));
                return;
            }
        }
    }
    if (!d.carrier) return;
    if (d.fx.block_code != nullptr && d.fx.block_start < d.frame_start) {
        ++d.fx.pending_fcs;
    } else {
        ++d.fcs_failures;
    }
}

}  // namespace

bool may_repair(const Decoder& d) {
    const auto start = static_cast<int64_t>(d.frame_start);
    const bool inside_fx25 = start >= d.fx.span_start && start <= d.fx.span_end;
    return (d.carrier || d.flags_at_start >= d.min_open_flags) && !inside_fx25;
}

std::optional<DeliveredFrame> decode_saved(Decoder& d, bool repair) {
    d.checked = 0;
    d.keys.clear();
    d.reading = 0;
    const size_t n = d.saved;
    if (n < 9 || n > Decoder::kMaxSaved - 1) return std::nullopt;
    d.reading = reading_key(d, n - 8);
    if (auto bytes = redecode(d, n - 8)) {
        DeliveredFrame f;
        f.bytes = std::move(*bytes);
        return f;
    }
    // No reading of its own to compare a repair with.
    d.frame_len = 0;
    if (!repair || !d.repair || n <= 151) return std::nullopt;
    if (auto r = try_repair(d)) {
        DeliveredFrame f = repaired_frame(std::move(*r));
        if (realigned_rival(d, f)) return std::nullopt;
        return f;
    }
    if (d.realign) return realigned(d, true);
    return std::nullopt;
}

namespace {

void open_frame(Decoder& d, bool level) {
    d.in_frame = true;
    d.ones = 0;
    d.byte_bits = 0;
    d.byte = 0;
    d.frame_len = 0;
    d.saved = 0;
    d.flag_level = level;
    d.flags_at_start = d.flags_in_row;
    d.frame_start = d.bit_count;
}

inline void append_bit(Decoder& d, uint32_t bit) {
    d.byte = static_cast<uint8_t>((bit << 7) | (d.byte >> 1));
    if (++d.byte_bits < 8) return;
    if (d.carrier) ++d.activity;
    if (d.frame_len > Decoder::kMaxFrame - 1) {
        d.in_frame = false;
    } else {
        d.frame[d.frame_len++] = d.byte;
    }
    d.byte = 0;
    d.byte_bits = 0;
}

}  // namespace

void decode_bit(Decoder& d, bool level, float c, std::vector<DeliveredFrame>& out) {
    ++d.bit_count;
    const bool bit = level == d.last_level;
    d.last_level = level;
    if (d.fx25_receive) fx25_bit(d, bit, c, out);
    d.prev_conf = c;
    d.shift = static_cast<uint8_t>((bit ? 0x80 : 0) | (d.shift >> 1));
    const uint32_t since = d.bits_since_flag;
    if (d.bits_since_flag != std::numeric_limits<uint32_t>::max()) ++d.bits_since_flag;
    if (d.in_frame && d.saved < Decoder::kMaxSaved) {
        d.saved_levels[d.saved] = level ? 1 : 0;
        d.saved_conf[d.saved] = c;
        ++d.saved;
    }
    if (d.shift == 0x7E) {
        d.flags_in_row = since == 7 ? d.flags_in_row + 1 : 1;
        d.bits_since_flag = 0;
        if (d.flags_in_row > 3) {
            d.carrier = true;
            ++d.activity;
        }
        if (d.in_frame && d.frame_len > 17) close_frame(d, out);
        open_frame(d, level);
        return;
    }
    if (!bit) {
        // Some transmitters leave out the first transition of the flag that
        // follows an FX.25 block, and it arrives as seven ones and a zero.
        // Right after a block or after the abort that ended a carrier, such
        // a run opens a frame; its FCS decides the rest.
        const bool cut_flag =
            d.ones >= 7 &&
            (d.carrier_aborted || (d.fx.block_end != 0 && d.bit_count - d.fx.block_end <= 16));
        d.carrier_aborted = false;
        if (cut_flag) {
            d.flags_in_row = 1;
            d.bits_since_flag = 0;
            open_frame(d, level);
            return;
        }
        if (d.ones != 5 && d.in_frame) append_bit(d, 0);
        d.ones = 0;
        return;
    }
    if (++d.ones > 6) {
        if (d.ones == 7) d.carrier_aborted = d.carrier;
        d.in_frame = false;
        d.carrier = false;
        d.flags_in_row = 0;
    } else if (d.in_frame) {
        append_bit(d, 1);
    }
}

}  // namespace afsk
