#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <corvane/result.hpp>
#include "core/os_error.hpp"

namespace corvane {

// Linux refuses thread names over 15 bytes; cut at a character boundary.
std::string cut_thread_name(std::string_view name);

// Names the calling thread (the cut name); failures are ignored.
void set_current_thread_name(std::string_view name);

// Reads the calling thread's name back (empty when it cannot be read).
std::string current_thread_name();

// Inside a catch block: the text of the exception being handled.
std::string caught_text();

// Inside a catch block: writes "{thread name}: {what}: {caught_text}" to
// standard error, so that a fault a thread swallows still shows.
void note_caught(std::string_view what);

// A write to a closed socket or pipe must fail with EPIPE, not end the process.
void ignore_sigpipe();

}  // namespace corvane
