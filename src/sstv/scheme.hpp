#pragma once
// The sstv:// scheme the web view loads pictures and recordings through, and
// the two commands that clean the received-pictures folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct SstvManager;

// An answer whose body is an open file, read by whoever takes the descriptor.
struct SstvFileAnswer {
    SstvFileAnswer() = default;
    SstvFileAnswer(SstvFileAnswer&& other) noexcept;
    SstvFileAnswer& operator=(SstvFileAnswer&& other) noexcept;
    ~SstvFileAnswer();

    int status = 404;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    int fd = -1;  // open for reading when status is 200
    uint64_t length = 0;

    // Gives the descriptor away: the caller closes it.
    int release() { return std::exchange(fd, -1); }
};

// "image/png" for "png" (any case), and so on; "application/octet-stream" otherwise.
std::string sstv_content_type(std::string_view file_name);

// The answer to a request for `path` (percent-encoded, without query): 503
// without a manager, 404 for a path outside the folders or anything that is
// not a regular file (symlinks are not followed, FIFOs never waited on).
SstvFileAnswer sstv_scheme_answer(const SstvManager* manager, std::string_view path);

// Deletes each safely named file of the received-pictures folder; skips the rest.
void sstv_delete_files(const SstvManager& manager, const std::vector<std::string>& names);

// Deletes the received-pictures folder's regular files that are not kept and
// whose leading time lies ten minutes or more before `now`.
void sstv_sweep(const SstvManager& manager, const std::vector<std::string>& keep, double now);

}  // namespace corvane
