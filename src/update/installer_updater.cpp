/*
 * Implements the Linux installer updater: settings are checked from compiled texts, the feed
 * address is built with encoded placeholders and filled for each request, check_for_update fetches
 * and validates an offer, download_update streams the installer into a sealed InstallerFile and
 * verifies it, and start_installer runs it detached, either from memory or by replacing and
 * starting the running AppImage. Launch arguments live in one function-local vector that main
 * fills and later callers read back.
 */
#include "update/installer_updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "core/restart.hpp"
#include "core/utf8.hpp"
#include "update/bundle_feed.hpp"
#include "update/semver.hpp"
#include "update/signature.hpp"
#include "update/updater_key.hpp"

extern char** environ;

namespace corvane {

namespace {

constexpr std::string_view kEndpointPath =
    "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}";
// An installer is a program, not a web bundle: a generous bound still keeps
// a feed from filling the memory file or the disk.
constexpr uint64_t kMaxInstallerBytes = uint64_t{1} << 30;
constexpr size_t kOfferLimit = 1 << 20;

std::vector<std::string>& stored_arguments() {
    static std::vector<std::string> args;
    return args;
}

// The search resumes after the inserted text, so a replacement containing `from` is not rescanned:
// "{{" with "{" to "%7B" becomes "%7B%7B" in two steps.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Forks twice so that nobody has to wait for the installer; the grandchild
// starts a new session and runs `exec`. An exec failure's errno comes back
// through a close-on-exec pipe; success closes it empty.
template <class Exec>
Result<void> spawn_detached(Exec exec) {
    // The child only forks the grandchild and exits, so the waitpid below returns at once and the
    // grandchild, in its own session, is never waited for by this process.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    pid_t child = ::fork();
    if (child < 0) {
        int e = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return fail(os_error_text(e));
    }
    if (child == 0) {
        ::close(pipefd[0]);
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            // exec() returns only on failure; its errno goes through the pipe, and _exit skips the
            // atexit handlers and stdio buffers copied from the parent.
            exec();
            int e = errno;
            (void)!::write(pipefd[1], &e, sizeof e);
            ::_exit(127);
        }
        if (grandchild < 0) {
            int e = errno;
            (void)!::write(pipefd[1], &e, sizeof e);
        }
        ::_exit(0);
    }
    ::close(pipefd[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The read blocks until the grandchild writes an errno or its exec closes the last write end;
    // the parent's own write end must already be closed, or end of file would never come.
    int e = 0;
    ssize_t n;
    do {
        n = ::read(pipefd[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    // A full int means exec or the second fork failed; anything else counts as success, and the
    // child's exit status is not looked at.
    if (n == static_cast<ssize_t>(sizeof e)) return fail(os_error_text(e));
    return ok();
}

// The pointers point into `program` and `args`, which must outlive the returned vector and not be
// resized; the last entry is the terminating null.
std::vector<char*> argv_of(std::string& program, std::vector<std::string>& args) {
    std::vector<char*> argv{program.data()};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// The installer runs from the sealed file that was checked. A duplicate
// without close-on-exec stays open across the exec, so that a "#!"
// interpreter can read the script through /dev/fd.
Result<void> start_from_memory(const InstallerFile& file, std::vector<std::string> args) {
    std::string program = "held-setup";
    auto argv = argv_of(program, args);
    const int fd = file.fd();
    // A failed dup gives -1, so fexecve fails and its errno travels back through spawn_detached's
    // pipe.
    return spawn_detached([&] { ::fexecve(::dup(fd), argv.data(), environ); });
}

}  // namespace

Result<void> replace_appimage(const InstallerFile& file, const std::filesystem::path& appimage) {
    return file.write_to(appimage, 0755);
}

Result<UpdaterSettings> parse_updater_settings(std::string_view public_key,
                                               std::string_view install_mode) {
    if (!has_updater_key(public_key)) return fail(std::string(kNoUpdaterKey));
    UpdaterSettings s;
    // The key text is decoded only to prove it is valid base64; the settings keep the trimmed
    // text, not the decoded bytes.
    auto key = decode_base64_text(public_key);
    if (!key) return fail("plugins.updater does not parse: " + key.error());
    s.public_key = std::string(trim_white_space(public_key));
    // Mode names match exactly, case included; "" and "passive" both give Passive.
    if (install_mode.empty() || install_mode == "passive")
        s.install_mode = InstallMode::Passive;
    else if (install_mode == "quiet")
        s.install_mode = InstallMode::Quiet;
    else if (install_mode == "basicUi")
        s.install_mode = InstallMode::BasicUi;
    else
        return fail(fmt::format(
            "plugins.updater does not parse: unknown variant `{}`, expected one of `basicUi`, "
            "`quiet`, `passive`",
            install_mode));
    return s;
}

Result<UpdaterSettings> read_updater_settings() {
    return parse_updater_settings(CORVANE_UPDATER_PUBKEY, CORVANE_INSTALL_MODE);
}

Result<std::string> update_feed_endpoint(std::string_view base) {
    auto clean = check_feed_base_url(base);
    if (!clean) return clean;
    // The path's braces stand percent-encoded, as a URL's path writes them;
    // the query's placeholder stays literal.
    std::string url = *clean;
    auto path = std::string(kEndpointPath);
    // The path ends at the first '?': only the part before it gets %7B and %7D, while
    // "?bundle={{bundle_type}}" is appended as it stands.
    auto query = path.find('?');
    std::string encoded = path.substr(0, query);
    replace_all(encoded, "{", "%7B");
    replace_all(encoded, "}", "%7D");
    url += encoded + path.substr(query);
    // The check runs over the whole address, base included: control bytes, space, non-ASCII bytes,
    // backslash, double quote and angle brackets all reject it.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '"' || c == '<' || c == '>')
            return fail(fmt::format("invalid update feed base URL {}: {}", base,
                                    "invalid character in the URL"));
    return url;
}

// Expects the output of update_feed_endpoint, since the path placeholders are searched in their
// encoded form; target and arch are fixed, and a running "1.2.0+git5" goes in as "1.2.0%2Bgit5".
std::string fill_update_endpoint(std::string endpoint, std::string_view running_version,
                                 std::string_view kind) {
    std::string version(running_version);
    replace_all(version, "+", "%2B");
    replace_all(endpoint, "%7B%7Btarget%7D%7D", "linux");
    replace_all(endpoint, "%7B%7Barch%7D%7D", "x86_64");
    replace_all(endpoint, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(endpoint, "{{bundle_type}}", kind);
    return endpoint;
}

// Counts only when APPIMAGE is set, non-empty and names a regular file (links followed); a
// filesystem error counts as none.
std::optional<std::filesystem::path> running_appimage() {
    const char* p = std::getenv("APPIMAGE");
    if (!p || !*p) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    return std::filesystem::path(p);
}

std::string running_installer_kind() {
    if (running_appimage()) return "appimage";
    return CORVANE_INSTALLER_KIND;
}

// Passive adds "/P", Quiet "/S", BasicUi no mode word; Quiet with autostart gives "/S", "/UPDATE",
// "/R", "/ARGS", "--autostart".
std::vector<std::string> installer_arguments(InstallMode mode, bool autostart) {
    std::vector<std::string> words;
    if (mode == InstallMode::Quiet) words.push_back("/S");
    if (mode == InstallMode::Passive) words.push_back("/P");
    for (const char* w : {"/UPDATE", "/R", "/ARGS"})
        words.push_back(w);
    if (autostart) words.push_back("--autostart");
    return words;
}

Result<std::optional<UpdateRecord>> check_for_update(const FeedClientOptions& http,
                                                     const std::string& url,
                                                     std::string_view running_version,
                                                     long timeout_seconds, std::stop_token stop) {
    HttpRequest request;
    request.url = url;
    request.headers = {"Accept: application/json"};
    request.timeout_seconds = timeout_seconds;
    request.stop = std::move(stop);
    auto got = FeedClient(http).get_text(request, kOfferLimit);
    if (auto* e = std::get_if<HttpError>(&got))
        return fail(describe_http_error(*e, timeout_seconds));
    auto& answer = std::get<FeedClient::Answer>(got);
    // 204 means no offer; any other status outside 200 to 299 fails as "HTTP n".
    if (answer.status == 204) return std::optional<UpdateRecord>{};
    if (answer.status < 200 || answer.status > 299)
        return fail(fmt::format("HTTP {}", answer.status));
    auto parsed = jsonread::parse_strict(answer.body);
    if (!parsed) return fail("its answer is not JSON: " + parsed.error());
    // pub_date is accepted by the record reader but never stored.
    auto rec = jsonread::Record::read(*parsed, "Update",
                                      {{"version", true},
                                       {"url", true},
                                       {"signature", true},
                                       {"notes", false},
                                       {"pub_date", false}});
    if (!rec) return std::move(rec).take_error();
    UpdateRecord u;
    auto version = rec->required<std::string>("version", jsonread::as_string);
    if (!version) return std::move(version).take_error();
    auto link = rec->required<std::string>("url", jsonread::as_string);
    if (!link) return std::move(link).take_error();
    auto signature = rec->required<std::string>("signature", jsonread::as_string);
    if (!signature) return std::move(signature).take_error();
    auto notes = rec->optional<std::string>("notes", jsonread::as_string);
    if (!notes) return std::move(notes).take_error();
    auto offered = parse_version(*version);
    if (!offered)
        return fail(fmt::format("the feed offers version {}, which does not parse", *version));
    // A running version that does not parse skips the comparison, so any parsable offer is
    // returned; running 1.4.0-beta.2 against an offered 1.4.0 also returns it, since a release
    // outranks its pre-release.
    auto running = parse_version(running_version);
    if (running && *offered <= *running) return std::optional<UpdateRecord>{};
    u.version = std::move(*version);
    u.current_version = std::string(running_version);
    u.notes = std::move(*notes);
    u.raw = std::move(*parsed);
    u.signature = std::move(*signature);
    u.url = std::move(*link);
    return std::optional<UpdateRecord>{std::move(u)};
}

Result<std::unique_ptr<InstallerFile>> download_update(
    const FeedClientOptions& http, const UpdateRecord& update, std::string_view public_key,
    long timeout_seconds, const ChunkCallback& on_chunk, std::stop_token stop) {
    auto file = InstallerFile::create();
    if (!file) return fail("the installer could not be stored: " + file.error());
    std::optional<uint64_t> total;
    HttpRequest request;
    request.url = update.url;
    request.headers = {"Accept: application/octet-stream"};
    request.timeout_seconds = timeout_seconds;
    request.stop = std::move(stop);
    // Runs before any body bytes: a non-2xx status or a declared length above 1 GiB ends the
    // request, and the declared length is kept only as the progress total.
    request.on_response = [&](long status,
                              std::optional<uint64_t> length) -> std::optional<std::string> {
        if (status < 200 || status > 299) return fmt::format("HTTP {}", status);
        if (length && *length > kMaxInstallerBytes) return "the installer is too large";
        total = length;
        return std::nullopt;
    };
    request.on_body = [&](std::string_view chunk) -> std::optional<std::string> {
        // The running total is checked on every chunk because the length may be absent or untrue;
        // exactly 1 GiB passes, one byte more fails.
        if ((*file)->size() + chunk.size() > kMaxInstallerBytes)
            return "the installer is too large";
        auto stored = (*file)->append(bytes_of(chunk));
        if (!stored) return "the installer could not be stored: " + stored.error();
        if (on_chunk) on_chunk(chunk.size(), total);
        return std::nullopt;
    };
    auto got = FeedClient(http).get(request);
    if (auto* e = std::get_if<HttpError>(&got))
        return fail(describe_http_error(*e, timeout_seconds));
    // Sealing before verification means the bytes verified through the descriptor are the bytes
    // later run or written; each early return drops the file and closes its descriptor.
    if (auto sealed = (*file)->seal(); !sealed)
        return fail("the installer could not be stored: " + sealed.error());
    CORVANE_TRY_VOID(verify_held_installer((*file)->fd(), (*file)->size(), update.signature,
                                           update.version, public_key));
    return file;
}

// Fewer than two bytes is never a program; the ELF check needs four.
bool is_installer_program(std::span<const uint8_t> bytes) {
    static constexpr uint8_t kElf[] = {0x7f, 'E', 'L', 'F'};
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), kElf, 4) == 0) return true;
    return bytes.size() >= 2 && bytes[0] == '#' && bytes[1] == '!';
}

Result<void> start_installer(const InstallerFile& file, const std::vector<std::string>& args,
                             std::string_view kind, const std::filesystem::path& appimage) {
    // Anything but an AppImage with a known path runs from the memory file; an AppImage is first
    // written over its own path and then started by that path with the given arguments.
    if (kind != "appimage" || appimage.empty()) return start_from_memory(file, args);
    CORVANE_TRY_VOID(replace_appimage(file, appimage));
    std::string program = appimage.string();
    auto words = args;
    auto argv = argv_of(program, words);
    return spawn_detached([&] { ::execv(argv[0], argv.data()); });
}

void remember_launch_arguments(const std::vector<std::string>& args) {
    stored_arguments() = args;
}

const std::vector<std::string>& launch_arguments() {
    return stored_arguments();
}

std::string restart_app() {
    // An empty text means the restart is under way; a non-empty one is the reason it could not
    // start.
    if (!restart::ask_and_wait()) return "the program has no main loop to end";
    // The program is quitting and runs again once every area has stopped;
    // this text reaches no page.
    return {};
}

}  // namespace corvane
