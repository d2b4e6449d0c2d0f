/*
 * Answers the web view's custom-scheme requests off the main thread. on_scheme_request copies the
 * request and its handler into a PendingAnswer and runs the handler on a GIO worker. There
 * answer_thread reads small file answers whole, and on_answered then hands the response to WebKit
 * through finish, back on the main thread. Larger file answers stay as a SliceStream that reads
 * the file with pread as WebKit pulls from it. A counter under workers_mu tracks running workers,
 * so wait_for_scheme_workers can block until none is left.
 */
#include "window/scheme.hpp"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/glib_owned.hpp"

namespace corvane {

namespace {

// A GInputStream over a FileSlice. GIO runs the blocking read of a stream
// that cannot poll on its worker threads, so WebKit's asynchronous reads
// never touch the disk on the main thread.
struct SliceStream {
    // The GInputStream instance must come first, so the GObject pointer can be cast to
    // SliceStream.
    GInputStream parent;
    // A heap-held shared_ptr, created in slice_stream_new and deleted in finalize, because
    // g_object_new zero-fills the struct and constructs no C++ members.
    std::shared_ptr<FileSlice>* slice;
    uint64_t pos;
};
struct SliceStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(SliceStream, slice_stream, G_TYPE_INPUT_STREAM)

gssize slice_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                         GError** error) {
    // Reads at slice.offset + pos with pread, so no shared file position moves. Example: offset
    // 1000, pos 200, length 500 and count 4096 read up to 300 bytes at 1200.
    auto* self = reinterpret_cast<SliceStream*>(stream);
    const FileSlice& slice = **self->slice;
    uint64_t left = slice.length - self->pos;
    // Returning 0 tells GIO the stream has ended.
    if (left == 0 || count == 0) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, count));
    ssize_t n;
    do {
        n = pread(slice.fd, buffer, want, static_cast<off_t>(slice.offset + self->pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "%s", std::strerror(err));
        return -1;
    }
    if (n == 0) {  // the file became shorter than the answer announced
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file ended early");
        return -1;
    }
    self->pos += static_cast<uint64_t>(n);
    return n;
}

void slice_stream_finalize(GObject* object) {
    // Releases the stream's share of the slice before the parent class finalises.
    delete reinterpret_cast<SliceStream*>(object)->slice;
    G_OBJECT_CLASS(slice_stream_parent_class)->finalize(object);
}

void slice_stream_class_init(SliceStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = slice_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = slice_stream_read;
}

void slice_stream_init(SliceStream* self) {
    self->slice = nullptr;
    self->pos = 0;
}

// The shared_ptr is moved into its heap holder, so the stream keeps the file slice alive until it
// is finalised.
GInputStream* slice_stream_new(std::shared_ptr<FileSlice> slice) {
    auto* self = static_cast<SliceStream*>(g_object_new(slice_stream_get_type(), nullptr));
    self->slice = new std::shared_ptr<FileSlice>(std::move(slice));
    return G_INPUT_STREAM(self);
}

// Copies all it needs out of the WebKit request, so the worker never calls WebKit. The query comes
// from the parsed URI; a URI that does not parse leaves it empty.
SchemeRequest read_request(WebKitURISchemeRequest* request) {
    SchemeRequest r;
    r.method = webkit_uri_scheme_request_get_http_method(request);
    r.uri = webkit_uri_scheme_request_get_uri(request);
    if (const char* path = webkit_uri_scheme_request_get_path(request)) r.path = path;
    if (GUri* uri = g_uri_parse(r.uri.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
        if (const char* q = g_uri_get_query(uri)) r.query = q;
        g_uri_unref(uri);
    }
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char *name, *value;
        while (soup_message_headers_iter_next(&it, &name, &value))
            r.headers.emplace_back(name, value);
    }
    return r;
}

// Builds WebKit's answer from either a file slice stream or an in-memory body. The body string is
// moved to the heap and freed by the GBytes free function, so it is not copied and lives as long
// as the memory stream.
void finish(WebKitURISchemeRequest* request, SchemeResponse&& response) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (response.file) {
        length = static_cast<gint64>(response.file->length);
        stream = slice_stream_new(std::move(response.file));
    } else {
        auto* body = new std::string(std::move(response.body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            body);
        length = static_cast<gint64>(g_bytes_get_size(bytes));
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(out, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, out);
    // The local references to the response and the stream are dropped once WebKit has been handed
    // them.
    g_object_unref(out);
    g_object_unref(stream);
}

// Small file bodies are read whole on the worker that answered the request
// and answered from memory: one hop per request instead of one per chunk
// WebKit reads.
constexpr uint64_t kReadWholeBytes = 4u << 20;

// Workers still answering; the program waits for them before what their
// handlers use goes away.
std::mutex workers_mu;
std::condition_variable workers_done;
// Raised on the main thread before a task starts and lowered at the end of answer_thread, each
// time under workers_mu.
int workers_running = 0;

// on_answered owns the job and deletes it after answering; the worker only fills `response`.
struct PendingAnswer {
    WebKitURISchemeRequest* request;
    SchemeHandler handler;  // a copy: the worker may outlive the registration
    SchemeRequest in;
    SchemeResponse response;
};

// A throwing handler becomes a 500 with the exception's message as its body, so no exception
// escapes into GIO's thread.
SchemeResponse run_handler(const SchemeHandler& handler, const SchemeRequest& in) {
    try {
        return handler(in);
    } catch (const std::exception& e) {
        return {500, "text/plain; charset=utf-8", {}, e.what(), nullptr};
    } catch (...) {
        return {500, "text/plain; charset=utf-8", {}, "internal error", nullptr};
    }
}

// The slice's bytes as the body; a failure to read them answers 500.
void read_whole_slice(SchemeResponse& response) {
    const FileSlice& slice = *response.file;
    std::string& body = response.body;
    // The body is sized to the slice first and filled by repeated pread calls, since one read may
    // return fewer bytes than asked.
    body.resize(static_cast<size_t>(slice.length));
    size_t got = 0;
    int error = 0;
    while (got < body.size()) {
        ssize_t n = pread(slice.fd, body.data() + got, body.size() - got,
                          static_cast<off_t>(slice.offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;  // EIO: the file became shorter
            break;
        }
        got += static_cast<size_t>(n);
    }
    // The file is dropped in both cases, so finish answers from the body in memory.
    response.file.reset();
    if (error) {
        // The handler's headers are kept on the error answer, so its CORS header still goes out.
        response = {500, "text/plain; charset=utf-8", response.headers,
                    fmt::format("reading the file failed: {}", std::strerror(error)), nullptr};
    }
}

void answer_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<PendingAnswer*>(data);
    job->response = run_handler(job->handler, job->in);
    // 4u << 20 is 4 MiB. Example: a 3 MiB file is read here into the body, while a 5 MiB one stays
    // a file and is streamed by SliceStream.
    if (job->response.file && job->response.file->length <= kReadWholeBytes)
        read_whole_slice(job->response);
    // The handler copy is released here, before the counter drops, so nothing it captured outlives
    // wait_for_scheme_workers.
    job->handler = nullptr;
    g_task_return_boolean(task, TRUE);
    std::lock_guard lock(workers_mu);
    if (--workers_running == 0) workers_done.notify_all();
}

// Runs on the main thread once the task has returned. It takes ownership of the job and drops the
// request reference taken in on_scheme_request.
void on_answered(GObject*, GAsyncResult*, gpointer data) {
    std::unique_ptr<PendingAnswer> job(static_cast<PendingAnswer*>(data));
    finish(job->request, std::move(job->response));
    g_object_unref(job->request);
}

// The handler runs on a GIO worker thread: what it reads (a bundle's
// archive entry, a file) never holds up the window. WebKit is touched only
// here and in on_answered, on the main thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // The request gets a reference that on_answered drops, and read_request runs here on the main
    // thread.
    auto* job = new PendingAnswer{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                  *static_cast<const SchemeHandler*>(data),
                                  read_request(request),
                                  {}};
    {
        // Counted before the task starts, so a wait that begins right after cannot miss this
        // worker.
        std::lock_guard lock(workers_mu);
        ++workers_running;
    }
    GTask* task = g_task_new(nullptr, nullptr, on_answered, job);
    // The job is also the task data, with no destroy function, because on_answered deletes it.
    g_task_set_task_data(task, job, nullptr);
    g_task_run_in_thread(task, answer_thread);
    g_object_unref(task);
}

}  // namespace

// Takes the extension after the last dot of the last path part, lowercased, and looks it up.
// Example: "/a.b/Photo.JPG" gives "jpg" and so image/jpeg, while "/a.b/README" has no dot in its
// name and gives application/octet-stream.
std::string mime_type_for(std::string_view path) {
    static const std::map<std::string_view, std::string_view> kTypes = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"wasm", "application/wasm"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain; charset=utf-8"},
        {"wav", "audio/wav"},
        {"pmtiles", "application/octet-stream"},
    };
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto it = kTypes.find(ext);
    return std::string(it == kTypes.end() ? "application/octet-stream" : it->second);
}

std::string asset_key_for(std::string_view path) {
    if (path.empty() || path == "/") return "/index.html";
    // A path without its leading slash gets one, so "app.js" becomes "/app.js".
    if (path.front() != '/') return "/" + std::string(path);
    return std::string(path);
}

SchemeHandler asset_scheme_handler(std::shared_ptr<const BundleAssets> assets) {
    return [assets = std::move(assets)](const SchemeRequest& request) {
        // The path is percent-decoded first. When decoding fails and gives null, no asset is
        // looked up and the answer is a 404 naming the raw path.
        GCharPtr decoded(g_uri_unescape_string(request.path.c_str(), nullptr));
        std::string key = decoded ? asset_key_for(decoded.get()) : request.path;
        SchemeResponse response;
        // Only the app's own pages may read its files (they carry DesktopInfo).
        response.headers = {{"Access-Control-Allow-Origin", "corvane://localhost"}};
        Result<std::optional<std::string>> file = std::optional<std::string>{};
        if (decoded) file = assets->get(key);
        // A Result error means the bundle could not read the file; an empty optional means the
        // file is not there.
        if (!file) {
            // A damaged file of the bundle is a failure, never a blank page.
            response.status = 500;
            response.content_type = "text/plain; charset=utf-8";
            response.body = fmt::format("{} could not be read: {}", key, file.error());
        } else if (*file) {
            response.content_type = mime_type_for(key);
            response.body = std::move(**file);
        } else {
            response.status = 404;
            response.content_type = "text/plain; charset=utf-8";
            response.body = fmt::format("{} was not found", key);
        }
        return response;
    };
}

void wait_for_scheme_workers() {
    std::unique_lock lock(workers_mu);
    // The predicate returns at once when the count is already zero and guards against spurious
    // wakeups.
    workers_done.wait(lock, [] { return workers_running == 0; });
}

void register_schemes(WebKitWebContext* context,
                      const std::map<std::string, SchemeHandler>& handlers) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const auto& [scheme, handler] : handlers) {
        // WebKit gets a pointer into `handlers`, so the map must outlive every request; each
        // request copies the handler when it arrives.
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                               const_cast<SchemeHandler*>(&handler), nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
}

}  // namespace corvane
