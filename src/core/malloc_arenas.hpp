#pragma once
// glibc gives a thread that finds the heap busy an arena of its own (up to
// eight per core) and keeps what each arena freed: after a busy minute the
// blocking pool's threads held hundreds of MB. Two arenas serve this host.

#include <malloc.h>

#include <cstdlib>

namespace corvane {

// Called first thing in main, before any thread starts; MALLOC_ARENA_MAX,
// when set, is left to decide.
inline void bound_malloc_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
}

}  // namespace corvane
