#pragma once
// What the bundle machinery needs of the shell: the main window's reload and
// visibility, and a timer for the health watch. The window area registers
// one as managed state; tests register their own.

#include <chrono>
#include <functional>

namespace corvane {

struct BundleHost {
    // Posts a reload of the main window's page to the main thread; nothing when it is gone.
    std::function<void()> reload_main_window = [] {};
    // True when there is no main window, it is not visible, or it is minimised.
    std::function<bool()> window_hidden = [] { return true; };
    // Runs `fn` once after `delay`, on a thread that may block.
    std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> fn)> after =
        [](std::chrono::steady_clock::duration, std::function<void()>) {};
};

}  // namespace corvane
