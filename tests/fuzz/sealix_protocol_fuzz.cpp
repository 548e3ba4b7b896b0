// Feeds arbitrary bytes to the request and response parsers: they must never read out of
// bounds, and what they accept must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sealix/sealix_protocol.h"

using namespace sealix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> body(data, size);
    RequestParse request = parse_request(body);
    if (request.request) {
        const Request& r = *request.request;
        const auto again = encode_request(static_cast<Op>(r.op), r.keyid, r.data, r.signature);
        if (std::vector<uint8_t>(again.begin() + LENGTH_PREFIX_SIZE, again.end()) !=
            std::vector<uint8_t>(body.begin(), body.end())) {
            std::abort();
        }
    }
    auto response = parse_response(body);
    if (response) {
        const auto again = encode_response(response->status, response->verdict, response->blob);
        if (std::vector<uint8_t>(again.begin() + LENGTH_PREFIX_SIZE, again.end()) !=
            std::vector<uint8_t>(body.begin(), body.end())) {
            std::abort();
        }
    }
    return 0;
}
