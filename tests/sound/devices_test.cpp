/*
 * Tests sound device listing and lookup against the fake sound system's endpoints, plus the
 * DeviceOption reader and the modem_devices command. The listing gives outputs and inputs with
 * "pulse:"-prefixed ids, skips endpoints whose id or description cannot be read, lists a repeated
 * id once, and numbers repeated names within each list. A lookup takes the default for an empty
 * id, then an id with a "pulse" host in the asked direction, then the first listed entry with the
 * asked name. When it finds nothing, it names the name, or the id if there is no name.
 */
#include <gtest/gtest.h>

#include "core/json_read.hpp"
#include "router_harness.hpp"
#include "sound/commands.hpp"
#include "sound/devices.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using testing::endpoint;
using testing::FakeSound;

// The endpoints cover one unreadable description, one unreadable id, a repeated id and names
// shared within and across directions. The render default is spk2.
class Devices : public FakeSound {
  protected:
    void SetUp() override {
        FakeSound::SetUp();
        // This endpoint is left out of the listing but can still be found by its id.
        auto hidden = endpoint("ghost", "Ghost", Flow::Render);
        hidden.description_readable = false;
        auto no_id = endpoint("noid", "No Id", Flow::Capture);
        no_id.id_readable = false;
        fake->set_endpoints({
            endpoint("usb1", "USB Audio Device", Flow::Render),
            endpoint("mic", "Microphone", Flow::Capture),
            endpoint("spk", "Speakers", Flow::Render),
            hidden,
            no_id,
            endpoint("usb2", "USB Audio Device", Flow::Render),
            endpoint("usb1", "Again", Flow::Render),  // same id twice: listed once
            endpoint("spk2", "Speakers", Flow::Render),
            endpoint("usbmic", "USB Audio Device", Flow::Capture),
        });
        fake->set_default(Flow::Render, "spk2");
    }

    // Flattens a lookup to "found <id>" or to its error text, so each case compares one string.
    std::string find(DeviceOption request, Direction d) {
        auto r = find_sound_device(request, d);
        return r ? "found " + (*r)->id() : r.error();
    }
};

// Outputs number their second "USB Audio Device" and second "Speakers" as "(2)". The capture "USB
// Audio Device" stays plain because numbering counts within one list only. The second usb1, ghost
// and noid do not appear.
TEST_F(Devices, ListingNumbersDuplicateNamesPerListAndSkipsUnreadableEndpoints) {
    auto r = list_sound_devices();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outputs, (std::vector<DeviceOption>{
                              {"pulse:usb1", "USB Audio Device"},
                              {"pulse:spk", "Speakers"},
                              {"pulse:usb2", "USB Audio Device (2)"},
                              {"pulse:spk2", "Speakers (2)"},
                          }));
    EXPECT_EQ(r->inputs, (std::vector<DeviceOption>{{"pulse:mic", "Microphone"},
                                                    {"pulse:usbmic", "USB Audio Device"}}));
}

TEST_F(Devices, NumberingComparesOnlyTheNamesAsListed) {
    // "A (2)" listed by the system must not count as a second "A".
    std::vector<DeviceOption> list{{"1", "A"}, {"2", "A (2)"}, {"3", "A"}, {"4", "A"}};
    // Only the plain "A" entries are counted, so the third item becomes "A (2)" and the fourth "A
    // (3)", while the listed "A (2)" is left as it was.
    number_duplicate_names(list);
    EXPECT_EQ(list[1].name, "A (2)");
    EXPECT_EQ(list[2].name, "A (2)");
    EXPECT_EQ(list[3].name, "A (3)");
}

// An id whose host is not "pulse" (in any case), an id without a colon, or an id in the wrong
// direction falls back to the name. The name is matched against the numbered listing names.
TEST_F(Devices, Lookup) {
    struct Case {
        const char* what;
        DeviceOption request;
        Direction direction;
        std::string want;
    };
    const Case cases[] = {
        {"empty id takes the current default, ignoring the name",
         {"", "Speakers"},
         Direction::Output,
         "found spk2"},
        {"empty id input default", {"", ""}, Direction::Input, "found mic"},
        {"id found", {"pulse:usb2", "whatever"}, Direction::Output, "found usb2"},
        {"host compared ignoring case", {"PULSE:usb2", ""}, Direction::Output, "found usb2"},
        {"renamed device still found by id",
         {"pulse:spk", "Old Name"},
         Direction::Output,
         "found spk"},
        {"capture id asked as output falls back to the name",
         {"pulse:usbmic", "Speakers"},
         Direction::Output,
         "found spk"},
        {"numbered name finds the second device",
         {"pulse:gone", "USB Audio Device (2)"},
         Direction::Output,
         "found usb2"},
        {"unknown host falls back to the name",
         {"wasapi:usb2", "Speakers (2)"},
         Direction::Output,
         "found spk2"},
        {"no colon falls back to the name", {"usb2", "Microphone"}, Direction::Input, "found mic"},
        {"gone id without name names the id",
         {"pulse:gone", ""},
         Direction::Output,
         "the sound output device \"pulse:gone\" is not connected"},
        {"gone id with unknown name names the name",
         {"pulse:gone", "Headset"},
         Direction::Input,
         "the sound input device \"Headset\" is not connected"},
        {"an endpoint left out of the listing is still found by id",
         {"pulse:ghost", "Ghost"},
         Direction::Output,
         "found ghost"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find(c.request, c.direction), c.want) << c.what;
}

// When the first entry for a name cannot be found, the lookup fails rather than trying the next
// entry of that name. "Speakers (2)" still reaches the second entry.
TEST_F(Devices, OnlyTheFirstEntryOfANameIsTried) {
    // The first "Speakers" is listed but gone by the time it is looked up.
    auto vanishing = endpoint("a", "Speakers", Flow::Render);
    vanishing.findable = false;
    fake->set_endpoints({vanishing, endpoint("b", "Speakers", Flow::Render)});
    EXPECT_EQ(find({"pulse:gone", "Speakers"}, Direction::Output),
              "the sound output device \"Speakers\" is not connected");
    EXPECT_EQ(find({"pulse:gone", "Speakers (2)"}, Direction::Output), "found b");
}

// A missing default gives a text naming the direction. After a listing error, a lookup by name
// reports only "not connected", and a lookup by id still works.
TEST_F(Devices, NoDefaultAndEnumerationErrors) {
    fake->set_default(Flow::Capture, std::nullopt);
    EXPECT_EQ(find({"", "Microphone"}, Direction::Input),
              "this computer has no sound input device");
    fake->set_default(Flow::Render, std::nullopt);
    EXPECT_EQ(find({"", ""}, Direction::Output), "this computer has no sound output device");

    fake->set_enumerate_error("Connection refused");
    auto r = list_sound_devices();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not list the sound devices: Connection refused");
    // The listing's own text is not passed on by a lookup.
    EXPECT_EQ(find({"pulse:gone", "Speakers"}, Direction::Output),
              "the sound output device \"Speakers\" is not connected");
    // An id still leads to its device without the listing.
    EXPECT_EQ(find({"pulse:spk", "Speakers"}, Direction::Output), "found spk");
}

TEST_F(Devices, NamesAndIdText) {
    auto d = find_sound_device({"pulse:spk2", ""}, Direction::Output);
    ASSERT_TRUE(d);
    // The name comes from the endpoint itself, and the id text is rebuilt in the same "pulse:"
    // form the listing uses.
    EXPECT_EQ(sound_device_name(**d), "Speakers");  // never numbered
    EXPECT_EQ(sound_device_id_text(**d), "pulse:spk2");
}

// read_device_option accepts only an object, fills missing fields with empty strings and ignores
// unknown keys. parse_strict must let a repeated key through, since the duplicate is reported by
// read_device_option.
TEST(DeviceOptionJson, ReadsAnObjectWithEmptyDefaults) {
    struct Case {
        const char* json;
        std::string want;  // "id|name" or the failure text
    };
    const Case cases[] = {
        {R"({"id": "pulse:x", "name": "X", "other": 1})", "pulse:x|X"},
        {R"(["", "Y"])", "invalid type: sequence, expected struct DeviceOption"},
        {R"({"name": "Z"})", "|Z"},
        {R"({})", "|"},
        {R"({"id": "a", "id": "b"})", "duplicate field `id`"},
        {R"("speakers")", "invalid type: string \"speakers\", expected struct DeviceOption"},
    };
    for (const auto& c : cases) {
        auto v = jsonread::parse_strict(c.json);
        ASSERT_TRUE(v) << c.json;
        auto r = read_device_option(*v);
        EXPECT_EQ(r ? r->id + "|" + r->name : r.error(), c.want) << c.json;
    }
}

class ModemDevicesCommand : public FakeSound {
  protected:
    struct Answer {
        bool ok;
        std::string text;
    };
    // The answer as JSON text (keys sorted), or the rejection.
    Answer call() {
        // Each call builds a fresh router with the sound commands registered, so every answer
        // reflects the fake's endpoints at that moment.
        test::RouterHarness host(1);
        register_sound_commands(host.router);
        auto a = host.call("modem_devices");
        return {a.ok, a.ok ? a.value.dump() : a.text};
    }
};

// With the fake's own endpoints, the answer is ok with inputs before outputs. No endpoints gives
// two empty arrays, still ok. An enumeration error rejects the command with the listing's error
// text.
TEST_F(ModemDevicesCommand, AnswersInputsThenOutputs) {
    auto a = call();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, R"({"inputs":[{"id":"pulse:mic","name":"Microphone"}],)"
                      R"("outputs":[{"id":"pulse:spk","name":"Speakers"}]})");
    fake->set_endpoints({});
    EXPECT_EQ(call().text, R"({"inputs":[],"outputs":[]})");
    fake->set_enumerate_error("Access denied");
    auto f = call();
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.text, "could not list the sound devices: Access denied");
}

}  // namespace
}  // namespace corvane
