#include "sstv/scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/utf8.hpp"
#include "sstv/folders.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

SstvFileAnswer::SstvFileAnswer(SstvFileAnswer&& other) noexcept
    : status(other.status),
      content_type(std::move(other.content_type)),
      headers(std::move(other.headers)),
      fd(other.release()),
      length(other.length) {}

SstvFileAnswer& SstvFileAnswer::operator=(SstvFileAnswer&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        status = other.status;
        content_type = std::move(other.content_type);
        headers = std::move(other.headers);
        fd = other.release();
        length = other.length;
    }
    return *this;
}

SstvFileAnswer::~SstvFileAnswer() {
    if (fd >= 0) ::close(fd);
}

std::string sstv_content_type(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(file_name.substr(dot + 1));
    if (!is_utf8(ext)) return "application/octet-stream";
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "bmp") return "image/bmp";
    if (ext == "wav") return "audio/wav";
    return "application/octet-stream";
}

SstvFileAnswer sstv_scheme_answer(const SstvManager* manager, std::string_view path) {
    SstvFileAnswer answer;
    if (!manager) {
        answer.status = 503;
        return answer;
    }
    if (path.empty()) path = "/";
    auto file = sstv_url_to_path(manager->app, path);
    if (!file) return answer;
    // The page names the file: never follow a link out of the folder, never
    // block on a FIFO or a device, and serve regular files only.
    int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return answer;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return answer;
    }
    // Reads of a regular file are not changed by O_NONBLOCK, but keep them plain.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    answer.status = 200;
    answer.content_type = sstv_content_type(file->filename().string());
    answer.headers = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
    answer.fd = fd;
    answer.length = static_cast<uint64_t>(st.st_size);
    return answer;
}

void sstv_delete_files(const SstvManager& manager, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto path = safe_area_path(manager.app, SstvArea::Pictures, name);
        if (!path) continue;
        std::error_code ec;
        // Only the name itself goes: a link is removed, not what it points at.
        std::filesystem::remove(*path, ec);
    }
}

namespace {

// The text before the first '-' as a number in the usual decimal syntax
// (sign, fraction, exponent, inf and nan allowed); none when it is not one.
std::optional<double> leading_number(const std::string& name) {
    std::string head = name.substr(0, name.find('-'));
    if (head.empty()) return std::nullopt;
    // strtod also reads hexadecimal; the usual decimal syntax does not.
    std::string lower = head;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find('x') != std::string::npos) return std::nullopt;
    if (lower.find_first_of(" \t\n\r\f\v") != std::string::npos) return std::nullopt;
    std::string bare = lower[0] == '+' || lower[0] == '-' ? lower.substr(1) : lower;
    bool word = bare == "inf" || bare == "infinity" || bare == "nan";
    if (!word && bare.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(head.c_str(), &end);
    if (end != head.c_str() + head.size()) return std::nullopt;
    return v;
}

}  // namespace

void sstv_sweep(const SstvManager& manager, const std::vector<std::string>& keep, double now) {
    std::error_code ec;
    std::filesystem::directory_iterator it(sstv_area_folder(manager.app, SstvArea::Pictures), ec);
    if (ec) return;
    for (const auto& entry : it) {
        auto name = utf8_lossy(entry.path().filename().string());
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        std::error_code sec;
        if (!entry.is_regular_file(sec) || entry.is_symlink(sec)) continue;
        if (auto t = leading_number(name); t && now - *t < 600000.0) continue;
        std::filesystem::remove(entry.path(), sec);
    }
}

}  // namespace corvane
