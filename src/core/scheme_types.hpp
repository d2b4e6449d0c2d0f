#pragma once
// A request to one of the web view's custom URI schemes and its answer; the
// window serves them, the areas that own a scheme answer them.

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct SchemeRequest {
    std::string method;
    std::string uri;
    std::string path;  // percent-encoded, as requested
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Part of an open file, sent as a response's body and read off the main
// thread while the page takes it; the last owner closes the descriptor.
struct FileSlice {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    FileSlice(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), length(length) {}
    ~FileSlice() {
        if (fd >= 0) ::close(fd);
    }
    FileSlice(const FileSlice&) = delete;
    FileSlice& operator=(const FileSlice&) = delete;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::shared_ptr<FileSlice> file;  // when set, the body instead of `body`
};

// Runs on a worker thread (any number at once), never on the main thread;
// it must not throw.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

}  // namespace corvane
