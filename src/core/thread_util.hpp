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

// Runs `body` on a new thread with that name (none: the starting thread's), handing it the thread's
// stop token when it takes one; the thread is stopped and joined when the jthread goes. A failure
// to start gives the system's text; a throw out of `body` ends only its thread, with a line on
// standard error.
template <class Body>
Result<std::jthread> start_thread(std::string name, Body body) {
    try {
        return std::jthread(
            [name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
                if (!name.empty()) set_current_thread_name(name);
                try {
                    if constexpr (std::is_invocable_v<Body&, std::stop_token>)
                        body(std::move(stop));
                    else
                        body();
                } catch (...) {
                    note_caught("the thread ended on an exception");
                }
            });
    } catch (const std::system_error& e) {
        return fail(os_error_text(e.code().value()));
    }
}

// A write to a closed socket or pipe must fail with EPIPE, not end the process.
void ignore_sigpipe();

}  // namespace corvane
