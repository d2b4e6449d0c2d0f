#include "afsk/receiver.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "afsk/ax25.hpp"
#include "afsk/fx25.hpp"
#include "afsk/kiss.hpp"
#include "fatal.hpp"

namespace afsk {

namespace {

constexpr size_t kGuessVotes = 3;
// Decoders that must find an unrepaired binary APRS frame where all of them
// read it through one filter.
constexpr size_t kOneFilterCutVotes = 3;

uint64_t frame_hash(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (uint8_t b : bytes)
        h = (h ^ b) * 0x100000001b3ull;
    return h ^ bytes.size();
}

}  // namespace

RivalCheck::Heard RivalCheck::place(const DeliveredFrame& f, size_t front_end) const {
    // The bytes and FCS without stuffing or flags: never longer than on the
    // air. An FX.25 frame closes at the end of its check bytes, and the plain
    // reading of the same frame lies anywhere in its block.
    const size_t bits =
        f.fx25 != nullptr ? 64 + static_cast<size_t>(f.fx25->n) * 8 : (f.bytes.size() + 2) * 8;
    const auto len = static_cast<uint64_t>(static_cast<double>(bits) * bit_);
    // A rival only contests: like a combined frame, it is no vote.
    return Heard{f.at > len ? f.at - len : 0, f.at, frame_hash(f.bytes), front_end, guess(f),
                 f.combined || f.rival_only};
}

void RivalCheck::heard(const DeliveredFrame& f, size_t front_end) {
    heard_.push_back(place(f, front_end));
    Heard& h = heard_.back();
    h.decoder = f.decoder;
    h.repaired = f.repaired;
    h.opened = f.opened;
    if (f.repaired) {
        h.changes = f.repair_changes;
        h.tries = f.repair_tries;
        h.doubt = f.repair_doubt;
        h.spread = f.repair_spread;
        h.realigned = f.realigned;
    }
}

uint64_t RivalCheck::candidates(const DeliveredFrame& f) const {
    return f.fx25 != nullptr ? 0 : candidates(f.opened, f.at, f.repaired ? f.repair_tries : 0);
}

uint64_t RivalCheck::candidates(uint64_t opened, uint64_t at, uint32_t tries) const {
    if (tries > Decoder::kKeptCandidates) return tries;
    std::vector<uint64_t> keys;
    uint64_t unkept = 0;  // sets checked whose keys were not kept
    for (const FrameSpan& c : closes_) {
        if (!same_flag(c.opened, opened) && !same_flag(c.closed, at)) continue;
        // A frame that passed unrepaired is one of the readings checked.
        if (tries == 0 && c.reading != 0) keys.push_back(c.reading);
        const uint32_t counted = std::min(c.checked, tries);
        const size_t kept = std::min<size_t>(counted, c.keys.size());
        keys.insert(keys.end(), c.keys.begin(), c.keys.begin() + static_cast<std::ptrdiff_t>(kept));
        unkept += counted - kept;
    }
    std::sort(keys.begin(), keys.end());
    const auto distinct =
        static_cast<uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
    return std::max<uint64_t>(distinct + unkept, tries);
}

bool RivalCheck::independent(const DeliveredFrame& f, size_t front_end,
                             bool other_front_end) const {
    if (f.combined || (f.repaired && f.repair_changes.empty())) return false;
    const Heard me = place(f);
    for (const Heard& x : heard_) {
        if (x.hash != me.hash || x.combined || !overlap(x, me)) continue;
        if (other_front_end ? x.front_end == front_end
                            : x.front_end == front_end && x.decoder == f.decoder)
            continue;
        // Only a reading that could stand by itself is a second one.
        if (!stands_alone(x)) continue;
        if (!x.repaired) return true;
        if (x.changes.empty()) continue;
        const bool shared = std::any_of(x.changes.begin(), x.changes.end(), [&](uint32_t b) {
            return std::find(f.repair_changes.begin(), f.repair_changes.end(), b) !=
                   f.repair_changes.end();
        });
        if (!shared) return true;
    }
    return false;
}

size_t RivalCheck::agreeing(const DeliveredFrame& f, size_t front_end) const {
    if (f.repair_changes.empty() || filter_.empty()) return 0;
    std::vector<size_t> seen;
    for (const FrameReading& r : readings_) {
        const size_t id = filter_[r.front_end];
        if (id == filter_[front_end] || r.bytes.size() != f.bytes.size() + 2 ||
            (!same_flag(r.opened, f.opened) && !same_flag(r.closed, f.at)) ||
            std::find(seen.begin(), seen.end(), id) != seen.end())
            continue;
        // The FCS bits a repair changed are the reading's own check.
        const bool agrees =
            std::all_of(f.repair_changes.begin(), f.repair_changes.end(), [&](uint32_t b) {
                return b / 8 >= f.bytes.size() ||
                       ((r.bytes[b / 8] ^ f.bytes[b / 8]) >> (b % 8) & 1) == 0;
            });
        if (agrees) seen.push_back(id);
    }
    return seen.size();
}

bool RivalCheck::stands_alone(const Heard& x) const {
    if (x.combined) return false;
    if (!x.repaired) return true;
    RepairBound b{candidates(x.opened, x.at, x.tries), x.doubt, x.spread, false};
    if (!x.changes.empty()) {
        const auto [first, last] = std::minmax_element(x.changes.begin(), x.changes.end());
        b.changed = *last - *first + 1;
    }
    b.far_shifted = far_shifted_ && !x.realigned;
    return b.alone();
}

bool RivalCheck::contradicted(const DeliveredFrame& f) const {
    const Heard me = place(f);
    for (const Heard& x : heard_) {
        if (x.hash == me.hash && x.repaired && !x.combined && overlap(x, me) && !stands_alone(x))
            return true;
    }
    return false;
}

bool RivalCheck::contested(const DeliveredFrame& f) const {
    const Heard me = place(f);
    for (const Heard& x : heard_) {
        if (x.hash != me.hash && !x.guess && overlap(x, me)) return true;
    }
    return false;
}

size_t RivalCheck::votes(uint64_t hash, const Heard& f) const {
    size_t n = 0;
    for (const Heard& x : heard_)
        n += x.hash == hash && !x.combined && overlap(x, f) ? 1 : 0;
    return n;
}

size_t RivalCheck::votes(const DeliveredFrame& f) const {
    // The sum holds the readings of the decoders that found it alone.
    if (f.combined) return 1;
    const Heard me = place(f);
    return votes(me.hash, me);
}

size_t RivalCheck::front_ends(const DeliveredFrame& f, bool by_filter) const {
    const Heard me = place(f);
    std::vector<size_t> seen;
    for (const Heard& x : heard_) {
        const size_t id = by_filter && !filter_.empty() ? filter_[x.front_end] : x.front_end;
        if (x.hash == me.hash && !x.combined && overlap(x, me) &&
            std::find(seen.begin(), seen.end(), id) == seen.end())
            seen.push_back(id);
    }
    return seen.size();
}

bool RivalCheck::outvoted(const DeliveredFrame& f) const {
    // Reed-Solomon vouches for an FX.25 frame far beyond a 16-bit FCS; the
    // broken plain copy inside its block must not outvote it.
    if (f.fx25 != nullptr || !contested(f)) return false;
    const Heard me = place(f);
    const size_t own = std::max<size_t>(votes(me.hash, me), f.combined ? 1 : 0);
    for (const Heard& x : heard_) {
        if (x.hash != me.hash && !x.guess && overlap(x, me) && votes(x.hash, me) >= own)
            return true;
    }
    return false;
}

size_t RivalCheck::closed_with(const DeliveredFrame& f) const {
    size_t n = 0;
    for (const FrameSpan& c : closes_)
        n += c.repairs && same_flag(c.opened, f.opened) && same_flag(c.closed, f.at) ? 1 : 0;
    return n;
}

size_t RivalCheck::read_past(const DeliveredFrame& f) const {
    size_t n = 0;
    for (const FrameSpan& c : closes_)
        n += c.repairs && same_flag(c.opened, f.opened) && c.closed > f.at + same_flag_ ? 1 : 0;
    return n;
}

void RivalCheck::prune(uint64_t fed) {
    // A frame not yet ready closed after fed - 2 span and may be as long as
    // the longest frame a decoder keeps.
    const auto keep =
        3 * span_ + static_cast<uint64_t>(static_cast<double>(Decoder::kMaxSaved) * 1.25 * bit_);
    if (fed < keep) return;
    const uint64_t oldest = fed - keep;
    std::erase_if(heard_, [oldest](const Heard& x) { return x.at < oldest; });
    std::erase_if(closes_, [oldest](const FrameSpan& x) { return x.closed < oldest; });
    std::erase_if(readings_, [oldest](const FrameReading& x) { return x.closed < oldest; });
}

// Frames of one burst share one flag: 16 bits of overlap is more than that
// and less than any frame.
Receiver::Receiver(const ModemConfig& config, uint32_t input_rate)
    : profile_(config.profile),
      input_rate_(input_rate),
      odd_frame_votes_(config.odd_frame_votes),
      plain_frame_votes_(config.plain_frame_votes),
      stray_text_filters_(config.stray_text_filters),
      binary_info_filters_(config.binary_info_filters),
      hold_plain_frames_(config.hold_plain_frames),
      realigned_position_(config.realigned_position),
      second_filter_(config.repair_second_filter),
      repair_text_position_(config.repair_text_position),
      far_alone_(config.repair_far_alone),
      far_shifted_(config.repair_far_shifted),
      rivals_(static_cast<uint64_t>(16.0 * input_rate / config.profile.baud),
              input_rate / config.profile.baud),
      combine_(config.combine_readings && config.repair) {
    if (config.front_ends.empty()) detail::programming_error("a receiver needs a front end");
    for (const ModemConfig& c : config.alongside)
        alongside_.emplace_back(c, input_rate);
    front_ends_.reserve(config.front_ends.size());
    auto memo = std::make_shared<Fx25Memo>();
    // Decoders' clocks and the front ends' filters put the end of one block
    // a few bits apart at most; two blocks lie at least a tag apart.
    memo->near = static_cast<uint64_t>(32.0 * input_rate / config.profile.baud);
    for (const auto& fp : config.front_ends) {
        front_ends_.push_back(build_front_end(fp, profile_, config, input_rate));
        FrontEnd& fe = front_ends_.back();
        fe.fx25_memo = memo;
        for (Decoder& d : fe.decoders)
            d.fx.memo = memo.get();
    }
    if (config.repair_second_filter) {
        // Front ends of one filter are told apart by their slices and clocks only.
        std::vector<size_t> filter(config.front_ends.size());
        for (size_t i = 0; i < filter.size(); ++i) {
            const FrontEndProfile& a = config.front_ends[i];
            filter[i] = i;
            for (size_t j = 0; j < i; ++j) {
                const FrontEndProfile& b = config.front_ends[j];
                if (a.emphasis == b.emphasis && a.emphasis_stages == b.emphasis_stages &&
                    a.band_low_hz == b.band_low_hz && a.band_high_hz == b.band_high_hz) {
                    filter[i] = filter[j];
                    break;
                }
            }
        }
        rivals_.filters(std::move(filter));
    }
    rivals_.far_shifted(far_shifted_);
    const int64_t r = input_rate;
    dedup_span_ = static_cast<int64_t>(static_cast<double>(r) * 2040.0 / profile_.baud) + r / 2;
}

// A flag made by noise inside a frame closes it early for the decoders that
// hear it, and repair may then find a shortened frame that passes the FCS by
// chance; most decoders read on through such a flag. Only the decoders that
// repair count: maximum effort's far slices miss real flags in noise.
bool Receiver::closing_flag_disputed(const DeliveredFrame& f) const {
    size_t past = rivals_.read_past(f);
    for (const auto& fe : front_ends_) {
        for (const Decoder& d : fe.decoders)
            past += d.repair && d.in_frame && rivals_.same_flag(d.opened_at, f.opened) ? 1 : 0;
    }
    return past > rivals_.closed_with(f);
}

void Receiver::combine_readings(uint64_t fed) {
    const uint64_t span = rivals_.span();
    for (size_t a = 0; a < to_combine_.size(); ++a) {
        const FrameReading& r = to_combine_[a];
        // Every decoder closes a frame within a span of the others.
        if (r.levels.empty() || r.closed + 2 * span > fed) continue;
        const size_t n = r.levels.size();
        std::vector<size_t> group;
        // A reading listed earlier may have closed later, on another front end.
        for (size_t b = 0; b < to_combine_.size(); ++b) {
            const FrameReading& q = to_combine_[b];
            if (q.levels.size() == n && q.flag_level == r.flag_level &&
                rivals_.same_flag(q.opened, r.opened) && rivals_.same_flag(q.closed, r.closed))
                group.push_back(b);
        }
        if (group.size() >= 2) {
            Decoder& d = scratch_ ? *scratch_ : scratch_.emplace(front_ends_[0].decoders[0]);
            for (size_t i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (size_t b : group)
                    sum += to_combine_[b].levels[i] != 0 ? to_combine_[b].conf[i]
                                                         : -to_combine_[b].conf[i];
                d.saved_levels[i] = sum > 0.0f ? 1 : sum < 0.0f ? 0 : r.levels[i];
                d.saved_conf[i] = std::fabs(sum / static_cast<float>(group.size()));
            }
            d.saved = n;
            d.flag_level = r.flag_level;
            const bool repair = std::all_of(group.begin(), group.end(),
                                            [&](size_t b) { return to_combine_[b].may_repair; });
            auto f = decode_saved(d, repair);
            rivals_.closed(FrameSpan{r.opened, r.closed, d.checked, d.keys});
            if (f) {
                f->at = r.closed;
                f->opened = r.opened;
                f->combined = true;
                found_.push_back(std::move(*f));
                found_front_end_.push_back(r.front_end);
                found_heard_.push_back(r.heard);
            }
        }
        for (size_t b : group)
            to_combine_[b].levels.clear();
    }
    std::erase_if(to_combine_, [](const FrameReading& x) { return x.levels.empty(); });
}

size_t Receiver::decoder_count() const {
    size_t n = 0;
    for (const auto& fe : front_ends_)
        n += fe.decoders.size();
    return n;
}

BlockResult Receiver::process_block(std::span<const float> block) {
    BlockResult result;
    const uint32_t d0 = frames_decoded_;
    found_.clear();
    found_front_end_.clear();
    found_heard_.clear();
    for (size_t i = 0; i < front_ends_.size(); ++i) {
        feed_block(front_ends_[i], block.data(), block.size(), found_);
        found_front_end_.resize(found_.size(), i);
        found_heard_.resize(found_.size(), samples_seen_);
    }

    const int64_t now = samples_seen_;
    const int64_t r = input_rate_;
    const uint64_t fed = static_cast<uint64_t>(now) + block.size();
    // The receivers alongside run the last of this one's front ends again,
    // as their own configurations have them.
    std::vector<ReceivedFrame> beside;
    size_t first = front_ends_.size();
    for (Receiver& a : alongside_) {
        first -= std::min(first, a.front_ends().size());
        for (ReceivedFrame& f : a.process_block(block).frames) {
            f.front_end = std::min(first + f.front_end, front_ends_.size() - 1);
            beside.push_back(std::move(f));
        }
    }
    if (combine_) {
        for (size_t i = 0; i < front_ends_.size(); ++i) {
            for (FrameReading& x : front_ends_[i].readings) {
                if (x.levels.empty()) continue;
                // The bytes stay with the reading, which goes to the rivals.
                to_combine_.push_back(FrameReading{x.opened,
                                                   x.closed,
                                                   i,
                                                   x.decoder,
                                                   {},
                                                   std::move(x.levels),
                                                   std::move(x.conf),
                                                   x.flag_level,
                                                   x.may_repair,
                                                   now});
            }
        }
        combine_readings(fed);
    }
    if (realigned_position_) {
        size_t kept = 0;
        for (size_t i = 0; i < found_.size(); ++i) {
            const DeliveredFrame& f = found_[i];
            if (f.realigned && !ax25_position_ok(f.bytes.data(), f.bytes.size())) continue;
            if (kept != i) {
                found_[kept] = std::move(found_[i]);
                found_front_end_[kept] = found_front_end_[i];
                found_heard_[kept] = found_heard_[i];
            }
            ++kept;
        }
        found_.resize(kept);
        found_front_end_.resize(kept);
        found_heard_.resize(kept);
    }
    for (size_t i = 0; i < found_.size(); ++i)
        rivals_.heard(found_[i], found_front_end_[i]);
    for (auto& fe : front_ends_) {
        for (const FrameSpan& c : fe.closed)
            rivals_.closed(c);
        fe.closed.clear();
    }
    for (size_t i = 0; i < front_ends_.size(); ++i) {
        for (FrameReading& x : front_ends_[i].readings) {
            x.front_end = i;
            rivals_.read(std::move(x));
        }
        front_ends_[i].readings.clear();
    }

    // The earliest tag of an FX.25 block some decoder is still receiving.
    uint64_t open_block = std::numeric_limits<uint64_t>::max();
    for (const auto& fe : front_ends_) {
        for (const Decoder& d : fe.decoders) {
            if (d.fx.block_code != nullptr) open_block = std::min(open_block, d.fx.block_at);
        }
    }

    // `heard`: samples_seen before the block that found the frame. A held
    // frame may go out long after a copy of it that was not held (a repaired
    // copy waits for the end of the FX.25 block it lies in, up to 1.7 s at
    // 1200 baud), so duplicates are told by when the frames were heard.
    // fx25_arrived: an FX.25 frame came, new or not; its block's check bytes,
    // read as a frame by decoders that missed the tag, are no lost frame.
    bool fx25_arrived = false;
    auto deliver = [&](DeliveredFrame& f, size_t front_end, double est, int64_t heard) {
        int64_t window = r * 500 / 1000;
        if (f.fx25 != nullptr) {
            window +=
                static_cast<int64_t>(static_cast<double>(r) * 8.0 * f.fx25->n / profile_.baud);
        }
        recent_.prune(now, dedup_span_);
        if (f.fx25 != nullptr) fx25_arrived = true;
        if (recent_.seen(f.bytes, heard, window)) {
            // The block brought a frame a plain reading delivered first.
            if (f.fx25 != nullptr && recent_.mark_fx25(f.bytes, heard, window)) ++frames_fx25_;
            return;
        }
        recent_.remember(f.bytes, heard, window, f.fx25 != nullptr);
        ++frames_decoded_;
        if (f.repaired) ++frames_repaired_;
        if (f.fx25 != nullptr) {
            ++frames_fx25_;
            if (f.corrected >= 1) {
                ++frames_fx25_corrected_;
                result.note = "FX.25 " + fx25_code_name(*f.fx25) + " corrected " +
                              std::to_string(f.corrected) + " byte" + (f.corrected == 1 ? "" : "s");
            }
        }
        last_offset_hz_ = est;
        result.kiss.push_back(kiss_encode_data(f.bytes));
        result.frames.push_back(ReceivedFrame{std::move(f.bytes), front_end, f.repaired, f.fx25,
                                              f.corrected, est, heard});
    };

    // Held frames of earlier blocks first: they closed before this block's.
    auto settle = [&](Held& h) {
        if (h.frame.repaired ? rivals_.contested(h.frame) : rivals_.outvoted(h.frame)) return;
        if ((h.frame.repaired || h.cut) && closing_flag_disputed(h.frame)) return;
        if (rivals_.votes(h.frame) < h.votes_needed) return;
        if (h.odd && front_ends_.size() > 1 && rivals_.front_ends(h.frame, true) < 2) return;
        if (h.filters > 0 && rivals_.front_ends(h.frame, true) < h.filters) return;
        // Where front ends have filters, neighbouring decoders of one filter
        // read noise alike, and a flag made by noise closes the same lucky
        // binary frame for two of them: with one filter it needs more.
        if (h.cut && second_filter_ && rivals_.front_ends(h.frame, true) < 2 &&
            rivals_.votes(h.frame) < kOneFilterCutVotes)
            return;
        if (h.frame.repaired) {
            const DeliveredFrame& f = h.frame;
            // A repair that left a stray byte in text needs as many filters
            // as such a frame read without repair.
            if (stray_text_filters_ > 0 && ax25_stray_bytes(f.bytes.data(), f.bytes.size()) &&
                rivals_.front_ends(f, true) < stray_text_filters_)
                return;
            // Damage left in place beside a lucky repair seldom leaves
            // digits where a position has them, nor APRS's protocol byte.
            if (repair_text_position_ && (!ax25_position_ok(f.bytes.data(), f.bytes.size()) ||
                                          !ax25_aprs_protocol_ok(f.bytes.data(), f.bytes.size())))
                return;
            const auto [first, last] =
                std::minmax_element(f.repair_changes.begin(), f.repair_changes.end());
            RepairBound bound{rivals_.candidates(f),
                              f.repair_doubt,
                              f.repair_spread,
                              rivals_.independent(f, h.front_end, front_ends_.size() > 1),
                              f.repair_stretch,
                              f.repair_changes.empty() ? 0 : *last - *first + 1,
                              far_alone_ && !f.combined,
                              f.repair_window,
                              far_shifted_ && !f.realigned};
            if (far_shifted_) bound.agreeing = rivals_.agreeing(f, h.front_end);
            // Nor does the sum of the readings read a byte within its flags,
            // but on a second reading or within 16 bits: such a repair of
            // levels side by side passed the FCS by chance within the count.
            if (!bound.stands() ||
                (f.combined && f.realigned && !bound.independent && !bound.covered()))
                return;
        } else if (h.frame.fx25 == nullptr && !h.frame.combined) {
            // A reading that passed the FCS unrepaired is one of the distinct
            // readings checked: where many others read the frame otherwise,
            // it needs a second reading too.
            if ((rivals_.candidates(h.frame) > RepairBound::kAloneCandidates ||
                 rivals_.contradicted(h.frame)) &&
                !rivals_.independent(h.frame, h.front_end, front_ends_.size() > 1))
                return;
        }
        // Neighbouring decoders share most of their errors and may repair
        // them into the same wrong frame; a guess needs three decoders, of
        // three front ends where there are as many: the filters of two can
        // share a burst's misreading.
        if (h.guess && (rivals_.votes(h.frame) < kGuessVotes ||
                        (front_ends_.size() > 1 &&
                         rivals_.front_ends(h.frame) < std::min<size_t>(3, front_ends_.size()))))
            return;
        deliver(h.frame, h.front_end, h.offset_hz, h.heard);
    };
    size_t waiting = 0;
    for (size_t i = 0; i < held_.size(); ++i) {
        if (rivals_.ready(held_[i].frame, fed, open_block)) {
            settle(held_[i]);
        } else {
            if (waiting != i) held_[waiting] = std::move(held_[i]);
            ++waiting;
        }
    }
    held_.resize(waiting);
    for (ReceivedFrame& x : beside) {
        DeliveredFrame f;
        f.bytes = std::move(x.bytes);
        f.repaired = x.repaired;
        f.fx25 = x.fx25;
        f.corrected = x.corrected;
        deliver(f, x.front_end, x.offset_hz, x.heard);
    }
    for (size_t i = 0; i < found_.size(); ++i) {
        DeliveredFrame& f = found_[i];
        // Heard above, where it contests the repair its reading also gave.
        if (f.rival_only) continue;
        const size_t front_end = found_front_end_[i];
        const double est = offset_estimate(front_ends_[front_end]);
        // A frame no station sends as it reads (no AX.25 addresses, a call
        // of other signs, a protocol byte AX.25 does not assign) passed its
        // FCS by chance far more often than it was sent.
        const bool odd = !f.repaired && f.fx25 == nullptr && odd_frame_votes_ > 1 &&
                         !ax25_sendable(f.bytes.data(), f.bytes.size());
        const bool plain = !f.repaired && f.fx25 == nullptr;
        // A flag made by noise inside a frame may close a shortened one that
        // passes the FCS by chance, and what follows the addresses then
        // reads binary: such an APRS frame waits, as a repaired one does,
        // for the decoders that read on through that flag.
        // So does one whose position report stops short.
        const bool binary = ax25_info_kind(f.bytes.data(), f.bytes.size()) == InfoKind::binary;
        const bool cut = plain && odd_frame_votes_ > 1 && !odd &&
                         (binary || !ax25_position_ok(f.bytes.data(), f.bytes.size()));
        const bool stray =
            cut && stray_text_filters_ > 0 && ax25_stray_bytes(f.bytes.data(), f.bytes.size());
        const uint32_t filters = stray           ? stray_text_filters_
                                 : cut && binary ? binary_info_filters_
                                                 : 0u;
        const bool hold = f.repaired || odd || cut || (hold_plain_frames_ && f.fx25 == nullptr) ||
                          (plain && plain_frame_votes_ > 1);
        if (!hold) {
            if (!rivals_.outvoted(f)) deliver(f, front_end, est, found_heard_[i]);
            continue;
        }
        // A guess must also look like a frame a station sends.
        const bool guess = RivalCheck::guess(f);
        if (guess && !ax25_plausible(f.bytes.data(), f.bytes.size())) continue;
        const uint32_t needed = odd ? odd_frame_votes_ : plain ? plain_frame_votes_ : 1u;
        Held h{std::move(f), front_end, est, needed, odd, guess, cut, found_heard_[i], filters};
        if (rivals_.ready(h.frame, fed, open_block)) {
            settle(h);
        } else {
            held_.push_back(std::move(h));
        }
    }
    rivals_.prune(fed);

    samples_seen_ += static_cast<int64_t>(block.size());
    const int64_t now2 = samples_seen_;

    uint64_t activity = 0;
    for (const auto& fe : front_ends_)
        activity += fe.decoders[fe.centre].activity;
    if (activity != activity_total_) {
        activity_total_ = activity;
        busy_until_ = now2 + r * 300 / 1000;
    }

    uint64_t failures = 0;
    for (const auto& fe : front_ends_) {
        for (const auto& d : fe.decoders)
            failures += d.fcs_failures;
    }
    const uint64_t old = fcs_total_;
    fcs_total_ = failures;
    const int64_t h = static_cast<int64_t>(block.size()) + r / 2;
    if (frames_decoded_ > d0 || fx25_arrived) {
        last_frame_at_ = now2;
        if (fcs_mark_ >= 0 && now2 - fcs_mark_ <= h) {
            if (fcs_errors_ > 0) --fcs_errors_;
            fcs_mark_ = -1;
        }
    } else if (failures != old && (last_frame_at_ < 0 || now2 - last_frame_at_ > h) &&
               now2 >= fcs_next_allowed_) {
        ++fcs_errors_;
        fcs_mark_ = now2;
        fcs_next_allowed_ = now2 + r / 2;
    }
    return result;
}

ReceiverStats Receiver::stats() const {
    ReceiverStats s;
    float level = 0.0f;
    for (const auto& fe : front_ends_) {
        // A NaN running maximum is replaced by the next level.
        if (std::isnan(level) || fe.signal_level > level) level = fe.signal_level;
    }
    s.signal_level = level;
    s.frames_decoded = frames_decoded_;
    s.fcs_errors = fcs_errors_;
    s.frames_repaired = frames_repaired_;
    s.frames_fx25_corrected = frames_fx25_corrected_;
    s.frames_fx25 = frames_fx25_;
    s.last_offset_hz = last_offset_hz_;
    s.channel_busy = channel_busy();
    return s;
}

}  // namespace afsk
