#include "sstv/folders.hpp"

#include "core/utf8.hpp"

namespace corvane {

namespace {

const SstvAreaInfo& info_of(SstvArea area) {
    // Indexes the table by the enum's value, so kSstvAreas must stay in the enum's order.
    return kSstvAreas[static_cast<size_t>(area)];
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '%' and two hex digits become that byte; everything else, '+' too, stays.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A '%' needs two characters after it. "ab%4" ends too soon, and the whole text is
        // rejected rather than kept as it is.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_digit(text[i + 1]);
        int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Example: "%2F" gives 2*16+15 = 47, a '/', which safe_area_path then refuses.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace

std::filesystem::path sstv_area_folder(const std::filesystem::path& app, SstvArea area) {
    return app / std::string(info_of(area).folder);
}

std::optional<std::filesystem::path> safe_area_path(const std::filesystem::path& app, SstvArea area,
                                                    std::string_view name) {
    // Together with the character check below, this keeps the joined path one level inside the
    // area folder.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return std::nullopt;
    return sstv_area_folder(app, area) / std::string(name);
}

std::optional<std::filesystem::path> sstv_url_to_path(const std::filesystem::path& app,
                                                      std::string_view text) {
    // Pages may keep the web view's own form of the origin as well as ours.
    if (text.starts_with(kSstvOrigin))
        text.remove_prefix(kSstvOrigin.size());
    else if (text.starts_with(kSstvWebOrigin))
        text.remove_prefix(kSstvWebOrigin.size());
    while (!text.empty() && text.front() == '/')
        text.remove_prefix(1);
    auto slash = text.find('/');
    // A text without a part after the area segment names no file.
    if (slash == std::string_view::npos) return std::nullopt;
    auto segment = text.substr(0, slash);
    auto rest = text.substr(slash + 1);
    // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto name = percent_decode(rest);
    if (!name || !is_utf8(*name)) return std::nullopt;
    // A segment that matches no area gives nothing. A name with further slashes, as in
    // "pictures/a/b.png", is refused by safe_area_path.
    for (const auto& a : kSstvAreas)
        if (a.segment == segment) return safe_area_path(app, a.area, *name);
    return std::nullopt;
}

std::optional<std::string> path_to_sstv_url(const std::filesystem::path& app,
                                            const std::filesystem::path& path) {
    // The name goes into the URL as stored, without percent-encoding.
    if (!path.has_filename()) return std::nullopt;
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_utf8(name)) return std::nullopt;
    if (!path.has_parent_path()) return std::nullopt;
    auto parent = path.parent_path();
    for (const auto& a : kSstvAreas) {
        // Paths are compared as given, so a path that reaches the same folder through another
        // spelling finds no match.
        if (parent == sstv_area_folder(app, a.area))
            return std::string(kSstvOrigin) + "/" + std::string(a.segment) + "/" + name;
    }
    return std::nullopt;
}

}  // namespace corvane
