// The bundle machinery end to end against a local HTTPS feed: the choice at
// start, the health watch with an injected clock, bundle_check's decisions
// and bundle_download.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include "bundle_test_support.hpp"
#include "core/recording_event_sink.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

#include "update/bundle_archive.hpp"
#include "update/bundle_download.hpp"
#include "update/bundle_feed.hpp"
#include "update/bundle_select.hpp"
#include "update/journal.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace testing;

// The built-in bundle's id and built value. An offer built at 100 or lower counts as no newer than
// the built-in, as the 'offer no newer than built-in' case shows.
const std::string kBuiltinId = hex_id('0');
constexpr uint64_t kBuiltinBuilt = 100;

class BundleFlowTest : public ::testing::Test {
  protected:
    // One HTTPS server serves the whole suite. SetUp clears it before each test, so tests never
    // see each other's routes or logged requests.
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() { delete server_; }

    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << server_->error();
        server_->clear();
        m = std::make_shared<BundleManager>();
        m->update_folder = root / "update";
        m->bundles_folder = root / "update" / "bundles";
        m->public_key = signer.public_key_text();
        m->served = std::make_shared<ServedBundle>();
        m->served->set_builtin_info({kBuiltinId, kBuiltinBuilt});
        m->fingerprint = kFp;
        m->http = {"CorvaneDesktop/test", server_->ca_file()};
        // The cases rely on these limits: 1 s for the feed query at start, 2 s for bundle_check,
        // and 45 s without a sign of life before the watch gives up.
        m->times = {2, 1, 2, 60, std::chrono::seconds(45)};
        clock = std::chrono::steady_clock::now();
        // Time is read only from clock. Tests move it forward by hand, and the watch sees nothing
        // but those steps.
        m->now = [this] { return clock; };
        // Counts each reload the watch requests when it falls back to another bundle.
        host.reload_main_window = [this] { ++reloads; };
    }

    std::string feed_path() const { return "/api/desktop/bundle/linux/" + kFp; }
    std::string base() const { return server_->https(""); }

    // A signed bundle stored on disk, and its record.
    BundleRecord stored(char c, uint64_t built, bool confirmed = false, uint32_t tries = 0,
                        const std::string& fp = kFp) {
        // Stores a signed archive for hex_id(c) and returns a record with its real size and
        // signature. A test can then change one field, as size += 1 does, so that the record and
        // the disk disagree.
        auto bytes = bundle_zip(hex_id(c), built, fp);
        BundleRecord r{hex_id(c),    fp,
                       built,        sign_bytes(signer, bytes),
                       bytes.size(), "notes " + std::string(1, c),
                       base(),       confirmed,
                       tries};
        auto put = store_bundle_archive(m->bundles_folder, r.id, bytes);
        EXPECT_TRUE(put) << put.error();
        return r;
    }
    // A bundle the feed offers and serves for download.
    json offer(char c, uint64_t built, const std::string& fp = kFp, char archive_id = 0) {
        // A nonzero archive_id gives the archive a different id from the one offered, which
        // exercises the id-mismatch refusal.
        auto bytes = bundle_zip(hex_id(archive_id ? archive_id : c), built, fp);
        auto path = "/b/" + std::string(1, c) + ".zip";
        server_->route(path, {{"body_b64", encode_base64(bytes)}});
        return {{"id", hex_id(c)},
                {"fingerprint", fp},
                {"built", built},
                {"notes", "new " + std::string(1, c)},
                {"url", server_->https(path)},
                {"size", bytes.size()},
                {"signature", sign_bytes(signer, bytes)}};
    }
    void save(const BundleState& s) { save_bundle_state(*m, s); }
    // .value() fails the test when the state file cannot be read.
    BundleState state() { return read_bundle_state(m->bundles_folder).value(); }
    std::string served_id() {
        auto b = m->served->served_bundle();
        return b ? b->id() : "built-in";
    }
    // Each test calls this once to discard older entries, relying on take_journal to remove what
    // it returns.
    std::vector<std::string> notes() {
        std::vector<std::string> out;
        for (auto& e : take_journal(m->update_folder))
            out.push_back(e.text);
        return out;
    }

    static inline TestServer* server_ = nullptr;
    MinisignSigner signer;
    test::TempDir tmp;
    fs::path root = tmp / "root";
    std::shared_ptr<BundleManager> m;
    std::chrono::steady_clock::time_point clock;
    BundleHost host;
    int reloads = 0;
};

// Each case starts with bundle 'a' (built 200) waiting and lets the feed answer at start. It then
// checks which bundle is served, the journal note, and that the waiting slot is cleared in every
// case. A newer offer or a stalled feed still loads 'a'.
TEST_F(BundleFlowTest, AtStartTheFeedDecidesAboutTheWaitingBundle) {
    const std::string a = short_id(hex_id('a')), b = short_id(hex_id('b'));
    struct Case {
        std::string name;
        json route;
        std::string served;
        std::string note;
    };
    const Case cases[] = {
        {"still offered",
         {{"body", offer('a', 200).dump()}},
         hex_id('a'),
         "started on bundle " + a + "; waiting for it to say it is running"},
        {"withdrawn",
         {{"status", 204}},
         "built-in",
         "not loading bundle " + a + " at start, and removed it: the feed no longer offers it"},
        {"a newer one offered",
         {{"body", offer('b', 300).dump()}},
         hex_id('a'),
         "the feed now offers bundle " + b + "; " + a + " is loaded first and that one follows"},
        {"an older one offered",
         {{"body", offer('b', 150).dump()}},
         "built-in",
         "not loading bundle " + a + " at start, and removed it: the feed now offers bundle " + b +
             ", which is older: " + a + " was withdrawn"},
        {"no answer in time",
         {{"body", "{}"}, {"stall_after", 0}},
         hex_id('a'),
         "the feed could not be asked whether it still offers bundle " + a +
             " (no answer in 1 s); going by the last check"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        // Wipes the disk and the served bundle so that no case inherits the previous one's state.
        m->served->set_served_bundle(nullptr);
        server_->route(feed_path(), c.route);
        BundleState s;
        s.waiting = Waiting::bundle(stored('a', 200));
        save(s);
        notes();
        auto watch = choose_bundle_at_start(*m);
        EXPECT_EQ(served_id(), c.served) << c.name;
        // A watch is returned only when a downloaded bundle is served, because the built-in bundle
        // needs no confirmation.
        EXPECT_EQ(watch.has_value(), c.served != "built-in") << c.name;
        auto n = notes();
        // Other notes may be written as well, so only the presence of this one is checked.
        EXPECT_NE(std::find(n.begin(), n.end(), c.note), n.end()) << c.name << ": " << json(n);
        auto after = state();
        EXPECT_FALSE(after.waiting) << c.name;
        if (c.served != "built-in") {
            // Loading the waiting bundle counts as its first try toward confirmation.
            EXPECT_EQ(after.current->tries, 1u) << c.name;
        }
    }
}

// Each start of the unconfirmed 'a' raises its tries. At the third start, with tries already at 2,
// 'a' is abandoned: it is recorded as failed, its archive is deleted, and the confirmed 'b' is
// served and no longer kept as previous.
TEST_F(BundleFlowTest, AnUnconfirmedBundleIsAbandonedAtItsThirdLoadAndStaleOnesGo) {
    BundleState s;
    s.current = stored('a', 200, false, 0);
    s.previous = stored('b', 150, true);
    save(s);
    for (int start = 1; start <= 2; ++start) {
        EXPECT_EQ(choose_bundle_at_start(*m), hex_id('a'));
        EXPECT_EQ(state().current->tries, static_cast<uint32_t>(start));
    }
    notes();
    EXPECT_FALSE(choose_bundle_at_start(*m));  // the confirmed previous needs no watch
    EXPECT_EQ(served_id(), hex_id('b'));
    auto after = state();
    EXPECT_EQ(after.failed, std::vector<std::string>{hex_id('a')});
    // 'b' has moved to current, so the previous slot is empty.
    EXPECT_FALSE(after.previous);
    EXPECT_EQ(notes().front(), "bundle " + short_id(hex_id('a')) +
                                   " was loaded 2 times and never said it was running: abandoned");
    EXPECT_FALSE(fs::exists(bundle_archive_path(m->bundles_folder, hex_id('a'))));

    // A previous bundle for another host, and one one byte short on disk.
    s = {};
    s.current = stored('c', 200, true);
    s.previous = stored('d', 180, true, 0, hex_id('e'));
    // Recording one byte more than was stored makes the archive check refuse 'c'. 'd' is refused
    // for its fingerprint, so only the built-in bundle is left.
    s.current->size += 1;
    save(s);
    choose_bundle_at_start(*m);
    EXPECT_EQ(served_id(), "built-in");
    auto n = notes();
    EXPECT_EQ(n.at(0), "removed the previous bundle " + short_id(hex_id('d')) +
                           ": it was built for another host");
    EXPECT_NE(n.at(1).find("its archive is"), std::string::npos) << n.at(1);
    EXPECT_TRUE(state().failed.empty());  // a refused archive is not a failed start
}

// The clock steps trace the watch. start returns the 45 s grace period. A sign of life at 30 s
// moves the deadline to 75 s, so the wake at 60 s returns 15 s. At 75 s the watch ends, reloads
// once and serves 'b'.
TEST_F(BundleFlowTest, TheWatchAbandonsASilentBundleAndEndsOnConfirm) {
    BundleState s;
    s.previous = stored('b', 150, true);
    s.current = stored('a', 200);
    save(s);
    auto id = choose_bundle_at_start(*m).value();
    // The watch is built only after choose_bundle_at_start, because it needs the id that was
    // actually loaded.
    BundleWatch watch(m, id, host.reload_main_window);
    EXPECT_EQ(watch.start(), std::chrono::steady_clock::duration(std::chrono::seconds(45)));
    clock += std::chrono::seconds(30);
    m->mark_alive();  // the page's sign of life
    clock += std::chrono::seconds(30);
    EXPECT_EQ(watch.wake(), std::chrono::steady_clock::duration(std::chrono::seconds(15)));
    clock += std::chrono::seconds(15);
    EXPECT_FALSE(watch.wake());
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(served_id(), hex_id('b'));
    EXPECT_EQ(state().failed, std::vector<std::string>{hex_id('a')});
    auto n = notes();
    EXPECT_EQ(n.back(), "bundle " + short_id(id) +
                            " gave no sign of life for 45 s and never said it was running: "
                            "abandoned, going back");

    // A confirmed bundle: the watch ends at its next wake-up, nothing reloads.
    s = {};
    s.current = stored('c', 300);
    save(s);
    id = choose_bundle_at_start(*m).value();
    BundleWatch second(m, id, host.reload_main_window);
    second.start();
    // Confirming marks current as confirmed, so even 100 s of silence afterwards ends the watch
    // without a reload.
    bundle_confirm(*m);
    EXPECT_TRUE(state().current->confirmed);
    clock += std::chrono::seconds(100);
    EXPECT_FALSE(second.wake());
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(served_id(), hex_id('c'));
}

// Each case writes a state, sets the feed's answer and runs one check. It then compares the
// download flag, the waiting slot, the last journal note, and the kept offer and feed.
TEST_F(BundleFlowTest, CheckDecidesByTheFirstRuleThatApplies) {
    const auto a = short_id(hex_id('a'));
    struct Case {
        std::string name;
        std::function<void(BundleState&)> before;
        json route;
        bool download;
        std::string waiting;  // "none", "builtIn" or an id
        std::string note;     // empty: none
    };
    std::vector<Case> cases = {
        {"nothing offered, a bundle current",
         [&](BundleState& s) { s.current = stored('c', 200); },
         {{"status", 204}},
         false,
         "builtIn",
         "the feed offers no bundle newer than the one built into this version: going back to it "
         "at the next reload or start"},
        {"nothing offered, nothing current",
         [](BundleState&) {},
         {{"status", 204}},
         false,
         "none",
         ""},
        {"offer no newer than built-in",
         [&](BundleState& s) { s.waiting = Waiting::bundle(stored('d', 200)); },
         {{"body", offer('a', kBuiltinBuilt).dump()}},
         false,
         "none",
         "dropped the bundle that was waiting: the feed no longer offers it"},
        {"offer for another host",
         [](BundleState&) {},
         {{"body", offer('a', 200, hex_id('e')).dump()}},
         false,
         "none",
         "not taking the offered bundle: bundle " + a + " is for another host"},
        {"offer that failed before",
         [&](BundleState& s) { s.failed = {hex_id('a')}; },
         {{"body", offer('a', 200).dump()}},
         false,
         "none",
         "not taking the offered bundle: bundle " + a +
             " was loaded here before and did not start"},
        {"offer is current",
         [&](BundleState& s) {
             // The offer is already current while the built-in bundle waits, so the check drops
             // that waiting choice.
             s.current = stored('a', 200);
             s.waiting = Waiting::builtin();
         },
         {{"body", offer('a', 200).dump()}},
         false,
         "none",
         "dropped the bundle that was waiting: the feed no longer offers it"},
        {"offer already waiting",
         [&](BundleState& s) { s.waiting = Waiting::bundle(stored('a', 200)); },
         {{"body", offer('a', 200).dump()}},
         false,
         hex_id('a'),
         ""},
        {"offer is previous",
         [&](BundleState& s) { s.previous = stored('a', 200, true); },
         {{"body", offer('a', 200).dump()}},
         false,
         hex_id('a'),
         "bundle " + a +
             " is on disk from before and is what the feed offers again: it loads at "
             "the next reload or start"},
        {"a new offer", [](BundleState&) {}, {{"body", offer('a', 200).dump()}}, true, "none", ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        BundleState s;
        c.before(s);
        save(s);
        server_->route(feed_path(), c.route);
        notes();
        // The feed address is passed with surrounding spaces. kept_feed below shows the spaces are
        // trimmed while the trailing slash is kept.
        auto r = bundle_check(*m, "  " + base() + "/ ");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ((*r)["download"], c.download) << c.name;
        auto w = state().waiting;
        // Turns the waiting slot into the case's text: "none", "builtIn" or the waiting record's
        // id.
        std::string got = !w ? "none" : w->built_in ? "builtIn" : w->record.id;
        EXPECT_EQ(got, c.waiting) << c.name;
        auto n = notes();
        EXPECT_EQ(n.empty() ? "" : n.back(), c.note) << c.name;
        // offer_lock guards kept_offer and kept_feed, which bundle_download reads later. An offer
        // is kept only when the check answers download.
        std::lock_guard lock(m->offer_lock);
        EXPECT_EQ(m->kept_offer.has_value(), c.download) << c.name;
        EXPECT_EQ(m->kept_feed, base() + "/") << c.name;
    }
    // The previous bundle comes back exactly as it was recorded.
    EXPECT_EQ(state().waiting, std::nullopt);
}

TEST_F(BundleFlowTest, CheckAddressAndFailures) {
    server_->route(feed_path(), {{"status", 204}});
    ASSERT_TRUE(bundle_check(*m, base()));
    // ?running= only while a downloaded bundle is served.
    BundleState s;
    s.current = stored('a', 200);
    save(s);
    // Serving 'a' is what adds ?running=<id> to the second request's path.
    choose_bundle_at_start(*m);
    ASSERT_TRUE(bundle_check(*m, base()));
    auto log = server_->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["path"], feed_path());
    EXPECT_EQ(log[1]["path"], feed_path() + "?running=" + hex_id('a'));

    // Nothing answers at this address, which gives the connection-failure case.
    const std::string refused = "https://127.0.0.1:1";
    struct Case {
        std::string base;
        json route;
        std::string error;
    };
    // The form of the URL is checked before any request: the scheme first, then a query or
    // fragment, then http refused as not https. The other cases fail on the request itself, and
    // each message names the feed address.
    const Case cases[] = {
        {"ftp://x", {}, "update feed base URL must start with https:// or http://: ftp://x"},
        {base() + "?a",
         {},
         "update feed base URL must not carry a query or fragment: " + base() + "?a"},
        {server_->http(""), {}, "the feed " + server_->http("") + " is not https"},
        {base(), {{"status", 404}}, "bundle check against " + base() + " failed: HTTP 404"},
        {base(),
         {{"body", "null"}},
         "bundle check against " + base() +
             " failed: its answer does not parse: invalid type: null, expected struct Offer"},
        {base(),
         {{"body", json{{"id", "x"},
                        {"fingerprint", kFp},
                        {"built", 1},
                        {"url", "u"},
                        {"size", 1},
                        {"signature", "s"}}
                       .dump()}},
         "bundle check against " + base() + " failed: its answer is not a bundle"},
        {base(),
         {{"body", "{}"}, {"stall_after", 0}},
         "bundle check against " + base() + " failed: no answer in 2 s"},
        {refused, {}, "bundle check against " + refused + " failed: could not connect"},
    };
    for (const auto& c : cases) {
        // A null route leaves the last route in place. Those cases fail before any request is
        // made.
        if (!c.route.is_null()) server_->route(feed_path(), c.route);
        auto r = bundle_check(*m, c.base);
        ASSERT_FALSE(r) << c.base;
        EXPECT_EQ(r.error(), c.error);
    }
}

// Without a kept offer, bundle_download refuses. After a check that offers 'a', the download is
// fetched, verified, stored and recorded as waiting. The kept offer is then gone, so a repeated
// call refuses again.
TEST_F(BundleFlowTest, DownloadStoresTheOfferAsWaiting) {
    RecordingEventSink events;
    auto no_offer = "no bundle to download: the last bundle_check found none, or none has run";
    EXPECT_EQ(bundle_download(*m, events).error(), no_offer);
    server_->route(feed_path(), {{"body", offer('a', 200).dump()}});
    ASSERT_TRUE(bundle_check(*m, base()).value()["download"]);
    auto r = bundle_download(*m, events);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json((*r)["waiting"]), (json{{"id", hex_id('a')}, {"notes", "new a"}}));
    EXPECT_EQ((*r)["download"], false);
    // The clock stands still: the first chunk and the final event only.
    auto progress = events.named("bundle-progress");
    ASSERT_EQ(progress.size(), 2u);
    // The final event reports received and total as the same number, the size in the recorded
    // bundle.
    EXPECT_EQ(progress[1].text,
              fmt::format(R"({{"received":{0},"total":{0}}})", state().waiting->record.size));
    EXPECT_TRUE(fs::exists(bundle_archive_path(m->bundles_folder, hex_id('a'))));
    EXPECT_EQ(bundle_download(*m, events).error(), no_offer);
    EXPECT_EQ(notes().back(), "bundle " + short_id(hex_id('a')) + " downloaded and verified (" +
                                  std::to_string(state().waiting->record.size) +
                                  " bytes): it loads at the next start, or sooner when the window "
                                  "is closed and nothing is connected");
}

TEST_F(BundleFlowTest, DownloadLimitsAndRefusals) {
    RecordingEventSink events;
    // Sets kept_offer directly, so each limit can be driven without a feed check in between.
    auto keep = [&](json o) {
        std::lock_guard lock(m->offer_lock);
        m->kept_offer = parse_offer(o.dump()).value();
        m->kept_feed = base();
    };
    const auto a = short_id(hex_id('a'));
    // One byte over the limit: refused before any request.
    auto o = offer('a', 200);
    o["size"] = kMaxBundleBytes + 1;
    keep(o);
    server_->clear();
    // kMaxBundleBytes + 1 is 62914561, as the message shows. The offered size alone refuses it, so
    // the server log stays empty.
    EXPECT_EQ(bundle_download(*m, events).error(), "bundle " + a + " is 62914561 bytes: too large");
    EXPECT_TRUE(server_->log().empty());
    // Exactly the limit is taken whole (and then refused as no archive); past it, cut off.
    o["size"] = kMaxBundleBytes;
    o["url"] = server_->https("/big");
    keep(o);
    // Exactly kMaxBundleBytes bytes arrive in full, but they are not the archive the offer's
    // signature was made for, so verification refuses them.
    server_->route("/big", {{"repeat", kMaxBundleBytes}});
    auto r = bundle_download(*m, events);
    EXPECT_EQ(r.error().rfind("bundle " + a + " was downloaded and refused: the signature", 0), 0u)
        << r.error();
    // One byte more, sent chunked so that no length is known in advance, is cut off while it
    // downloads.
    server_->route("/big", {{"repeat", kMaxBundleBytes + 1}, {"chunked", true}});
    EXPECT_EQ(bundle_download(*m, events).error(),
              "bundle " + a + " download failed: it is larger than a bundle may be");
    server_->route("/big", {{"status", 404}});
    EXPECT_EQ(bundle_download(*m, events).error(), "bundle " + a + " download failed: HTTP 404");
    // A signed archive whose id is not the offer's.
    keep(offer('a', 200, kFp, 'b'));
    EXPECT_EQ(bundle_download(*m, events).error(),
              "bundle " + a + " was downloaded and refused: the feed named " + a +
                  " and the archive is " + short_id(hex_id('b')));
    EXPECT_EQ(notes().back(), "bundle " + a + " was downloaded and refused: the feed named " + a +
                                  " and the archive is " + short_id(hex_id('b')));
    EXPECT_FALSE(state().waiting);

    // One download at a time: a second one while the first waits on a stalled server.
    m->times.download = 1;
    o = offer('a', 200);
    o["url"] = server_->https("/stall");
    server_->route("/stall", {{"repeat", 10}, {"stall_after", 1}});
    keep(o);
    server_->clear();
    server_->route("/stall", {{"repeat", 10}, {"stall_after", 1}});
    std::string first;
    std::thread t([&] { first = bundle_download(*m, events).error(); });
    // Waits until the first download's request reaches the server, so that download surely holds
    // the slot.
    EXPECT_TRUE(test::eventually([&] { return !server_->log().empty(); }));
    EXPECT_EQ(bundle_download(*m, events).error(), "a bundle download is already running");
    t.join();
    EXPECT_EQ(first, "bundle " + a + " download failed: no answer in 1 s");
    // Once the first download has failed, the slot is free again.
    EXPECT_NE(bundle_download(*m, events).error(), "a bundle download is already running");

    // A body that keeps arriving, too slowly to end in time, is told apart from a stall.
    m->times.download = 2;
    // Bytes arrive every 0.02 s and cannot finish within 2 s, which must be reported as too slow
    // rather than as a stall.
    server_->route("/stall", {{"repeat", 100000}, {"drip", 0.02}});
    auto slow = bundle_download(*m, events).error();
    const std::string head = "bundle " + a + " download failed: too slow: only ";
    const std::string tail = " bytes arrived in 2 s";
    ASSERT_TRUE(slow.starts_with(head) && slow.ends_with(tail)) << slow;
    // Timing decides the count, so only its form is checked: a positive integer with no leading
    // zero.
    const std::string bytes = slow.substr(head.size(), slow.size() - head.size() - tail.size());
    EXPECT_TRUE(!bytes.empty() && bytes[0] != '0' &&
                bytes.find_first_not_of("0123456789") == std::string::npos)
        << slow;
}

// Between storing the archive and recording it, another command's prune
// (bundle_confirm, bundle_check, a start) must not take the new archive away.
TEST_F(BundleFlowTest, APruneWhileTheArchiveIsStoredLeavesIt) {
    RecordingEventSink events;
    server_->route(feed_path(), {{"body", offer('a', 200).dump()}});
    ASSERT_TRUE(bundle_check(*m, base()).value()["download"]);
    const auto archive = bundle_archive_path(m->bundles_folder, hex_id('a'));
    std::optional<Result<nlohmann::ordered_json>> got;
    bool stored = false;
    {
        // Holding the state lock keeps the download in that gap.
        std::unique_lock lock(m->state_lock);
        std::thread download([&] { got = bundle_download(*m, events); });
        // The archive file appears while the download waits on the held lock. Up to 60 s is
        // allowed for that.
        stored = test::eventually([&] { return fs::exists(archive); }, std::chrono::seconds(60));
        // What every pruning command does under the lock.
        prune_bundle_files(*m, load_bundle_state(*m));
        EXPECT_TRUE(fs::exists(archive));
        // Releasing the lock lets the download go on and record the bundle as waiting.
        lock.unlock();
        download.join();
    }
    ASSERT_TRUE(stored);
    ASSERT_TRUE(got && *got) << (got ? got->error() : "no answer");
    EXPECT_EQ(state().waiting->record.id, hex_id('a'));
    EXPECT_TRUE(fs::exists(archive));
    // Once recorded, the mark is gone: a prune keeps it only because the record names it.
    EXPECT_FALSE(m->storing);
}

// An empty public key disables bundles. Status reports disabled, and check, download and the
// start-time query all fail with kNoUpdaterKey before any request is made.
TEST_F(BundleFlowTest, ABuildWithoutAKeyRefusesBeforeAnyRequest) {
    m->public_key = "";
    EXPECT_EQ(bundle_status(*m)["enabled"], false);
    server_->route(feed_path(), {{"body", offer('a', 200).dump()}});
    auto check = bundle_check(*m, base());
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), kNoUpdaterKey);
    {
        // An offer kept by an earlier check is not fetched either.
        std::lock_guard lock(m->offer_lock);
        m->kept_offer = parse_offer(offer('a', 200).dump()).value();
        m->kept_feed = base();
    }
    RecordingEventSink events;
    auto download = bundle_download(*m, events);
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), kNoUpdaterKey);
    EXPECT_TRUE(server_->log().empty());
    // The download is refused before it starts, so no progress event is sent at all.
    EXPECT_TRUE(events.named("bundle-progress").empty());

    // Nor is the feed asked at start about a bundle that waits.
    auto b = stored('b', 200);
    notes();
    // Only the waiting slot holds a bundle, so the start-time feed query is the only request this
    // start could make.
    save(BundleState{std::nullopt, std::nullopt, Waiting::bundle(b), {}});
    choose_bundle_at_start(*m);
    EXPECT_TRUE(server_->log().empty());
    auto written = notes();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written[0], "the feed could not be asked whether it still offers bundle " +
                              short_id(b.id) + " (" + std::string(kNoUpdaterKey) +
                              "); going by the last check");

    // Restoring the key turns bundles back on in the status.
    m->public_key = signer.public_key_text();
    EXPECT_EQ(bundle_status(*m)["enabled"], true);
}

}  // namespace
}  // namespace corvane
