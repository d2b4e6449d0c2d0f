#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Linux refuses thread names over 15 bytes; cut at a character boundary.
std::string cut_thread_name(std::string_view name);

// Names the calling thread (the cut name); failures are ignored.
void set_current_thread_name(std::string_view name);

// Reads the calling thread's name back (empty when it cannot be read).
std::string current_thread_name();

// A write to a closed socket or pipe must fail with EPIPE, not end the process.
void ignore_sigpipe();

}  // namespace corvane
