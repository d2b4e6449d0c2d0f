// The shell end to end in a real WebKitGTK window (run under Xvfb by
// run_e2e.sh): the page calls commands through the bridge, gets events
// emitted from a worker thread, a page of another origin has no bridge, and a
// second launch hands its arguments to this instance and exits 0.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "page_harness.hpp"

namespace corvane {
namespace {

constexpr char kAppId[] = "com.halvorn.corvane.e2e";
std::string g_self;  // this program, for the second launches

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
    await Promise.race([all, new Promise((resolve) => setTimeout(resolve, 10000))]);
    r.events = got;
    r.frame = await new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data));
      const f = document.createElement('iframe');
      f.src = 'othertest://foreign/frame.html';
      document.body.append(f);
    });
  } catch (e) {
    r.error = String(e);
  }
  await window.__corvaneInvoke('report', { result: r });
})();
</script></body></html>)HTML";

const char* const kForeignFrame = R"HTML(<!doctype html><html><head></head><body><script>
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
  parent.postMessage(out, '*');
})();
</script></body></html>)HTML";

struct Launch {
    int code = -1;
    std::vector<std::string> seen;  // the arguments this instance was handed
};

class E2E {
  public:
    E2E()
        : harness_(kAppId, {{"/index.html", kPage}},
                   {{"/frame.html", kForeignFrame}, {"/top.html", "<head></head><p>top"}}) {
        add_commands();
        harness_.shell().set_second_instance([this](std::vector<std::string> args, std::string) {
            launches_.push_back(args);
            if (!has_autostart_arg(args)) harness_.shell().show_main_window();
        });
    }

    void run() {
        guard_ = g_timeout_add_seconds(90, on_timeout, this);
        EXPECT_EQ(harness_.run({g_self}), 0);
        ASSERT_TRUE(finished_) << "the page never finished";
    }

  private:
    void add_commands() {
        auto& r = harness_.router();
        r.add(main_thread_command("echo", {arg::any_json("value")}, {},
                                  [](Invocation& inv) -> Result<json> {
                                      return json{{"value", inv.args.value("value")}};
                                  }));
        r.add(main_thread_command("fail", {}, {}, [](Invocation&) -> Result<json> {
            return fail("the thing failed: \"because\"");
        }));
        r.add(task_command("emit_from_worker", {arg::u32("count")}, {},
                           [](Invocation inv, std::shared_ptr<Reply> reply) {
                               for (uint32_t i = 0; i < inv.args.u32("count"); ++i)
                                   inv.app->events.emit("e2e-tick", i);
                               reply->resolve(true);
                           }));
        r.add(main_thread_command("report", {arg::any_json("result")}, {},
                                  [this](Invocation& inv) -> Result<json> {
                                      check_page(inv.args.value("result"));
                                      g_idle_add(after_report, this);
                                      return json(nullptr);
                                  }));
    }

    void check_page(const json& r) {
        EXPECT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(r.value("os", ""), "linux");
        EXPECT_EQ(r["echo"], (json{{"value", "hi <there>"}}));
        EXPECT_EQ(r["fail"], "the thing failed: \"because\"");
        EXPECT_EQ(r["unknown"], "Command nope not found");
        json want = json::array();
        for (int i = 0; i < 200; ++i)
            want.push_back(i);
        EXPECT_EQ(r["events"], want);
        EXPECT_EQ(r["frame"], (json{{"invoke", "undefined"},
                                    {"desktop", "undefined"},
                                    {"fetch", "refused"},
                                    {"direct", "refused"}}));
    }

    // Close hides; a login launch leaves it hidden; any other launch shows it.
    static gboolean after_report(gpointer data) {
        auto* self = static_cast<E2E*>(data);
        GtkWindow* window = self->harness_.shell().main_window()->window();
        gtk_window_close(window);  // handled as the window manager's close request, later
        later(300, [self, window] {
            EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
            ASSERT_TRUE(GTK_IS_WINDOW(window));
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
        size_t before = launches_.size();
        std::thread([this, extra, next, before] {
            std::vector<std::string> args = {g_self, "--second-launch"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::string cmd;
            for (auto& a : args)
                cmd += "'" + a + "' ";
            int status = std::system(cmd.c_str());
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            run_on_main([this, code, extra, next, before] {
                EXPECT_EQ(code, 0);
                wait_for_launch(before, extra, next, 0);
            });
        }).detach();
    }

    void wait_for_launch(size_t before, std::vector<std::string> extra, std::function<void()> next,
                         int tries) {
        if (launches_.size() > before || tries > 50) {
            ASSERT_EQ(launches_.size(), before + 1);
            EXPECT_EQ(launches_.back().back(), extra.back());
            next();
            return;
        }
        // Over the bus the arguments arrive before the child exits; over the
        // fallback socket they may come a moment later.
        later(100, [=, this] { wait_for_launch(before, extra, next, tries + 1); });
    }

    static void later(guint ms, std::function<void()> fn) {
        using Fn = std::function<void()>;
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, ms,
            [](gpointer p) -> gboolean {
                (*static_cast<Fn*>(p))();
                return G_SOURCE_REMOVE;
            },
            new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
    }

    void load_foreign_top() {
        WebKitWebView* view = harness_.shell().main_window()->view();
        g_signal_connect(view, "load-changed", G_CALLBACK(on_foreign_loaded), this);
        webkit_web_view_load_uri(view, "othertest://foreign/top.html");
    }

    static void on_foreign_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        g_signal_handlers_disconnect_by_func(view, (gpointer)on_foreign_loaded, data);
        webkit_web_view_evaluate_javascript(
            view, "typeof window.__corvaneInvoke + ',' + typeof window.__CORVANE_DESKTOP__", -1,
            nullptr, nullptr, nullptr, on_foreign_answer, data);
    }

    static void on_foreign_answer(GObject* view, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<E2E*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        char* text = value ? jsc_value_to_string(value) : nullptr;
        EXPECT_STREQ(text, "undefined,undefined");
        g_free(text);
        if (value) g_object_unref(value);
        self->finished_ = true;
        g_source_remove(self->guard_);
        self->harness_.shell().quit();
    }

    static gboolean on_timeout(gpointer data) {
        ADD_FAILURE() << "timed out";
        static_cast<E2E*>(data)->harness_.shell().quit();
        return G_SOURCE_REMOVE;
    }

    PageHarness harness_;
    std::vector<std::vector<std::string>> launches_;
    guint guard_ = 0;
    bool finished_ = false;
};

TEST(WindowEndToEnd, BridgeEventsOriginsAndSecondLaunch) {
    E2E e2e;
    e2e.run();
}

// A second launch: it must hand over its arguments and exit 0 without ever
// running the setup hook.
int second_launch_main(std::vector<std::string> args) {
    ManagedState state;
    Shell shell(kAppId, state);
    shell.set_setup([](Shell&) -> Result<void> { std::_Exit(3); });
    return shell.run(args);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    corvane::g_self = argv[0];
    if (argc > 1 && std::string(argv[1]) == "--second-launch")
        return corvane::second_launch_main(std::vector<std::string>(argv, argv + argc));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
