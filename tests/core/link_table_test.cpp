/*
 * Tests LinkTable, which files values under numeric ids. Ids count from 1, skip 0 and any id still
 * filed when they wrap, and stay spent once drawn, even if never filed. A generation counter,
 * advanced by take_all, refuses adds and files whose caller noted an older generation, with the
 * caller's own text. The _if calls act only when their predicate passes. The last test runs filers
 * and a taker on 8-bit ids at once and checks that every filed link is accounted for exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/link_table.hpp"

namespace corvane {
namespace {

// Trace: 10 gets 1, 20 gets 2, a draw spends 3, and 40 gets 4 and is removed. From UINT32_MAX the
// counter wraps past 0 and past the filed 1 and 2 to give 3, which was never filed, and then 4.
TEST(LinkTable, IdsCountFromOneAndSkipZeroAndLiveIdsAfterTheWrap) {
    LinkTable<int> table;
    EXPECT_EQ(table.add(10), 1u);
    EXPECT_EQ(table.add(20), 2u);
    EXPECT_EQ(table.draw_id(), 3u) << "a drawn id that is never filed is spent";
    // The form that takes a generation and a refusal text returns a result, not a bare id.
    EXPECT_EQ(*table.add(40, table.generation(), "refused"), 4u);
    ASSERT_TRUE(table.remove(4));
    table.set_next_id(UINT32_MAX);
    EXPECT_EQ(table.draw_id(), UINT32_MAX);
    EXPECT_EQ(table.draw_id(), 3u) << "0 is no id; 1 and 2 are still filed";
    EXPECT_EQ(table.add(50), 4u) << "a removed id comes back after the wrap";
    EXPECT_EQ(table.find(1), 10);
    EXPECT_EQ(table.find(3), std::nullopt);
}

TEST(LinkTable, FilingNotedBeforeATakeAllIsRefusedAndSpendsItsId) {
    LinkTable<int> table;
    const uint64_t noted = table.generation();
    const uint32_t early = table.draw_id();
    ASSERT_TRUE(table.add(1, noted, "refused"));
    auto taken = table.take_all();
    ASSERT_EQ(taken.size(), 1u);
    // take_all advances the generation by exactly one.
    EXPECT_EQ(table.generation(), noted + 1);
    EXPECT_TRUE(table.empty());

    // The noted generation is now stale, so both add and file are refused with the text each
    // caller passed.
    auto r = table.add(2, noted, "the window loaded another page");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the window loaded another page");
    auto f = table.file(early, 3, noted, "too late");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "too late");
    EXPECT_TRUE(table.empty());
    // early drew 1 and the first add took 2. The refused add still spent 3, so the next id is 4.
    EXPECT_EQ(*table.add(4, table.generation(), "refused"), 4u) << "ids 1 to 3 are spent";
}

TEST(LinkTable, RemoveIfOnlyTakesTheLinkThatPasses) {
    LinkTable<int> table;
    const uint32_t a = table.add(7);
    const uint32_t b = table.add(8);
    // a holds 7, so a predicate that wants 8 leaves the link in place and returns nothing.
    EXPECT_EQ(table.remove_if(a, [](int v) { return v == 8; }), std::nullopt);
    EXPECT_EQ(table.remove_if(a, [](int v) { return v == 7; }), 7);
    EXPECT_EQ(table.remove(a), std::nullopt);
    const uint32_t c = table.add(9);
    // take_if sees each id with its value; only c holds an odd value, so b stays in the table.
    auto odd = table.take_if([](uint32_t, int v) { return v % 2 == 1; });
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0], std::make_pair(c, 9));
    auto left = table.snapshot();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], std::make_pair(b, 8));
    // The predicate gets the current entries and refuses because b is still filed.
    EXPECT_FALSE(table.file_if(table.draw_id(), 10, table.generation(),
                               [](const auto& entries) { return entries.empty(); }));
    EXPECT_EQ(table.size(), 1u);
}

// Several threads file, find and remove their links while another takes all
// with a generation advance. Ids are 8 bits wide, so they wrap all the time
// and a live id handed out again would lose a link. Every filed link must end
// up exactly once with its owner, in the take-all of the generation its owner
// noted, or in the table at the end.
TEST(LinkTable, ConcurrentFilingRemovingAndTakingAllLoseNothing) {
    struct Token {
        uint32_t value = 0;
        bool operator==(const Token&) const = default;
    };
    // The second template argument makes ids 8 bits wide, so they wrap after 255.
    LinkTable<Token, uint8_t> table;
    constexpr int kFilers = 4;
    constexpr int kEach = 4000;
    // Each filer holds at most 8 odd links at once, so about 32 live ids at most, far fewer than
    // 255, which leaves free ids after every wrap.
    constexpr size_t kKept = 8;  // links each filer leaves for the take-all; 4 x 8 << 255 ids

    struct Filed {
        uint8_t id;
        uint64_t noted;
    };
    struct FilerLog {
        std::map<uint32_t, Filed> filed;  // by token
        std::vector<uint32_t> removed;
        size_t refused = 0;
    };
    std::vector<FilerLog> logs(kFilers);
    std::atomic<int> filers_left{kFilers};

    std::vector<std::pair<uint64_t, LinkTable<Token, uint8_t>::Taken>> takes;
    // Only this thread appends to takes, and it reads them only after the join.
    std::thread taker([&] {
        while (filers_left.load() > 0) {
            // Only this thread calls take_all, so the generation read here is the one its take_all
            // advances.
            const uint64_t before = table.generation();
            auto taken = table.take_all();
            takes.emplace_back(before, std::move(taken));
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> filers;
    for (int f = 0; f < kFilers; ++f) {
        filers.emplace_back([&, f] {
            FilerLog& log = logs[f];
            std::deque<std::pair<uint8_t, uint32_t>> kept;
            auto remove_mine = [&](uint8_t id, uint32_t token) {
                // The predicate checks the token, so an id reused by another filer never removes
                // that filer's link. A false result means a take_all got there first, and the
                // token is then counted through takes.
                if (table.remove_if(id, [&](const Token& t) { return t.value == token; }))
                    log.removed.push_back(token);
            };
            for (int i = 0; i < kEach; ++i) {
                // The filer goes in the high 16 bits and i in the low bits, so with 4000 per filer
                // each token is unique and its owner can be found from it.
                const uint32_t token = static_cast<uint32_t>(f) << 16 | static_cast<uint32_t>(i);
                const uint64_t noted = table.generation();
                auto id = table.add(Token{token}, noted, "refused");
                // A refusal is allowed only if a take_all moved the generation past noted.
                if (!id) {
                    EXPECT_EQ(id.error(), "refused");
                    EXPECT_NE(table.generation(), noted);
                    ++log.refused;
                    continue;
                }
                log.filed[token] = {*id, noted};
                // The id may already hold another filer's link. This filer's earlier links under
                // the id were removed or taken before the id came back, so a link of this filer
                // found here must be the one just filed.
                if (auto found = table.find(*id); found && found->value >> 16 == uint32_t(f)) {
                    EXPECT_EQ(found->value, token) << "one of ours under our id is the last filed";
                }
                // Even links are removed at once; odd ones wait in a queue of at most kKept, and
                // the oldest is removed when the queue grows past it.
                if (i % 2 == 0) {
                    remove_mine(*id, token);
                } else {
                    kept.emplace_back(*id, token);
                    if (kept.size() > kKept) {
                        remove_mine(kept.front().first, kept.front().second);
                        kept.pop_front();
                    }
                }
            }
            // The taker checks this count before each take, so it may run one more take_all after
            // the last filer ends.
            filers_left.fetch_sub(1);
        });
    }
    for (auto& t : filers)
        t.join();
    taker.join();

    // Counts each token from the removed lists, every take-all and the final snapshot together.
    std::map<uint32_t, int> seen;  // token -> times accounted for
    size_t filed = 0;
    for (const auto& log : logs) {
        filed += log.filed.size();
        for (uint32_t token : log.removed)
            ++seen[token];
    }
    auto owner = [&](uint32_t token) -> const FilerLog& { return logs[token >> 16]; };
    for (const auto& [before, taken] : takes) {
        for (const auto& [id, link] : taken) {
            ++seen[link.value];
            auto it = owner(link.value).filed.find(link.value);
            ASSERT_NE(it, owner(link.value).filed.end()) << "taken but never filed";
            EXPECT_EQ(it->second.id, id);
            // A take_all can hold only links that noted exactly the generation read just before
            // it; any older one should have been refused.
            EXPECT_EQ(it->second.noted, before)
                << "filed with a generation noted before an earlier take-all";
        }
    }
    for (const auto& [id, link] : table.snapshot()) {
        ++seen[link.value];
        EXPECT_EQ(owner(link.value).filed.at(link.value).id, id);
    }
    // Equal sizes mean no filed token went missing, and the counts of 1 below mean none was
    // counted twice.
    EXPECT_EQ(seen.size(), filed) << "every filed link is accounted for";
    for (const auto& [token, times] : seen)
        EXPECT_EQ(times, 1) << "token " << token;
    size_t refused = 0;
    for (const auto& log : logs)
        refused += log.refused;
    // Every attempt was either filed or refused, never lost.
    EXPECT_EQ(filed + refused, size_t{kFilers * kEach});
}

}  // namespace
}  // namespace corvane
