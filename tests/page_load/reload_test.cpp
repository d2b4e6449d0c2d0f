// A real page reload in the main window (run under Xvfb by run_reload.sh):
// the first page opens a serial port and reloads; the cleanup closes it and
// notes it in the journal before the second page asks anything.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <map>

#include "../serial/fake_port.hpp"
#include "db/install.hpp"
#include "page_load/page_load.hpp"
#include "serial/commands.hpp"
#include "serial/install.hpp"
#include "tcp/install.hpp"
#include "tcp/tcp_manager.hpp"
#include "temp_dir.hpp"
#include "update/bundle_assets.hpp"
#include "update/journal.hpp"
#include "window/shell.hpp"
#include "window/startup.hpp"

namespace corvane {
namespace {

// Argument keys for the page's calls: note_id reads the port id as a u32, and report takes
// whatever JSON the page sends under "load".
constexpr auto id_arg = arg::u32<"id">;
constexpr auto load_arg = arg::any_json<"load">;

// The script asks page_number first. When it gets 1, it opens COM2 with RTS raised, hands the id
// to note_id and reloads. On the next load it gets 2 and sends that number to report.
const char* const kPage = R"HTML(<!doctype html><html><head><title>reload</title></head><body>
<script>
(async () => {
  const invoke = window.__corvaneInvoke;
  try {
    const load = await invoke('page_number', {});
    if (load === 1) {
      const id = await invoke('serial_open', { port: 'COM2', baudRate: 9600, dtr: false, rts: true });
      await invoke('note_id', { id });
      location.reload();
    } else {
      await invoke('report', { load });
    }
  } catch (e) {
    await invoke('report', { error: String(e) });
  }
})();
</script></body></html>)HTML";

// Serves kPage for "/index.html" and nothing for any other key, so the shell can only load this
// one page.
class OnePage : public AssetSource {
  public:
    std::optional<std::string> get(std::string_view key) const override {
        if (key == "/index.html") return std::string(kPage);
        return std::nullopt;
    }
};

TEST(PageReload, TheReloadClosesWhatTheFirstPageOpened) {
    serial_testing::FakeDevices devices;
    auto com2 = devices.add("COM2");
    // The manager opens ports through the fake devices, so com2 records every line change the
    // manager makes.
    auto serial = std::make_shared<SerialManager>(devices.opener());
    auto tcp = new_tcp_manager();
    const test::TempDir dbs;
    auto db = std::make_shared<DbManager>(dbs.path(), SecretText(std::string(64, 'a')));

    Runtime runtime(2);
    ManagedState state;
    Shell shell("com.halvorn.corvane.reloadtest", state);
    Router router(App{shell.events(), runtime, state});
    // Every call the page makes goes through the router, including the serial commands registered
    // below.
    shell.set_dispatch([&](Call call) { router.dispatch(std::move(call)); });
    auto served = std::make_shared<ServedBundle>();
    auto assets = std::make_shared<BundleAssets>(served, std::make_shared<OnePage>());
    assets->setup();
    shell.register_scheme("corvane", asset_scheme_handler(assets));

    register_serial_commands(router);
    // Counts page_number calls: 1 on the first page and 2 after the reload.
    std::atomic<int> loads{0};
    uint32_t opened_id = 0;
    json report;
    std::filesystem::path update_folder;
    router.add(main_thread_command("page_number", with(),
                                   [&](auto&) -> Result<json> { return json(++loads); }));
    router.add(main_thread_command("note_id", with(id_arg), [&](auto& inv) -> Result<json> {
        opened_id = inv.args[id_arg];
        return json(nullptr);
    }));
    // Quitting is queued on an idle source rather than done here, so this command finishes and
    // answers before the main loop stops.
    router.add(main_thread_command("report", with(load_arg), [&](auto& inv) -> Result<json> {
        report = inv.args[load_arg];
        g_idle_add(
            [](gpointer s) {
                static_cast<Shell*>(s)->quit();
                return G_SOURCE_REMOVE;
            },
            &shell);
        return json(nullptr);
    }));

    Host host;
    // At the Register stage the three managers go into the state the commands read from. The
    // update folder is kept so the journal can be read after the run.
    host.add_start_step(StartStage::Register, [&](StartContext& c) -> Result<void> {
        c.state.manage(db);
        c.state.manage(tcp);
        c.state.manage(serial);
        update_folder = c.folders.update;
        return ok();
    });
    // These closers run when a new page loads and close whatever the previous page left open. The
    // serial closer is the one that closes COM2 on the reload.
    host.add_page_load_closer(db_page_load_closer());
    host.add_page_load_closer(tcp_page_load_closer());
    host.add_page_load_closer(serial_page_load_closer());
    shell.set_setup([&](Shell& s) { return setup_app(s, served, host, {"reload-test"}); });
    // If report never arrives within 60 seconds, this marks the test failed and quits so shell.run
    // returns. It is removed once run ends normally.
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer s) {
            ADD_FAILURE() << "the pages never finished";
            static_cast<Shell*>(s)->quit();
            return G_SOURCE_REMOVE;
        },
        &shell);
    EXPECT_EQ(shell.run({"reload-test"}), 0);
    g_source_remove(guard);

    EXPECT_EQ(report, json(2)) << report;
    EXPECT_EQ(opened_id, 1u);
    // The port set's generation moved once per page load, so two loads give 2.
    EXPECT_EQ(serial->ports.generation(), 2u) << "the first page's load and the reload";
    EXPECT_TRUE(serial->ports.empty());
    // The page opened COM2 with RTS on, so the last line change being "rts off" shows the reload
    // closed the port.
    EXPECT_EQ(com2->lines().back(), "rts off");
    std::vector<std::string> notes;
    for (const auto& e : take_journal(update_folder))
        notes.push_back(e.text);
    // Exactly one journal entry, naming the port the closer shut.
    EXPECT_EQ(notes, std::vector<std::string>{
                         "the window loaded a page: closed what the page before it left open: the "
                         "serial port COM2"});
    runtime.shutdown();
}

}  // namespace
}  // namespace corvane
