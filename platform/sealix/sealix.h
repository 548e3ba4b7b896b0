// Client of the signing service: signs a byte range under a 4-byte key identifier and
// verifies signatures. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sealix;

// The largest signature, in bytes.
inline constexpr int SEALIX_MAX_SIGNATURE = 1024;
// The most connections a client handle holds to the service at once; a call that finds
// them all in use waits for one, within its time-out. The service bounds the connections
// of one address, which every program of a host shares: leave room for this many per handle.
inline constexpr int SEALIX_MAX_CONNECTIONS = 16;

// Negative results of sealix_sign and sealix_verify (no signature made, no check made).
inline constexpr int SEALIX_ERR_ARGUMENT = -1;      // null handle or pointer, size out of range
inline constexpr int SEALIX_ERR_UNREACHABLE = -2;   // service not found, not reached, or no answer in time
inline constexpr int SEALIX_ERR_PROTOCOL = -3;      // the service answered something malformed
inline constexpr int SEALIX_ERR_UNKNOWN_KEY = -4;   // the service has no key under that identifier
inline constexpr int SEALIX_ERR_REFUSED = -5;       // the service refused (key unusable, busy, ...)
inline constexpr int SEALIX_ERR_SMALL_BUFFER = -6;  // the signature is longer than the caller's buffer

// A client for the service at "[host:]port" (an empty address: the default port 6511 on
// the local host). flags: reserved, 0. timeout: the longest wait of one call, in seconds
// (0 or less: a default of a few seconds). Returns a handle, or null when the address is
// not understood. The service is reached lazily, at the first call.
Sealix* sealix_create(const char* address, int flags, double timeout);
// With verbose nonzero, every call is logged as a notice. Does nothing on a null handle.
void sealix_set_verbose(Sealix* handle, int verbose);
// Where the handle's complaints go: complain gets a short fixed text naming their kind
// ("signing service not reached", ...; a few kinds in all), the complaint's text and arg.
// Null (the default): the message log's msglog_complain. A program whose calls a peer can
// make fail again and again (frames signed under a key the service does not know) passes
// them through its own complaint limiter. Set it before the handle is shared; does nothing
// on a null handle.
typedef void (*sealix_complainer)(const char* kind, const char* text, void* arg);
void sealix_set_complainer(Sealix* handle, sealix_complainer complain, void* arg);
// Signs n bytes under the key; writes at most *sigsize bytes into signature and sets
// *sigsize to the signature's length. Returns 0, negative on failure (one of the
// SEALIX_ERR_ values; *sigsize is then left as it was).
int sealix_sign(Sealix* handle, uint32_t keyid, const void* data, size_t n, void* signature, int* sigsize);
// Verifies. Returns 1 good, 0 bad, negative when no check could be made (service not
// reached, unknown key, bad handle: one of the SEALIX_ERR_ values).
int sealix_verify(Sealix* handle, uint32_t keyid, const void* data, size_t n, const void* signature, int sigsize);
// Closes the client's connections and frees the handle; null is allowed. No call may be
// running on the handle.
void sealix_free(Sealix* handle);
