// The shell end to end in a real WebKitGTK window (run under Xvfb by
// run_e2e.sh): the page calls commands through the bridge, gets events
// emitted from a worker thread, database answers reach it whole, a page of another origin has no
// bridge, and a second launch hands its arguments to this instance and exits 0, also while
// start-up waits on the key store; launches while this instance ends wait for it, and a third one
// goes to the copy that will run; calls handed to the main thread never run on the caller's.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "db/commands.hpp"
#include "db/database_key.hpp"
#include "db/db_manager.hpp"
#include "db/fake_key_protector.hpp"
#include "db/state_store.hpp"
#include "page_harness.hpp"
#include "run_tests.hpp"
#include "temp_dir.hpp"
#include "window/resource_assets.hpp"

namespace corvane {
namespace {

// Each constant pairs a key of a command's JSON arguments with the type it is read as; a handler
// reads the value back with inv.args[constant], so a command's with(...) list and its body must
// use the same constants.
constexpr auto value_arg = arg::any_json<"value">;
constexpr auto text_arg = arg::string<"text">;
constexpr auto count_arg = arg::u32<"count">;
constexpr auto result_arg = arg::any_json<"result">;
constexpr auto key_arg = arg::string<"key">;
constexpr auto kv_value_arg = arg::string<"value">;
constexpr auto id_arg = arg::u32<"id">;
constexpr auto data_arg = arg::string<"data">;

// One application id is shared by the test instance and every child started from main, so the
// children count as later launches of the same program rather than as separate programs.
constexpr char kAppId[] = "com.halvorn.corvane.e2e";
// Set from argv[0] in main and passed to std::system and posix_spawn to start this same binary in
// one of its child modes.
std::string g_self;  // this program, for the second launches
// WebKit takes a URI scheme once per process: one window test per run
// (run_e2e.sh runs each test on its own).
bool g_schemes_taken = false;

// Served as /index.html by E2E: the page runs each check in turn, collects the outcomes in one
// object r and sends it to the `report` command, where check_page compares every field. The 200
// events it waits for must match the 200 that check_page expects. The spy block swaps out
// JSON.stringify, Object.prototype.toJSON, String, Promise.prototype.then and the handler's
// postMessage to record what they are given, then puts them back in `finally`. The recorded
// strings are then passed to the foreign iframe.
const char* const kPage = R"HTML(<!doctype html><html><head><title>e2e</title></head><body>
<script>
(async () => {
  const r = { os: window.__CORVANE_DESKTOP__ && window.__CORVANE_DESKTOP__.os };
  try {
    r.echo = await window.__corvaneInvoke('echo', { value: 'hi <there>' });
    try { await window.__corvaneInvoke('fail', {}); r.fail = 'resolved'; } catch (e) { r.fail = e; }
    try { await window.__corvaneInvoke('nope'); r.unknown = 'resolved'; } catch (e) { r.unknown = e; }
    const got = [];
    const all = new Promise((resolve) => window.__corvaneListen('e2e-tick', (p) => {
      got.push(p);
      if (got.length === 200) resolve();
    }));
    r.emitted = await window.__corvaneInvoke('emit_from_worker', { count: 200 });
    await all;  // the test's guard ends a run that never gets them all
    r.events = got;
    // Long strings (the bridge carries them beside its text) come back exact,
    // wherever they sit in the value.
    const mixed = Array.from({ length: 70000 }, (_, i) => String.fromCharCode(32 + (i % 95))).join('');
    const wide = '\u00e9\u20ac\ud83d\ude00\n\u0001'.repeat(8000);
    const sent = { a: mixed, list: ['s', wide, { c: mixed }, 7], odd: JSON.parse('{"__proto__":"' + 'y'.repeat(20000) + '"}') };
    const back = await window.__corvaneInvoke('echo', { value: sent });
    r.longSame = JSON.stringify(back.value) === JSON.stringify(sent);
    r.longText = (await window.__corvaneInvoke('echo_text', { text: wide })) === wide;
    // One the bridge script cannot see before writing (it comes from toJSON) goes in the text.
    r.longInText = (await window.__corvaneInvoke('echo_text', { toJSON: () => ({ text: wide }) })) === wide;
    // Database answers are written by the host as text, long values beside it.
    const picture = btoa(String.fromCharCode(...Array.from({ length: 30000 }, (_, i) => (i * 7) & 255)));
    await window.__corvaneInvoke('db_open', { name: 'e2e.db' });
    await window.__corvaneInvoke('db_execute', { name: 'e2e.db', sql: 'CREATE TABLE p (n INTEGER, t TEXT, img BLOB)', params: [] });
    r.dbInsert = await window.__corvaneInvoke('db_execute', { name: 'e2e.db', sql: 'INSERT INTO p VALUES (?1, ?2, ?3)', params: [7, wide, { bytes: picture }] });
    const rows = await window.__corvaneInvoke('db_query', { name: 'e2e.db', sql: 'SELECT n, t, img, t AS again FROM p', params: [] });
    r.dbRows = rows.length === 1 && rows[0].n === 7 && rows[0].t === wide && rows[0].again === wide && rows[0].img.bytes === picture;
    // A page script that replaces what the bridge script uses still calls
    // commands, and what it catches never holds the token.
    const seen = [];
    const keep = (v) => { try { seen.push(typeof v === 'string' ? v : Object.keys(Object(v)).join()); } catch (e) {} };
    const own = { stringify: JSON.stringify, string: String, then: Promise.prototype.then };
    JSON.stringify = function (...a) { a.forEach(keep); const out = own.stringify.apply(JSON, a); keep(out); return out; };
    Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, value: function () { keep(this); return this; } });
    window.String = function (v) { keep(v); return own.string(v); };
    Promise.prototype.then = function (...a) { keep(this); return own.then.apply(this, a); };
    const port = window.webkit.messageHandlers.corvane;
    const post = Object.getPrototypeOf(port).postMessage;
    Object.getPrototypeOf(port).postMessage = function (m) { keep(m); return post.call(this, m); };
    JSON.stringify({ probe: 1 });
    try {
      r.spied = await window.__corvaneInvoke('echo', { value: { nested: ['a', 1] } });
    } finally {
      JSON.stringify = own.stringify;
      delete Object.prototype.toJSON;
      window.String = own.string;
      Promise.prototype.then = own.then;
      Object.getPrototypeOf(port).postMessage = post;
    }
    r.seen = seen.filter((t) => typeof t === 'string');
    r.frame = await new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data));
      const f = document.createElement('iframe');
      f.src = 'othertest://foreign/frame.html';
      f.onload = () => f.contentWindow.postMessage({ tokens: r.seen }, '*');
      document.body.append(f);
    });
  } catch (e) {
    r.error = String(e);
  }
  await window.__corvaneInvoke('report', { result: r });
})();
</script></body></html>)HTML";

const char* const kForeignFrame = R"HTML(<!doctype html><html><head></head><body><script>
const tokens = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data.tokens)));
(async () => {
  const out = { invoke: typeof window.__corvaneInvoke, desktop: typeof window.__CORVANE_DESKTOP__ };
  try {
    await (await fetch('corvane://localhost/index.html')).text();
    out.fetch = 'read';
  } catch (e) {
    out.fetch = 'refused';
  }
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  try {
    const v = await port.postMessage(JSON.stringify({ token: 'guess', cmd: 'echo', args: {} }));
    out.direct = 'answered ' + v;
  } catch (e) {
    out.direct = 'refused';
  }
  // Whatever the top page's scripts caught, tried as a token and as a whole message.
  const caught = await tokens;
  out.answered = 0;
  for (const t of caught.concat(['', 'undefined'])) {
    for (const m of [t, JSON.stringify({ token: t, cmd: 'echo', args: {} })]) {
      try { await port.postMessage(m); out.answered++; } catch (e) {}
    }
  }
  parent.postMessage(out, '*');
})();
</script></body></html>)HTML";

struct Launch {
    int code = -1;
    std::vector<std::string> seen;  // the arguments this instance was handed
};

// Drives one real window through the whole run. The page calls commands and finally `report`.
// after_report then closes the window and makes two second launches, one after the other. The test
// then loads a foreign top page, and on_foreign_answer marks it finished and quits. Each step is
// started from the main loop by the one before it, and the 90-second guard quits if the chain
// stalls.
class E2E {
  public:
    // The second map is served on the othertest scheme: frame.html is the iframe the page embeds,
    // and top.html is the page load_foreign_top loads in the main view.
    E2E()
        : harness_(kAppId, {{"/index.html", kPage}},
                   {{"/frame.html", kForeignFrame}, {"/top.html", "<head></head><p>top"}}) {
        add_commands();
        // The database commands get a DbManager rooted in the temporary folder, with a fixed test
        // key given as lowercase hex.
        harness_.state().manage(
            std::make_shared<DbManager>(db_folder_.path(), hex_lower(Bytes(32, 9))));
        register_db_commands(harness_.router());
        // Records each launch's arguments for second_launch to check. A launch that
        // has_autostart_arg accepts leaves the window as it is, and any other launch shows it;
        // after_report checks both cases.
        harness_.shell().set_second_instance([this](std::vector<std::string> args, std::string) {
            launches_.push_back(args);
            if (!has_autostart_arg(args)) harness_.shell().show_main_window();
        });
    }

    void run() {
        // The guard quits the loop after 90 seconds. on_foreign_answer removes it on success.
        guard_ = g_timeout_add_seconds(90, on_timeout, this);
        // The harness is run with only the program's name as arguments, so this instance is not an
        // autostart launch.
        EXPECT_EQ(harness_.run({g_self}), 0);
        // finished_ is set only at the end of the chain, in on_foreign_answer; a quit from the
        // guard leaves it false.
        ASSERT_TRUE(finished_) << "the page never finished";
    }

  private:
    void add_commands() {
        auto& r = harness_.router();
        // Answers {"value": ...} around whatever it got. check_page expects this shape for both
        // r.echo and r.spied, and the page compares it whole after the long-string round trip.
        r.add(main_thread_command("echo", with(value_arg), [](auto& inv) -> Result<json> {
            return json{{"value", inv.args[value_arg]}};
        }));
        r.add(main_thread_command("echo_text", with(text_arg), [](auto& inv) -> Result<json> {
            // Answers with the bare string, so the page compares the result directly with `wide`.
            return json(inv.args[text_arg]);
        }));
        r.add(main_thread_command("fail", with(), [](auto&) -> Result<json> {
            // The page's catch receives this message as the error value itself. check_page
            // compares it exactly, including the escaped quotes.
            return fail("the thing failed: \"because\"");
        }));
        // Emits count events numbered 0 to count-1 in order, then resolves. With count 200,
        // check_page expects the page to have collected exactly [0, 1, ..., 199].
        r.add(task_command("emit_from_worker", with(count_arg),
                           [](auto inv, std::shared_ptr<Reply> reply) {
                               for (uint32_t i = 0; i < inv.args[count_arg]; ++i)
                                   inv.app->events.emit("e2e-tick", i);
                               reply->resolve(true);
                           }));
        r.add(main_thread_command("report", with(result_arg), [this](auto& inv) -> Result<json> {
            check_page(inv.args[result_arg]);
            // after_report is queued on the main loop, so it runs only after this handler has
            // returned its null answer.
            g_idle_add(after_report, this);
            return json(nullptr);
        }));
    }

    void check_page(const json& r) {
        // Any exception inside the page's main try block lands in r.error as text, so a dump of r
        // shows it.
        EXPECT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(r.value("os", ""), "linux");
        EXPECT_EQ(r["echo"], (json{{"value", "hi <there>"}}));
        EXPECT_EQ(r["fail"], "the thing failed: \"because\"");
        // A command with no registered handler is rejected with this message, which the page
        // catches as its error value.
        EXPECT_EQ(r["unknown"], "Command nope not found");
        json want = json::array();
        for (int i = 0; i < 200; ++i)
            want.push_back(i);
        EXPECT_EQ(r["events"], want);
        EXPECT_EQ(r["longSame"], true);
        EXPECT_EQ(r["longText"], true);
        EXPECT_EQ(r["longInText"], true);
        // The first insert into a fresh table changes one row and gets row id 1.
        EXPECT_EQ(r["dbInsert"], (json{{"changes", 1}, {"lastInsertRowId", 1}}));
        EXPECT_EQ(r["dbRows"], true);
        EXPECT_EQ(r["spied"], (json{{"value", {{"nested", {"a", 1}}}}}));
        // An empty list would mean the spies never ran, and the token checks below would then
        // prove nothing.
        EXPECT_FALSE(r["seen"].empty()) << "the page's own functions were called";
        for (const auto& t : r["seen"]) {
            const auto& text = t.get_ref<const std::string&>();
            // No string seen by the page's replaced functions may mention a token, either by that
            // word or by the shell's actual bridge token.
            EXPECT_EQ(text.find("token"), std::string::npos) << text;
            EXPECT_EQ(text.find(harness_.shell().bridge_token()), std::string::npos) << text;
        }
        EXPECT_EQ(r["frame"], (json{{"invoke", "undefined"},
                                    {"desktop", "undefined"},
                                    {"fetch", "refused"},
                                    {"direct", "refused"},
                                    {"answered", 0}}));
    }

    // Close hides; a login launch leaves it hidden; any other launch shows it.
    static gboolean after_report(gpointer data) {
        // Runs from g_idle_add after `report`; data is the E2E that queued it.
        auto* self = static_cast<E2E*>(data);
        GtkWindow* window = self->harness_.shell().main_window()->window();
        gtk_window_close(window);  // handled as the window manager's close request, later
        // The close request is handled later, so when() polls until the window is hidden before
        // going on.
        when([window] { return !gtk_widget_get_visible(GTK_WIDGET(window)); },
             [self, window] {
                 // The close must hide the window, not destroy it, because both later launches
                 // check its visibility.
                 ASSERT_TRUE(GTK_IS_WINDOW(window));
                 // The launches run one after the other: the --from-test launch starts only after
                 // the autostart launch has been checked.
                 self->second_launch({"--autostart"}, [self, window] {
                     EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
                     self->second_launch({"--from-test"}, [self, window] {
                         EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
                         self->load_foreign_top();
                     });
                 });
             });
        return G_SOURCE_REMOVE;
    }

    // Starts this program as a second launch and goes on once it ended and
    // this instance saw its arguments.
    void second_launch(std::vector<std::string> extra, std::function<void()> next) {
        // The count is taken before the child starts, so the check below can see exactly one new
        // launch.
        size_t before = launches_.size();
        // std::system blocks until the child exits, so it runs on a detached thread. The main loop
        // must keep turning here to answer the child's hand-over.
        std::thread([this, extra, next, before] {
            std::vector<std::string> args = {g_self, "--second-launch"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::string cmd;
            // Each argument is wrapped in single quotes for the shell; the arguments passed here
            // contain no quote characters.
            for (auto& a : args)
                cmd += "'" + a + "' ";
            int status = std::system(cmd.c_str());
            // A child that did not exit normally gets -1 here, which fails the check against 0.
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // The check and the wait go back to the main loop, where launches_ is read.
            run_on_main([this, code, extra, next, before] {
                EXPECT_EQ(code, 0);
                // Over the bus the arguments arrive before the child exits; over
                // the fallback socket they may come a moment later.
                when([this, before] { return launches_.size() > before; },
                     [this, extra, next, before] {
                         // Exactly one launch must have arrived, and its last argument must be the
                         // last extra one this call passed.
                         ASSERT_EQ(launches_.size(), before + 1);
                         EXPECT_EQ(launches_.back().back(), extra.back());
                         next();
                     });
            });
        }).detach();
    }

    // Runs `next` on the main loop once `ready` holds; the test's guard
    // fails it if that never comes.
    static void when(std::function<bool()> ready, std::function<void()> next) {
        // Owned by the timeout source. The destroy callback below deletes it once the source is
        // removed, whether `next` ran or the loop was torn down first.
        struct Wait {
            std::function<bool()> ready;
            std::function<void()> next;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 20,
            [](gpointer p) -> gboolean {
                // Checked every 20 ms. The source stays until `ready` holds, so a condition that
                // never comes is ended only by the test's guard.
                auto* w = static_cast<Wait*>(p);
                if (!w->ready()) return G_SOURCE_CONTINUE;
                w->next();
                return G_SOURCE_REMOVE;
            },
            new Wait{std::move(ready), std::move(next)},
            [](gpointer p) { delete static_cast<Wait*>(p); });
    }

    void load_foreign_top() {
        // Loads a page of another origin in the main view itself, to check that it gets no bridge
        // globals.
        WebKitWebView* view = harness_.shell().main_window()->view();
        g_signal_connect(view, "load-changed", G_CALLBACK(on_foreign_loaded), this);
        webkit_web_view_load_uri(view, "othertest://foreign/top.html");
    }

    static void on_foreign_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        // load-changed also fires for earlier stages of the load; only the finished load is
        // checked.
        if (event != WEBKIT_LOAD_FINISHED) return;
        // Disconnecting here keeps a later load in this view from running the check again.
        g_signal_handlers_disconnect_by_func(view, (gpointer)on_foreign_loaded, data);
        webkit_web_view_evaluate_javascript(
            view, "typeof window.__corvaneInvoke + ',' + typeof window.__CORVANE_DESKTOP__", -1,
            nullptr, nullptr, nullptr, on_foreign_answer, data);
    }

    static void on_foreign_answer(GObject* view, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<E2E*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        // A failed evaluation gives a null value and null text. EXPECT_STREQ then fails against
        // the expected string rather than crashing.
        char* text = value ? jsc_value_to_string(value) : nullptr;
        EXPECT_STREQ(text, "undefined,undefined");
        g_free(text);
        if (value) g_object_unref(value);
        // Marks success and removes the guard before quitting, so run()'s check of finished_
        // passes.
        self->finished_ = true;
        g_source_remove(self->guard_);
        self->harness_.shell().quit();
    }

    static gboolean on_timeout(gpointer data) {
        ADD_FAILURE() << "timed out";
        // Ends the loop so run() returns and reports the failure, instead of hanging the test
        // binary.
        static_cast<E2E*>(data)->harness_.shell().quit();
        return G_SOURCE_REMOVE;
    }

    // Members are destroyed in reverse order, so the harness, which holds the DbManager handed to
    // its state, goes before this temporary folder.
    test::TempDir db_folder_;
    PageHarness harness_;
    // One entry per launch this instance was handed, each the launch's full argument list.
    std::vector<std::vector<std::string>> launches_;
    // Id of the 90-second guard source, removed by on_foreign_answer on success.
    guint guard_ = 0;
    bool finished_ = false;
};

TEST(WindowEndToEnd, BridgeEventsOriginsAndSecondLaunch) {
    // The first window test in this process sets the flag and runs. Any later one in the same
    // process skips, because WebKit takes the URI schemes only once.
    if (std::exchange(g_schemes_taken, true)) GTEST_SKIP() << "run it on its own";
    E2E e2e;
    e2e.run();
}

// The built-in console, driven as a person would: every command in the list
// with a template of its keys, payloads shown as text beside their base64,
// and counters and status lines that follow what happened.
const char* const kConsoleCheck = R"JS(
const $ = (id) => document.getElementById(id);
const until = async (check) => {
  while (!check()) await new Promise((resolve) => setTimeout(resolve, 5));
};
const pick = (name) => {
  $('command').value = name;
  $('command').dispatchEvent(new Event('input'));
};
const run = async (name, args) => {
  pick(name);
  $('args').value = args;
  $('run').click();
  await until(() => !$('status').textContent.startsWith('running'));
};
const out = { templates: {} };
out.commands = [...$('commands').options].map((o) => o.value);
for (const name of out.commands) {
  $('args').value = '';
  pick(name);
  out.templates[name] = Object.keys(JSON.parse($('args').value));
}
out.pairsAtLoad = $('info-stored-pairs').textContent;
await run('kv_set', '{"key": "call", "value": "N0CALL"}');
await until(() => $('info-stored-pairs').textContent === '1');
await run('api_fetch', '{}');
out.answer = [...$('answer').querySelectorAll('pre')].map((p) => p.textContent);
await run('kv_all', '{oops');
out.badStatus = $('status').textContent;
await run('tcp_write', JSON.stringify({ id: 3, data: btoa('hi there\n') }));
await run('tcp_write', JSON.stringify({ id: 3, data: '//8=' }));
await until(() => $('events').children.length === 2);
out.eventCount = $('event-count').textContent;
out.events = [...$('events').children].map((li) => [...li.querySelectorAll('pre')].map((p) => p.textContent));
await run('sstv_send', '{}');
out.nextStep = $('answer').querySelector('.next')?.textContent;
await run('emit_events', JSON.stringify({ value: [
  ['sstv-send-progress', { line: 1 }], ['region-progress', { id: 'a', got: 1 }],
  ['sstv-send-progress', { line: 2 }], ['region-progress', { id: 'b', got: 1 }],
  ['region-progress', { id: 'a', got: 2 }], ['sstv-send-progress', { line: 3 }],
  ['sstv-send-finished', { ok: true }], ['sstv-send-progress', { line: 1 }],
] }));
await until(() => $('event-count').textContent === '10');
out.foldedCount = $('event-count').textContent;
out.lines = [...$('events').children].map((li) => [li.dataset.name,
  li.querySelector('.folded').textContent, JSON.parse(li.querySelector('pre').textContent)]);
out.filters = [...$('event-filter').options].map((o) => o.value);
$('event-filter').value = 'region-progress';
$('event-filter').dispatchEvent(new Event('change'));
out.filtered = [...$('events').children].filter((li) => !li.hidden).map((li) => li.dataset.name);
out.filteredCount = $('event-count').textContent;
$('event-filter').value = '';
$('event-filter').dispatchEvent(new Event('change'));
await run('emit_events', JSON.stringify({ value: [
  ['cw-heard', { over: 1, text: 'C', final: false }], ['cw-note', { text: 'n' }],
  ['cw-heard', { over: 1, text: 'CQ', final: false }], ['cw-heard', { over: 1, text: 'CQ DE', final: true }],
  ['cw-heard', { over: 2, text: 'K', final: false }], ['cw-heard', { over: 2, text: 'K', final: true }],
  ['cw-heard', { over: 2, text: 'R', final: false }],
] }));
await until(() => $('event-count').textContent === '17');
out.heard = [...$('events').children].slice(0, 5).map((li) => [li.dataset.name,
  li.querySelector('.folded').textContent, JSON.parse(li.querySelector('pre').textContent).text]);
// A status line longer than the panel is wide wraps inside it.
await run('x'.repeat(400), '{oops');
const panel = $('command-panel');
out.longStatusFits = panel.scrollWidth <= panel.clientWidth
  && $('status').getBoundingClientRect().right <= panel.getBoundingClientRect().right;
return JSON.stringify(out);
)JS";

// Reads the four files of the built-in console from the built-in assets. A file that is missing
// fails the test and is served as an empty page.
std::map<std::string, std::string, std::less<>> console_pages() {
    std::map<std::string, std::string, std::less<>> pages;
    auto assets = builtin_web_assets();
    for (const char* file : {"/index.html", "/console.css", "/console.js", "/interface.js"}) {
        auto text = assets->get(file);
        EXPECT_TRUE(text) << file;
        pages[file] = text.value_or("");
    }
    return pages;
}

// The commands of the manifest with their keys, and the two the window adds.
std::map<std::string, std::vector<std::string>> manifest_commands() {
    // Seeded with the two commands the window adds, which are not in the interface file.
    std::map<std::string, std::vector<std::string>> out{{"dialog_open", {"title", "filters"}},
                                                        {"opener_open", {"url"}}};
    // Each line is read as words: `command`, a name, then its keys. A line of any other kind, or
    // an empty line, is skipped. A name that appears twice gets the second line's keys added after
    // the first's.
    std::ifstream in(CORVANE_INTERFACE_FILE);
    EXPECT_TRUE(in) << CORVANE_INTERFACE_FILE;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, name, key;
        words >> kind >> name;
        if (kind != "command") continue;
        auto& keys = out[name];
        while (words >> key)
            keys.push_back(key);
    }
    return out;
}

// Serves the built-in console with stub commands and runs kConsoleCheck in the page once it has
// loaded. The JSON that kConsoleCheck returns is what the test checks.
class ConsoleCheck {
  public:
    // The console gets its own app id and no foreign pages.
    ConsoleCheck() : harness_("com.halvorn.corvane.console", console_pages()) {
        auto& r = harness_.router();
        r.add(main_thread_command("kv_set", with(key_arg, kv_value_arg),
                                  [this](auto& inv) -> Result<json> {
                                      // A repeated key overwrites the old value. The console's
                                      // stored-pairs counter goes from 0 to 1 after the script's
                                      // single kv_set.
                                      pairs_[inv.args[key_arg]] = inv.args[kv_value_arg];
                                      return json(nullptr);
                                  }));
        // Answers with every stored pair as one JSON object. The script calls it only with
        // arguments that are not JSON, so the console should refuse before calling it.
        r.add(main_thread_command("kv_all", with(),
                                  [this](auto&) -> Result<json> { return json(pairs_); }));
        r.add(main_thread_command("api_fetch", with(), [](auto&) -> Result<json> {
            // Gives the console a base64 body to show beside its text form, which the test reads
            // back as answer[1].
            return json{{"status", 200}, {"body", "PHA+b2s8L3A+"}};
        }));
        r.add(main_thread_command("sstv_send", with(), [](auto&) -> Result<json> {
            // A failing send. The console's next-step hint for it must name sstv_keep_picture.
            return fail("Could not send the picture: no picture to send");
        }));
        // Each element is a [name, payload] pair, emitted in list order. This is how the script
        // feeds the folding and filtering checks.
        r.add(task_command("emit_events", with(value_arg),
                           [](auto inv, std::shared_ptr<Reply> reply) {
                               for (const auto& e : inv.args[value_arg])
                                   inv.app->events.emit(e[0].template get<std::string>(), e[1]);
                               reply->resolve(nullptr);
                           }));
        // Emits the id and data exactly as given. The script sends one payload that decodes to
        // UTF-8 text and one that does not.
        r.add(task_command(
            "tcp_write", with(id_arg, data_arg), [](auto inv, std::shared_ptr<Reply> reply) {
                inv.app->events.emit("tcp-data",
                                     json{{"id", inv.args[id_arg]}, {"data", inv.args[data_arg]}});
                reply->resolve(nullptr);
            }));
    }

    json run() {
        // The guard quits after 90 seconds, and wait_for_page polls every 20 ms until the console
        // page is ready.
        guard_ = g_timeout_add_seconds(90, on_timeout, this);
        poll_ = g_timeout_add(20, wait_for_page, this);
        EXPECT_EQ(harness_.run({"console-check"}), 0);
        // Stays null if the page never answered, which fails the test's is_object check.
        return result_;
    }
    // Gives the test the served assets, whose read counters it checks at the end.
    const MapAssets& pages() const { return harness_.app_assets(); }

  private:
    // Waits until the console page has loaded, then drives it.
    static gboolean wait_for_page(gpointer data) {
        auto* self = static_cast<ConsoleCheck*>(data);
        MainWindow* window = self->harness_.shell().main_window();
        // There is no main window until the shell's setup has made it.
        if (!window) return G_SOURCE_CONTINUE;
        WebKitWebView* view = window->view();
        const char* uri = webkit_web_view_get_uri(view);
        // Waits for the exact console URI and for loading to stop, so the script finds all its
        // elements.
        if (!uri || std::string(uri) != "corvane://localhost/index.html" ||
            webkit_web_view_is_loading(view))
            return G_SOURCE_CONTINUE;
        // Cleared because returning G_SOURCE_REMOVE removes this source, so on_timeout must not
        // remove it again.
        self->poll_ = 0;
        // The script is run as the body of an async function, so its awaits finish and its
        // returned JSON string becomes the answer.
        webkit_web_view_call_async_javascript_function(view, kConsoleCheck, -1, nullptr, nullptr,
                                                       nullptr, nullptr, on_answer, self);
        return G_SOURCE_REMOVE;
    }

    static void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<ConsoleCheck*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
            char* text = jsc_value_to_string(value);
            // Parsed without exceptions: bad text gives a discarded value, which is not an object,
            // so the test's is_object assert reports it.
            self->result_ = json::parse(text, nullptr, false);
            g_free(text);
            g_object_unref(value);
        } else {
            ADD_FAILURE() << (error ? error->message : "no answer");
            if (error) g_error_free(error);
        }
        g_source_remove(self->guard_);
        self->harness_.shell().quit();
    }

    static gboolean on_timeout(gpointer data) {
        auto* self = static_cast<ConsoleCheck*>(data);
        ADD_FAILURE() << "timed out";
        // A page that never became ready leaves the poll running, so it is stopped before
        // quitting.
        if (self->poll_) g_source_remove(self->poll_);
        self->harness_.shell().quit();
        return G_SOURCE_REMOVE;
    }

    PageHarness harness_;
    std::map<std::string, std::string> pairs_;
    json result_;
    guint guard_ = 0, poll_ = 0;
};

TEST(WindowEndToEnd, ConsoleOffersEveryCommandAndShowsWhatHappened) {
    if (std::exchange(g_schemes_taken, true)) GTEST_SKIP() << "run it on its own";
    ConsoleCheck check;
    json r = check.run();
    ASSERT_TRUE(r.is_object()) << r.dump();

    auto want = manifest_commands();
    // A duplicate in the console's list shrinks the set, which the next check catches.
    std::set<std::string> listed(r["commands"].begin(), r["commands"].end());
    EXPECT_EQ(listed.size(), r["commands"].size()) << "listed once each";
    // Each manifest command must be offered, and its template must list its keys in the manifest's
    // order.
    for (const auto& [name, keys] : want) {
        EXPECT_TRUE(listed.count(name)) << name;
        EXPECT_EQ(r["templates"].value(name, json()), json(keys)) << name;
    }
    // Together with the check above, no command may be offered that the manifest lacks.
    EXPECT_EQ(listed.size(), want.size());

    EXPECT_EQ(r["pairsAtLoad"], "0");
    ASSERT_EQ(r["answer"].size(), 2u) << r["answer"].dump();
    EXPECT_EQ(r["answer"][1], "body as text: \"<p>ok</p>\"");
    EXPECT_EQ(r["badStatus"], "kv_all: not run, the arguments are not JSON");
    // The two tcp_write calls make the first two events.
    EXPECT_EQ(r["eventCount"], "2");
    ASSERT_EQ(r["events"].size(), 2u);
    // The payload that is not UTF-8 has only its base64 shown. The text one also has its decoded
    // form.
    EXPECT_EQ(r["events"][0].size(), 1u) << "bytes that are not UTF-8 stay base64 only";
    ASSERT_EQ(r["events"][1].size(), 2u);
    EXPECT_EQ(r["events"][1][1], "data as text: \"hi there\\n\"");

    EXPECT_NE(r.value("nextStep", "").find("sstv_keep_picture"), std::string::npos) << r.dump();

    // Progress events fold into one line per run (and per id) that shows the latest.
    EXPECT_EQ(r["foldedCount"], "10");
    // The 2 tcp events plus 8 emitted make 10. These fold into 7 lines, newest first: a new sstv
    // run after `finished`, finished, region b, region a ×2, sstv ×3, then the two tcp-data lines.
    EXPECT_EQ(r["lines"].size(), 7u);
    const json lines = json::array({
        {"sstv-send-progress", "", {{"line", 1}}},
        {"sstv-send-finished", "", {{"ok", true}}},
        {"region-progress", "", {{"id", "b"}, {"got", 1}}},
        {"region-progress", "×2", {{"id", "a"}, {"got", 2}}},
        {"sstv-send-progress", "×3", {{"line", 3}}},
    });
    // Asserted before indexing, so a short list fails here rather than reading past its end.
    ASSERT_GE(r["lines"].size(), 5u);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(r["lines"][i], lines[i]) << i;
    // Filter options are an empty "all" entry plus each event name seen so far, in sorted order;
    // the cw events come later.
    EXPECT_EQ(r["filters"], json::array({"", "region-progress", "sstv-send-finished",
                                         "sstv-send-progress", "tcp-data"}));
    EXPECT_EQ(r["filtered"], json::array({"region-progress", "region-progress"}));
    // The counter keeps the total and adds how many are shown: both region lines.
    EXPECT_EQ(r["filteredCount"], "10 (2 shown)");
    // cw-heard repeats its over's growing text: one line per over, updated in
    // its place and ended by its final report.
    EXPECT_EQ(r["heard"], json::array({
                              {"cw-heard", "", "R"},
                              {"cw-heard", "×2", "K"},
                              {"cw-note", "", "n"},
                              {"cw-heard", "×3", "CQ DE"},
                              {"sstv-send-progress", "", nullptr},
                          }))
        << r["heard"].dump();
    // The status line for the 400-character command name must wrap within the command panel.
    EXPECT_EQ(r["longStatusFits"], true);
    // The console's files were read through the assets at least once each, and never on the main
    // thread.
    EXPECT_GE(check.pages().reads.load(), 4);
    EXPECT_EQ(check.pages().main_thread_reads.load(), 0);
}

// A key store whose answer is held, as the keyring holds it while its
// create or unlock prompt is up: `held` is set once a call waits.
class HeldKeyProtector : public FakeKeyProtector {
  public:
    // Blocks in hold() until release() has been called, then answers like the plain fake.
    Result<Bytes> protect(std::span<const uint8_t> data) override {
        hold();
        return FakeKeyProtector::protect(data);
    }
    Result<SecretBytes> unprotect(std::span<const uint8_t> blob) override {
        hold();
        return FakeKeyProtector::unprotect(blob);
    }
    // Returns once any protect or unprotect call is blocked in hold().
    void wait_until_held() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return held_; });
    }
    // Sets released_ and never clears it, so calls made after this one go straight through.
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    void hold() {
        std::unique_lock lock(mu_);
        // Tells wait_until_held that a call is now waiting, then waits itself until release() is
        // called.
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
};

// A login start waits on the key store while the program is launched again
// from the menu: the second launch is answered while the store still holds
// (it ends with 0, its arguments seen here), and the window it asked for
// shows once start-up is done.
class HeldStart {
  public:
    // The page is trivial. This test is about start-up order, not the bridge.
    HeldStart() : harness_(kAppId, {{"/index.html", "<p>held"}}) {
        // Called from the shell and counted atomically, because the menu thread reads the count
        // while start-up is blocked.
        harness_.shell().set_second_instance([this](std::vector<std::string> args, std::string) {
            seen_.push_back(args.back());
            ++launches_;
            if (!has_autostart_arg(args)) harness_.shell().show_main_window();
        });
        // Opens the state store through store_. A protect or unprotect call made there blocks
        // start-up in hold() until the menu thread releases it.
        harness_.host().add_start_step(StartStage::OpenState, [this](StartContext& c) {
            auto opened = open_state_store(c.folders.app, store_);
            if (!opened) return Result<void>(fail(opened.error()));
            // Kept as a member so the opened store lives until the test object is destroyed.
            opened_ = std::move(*opened);
            return ok();
        });
        harness_.host().add_start_step(StartStage::AfterWindow, [this](StartContext&) {
            // Queued, so after_start runs from the loop once start-up has returned, after any
            // window request.
            g_idle_add(after_start, this);  // runs once the setup hook returned
            return ok();
        });
    }

    void run() {
        // Waits until start-up is blocked on the key store, makes the menu launch, and records its
        // exit code and how many launches had been seen. Only then does it release the store, so
        // the count shows whether the launch was answered while start-up was still blocked.
        std::thread menu([this] {
            store_.wait_until_held();
            int status =
                std::system(fmt::format("'{}' --second-launch --from-the-menu", g_self).c_str());
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            launches_while_held_ = launches_.load();
            store_.release();
        });
        guard_ = g_timeout_add_seconds(90, on_timeout, this);
        // Started as a login launch, so the window stays hidden unless the menu launch asks for
        // it.
        EXPECT_EQ(harness_.run({g_self, "--autostart"}), 0);
        menu.join();
        ASSERT_TRUE(finished_) << "start-up never finished";
        EXPECT_EQ(code_, 0) << "the second launch was not answered";
        // One launch must already have been seen before release; zero would mean the hand-over
        // waited for the key store.
        EXPECT_EQ(launches_while_held_, 1) << "the second launch waited for the key store";
        EXPECT_EQ(seen_, std::vector<std::string>{"--from-the-menu"});
    }

  private:
    static gboolean after_start(gpointer data) {
        auto* self = static_cast<HeldStart*>(data);
        GtkWindow* window = self->harness_.shell().main_window()->window();
        // The window stays hidden after a login start unless the menu launch's request to show it
        // was carried out once start-up finished.
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)))
            << "the window a second launch asked for stayed hidden";
        self->finished_ = true;
        g_source_remove(self->guard_);
        self->harness_.shell().quit();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_timeout(gpointer data) {
        ADD_FAILURE() << "timed out";
        static_cast<HeldStart*>(data)->harness_.shell().quit();
        return G_SOURCE_REMOVE;
    }

    PageHarness harness_;
    HeldKeyProtector store_;
    StateStore opened_;
    std::vector<std::string> seen_;
    std::atomic<int> launches_{0};
    int launches_while_held_ = -1;
    int code_ = -1;
    guint guard_ = 0;
    bool finished_ = false;
};

TEST(WindowEndToEnd, ASecondLaunchIsAnsweredWhileTheKeyStoreHoldsStartUp) {
    if (std::exchange(g_schemes_taken, true)) GTEST_SKIP() << "run it on its own";
    HeldStart start;
    start.run();
}

// A call from another thread runs on the thread that turns the main loop.
// Once the loop has ended (quit is tearing the window down) nobody owns the
// main context: the call must still not run on the calling thread, where a
// page's reply would reach WebKit off the main thread.
TEST(MainThreadCalls, NeverRunOnTheCallingThreadDuringOrAfterTheLoop) {
    // The loop runs on the default context, the one run_on_main hands calls to.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread::id during;
    std::thread caller([&] {
        // The call records the thread it ran on and ends the loop, so g_main_loop_run below
        // returns once the call has run.
        run_on_main([&] {
            during = std::this_thread::get_id();
            g_main_loop_quit(loop);
        });
    });
    g_main_loop_run(loop);
    caller.join();
    g_main_loop_unref(loop);
    // The call ran on this thread, the one turning the loop, not on the caller's.
    EXPECT_EQ(during, std::this_thread::get_id());

    std::thread::id after;
    // With no loop turning now, the call from `late` must be queued, not run at once on `late`.
    std::thread late([&] { run_on_main([&] { after = std::this_thread::get_id(); }); });
    late.join();
    // A default thread id means the call has not run at all yet.
    EXPECT_EQ(after, std::thread::id()) << "it ran on the calling thread";
    // Queued, not lost: a loop turned again runs it, on its own thread.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(after, std::this_thread::get_id());
}

// This program run again with `args`, its standard output and error read
// here as lines.
class ChildLaunch {
  public:
    // The child's standard output and error both go into one pipe. The child closes the read end,
    // and the parent keeps only that read end.
    explicit ChildLaunch(std::vector<std::string> args) {
        int out[2];
        // If the pipe fails, the child is never started, so pid_ and from_ both stay -1.
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // argv[0] is used as a path (g_self), with no search of PATH. A failed spawn leaves pid_
        // at -1, so the destructor sends no signal.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end, so a read returns end-of-file once every process
        // holding the pipe has closed it.
        close(out[1]);
        from_ = out[0];
    }
    ~ChildLaunch() {
        if (from_ >= 0) close(from_);
        // A child still running at destruction is killed and reaped. code() sets pid_ to -1 once
        // it has reaped the child, so no signal is sent then.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildLaunch(const ChildLaunch&) = delete;
    ChildLaunch& operator=(const ChildLaunch&) = delete;

    // The first of `wanted` that a next line holds (other lines are passed
    // over); empty once the output has closed, or after a minute.
    std::string next_of(const std::vector<std::string>& wanted) {
        // One deadline covers the whole call, however many reads it takes.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // Only complete lines are checked. A partial line stays in buffer_ until its newline
            // arrives.
            for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                // Returns the first entry of `wanted` found in the line, in `wanted`'s order. With
                // an empty `wanted`, every line is passed over until the output closes or time
                // runs out.
                for (const auto& w : wanted)
                    if (line.find(w) != std::string::npos) return w;
            }
            if (!read_some(until)) return "";
        }
    }

    // Its exit code once its output has closed and it has ended; -1 when
    // that took over a minute.
    int code() {
        // Reads and drops any remaining output until the pipe closes or a minute passes.
        next_of({});
        // If the output never closed within the minute, the child may still be running, so waitpid
        // is not called and -1 is returned.
        if (!closed_) return -1;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        // Marks the child as reaped so the destructor does not signal the pid again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    bool read_some(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{from_, POLLIN, 0};
        // poll returns 0 on timeout and less than 0 on error; both end this read attempt.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t n = read(from_, chunk, sizeof chunk);
        // A read of 0 is end-of-file, and an error counts as closed too, so callers stop waiting
        // on this child.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int from_ = -1;
    bool closed_ = false;
    std::string buffer_;
};

// Matched as a substring of a line of the child's output. This one is printed by a launch that is
// waiting for an ending instance.
constexpr char kWaiting[] = "window: waiting for the Corvane that is ending";
// Printed by the setup hooks of later_launch_main and waiting_launch_main, to show that launch has
// become the running instance.
constexpr char kStarted[] = "later launch: started";

// Printed by waiting_launch_main once it has both started and been handed the other launch.
constexpr char kHandedOver[] = "waiting launch: another launch was handed over";

// This instance, run until its loop has ended: it is ending (its areas still
// going down) as long as the shell stands.
std::unique_ptr<Shell> ending_instance(ManagedState& state) {
    // A real shell with the shared app id. Its setup queues a quit, so run returns right after
    // start-up. The shell object is kept alive, so this instance stays in the ending state until
    // the caller resets it.
    auto first = std::make_unique<Shell>(kAppId, state);
    first->set_setup([](Shell& s) -> Result<void> {
        g_idle_add(
            [](gpointer p) -> gboolean {
                static_cast<Shell*>(p)->quit();
                return G_SOURCE_REMOVE;
            },
            &s);
        return ok();
    });
    // Its exit code is checked here; the caller then holds the shell that is still standing.
    EXPECT_EQ(first->run({g_self}), 0);
    return first;
}

// A launch while this instance quits is no second copy beside it: it waits,
// and starts once this one has gone.
TEST(WindowEndToEnd, ALaunchWhileTheFirstIsEndingStartsOnlyAfterIt) {
    // Uses the same once-per-process guard as the window tests, because it starts a real Shell.
    if (std::exchange(g_schemes_taken, true)) GTEST_SKIP() << "run it on its own";
    ManagedState state;
    auto first = ending_instance(state);
    ChildLaunch later({g_self, "--later-launch"});
    // An empty string means the child's output closed without either line, so it handed over to
    // the ending instance and quit.
    const std::string seen = later.next_of({kWaiting, kStarted});
    EXPECT_EQ(seen, kWaiting) << (seen.empty() ? "it handed over to the one that is ending"
                                               : "a second copy started beside the first");
    // Destroying the shell ends the first instance, which should let the waiting child go on and
    // start.
    first.reset();
    if (seen == kWaiting) {
        // Only a child that was waiting is expected to start after the first instance ends.
        EXPECT_EQ(later.next_of({kStarted}), kStarted);
    }
    EXPECT_EQ(later.code(), 0);
}

// A third launch while the second waits for this instance to end is handed
// to the copy that will run: over the bus at once (the waiting one answers
// it), without a bus once one of the two waiting has taken the lock. One
// copy starts, after this one, and sees the other launch.
TEST(WindowEndToEnd, AThirdLaunchWhileTheSecondWaitsGoesToTheCopyThatRuns) {
    if (std::exchange(g_schemes_taken, true)) GTEST_SKIP() << "run it on its own";
    ManagedState state;
    auto first = ending_instance(state);
    // The second launch must report that it is waiting before the third is started.
    ChildLaunch second({g_self, "--waiting-launch"});
    ASSERT_EQ(second.next_of({kWaiting, kStarted}), kWaiting);
    ChildLaunch third({g_self, "--waiting-launch"});
    const std::string seen = third.next_of({kWaiting, kStarted});
    // The third launch must not start next to the first instance; it either waits too or hands
    // over and quits.
    EXPECT_NE(seen, kStarted) << "a second copy started beside the first";
    // Ended without waiting: it went over the bus, answered while the first still ends.
    if (seen.empty()) {
        EXPECT_EQ(third.code(), 0);
    }
    first.reset();
    int started = 0;
    // For a launch that has already exited, next_of returns empty once its output is drained, so
    // only the copy that started counts.
    for (ChildLaunch* launch : {&second, &third}) {
        if (launch->next_of({kStarted}) != kStarted) continue;
        ++started;
        // The copy that started must also report that the other launch was handed to it.
        EXPECT_EQ(launch->next_of({kHandedOver}), kHandedOver);
    }
    // Exactly one of the two waiting launches may become the running copy.
    EXPECT_EQ(started, 1);
    EXPECT_EQ(second.code(), 0);
    if (!seen.empty()) {
        EXPECT_EQ(third.code(), 0);
    }
}

// A second launch: it must hand over its arguments and exit 0 without ever
// running the setup hook.
int second_launch_main(std::vector<std::string> args) {
    ManagedState state;
    Shell shell(kAppId, state);
    // If the setup hook ever runs, the process exits with 3 at once, so the parent's check for
    // exit code 0 fails.
    shell.set_setup([](Shell&) -> Result<void> { std::_Exit(3); });
    return shell.run(args);
}

// A launch that comes while the test's instance ends: it says when it has
// started, and quits.
int later_launch_main(std::vector<std::string> args) {
    ManagedState state;
    Shell shell(kAppId, state);
    shell.set_setup([](Shell& s) -> Result<void> {
        // Printed and flushed at once: stdout goes into a pipe here and would otherwise stay
        // buffered until exit.
        fmt::print("{}\n", kStarted);
        std::fflush(stdout);
        s.quit();
        return ok();
    });
    return shell.run(args);
}

// A launch that waits for the test's instance to end with another launch
// beside it: the one that starts says so, and quits once the other launch
// has been handed to it.
int waiting_launch_main(std::vector<std::string> args) {
    ManagedState state;
    Shell shell(kAppId, state);
    bool started = false;
    bool handed = false;
    // Quits only once both have happened, in either order: this copy started, and the other launch
    // was handed to it.
    auto quit_once_both = [&] {
        if (!started || !handed) return;
        fmt::print("{}\n", kHandedOver);
        std::fflush(stdout);
        shell.quit();
    };
    // Called when the other waiting launch hands its arguments to this copy.
    shell.set_second_instance([&](std::vector<std::string>, std::string) {
        handed = true;
        quit_once_both();
    });
    shell.set_setup([&](Shell&) -> Result<void> {
        started = true;
        fmt::print("{}\n", kStarted);
        std::fflush(stdout);
        // If the hand-over came first, this call quits now; otherwise the hand-over callback quits
        // later.
        quit_once_both();
        return ok();
    });
    return shell.run(args);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    corvane::g_self = argv[0];
    // Child modes are chosen by the first argument before gtest sees any arguments, so a child
    // never runs the tests.
    if (argc > 1 && std::string(argv[1]) == "--second-launch")
        return corvane::second_launch_main(std::vector<std::string>(argv, argv + argc));
    if (argc > 1 && std::string(argv[1]) == "--later-launch")
        return corvane::later_launch_main(std::vector<std::string>(argv, argv + argc));
    if (argc > 1 && std::string(argv[1]) == "--waiting-launch")
        return corvane::waiting_launch_main(std::vector<std::string>(argv, argv + argc));
    ::testing::InitGoogleTest(&argc, argv);
    // Run only in the parent, after gtest has taken its flags.
    return corvane::test::run_tests();
}
