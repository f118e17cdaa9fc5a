#pragma once

#include <atomic>

namespace qv::dns::dnscrypt {

/**
 * Whether libsodium was initialised: the first call runs `sodium_init` once and logs its
 * failure; the flag stays as it came out and is never retried.
 */
std::atomic<bool> &sodium_initialized();

} // namespace qv::dns::dnscrypt
