// Real sound (a private PulseAudio daemon with the null sink "radio", started
// by tests/sound/with_pulse.sh): pictures and Morse sent into the sink, on
// the "phone" route and through a running modem with VOX, are read back from
// its monitor.

#include <gtest/gtest.h>

#include "../sound/support.hpp"
#include "../sstv-modem/support.hpp"
#include "core/recording_event_sink.hpp"
#include "core/worker.hpp"
#include "cw/cw_send.hpp"
#include "cw/listener.hpp"
#include "modem/modem.hpp"
#include "send_support.hpp"
#include "sstv/sstv_send.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Everything the sink's monitor plays while it lives.
class Monitor {
  public:
    Monitor() {
        auto link = start_sound_link(DeviceOption{"pulse:radio.monitor", ""}, std::nullopt, {});
        EXPECT_TRUE(link) << link.error();
        if (!link) return;
        link_ = std::make_unique<SoundLink>(std::move(link).value());
        rate = link_->info.input_rate;
        thread_ = std::thread([this, blocks = std::move(*link_->input_blocks)]() mutable {
            while (auto block = blocks.recv()) {
                std::lock_guard lock(mu_);
                samples_.insert(samples_.end(), block->begin(), block->end());
            }
        });
        link_->input_blocks.reset();
    }
    ~Monitor() {
        if (link_) stop_link(*link_);
        if (thread_.joinable()) thread_.join();
    }
    std::vector<float> heard() {
        std::lock_guard lock(mu_);
        return samples_;
    }
    uint32_t rate = 0;

  private:
    std::unique_ptr<SoundLink> link_;
    std::mutex mu_;
    std::vector<float> samples_;
    std::thread thread_;
};

class PulseSend : public ::testing::Test {
  protected:
    void SetUp() override {
        inputs = new_listen_inputs();
        registry = std::make_shared<ModemRegistry>();
        modes = sstv_test::fixture_text();
        mode = sstv::find_mode(modes, "Tiny").value();
        picture = sstv_test::test_picture(mode.width, mode.height);
        std::vector<uint32_t> rgb(picture.size());
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = picture[i] & 0xFFFFFF;
        testing::write_file(app / "p.png", testing::rgb_png(16, 16, rgb));
        const auto file = sstv_test::receive(sstv_test::fixture_modes(),
                                             sstv_test::encode(mode, picture, 48000), 48000);
        ASSERT_EQ(file.finished.size(), 1u);
        file_psnr = sstv_test::psnr(file.finished[0].pixels, picture);
    }
    void TearDown() override {
        end_send_job({mu, job}, generation);
        stop_modems_for_page_load(*registry);
        finish_late_joins();
    }
    SendEventFn emit() {
        return [this](std::string_view n, nlohmann::ordered_json p) { sink.emit(n, std::move(p)); };
    }
    Result<std::string> send_picture(std::optional<uint32_t> channel) {
        SendContext c{inputs, SendJobSlot{mu, job}};
        c.emit = emit();
        sstv::SendOptions o;
        o.picture = "p.png";
        o.modes_json = modes;
        o.mode = "Tiny";
        o.channel = channel;
        o.output_id = "pulse:radio";
        return sstv::start_sstv_send(
            c, o, [this](std::string_view u) { return std::optional(app / std::string(u)); },
            *registry);
    }
    // Sends the picture and decodes what the monitor heard: the PSNR, or a
    // failure text. A loaded machine can starve the sound server for a moment
    // (a gap in the sound), so a send that comes out damaged is repeated.
    void expect_picture_heard(std::optional<uint32_t> channel) {
        std::string why;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const size_t before = sink.named("sstv-send-finished").size();
            Monitor monitor;
            auto via = send_picture(channel);
            ASSERT_TRUE(via) << via.error();
            EXPECT_EQ(*via, channel ? "audio-channel" : "phone");
            ASSERT_TRUE(sink.wait_for("sstv-send-finished", before + 1, 60s));
            ASSERT_EQ(sink.named("sstv-send-finished")[before].payload["result"], "sent")
                << sink.named("sstv-send-finished")[before].text;
            auto heard = monitor.heard();
            auto got = sstv_test::receive(sstv_test::fixture_modes(), heard, monitor.rate);
            if (got.finished.size() != 1 || got.finished[0].mode->name != "Tiny") {
                why = std::to_string(got.finished.size()) + " pictures decoded";
                continue;
            }
            const double psnr = sstv_test::psnr(got.finished[0].pixels, picture);
            if (psnr >= file_psnr - 2.0) return;
            why = "PSNR " + std::to_string(psnr) + " against " + std::to_string(file_psnr);
        }
        ADD_FAILURE() << why;
    }
    uint32_t start_vox_modem() {
        StartOptions o;
        o.input_id = "pulse:radio.monitor";
        o.output_id = "pulse:radio";
        auto r = start_modem(registry, o, 0, modem_events(modem_sink));
        EXPECT_TRUE(r) << r.error();
        return r ? (*r)["id"].get<uint32_t>() : 0;
    }

    // First, so that they outlive every thread below that reports to them:
    // a stopped modem reports its end while the finisher joins its threads,
    // and a send job's thread may end there too.
    RecordingEventSink sink;
    RecordingEventSink modem_sink;
    RecordingEventSink heard;  // the listening station's events
    test::TempDir tmp;
    std::filesystem::path app = tmp.path();
    std::shared_ptr<ListenInputs> inputs;
    std::shared_ptr<ModemRegistry> registry;
    std::string modes;
    sstv::SstvMode mode;
    std::vector<uint32_t> picture;
    double file_psnr = 0;
    std::mutex mu;
    std::shared_ptr<SendJob> job;
    std::atomic<uint64_t> generation{0};
};

TEST_F(PulseSend, APictureOnThePhoneRouteIsHeardOnTheMonitor) {
    expect_picture_heard(std::nullopt);
}

TEST_F(PulseSend, APictureThroughAModemWithVoxIsHeardOnTheMonitor) {
    expect_picture_heard(start_vox_modem());
}

// Another station's CW listener on the sink's monitor: it has listening
// inputs of its own, so the sender's send slot does not silence it.
TEST_F(PulseSend, MorseOnBothRoutesIsTheFinalTextOfAListenerOnTheMonitor) {
    const std::string text = "TEST DE N0CALL K";
    auto station = std::make_shared<CwManager>(new_listen_inputs());
    CwStartOptions listen;
    listen.input_id = "pulse:radio.monitor";
    auto started = start_cw_listening(
        station, listen, [this](std::string_view n, auto p) { heard.emit(n, std::move(p)); });
    ASSERT_TRUE(started) << started.error();
    auto finals = [&] {
        std::vector<std::string> out;
        for (auto& e : heard.named("cw-heard"))
            if (e.payload["final"] == true) out.push_back(e.payload["text"]);
        return out;
    };
    for (bool through_modem : {false, true}) {
        std::optional<uint32_t> channel;
        if (through_modem) channel = start_vox_modem();
        std::string decoded;
        // Repeated when the sound came out damaged (see expect_picture_heard).
        for (int attempt = 0; attempt < 3 && decoded != text; ++attempt) {
            const size_t sent_before = sink.named("cw-send-finished").size();
            const size_t finals_before = finals().size();
            SendContext c{inputs, SendJobSlot{mu, job}};
            c.emit = emit();
            cw::SendOptions o{text, 25, 0, 700, false, 0, channel, "pulse:radio", ""};
            auto via = cw::start_cw_send(c, o, *registry);
            ASSERT_TRUE(via) << via.error();
            ASSERT_TRUE(sink.wait_for("cw-send-finished", sent_before + 1, 60s));
            ASSERT_EQ(sink.named("cw-send-finished")[sent_before].payload["result"], "sent");
            // The over ends after 6 s without a change.
            ASSERT_TRUE(test::eventually([&] { return finals().size() > finals_before; }, 30s));
            decoded = finals()[finals_before];
        }
        EXPECT_EQ(decoded, text) << (through_modem ? "audio-channel" : "phone");
    }
    stop_cw_listening(*station);
}

}  // namespace
}  // namespace corvane
