// Any text to the mode-table parser: a mode or a message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/sstv/mode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = corvane::sstv::parse_mode_tables(text);
    if (parsed.ok()) {
        for (const auto& mode : parsed.value()) {
            if (mode.width < 16 || mode.height < 16 || mode.layouts.empty()) __builtin_trap();
        }
    }
    (void)corvane::sstv::find_mode(text, "Tiny");
    return 0;
}
