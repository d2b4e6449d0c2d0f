/*
 * Zeroes a buffer through libsodium; null or empty does nothing.
 */
#include "db/secret.hpp"

#include <sodium.h>

namespace corvane {

void wipe(void* data, size_t size) {
    if (data && size) sodium_memzero(data, size);
}

}  // namespace corvane
