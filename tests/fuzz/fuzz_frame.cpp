// Fuzzes the frame reader: the input is a byte stream read frame after frame, once from a
// std::istream and once through a socket stream, until the first refusal. A frame read
// from the std::istream is then used the way the programs use it (dump, typed payload
// getters); the socket pass covers the reading path only, to keep the runs fast.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "cd11.h"
#include "cd11_gapset.h"
#include "keld/msglog.h"
#include "keld/tbl.h"
#include "qel/lumo.h"
#include "sbuf/sbuf.h"
#include "test_config.h"

namespace {

constexpr long kStreamBuffer = 1024;
constexpr int kMaxFramesPerInput = 64;

void discardLine(const char*, void*) {}

void setUp() {
    msglog_set_writer(discardLine, nullptr);
    TestConfig& config = testConfig();
    config.params().set("ignore_verify", 1);  // let frames with bad CRCs through to their users
}

void useFrame(const CD11Frame& frame) {
    std::string dump = frame.toString("Received CD11Frame");
    (void)dump;
    if (CD11DataPayload* data = frame.dataPayload()) {
        try {
            if (Tbl* lines = data->channelStrings()) list_free(lines, free);
            data->lumoPacket("XX", "STA");
        } catch (const Cd11Exception&) {}
    }
    if (CD11AckNackPayload* acknack = frame.acknackPayload()) {
        delete acknack->gapSet();
    }
    if (CD11AlertPayload* alert = frame.alertPayload()) (void)alert->message();
    if (CD11OptionRequestPayload* request = frame.orqPayload()) {
        CD11Frame response(CD11FrameType::OptionResponse, request);
        (void)response.orsPayload()->option1Response();
    }
}

void readFromIstream(const std::string& bytes) {
    std::istringstream in(bytes);
    for (int n = 0; n < kMaxFramesPerInput; ++n) {
        try {
            CD11Frame frame(in);
            useFrame(frame);
        } catch (const Cd11Exception&) {
            return;
        }
    }
}

void readFromSocket(const std::string& bytes) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    {
        SbufStream in(fds[0], kStreamBuffer);
        in.timeout(1.0);
        for (int n = 0; n < kMaxFramesPerInput; ++n) {
            try {
                CD11Frame frame(&in);
            } catch (const Cd11Exception&) {
                break;
            }
        }
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    readFromIstream(bytes);
    readFromSocket(bytes);
    return 0;
}
