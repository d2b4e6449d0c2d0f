#include "db/db_manager.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/utf8.hpp"
#include "db/open_guard.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A page's name stays inside the folder: subfolders yes, a way out no.
Result<void> check_name(const std::string& name, const fs::path& full) {
    auto refuse = [&](std::string_view why) {
        return fail(fmt::format("failed to open {}: {}", shown_text(full.string()), why));
    };
    if (name.find('\0') != std::string::npos) return refuse("the name holds a NUL character");
    const fs::path rel(name);
    if (rel.has_root_directory())
        return refuse("the name is an absolute path; a database stays in the app data folder");
    for (const auto& part : rel)
        if (part == "..")
            return refuse("the name has a \"..\" part; a database stays in the app data folder");
    return ok();
}

// Where `path` leads once every symbolic link in it is followed, also a link
// to a file not made yet (SQLite would create it there); nothing when it
// cannot be followed.
std::optional<fs::path> real_path(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(path, ec);
        if (ec) return std::nullopt;
        // weakly_canonical stops at the first part that does not exist; a
        // dangling link there still says where the file would be made.
        fs::path prefix;
        bool followed = false;
        for (auto it = real.begin(); it != real.end(); ++it) {
            prefix /= *it;
            if (fs::exists(prefix, ec)) continue;
            if (!fs::is_symlink(fs::symlink_status(prefix, ec))) break;
            fs::path next = prefix.parent_path() / fs::read_symlink(prefix, ec);
            if (ec) return std::nullopt;
            for (++it; it != real.end(); ++it)
                next /= *it;
            path = std::move(next);
            followed = true;
            break;
        }
        if (!followed) return real;
    }
    return std::nullopt;
}

// The file must lie in the folder after every link is followed.
Result<void> check_real_path(const fs::path& folder, const fs::path& full) {
    auto base = real_path(folder);
    auto real = real_path(full);
    // A path that cannot be followed (too long, links going round) cannot be
    // opened either: SQLite gives its own text.
    if (!base || !real) return ok();
    const fs::path rel = real->lexically_relative(*base);
    if (!rel.empty() && *rel.begin() != "..") return ok();
    return fail(fmt::format("failed to open {}: the file lies outside the app data folder",
                            shown_text(full.string())));
}

bool starts_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

// What the host itself keeps in the app data folder. A page database under
// one of these names would let the page rewrite or break the host's own state
// (a re-keyed or reshaped state.db stops every later start), so none is one.
// Files also cover their companions ("-journal", "-wal", ".part"...); the
// names are compared without letter case, as a folder may be on a file
// system that ignores it.
constexpr std::string_view kHostFiles[] = {"state.db",      "key.dpapi",     "key.wrap",
                                           "instance.lock", "instance.sock", "modem-capture.wav"};
constexpr std::string_view kHostFolders[] = {"basemaps",  "update",      "sstv",       "sstv-live",
                                             "sstv-send", "sstv-picked", "sstv-export"};

bool is_host_name(const fs::path& rel) {
    if (rel.empty()) return false;
    const std::string first = rel.begin()->string();
    for (auto folder : kHostFolders)
        if (equal_nocase(first, folder)) return true;
    for (auto file : kHostFiles) {
        if (!starts_nocase(first, file)) continue;
        if (first.size() == file.size()) return true;
        const char next = first[file.size()];
        if (next == '-' || next == '.') return true;
    }
    return false;
}

std::string host_name_text(const fs::path& full) {
    return fmt::format(
        "failed to open {}: the host keeps its own data under that name; a page database "
        "needs a name of its own",
        shown_text(full.string()));
}

// Every regular file the host keeps in the folder, with a name it has: its
// files beside the page databases and all in its own folders.
std::vector<HostFile> host_files(const fs::path& folder) {
    std::vector<HostFile> files;
    auto add = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back({{st.st_dev, st.st_ino}, path});
    };
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_host_name(it->path().filename())) continue;
        if (it->is_symlink(ec)) continue;
        if (!it->is_directory(ec)) {
            add(it->path());
            continue;
        }
        std::error_code inner;
        for (fs::recursive_directory_iterator
                 sub(it->path(), fs::directory_options::skip_permission_denied, inner),
             subend;
             !inner && sub != subend; sub.increment(inner))
            add(sub->path());
    }
    return files;
}

bool lists(const std::vector<HostFile>& files, const FileId& id) {
    return std::any_of(files.begin(), files.end(), [&](const HostFile& f) { return f.id == id; });
}

// Whether a listed file of that number still has it: one deleted since left
// its number to whatever the system makes next, a page's journal too.
bool still_listed(const std::vector<HostFile>& files, const FileId& id) {
    for (const auto& f : files) {
        if (f.id != id) continue;
        struct stat now {};
        if (::lstat(f.path.c_str(), &now) == 0 && FileId{now.st_dev, now.st_ino} == id) return true;
    }
    return false;
}

// The name, as written and once every link is followed, names none of the host's own files.
Result<void> check_not_host_file(const fs::path& folder, const fs::path& full) {
    bool host = is_host_name(full.lexically_normal().lexically_relative(folder.lexically_normal()));
    if (!host) {
        auto base = real_path(folder);
        auto real = real_path(full);
        if (base && real) host = is_host_name(real->lexically_relative(*base));
    }
    if (!host) return ok();
    return fail(host_name_text(full));
}

// A hard link gives a host file a second name that no name check sees: a
// file with more than one link is compared, by device and inode, with every
// host file in the folder. A file not made yet is no host file.
Result<void> check_not_host_inode(const fs::path& full, const std::vector<HostFile>& host) {
    struct stat target {};
    if (::stat(full.c_str(), &target) != 0 || !S_ISREG(target.st_mode) || target.st_nlink < 2)
        return ok();
    if (!lists(host, FileId{target.st_dev, target.st_ino})) return ok();
    return fail(host_name_text(full));
}

// Pragmas that would make the database unreadable to the host (a new key or
// cipher: the page could never open it again) or make SQLite write outside
// the folder (its temporary and data folders). Reading a setting (no value
// given) changes nothing and stays allowed, except for the keys.
bool is_refused_pragma(std::string_view name, const char* value) {
    constexpr std::string_view kKeys[] = {"key", "hexkey", "rekey", "hexrekey", "textkey"};
    constexpr std::string_view kSettings[] = {"legacy",
                                              "legacy_page_size",
                                              "mc_legacy_wal",
                                              "algorithm",
                                              "memory_security",
                                              "tcost",
                                              "mcost",
                                              "pcost",
                                              "plaintext_header_size",
                                              "temp_store_directory",
                                              "data_store_directory"};
    constexpr std::string_view kSettingPrefixes[] = {"cipher", "hmac_", "kdf_", "fast_kdf_"};
    for (auto k : kKeys)
        if (equal_nocase(name, k)) return true;
    if (!value) return false;
    for (auto e : kSettings)
        if (equal_nocase(name, e)) return true;
    for (auto p : kSettingPrefixes)
        if (starts_nocase(name, p)) return true;
    return false;
}

// The page's SQL runs as written but reaches no file beside its own: ATTACH
// of a file is refused, and so is VACUUM INTO, which attaches its target.
// An empty name (VACUUM's own scratch database) or ":memory:" makes no file.
// Neither may it change the database's key or cipher, by pragma or through
// the cipher library's own SQL functions.
int confine_to_own_file(void*, int action, const char* arg1, const char* arg2, const char*,
                        const char*) {
    switch (action) {
        case SQLITE_ATTACH:
            if (arg1 && (*arg1 == '\0' || std::strcmp(arg1, ":memory:") == 0)) return SQLITE_OK;
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            return arg1 && is_refused_pragma(arg1, arg2) ? SQLITE_DENY : SQLITE_OK;
        case SQLITE_FUNCTION:
            return arg2 && starts_nocase(arg2, "sqlite3mc_") &&
                           !equal_nocase(arg2, "sqlite3mc_version")
                       ? SQLITE_DENY
                       : SQLITE_OK;
        default:
            return SQLITE_OK;
    }
}

}  // namespace

Result<json> DbManager::open(const std::string& name) {
    std::lock_guard lock(mu_);
    if (open_.count(name)) return json(nullptr);
    const fs::path full = folder_ / name;
    CORVANE_TRY_VOID(check_name(name, full));
    CORVANE_TRY_VOID(check_real_path(folder_, full));
    CORVANE_TRY_VOID(check_not_host_file(folder_, full));
    host_files_ = host_files(folder_);
    CORVANE_TRY_VOID(check_not_host_inode(full, host_files_));
    if (!install_open_guard())
        return fail(fmt::format("failed to open {}: SQLite's file opens cannot be checked",
                                shown_text(full.string())));
    if (before_open_) before_open_();
    // The name can lead elsewhere by the time SQLite opens it: what it opened
    // is checked by the descriptor.
    OpenGuard guard([this](const struct stat& st) { return is_host_file(st); });
    auto conn = open_database(full, key_);
    if (guard.refused_one()) return fail(host_name_text(full));
    if (!conn) return clean_failure(Result<json>(std::move(conn).take_error()));
    sqlite3_set_authorizer(conn->handle(), confine_to_own_file, nullptr);
    open_.emplace(name, std::move(conn).value());
    return json(nullptr);
}

bool DbManager::is_host_file(const struct stat& st) {
    const FileId id{st.st_dev, st.st_ino};
    if (still_listed(host_files_, id)) return true;
    // Looked at again: a second name for a file the host made since the
    // last look, or a number that look gave a host file that has gone since.
    if (st.st_nlink < 2 && !lists(host_files_, id)) return false;
    host_files_ = host_files(folder_);
    return lists(host_files_, id);
}

Result<WrittenAnswer> DbManager::with_open(std::string_view name, const Write& write) {
    std::lock_guard lock(mu_);
    auto it = open_.find(name);
    if (it == open_.end())
        return fail(fmt::format("database '{}' is not open; call db_open first", shown_text(name)));
    WrittenAnswer answer;
    // Its journal and WAL files are opened by name as the page's SQL runs.
    OpenGuard guard([this](const struct stat& st) { return is_host_file(st); });
    auto written = write(it->second, answer);
    if (guard.refused_one()) return fail(host_name_text(folder_ / it->first));
    if (!written) return clean_failure(Result<WrittenAnswer>(std::move(written).take_error()));
    return answer;
}

Result<WrittenAnswer> DbManager::execute(std::string_view name, std::string_view sql,
                                         const json& params) {
    return with_open(name, [&](Connection& c, WrittenAnswer& out) {
        return execute_written(c, sql, params, out);
    });
}

Result<WrittenAnswer> DbManager::query(std::string_view name, std::string_view sql,
                                       const json& params) {
    return with_open(name, [&](Connection& c, WrittenAnswer& out) {
        return query_written(c, sql, params, out);
    });
}

json DbManager::close(const std::string& name) {
    std::lock_guard lock(mu_);
    auto node = open_.extract(name);
    // Closing inside a transaction rolls it back; nothing to report either way.
    if (node) (void)node.mapped().close();
    return nullptr;
}

std::vector<ClosedDatabase> DbManager::close_all() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, Connection>> entries;
    entries.reserve(open_.size());
    while (!open_.empty()) {
        auto node = open_.extract(open_.begin());
        entries.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
    auto closed = close_left_databases(std::move(entries));
    std::sort(closed.begin(), closed.end(),
              [](const ClosedDatabase& a, const ClosedDatabase& b) { return a.name < b.name; });
    return closed;
}

std::vector<ClosedDatabase> close_left_databases(
    std::vector<std::pair<std::string, Connection>> entries) {
    std::vector<ClosedDatabase> closed;
    closed.reserve(entries.size());
    for (auto& [name, conn] : entries) {
        const bool in_transaction = conn.in_transaction();
        if (in_transaction) {
            char* err = nullptr;
            if (sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, &err) != SQLITE_OK) {
                fmt::print(stderr, "db: {}: could not roll back the transaction left open: {}\n",
                           name, err ? err : sqlite3_errmsg(conn.handle()));
            }
            sqlite3_free(err);
        }
        auto done = conn.close();
        if (!done) fmt::print(stderr, "db: {}: did not close cleanly: {}\n", name, done.error());
        closed.push_back({name, in_transaction});
    }
    return closed;
}

}  // namespace corvane
