#pragma once
// Quit's steps once the main loop has ended, under one bound: threads still
// ending when it is up are left, and named.

#include <chrono>
#include <string>
#include <vector>

#include "area.hpp"
#include "core/managed_state.hpp"
#include "core/runtime.hpp"

namespace corvane {

// How long quit waits, from its start, for threads still ending.
inline constexpr std::chrono::seconds kQuitWait{4};

// The areas stop (the last started first) while the window and its event
// queue still stand, then the runtime's workers and its pool, then what the
// areas left to the finisher (links, modems). Threads still running once
// `wait` has passed since the start are let go of; the answer names them.
std::vector<std::string> quit_after_loop(const Host& host, ManagedState& state, Runtime& runtime,
                                         std::chrono::steady_clock::duration wait = kQuitWait);

}  // namespace corvane
