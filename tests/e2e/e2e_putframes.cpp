// e2e_putframes: puts the Data-frame bodies of CD-1.1 frame files into a lumo as CD11 packets.
//
//   e2e_putframes LUMO NET_STA FILE...
//
// Each file holds one whole frame as on the wire. Its body (the bytes between the 36-byte
// header and the trailer) becomes a CD11 packet named NET_STA/CD11, timed at the body's
// nominal time, with one channel record NET_SITE_CHAN[_LOC] per channel of the body.
// Prints the number of packets put. Exit status 0, or 1 with one line on standard error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Pkt.h"
#include "PktCursor.h"
#include "keld/process.h"
#include "keld/tbl.h"
#include "qel/lumo.h"

namespace {

constexpr int kHeaderSize = 36;
constexpr int32_t kDataFrameType = 5;
constexpr long kLargestFrameFile = 16L * 1024 * 1024;
constexpr char kProgram[] = "e2e_putframes";

// The bytes of a file of at most kLargestFrameFile bytes.
std::vector<char> readFile(const std::string& name) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(name.c_str(), "rb"), &std::fclose);
    if (!f) {
        throw std::runtime_error("cannot open '" + name + "': " + std::strerror(errno));
    }
    std::vector<char> bytes;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (static_cast<long>(bytes.size()) > kLargestFrameFile) {
            throw std::runtime_error("'" + name + "' is larger than a frame can be");
        }
    }
    if (std::ferror(f.get())) {
        throw std::runtime_error("cannot read '" + name + "'");
    }
    return bytes;
}

// The body of the Data frame in bytes; throws when the bytes are not a Data frame.
std::string dataBody(const std::vector<char>& frame, const std::string& name) {
    PktCursor cursor(frame.data(), static_cast<int64_t>(frame.size()));
    int32_t type = 0;
    int32_t trailerOffset = 0;
    if (!cursor.readI32(type) || !cursor.readI32(trailerOffset) || !cursor.seek(kHeaderSize)) {
        throw std::runtime_error("'" + name + "' is shorter than a frame header");
    }
    if (type != kDataFrameType) {
        throw std::runtime_error("'" + name + "' holds a frame of type " + std::to_string(type) + ", not Data");
    }
    if (trailerOffset < kHeaderSize || !cursor.has(trailerOffset - kHeaderSize)) {
        throw std::runtime_error("'" + name + "' has a trailer offset outside the frame");
    }
    return std::string(frame.data() + kHeaderSize, static_cast<std::size_t>(trailerOffset - kHeaderSize));
}

// "NET_SITE_CHAN[_LOC]" for each channel line "SITE CHAN [LOC]" of the body.
std::vector<std::string> seedCodes(const std::string& body, const std::string& net, const std::string& name) {
    Tbl* lines = get_cd11_channels(body.data(), static_cast<long>(body.size()));
    if (lines == nullptr) {
        throw std::runtime_error("'" + name + "' has no readable channel strings");
    }
    std::vector<std::string> codes;
    for (long i = 0; i < list_count(lines); ++i) {
        std::string code = net;
        for (const char* c = static_cast<const char*>(list_get(lines, i)); *c != '\0'; ++c) {
            code += (*c == ' ') ? '_' : *c;
        }
        codes.push_back(code);
    }
    list_free(lines, free);
    return codes;
}

double nominalTime(const std::string& body, const std::string& name) {
    if (body.size() < static_cast<std::size_t>(CD11_BODY_NOMINAL_TIME_OFFSET + CD11_TIME_TEXT_LENGTH)) {
        throw std::runtime_error("'" + name + "' has a body too short for its nominal time");
    }
    std::string text = body.substr(CD11_BODY_NOMINAL_TIME_OFFSET, CD11_TIME_TEXT_LENGTH);
    double epoch = 0.0;
    if (cd11_utc2epoch(text.c_str(), &epoch) != 0) {
        throw std::runtime_error("'" + name + "' has an unreadable nominal time '" + text + "'");
    }
    return epoch;
}

// The CD11 packet made from a body and its channels' seed codes.
std::vector<char> stuffed(const std::string& body, const std::vector<std::string>& codes, const std::string& name) {
    Tbl* list = list_new(static_cast<long>(codes.size()));
    for (const std::string& code : codes) {
        list_push(list, const_cast<char*>(code.c_str()));
    }
    char* packet = nullptr;
    int nbytes = 0;
    int capacity = 0;
    int result = cd11_stuff(body.data(), static_cast<int>(body.size()), list, &packet, &nbytes, &capacity);
    list_free(list, nullptr);
    std::unique_ptr<char, void (*)(void*)> owner(packet, &free);
    if (result != 0) {
        throw std::runtime_error("cannot make a CD11 packet of '" + name + "'");
    }
    return std::vector<char>(packet, packet + nbytes);
}

int run(int argc, char** argv) {
    if (argc < 4) {
        throw std::invalid_argument("usage: e2e_putframes LUMO NET_STA FILE...");
    }
    std::string netSta = argv[2];
    std::size_t underscore = netSta.find('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == netSta.size()) {
        throw std::invalid_argument("'" + netSta + "' is not NET_STA");
    }
    std::string srcname = netSta + "/CD11";
    std::string net = netSta.substr(0, underscore + 1);
    auto connection = QelLumoTag::getQelLumoTag("", argv[1], false)->openPersist("write");
    int count = 0;
    for (int i = 3; i < argc; ++i) {
        std::vector<char> frame = readFile(argv[i]);
        std::string body = dataBody(frame, argv[i]);
        std::vector<char> packet = stuffed(body, seedCodes(body, net, argv[i]), argv[i]);
        connection->put(std::make_shared<QelLumoPacket>(kProgram, 0, srcname, nominalTime(body, argv[i]), packet.data(),
                                                        static_cast<int>(packet.size())));
        ++count;
    }
    std::printf("%d\n", count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Program_Name = kProgram;
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    }
}
