/*
 * Fills buffers with random bytes through a replaceable function pointer held in an atomic, so a
 * source can be swapped while other threads draw from it; by default it uses OpenSSL's generator.
 */
#include "net/RandomBytes.h"

#include <atomic>
#include <climits>
#include <openssl/rand.h>

namespace quilm {

namespace {

bool openSslRandom(unsigned char* out, std::size_t length) {
    while (length > 0) {
        // RAND_bytes takes an int length, so a request longer than INT_MAX is filled in
        // INT_MAX-sized pieces, and it fails as soon as any piece fails.
        const int chunk = static_cast<int>(length > INT_MAX ? INT_MAX : length);
        if (RAND_bytes(out, chunk) != 1) {
            return false;
        }
        out += chunk;
        length -= static_cast<std::size_t>(chunk);
    }
    return true;
}

std::atomic<RandomSource>& currentSource() {
    static std::atomic<RandomSource> source{&openSslRandom};
    return source;
}

} // namespace

bool randomBytes(unsigned char* out, std::size_t length) {
    return currentSource().load()(out, length);
}

RandomSource setRandomSource(RandomSource source) {
    return currentSource().exchange(source ? source : &openSslRandom);
}

} // namespace quilm
