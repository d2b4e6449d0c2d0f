#pragma once
// For the tests that run inside with_bus.sh --keyring and answer the
// keyring's prompts as a person would: before anything else talks to the
// keyring, its daemon is replaced by one that shows its prompts on gcr's mock
// prompter.

#define GCR_API_SUBJECT_TO_CHANGE
#define SECRET_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "eventually.hpp"
#include "support.hpp"

namespace corvane::test {

// The unique bus name that owns the Secret Service now; empty when none does.
inline std::string secrets_owner() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return "";
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return "";
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string owner = name;
    g_variant_unref(reply);
    return owner;
}

// The keyring's prompts that ended dismissed, as the keyring told this
// process's shared bus connection (the one libsecret uses). GDBus hands each
// of those signals to every subscriber at once, so once libsecret has seen one
// it waits in this thread's default main context, which count() runs.
class DismissedPrompts {
  public:
    DismissedPrompts() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        if (bus_)
            id_ = g_dbus_connection_signal_subscribe(
                bus_, nullptr, "org.freedesktop.Secret.Prompt", "Completed", nullptr, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_completed, &count_, nullptr);
    }
    ~DismissedPrompts() {
        if (!bus_) return;
        g_dbus_connection_signal_unsubscribe(bus_, id_);
        g_object_unref(bus_);
    }
    DismissedPrompts(const DismissedPrompts&) = delete;
    DismissedPrompts& operator=(const DismissedPrompts&) = delete;

    int count() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return count_;
    }

  private:
    static void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer count) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
        gboolean dismissed = FALSE;
        GVariant* result = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &result);
        g_variant_unref(result);
        if (dismissed) ++*static_cast<int*>(count);
    }

    GDBusConnection* bus_;
    guint id_ = 0;
    int count_ = 0;
};

// The mock prompter, and a keyring daemon that uses it: one whose login
// keyring is unlocked with "pw", or one with no keyrings at all (a new user's
// first session: no login collection behind the "default" alias).
class PromptedKeyring : public ::testing::Environment {
  public:
    enum class Keyrings { unlocked_login, none };
    explicit PromptedKeyring(Keyrings keyrings) : keyrings_(keyrings) {}

    void SetUp() override {
        const char* bus = std::getenv("CORVANE_PRIVATE_BUS");
        if (!bus || std::string(bus) != "keyring") return;
        const std::string before = secrets_owner();
        const bool login = keyrings_ == Keyrings::unlocked_login;
        // The daemon keeps its keyrings here: a folder with none.
        if (!login) ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
        ::setenv("GNOME_KEYRING_TEST_PROMPTER", gcr_mock_prompter_start(), 1);
        std::FILE* daemon = ::popen(login ? "gnome-keyring-daemon --replace --unlock "
                                            "--components=secrets >/dev/null"
                                          : "gnome-keyring-daemon --replace "
                                            "--components=secrets >/dev/null",
                                    "w");
        if (!daemon) return;
        if (login) std::fputs("pw", daemon);
        if (::pclose(daemon) != 0) return;
        // Ready once the new daemon owns the secrets name.
        ready = eventually([&] {
            const std::string now = secrets_owner();
            return !now.empty() && now != before;
        });
    }

    static inline bool ready = false;

  private:
    Keyrings keyrings_;
    TempDir folder_;
};

}  // namespace corvane::test
