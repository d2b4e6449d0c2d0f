#pragma once
// The links an area hands out ids for: the id counter, the id-to-link map and
// the page generation. A command notes the generation when it begins and files
// its link only if no page load came in between; the page-load cleanup takes
// every link and advances the generation in one step under the same lock, so
// no link of the old page is filed after it.
//
// Ids count up from 1; after the counter wraps, 0 and ids still filed are
// skipped. A drawn id that is never filed is spent.
//
// Every link leaving the table is handed back to the caller: closing it (a
// socket, a thread, an event) happens outside the table's lock. Predicates
// given to the table run under the lock and must only look.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

template <class Link, class Id = uint32_t>
class LinkTable {
  public:
    using Entries = std::map<Id, Link>;
    using Taken = std::vector<std::pair<Id, Link>>;

    LinkTable() = default;
    LinkTable(const LinkTable&) = delete;
    LinkTable& operator=(const LinkTable&) = delete;

    // The page generation, noted by a command when it begins.
    uint64_t generation() const { return generation_.load(); }

    // Draws an id for a link filed later with `file`.
    Id draw_id() {
        std::lock_guard lock(mu_);
        return draw_locked();
    }

    // Draws an id and files `link` under it, unless the page generation moved
    // on since `noted`: then the id is spent and the answer is `refusal`.
    Result<Id> add(Link link, uint64_t noted, std::string refusal) {
        if (auto id = add_if(std::move(link), noted, [](const Entries&) { return true; }))
            return *id;
        return fail(std::move(refusal));
    }

    // As `add`, and only when `admit(entries)` holds as well; nothing when
    // refused (the drawn id is spent all the same).
    template <class Admit>
    std::optional<Id> add_if(Link link, uint64_t noted, Admit&& admit) {
        std::unique_lock lock(mu_);
        const Id id = draw_locked();
        if (generation_.load() != noted || !admit(std::as_const(entries_))) {
            lock.unlock();  // `link` goes outside the lock
            return std::nullopt;
        }
        entries_.emplace(id, std::move(link));
        return id;
    }

    // For links that outlive page loads: draws an id and files `link` under it.
    Id add(Link link) {
        std::lock_guard lock(mu_);
        const Id id = draw_locked();
        entries_.emplace(id, std::move(link));
        return id;
    }

    // Files `link` under an id drawn earlier, refusing as `add` does. A drawn
    // id is not held while unfiled: after a wrap it may have been filed meanwhile,
    // which refuses too.
    Result<void> file(Id id, Link link, uint64_t noted, std::string refusal) {
        if (file_if(id, std::move(link), noted, [](const Entries&) { return true; })) return ok();
        return fail(std::move(refusal));
    }

    // Files `link` under an id drawn earlier when the generation is still
    // `noted` and `admit(entries)` holds. True when filed.
    template <class Admit>
    bool file_if(Id id, Link link, uint64_t noted, Admit&& admit) {
        std::unique_lock lock(mu_);
        if (generation_.load() != noted || entries_.count(id) != 0 ||
            !admit(std::as_const(entries_))) {
            lock.unlock();  // `link` goes outside the lock
            return false;
        }
        entries_.emplace(id, std::move(link));
        return true;
    }

    std::optional<Link> find(Id id) const {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    // Takes the link out; nothing when the id names none.
    std::optional<Link> remove(Id id) {
        return remove_if(id, [](const Link&) { return true; });
    }

    // Takes the link out only when `pred(link)` holds (say, it is still the
    // very link the caller filed).
    template <class Pred>
    std::optional<Link> remove_if(Id id, Pred&& pred) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !pred(std::as_const(it->second))) return std::nullopt;
        std::optional<Link> out(std::move(it->second));
        entries_.erase(it);
        return out;
    }

    // Takes out every link for which `pred(id, link)` holds, in id order.
    template <class Pred>
    Taken take_if(Pred&& pred) {
        Taken out;
        std::lock_guard lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (pred(it->first, std::as_const(it->second))) {
                out.emplace_back(it->first, std::move(it->second));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    // The page-load step: advances the generation and empties the table, in
    // one step. The links come in id order.
    Taken take_all() {
        Taken out;
        std::lock_guard lock(mu_);
        generation_.fetch_add(1);
        out.reserve(entries_.size());
        for (auto& [id, link] : entries_)
            out.emplace_back(id, std::move(link));
        entries_.clear();
        return out;
    }

    // A copy of every entry, in id order, for listings and statistics.
    Taken snapshot() const {
        std::lock_guard lock(mu_);
        return Taken(entries_.begin(), entries_.end());
    }

    size_t size() const {
        std::lock_guard lock(mu_);
        return entries_.size();
    }

    bool empty() const { return size() == 0; }

    // Where the counter stands: the next id drawn unless it is skipped.
    Id next_id() const {
        std::lock_guard lock(mu_);
        return next_;
    }

    // Moves the counter, for tests of the wrap.
    void set_next_id(Id id) {
        std::lock_guard lock(mu_);
        next_ = id;
    }

  private:
    Id draw_locked() {
        for (;;) {
            const Id id = next_++;
            if (id == 0 || entries_.count(id) != 0) continue;
            return id;
        }
    }

    mutable std::mutex mu_;
    Entries entries_;
    Id next_ = 1;
    std::atomic<uint64_t> generation_{0};
};

}  // namespace corvane
