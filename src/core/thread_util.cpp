/*
 * Thread helpers built on pthreads: names cut to the kernel's 15-byte limit, a report of a
 * swallowed exception on standard error, and SIGPIPE ignored process-wide.
 */
#include "core/thread_util.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>

namespace corvane {

std::string cut_thread_name(std::string_view name) {
    constexpr size_t kMax = 15;
    if (name.size() <= kMax) return std::string(name);
    // Example: 14 ASCII bytes then a 2-byte "é" at 14..15; name[15] is a continuation byte, so end
    // backs up to 14 and 14 bytes are kept.
    size_t end = kMax;
    // Back up over UTF-8 continuation bytes so the cut keeps whole characters.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
    std::string cut = cut_thread_name(name);
    // An embedded NUL would end the C string early.
    for (char& c : cut)
        if (c == '\0') c = '?';
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

std::string caught_text() {
    try {
        // Rethrowing the handled exception recovers its type; outside a catch block this calls
        // std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

void note_caught(std::string_view what) {
    std::string name = current_thread_name();
    if (name.empty()) name = "thread";
    const std::string text = caught_text();
    std::fprintf(stderr, "%s: %.*s: %s\n", name.c_str(), static_cast<int>(what.size()), what.data(),
                 text.c_str());
}

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace corvane
