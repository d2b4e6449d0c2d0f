/*
 * Reads, writes and removes the login autostart entry as a desktop key file. is_enabled loads it
 * with GKeyFile and judges it by its Exec, Hidden and autostart-enabled keys. enable builds a
 * fresh key file with the program quoted into its Exec line, and replace_file writes that text to
 * a sibling ".part" file and renames it over the entry. disable unlinks the entry. Each call works
 * only on the path held in entry_ and keeps no other state, so calls may come in any order.
 */
#include "desktop/autostart.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/files.hpp"
#include "core/glib_owned.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace corvane {

namespace {

// Every key read or written lives in this one group, and keys in any other group are ignored.
constexpr char kGroup[] = "Desktop Entry";

using KeyFile = Owned<GKeyFile, g_key_file_free>;

// GLib can report failure with a null error, and a fixed text is used in that case.
std::string error_text(const GErrorPtr& error) {
    return error ? error->message : "unknown failure";
}

// A boolean key that is present and reads as `value`.
bool key_is(GKeyFile* k, const char* key, bool value) {
    // An absent key and a non-boolean value both set the error, so both answer false whatever
    // `value` is. A missing Hidden key therefore does not count as hidden.
    GErrorPtr error;
    gboolean b = g_key_file_get_boolean(k, kGroup, key, out_arg(error));
    if (error) return false;
    return static_cast<bool>(b) == value;
}

std::string fmt_path_error(const std::string& path, const std::string& why) {
    return path + ": " + why;
}

// Written beside the entry under ".part", flushed, then moved into place.
Result<void> replace_file(const std::filesystem::path& path, const std::string& data) {
    const auto part = path.string() + ".part";
    // O_TRUNC drops anything left by an earlier failed write. 0644 is the mode a newly made file
    // gets.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt_path_error(part, last_os_error()));
    auto written = write_all(fd, bytes_of(data));
    // Each step runs only if the one before it succeeded. The fsync comes before the rename, so
    // the entry's name never points at data that was not written out.
    if (written && ::fsync(fd) != 0) written = fail(last_os_error());
    ::close(fd);
    if (written && ::rename(part.c_str(), path.c_str()) != 0) written = fail(last_os_error());
    // On any failure the partial file is removed, and the error names the entry rather than the
    // .part file.
    if (!written) {
        ::unlink(part.c_str());
        return fail(fmt_path_error(path.string(), written.error()));
    }
    return ok();
}

}  // namespace

// Quotes are added only when the argument is empty or holds a reserved character. Examples:
// /usr/bin/app stays as it is, and /opt/my app becomes "/opt/my app". 50% becomes 50%% whether
// quoted or not, because a percent sign starts a field code.
std::string desktop_exec_quote(std::string_view arg) {
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

Result<bool> Autostart::is_enabled() const {
    KeyFile k(g_key_file_new());
    GErrorPtr error;
    // A missing file is the normal off state and answers false. Any other load failure is an
    // error.
    if (!g_key_file_load_from_file(k.get(), entry_.c_str(), G_KEY_FILE_NONE, out_arg(error))) {
        if (error && error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT)
            return false;
        return fail(error_text(error));
    }
    GCharPtr exec(g_key_file_get_string(k.get(), kGroup, "Exec", nullptr));
    // An entry without a non-empty Exec line cannot start anything, so it counts as off.
    if (!exec || !*exec) return false;
    // Hidden=true, or the autostart-enabled key set to false, turns the entry off. When neither
    // key is present, the entry is on.
    return !key_is(k.get(), "Hidden", true) && !key_is(k.get(), "X-GNOME-Autostart-enabled", false);
}

Result<void> Autostart::enable(const std::string& program) const {
    // A key file is UTF-8; a path that is not cannot be written into it faithfully.
    if (!is_utf8(program) || program.find('\0') != std::string::npos)
        return fail("the program's path is not valid UTF-8");
    if (auto made = make_folders(entry_.parent_path()); !made)
        return fail(fmt_path_error(entry_.parent_path().string(), made.error()));
    KeyFile k(g_key_file_new());
    // Example: the program /opt/my app/bin gives Exec="/opt/my app/bin" --autostart.
    const std::string exec = desktop_exec_quote(program) + " --autostart";
    g_key_file_set_string(k.get(), kGroup, "Type", "Application");
    g_key_file_set_string(k.get(), kGroup, "Name", "Corvane");
    g_key_file_set_string(k.get(), kGroup, "Exec", exec.c_str());
    g_key_file_set_boolean(k.get(), kGroup, "Terminal", FALSE);
    g_key_file_set_boolean(k.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(k.get(), &length, nullptr));
    // g_key_file_to_data reports the text's length, and the string is built from exactly that many
    // bytes.
    return replace_file(entry_, std::string(data.get(), length));
}

Result<void> Autostart::disable() const {
    // errno is read straight after unlink, before any other call can change it. A missing entry
    // already means off, so it counts as success.
    if (::unlink(entry_.c_str()) == 0 || errno == ENOENT) return ok();
    return fail(fmt_path_error(entry_.string(), last_os_error()));
}

}  // namespace corvane
