/*
 * Lets send jobs run against the fake sound backend, with a Speaker thread rendering each output
 * stream a send opens. SendTest extends ModemTest with two separate send slots, one for SSTV and
 * one for CW. Each slot has its own mutex, job pointer and page-generation counter, and both share
 * one ListenInputs, through which claim_send_slot sees either kind of send. Events from both kinds
 * are forwarded into `heard`, where tests wait on them or hook them. speak() must come before the
 * send whose stream it renders, because a speaker follows the stream index given by streams_built.
 */
#pragma once
// The send jobs on the fake sound backend: a running modem whose output loops
// back into its input (for the "audio-channel" route), a speaker that plays
// a "phone" send's output, the send slot shared by SSTV and CW, and the
// events of both.

#include <gtest/gtest.h>

#include "../modem/keying/fakes.hpp"
#include "../modem/support.hpp"
#include "../sstv/send_support.hpp"
#include "cw/cw_send.hpp"
#include "sound/listen_inputs.hpp"
#include "sstv/sstv_send.hpp"

namespace corvane::testing {

// Plays one fake output stream in real time's place until it closes.
class Speaker {
  public:
    // Polls the fake backend every 20 ms until stream `index` exists or the speaker is being
    // destroyed. It then renders zeroed blocks of 960 samples until render() returns false, which
    // ends the loop, or until done_ is set. Each rendered block adds 960 to played_.
    Speaker(std::shared_ptr<FakeBackend> fake, size_t index) {
        thread_ = std::thread([this, fake, index] {
            std::shared_ptr<FakeStreamCore> s;
            while (!done_.load() && !(s = fake->stream(index, std::chrono::milliseconds(20)))) {
            }
            std::vector<float> buf(960);
            while (s && !done_.load()) {
                std::fill(buf.begin(), buf.end(), 0.0f);
                auto now = MonoClock::now();
                if (!s->render(buf.data(), buf.size(), OutputTimes{now, now})) break;
                played_.fetch_add(buf.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // done_ is checked by both loops, so join returns even if the stream never appears; the wait
    // for the stream is bounded by its 20 ms poll.
    ~Speaker() {
        done_.store(true);
        thread_.join();
    }
    size_t played() const { return played_.load(); }

  private:
    std::atomic<bool> done_{false};
    // Counts rendered samples, not blocks.
    std::atomic<size_t> played_{0};
    std::thread thread_;
};

class SendTest : public ModemTest {
  protected:
    // The 2x2 picture sits at the app folder's root, where resolver() looks up "p.png".
    void SetUp() override {
        ModemTest::SetUp();
        write_file(app / "p.png", rgb_png(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}));
        inputs = new_listen_inputs();
    }
    // Both jobs are ended first, then the speakers are joined, then the base teardown runs, which
    // owns the fake backend and the registry the jobs used.
    void TearDown() override {
        end_send_job(sstv_slot(), sstv_generation);
        end_send_job(cw_slot(), cw_generation);
        speakers.clear();
        ModemTest::TearDown();
    }

    // The slot refers to the fixture's own mutex and pointer, so a job filed through it is the one
    // sstv_job holds.
    SendJobSlot sstv_slot() { return {sstv_mu, sstv_job}; }
    SendJobSlot cw_slot() { return {cw_mu, cw_job}; }
    // Every event goes through heard.emit, so hooks set on `heard` run and wait_for sees the
    // event.
    SendEventFn emit() {
        return [this](std::string_view name, nlohmann::ordered_json p) {
            heard.emit(name, std::move(p));
        };
    }

    // generation_seen is a snapshot taken when the context is built. A later bump of
    // sstv_generation, or a snapshot one lower as the page-load test sets, marks the send as
    // started before a page load.
    SendContext sstv_context() {
        SendContext c{inputs, sstv_slot()};
        c.emit = emit();
        c.progress_every = std::chrono::milliseconds(20);
        c.page_generation = &sstv_generation;
        c.generation_seen = sstv_generation.load();
        return c;
    }
    SendContext cw_context() {
        SendContext c{inputs, cw_slot()};
        c.emit = emit();
        c.progress_every = std::chrono::milliseconds(20);
        c.page_generation = &cw_generation;
        c.generation_seen = cw_generation.load();
        return c;
    }

    // Uses the "Tiny" mode from fixture_modes; an empty cw_id means no identification is sent
    // after the picture.
    sstv::SendOptions picture(std::string cw_id = "") {
        sstv::SendOptions o;
        o.picture = "p.png";
        o.modes_json = fixture_modes();
        o.mode = "Tiny";
        o.cw_id = std::move(cw_id);
        return o;
    }
    // Joins the name onto the app folder with no checks, so "gone.png" gives a path that does not
    // exist, and the send refuses it.
    sstv::PictureResolver resolver() {
        return [this](std::string_view u) -> std::optional<std::filesystem::path> {
            return app / std::string(u);
        };
    }
    Result<std::string> send_picture(const sstv::SendOptions& o) {
        return sstv::start_sstv_send(sstv_context(), o, resolver(), *registry);
    }
    Result<std::string> send_cw(const cw::SendOptions& o) {
        return cw::start_cw_send(cw_context(), o, *registry);
    }
    // A speaker for the next output stream that a send opens.
    void speak() { speakers.push_back(std::make_unique<Speaker>(fake, streams_built++)); }

    std::vector<nlohmann::json> payloads(std::string_view name) {
        std::vector<nlohmann::json> out;
        for (auto& e : heard.named(name))
            out.push_back(e.payload);
        return out;
    }

    test::TempDir tmp;
    std::filesystem::path app = tmp.path();
    std::shared_ptr<ListenInputs> inputs;
    std::mutex sstv_mu;
    std::shared_ptr<SendJob> sstv_job;
    // Incremented by end_send_job; a send compares it with its context's generation_seen.
    std::atomic<uint64_t> sstv_generation{0};
    std::mutex cw_mu;
    std::shared_ptr<SendJob> cw_job;
    std::atomic<uint64_t> cw_generation{0};
    HookedSink heard;
    std::vector<std::unique_ptr<Speaker>> speakers;
};

}  // namespace corvane::testing
