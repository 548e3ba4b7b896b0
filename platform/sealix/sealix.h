// Client of the signing service: signs a byte range under a 4-byte key identifier and
// verifies signatures. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sealix;

// The largest signature, in bytes.
inline constexpr int SEALIX_MAX_SIGNATURE = 1024;

// A client for the service at "[host:]port" (an empty address: the default port 6511 on
// the local host). flags: reserved, 0. timeout: the longest wait of one call, in seconds
// (0 or less: a default of a few seconds). Returns a handle, or null when the address is
// not understood. The service is reached lazily, at the first call.
Sealix* sealix_create(const char* address, int flags, double timeout);
void sealix_set_verbose(Sealix* handle, int verbose);
// Signs n bytes under the key; writes at most *sigsize bytes into signature and sets
// *sigsize to the signature's length. Returns 0, negative on failure.
int sealix_sign(Sealix* handle, uint32_t keyid, const void* data, size_t n, void* signature, int* sigsize);
// Verifies. Returns 1 good, 0 bad, negative when no check could be made (service not
// reached, unknown key, bad handle).
int sealix_verify(Sealix* handle, uint32_t keyid, const void* data, size_t n, const void* signature, int sigsize);
void sealix_free(Sealix* handle);
