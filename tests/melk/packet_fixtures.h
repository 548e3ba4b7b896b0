// Hand-written packets of the data-logger, QCDAT and B3S2DP formats, byte by byte as
// their layouts lay them out, and helpers for the miniSEED records under the test data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef TARVO_TEST_DATA
#error "TARVO_TEST_DATA must name the test data folder"
#endif

namespace packets {

using Bytes = std::vector<char>;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// 3002 form, CPSCLHS, 16-bit samples (format 5): 2 channels of 3 samples, calib 1.5,
// samprate 100, names "_BHZ_BHN", two skipped bytes before the samples.
inline Bytes form3002() {
    return bytes({
        0x00, 0x00, 0x00, 0x00,                        // 0: not read
        0x0B, 0xBA,                                    // 4: 3002
        0x44, 0x54,                                    // 6: body code
        0x3F, 0xC0, 0x00, 0x00,                        // 8: calib 1.5
        0x42, 0xC8, 0x00, 0x00,                        // 12: samprate 100.0
        0x00, 0x05,                                    // 16: sample format 5 (16-bit)
        0x00, 0x03,                                    // 18: nsamp 3
        0x00, 0x02,                                    // 20: nchannels 2
        0x00, 0x02,                                    // 22: skip count 2
        0x00, 0x08,                                    // 24: L 8
        '_',  'B',  'H',  'Z',  '_',  'B',  'H', 'N',  // 26: channel names
        0xEE, 0xEE,                                    // 34: skipped
        0x00, 0x01, 0xFF, 0xFE, 0x01, 0x2C,            // 36: BHZ 1, -2, 300
        0x7F, 0xFF, 0x80, 0x00, 0x00, 0x00,            // 42: BHN 32767, -32768, 0
    });
}

// 3549 form, CBBHS, 16-bit samples (format 2): 2 channels of 2 samples, calib 0.25,
// samprate 40, names "HHZ_HHE".
inline Bytes form3549() {
    Bytes b = bytes({0x00, 0x00, 0x00, 0x00,  // 0: not read
                     0x0D, 0xDD});            // 4: 3549
    b.resize(28, 0);                          // 6..27: not read
    std::string names = "HHZ_HHE";
    b.insert(b.end(), names.begin(), names.end());
    b.resize(92, 0);  // 28: 64-byte name text, NUL-padded
    Bytes rest = bytes({
        0x00, 0x00, 0x00, 0x02,                          // 92: sample format 2 (16-bit)
        0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,  // 96: not read
        0x3F, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 104: calib 0.25 (double)
        0x42, 0x20, 0x00, 0x00,                          // 112: samprate 40.0
        0x00, 0x00, 0x00, 0x02,                          // 116: nsamp 2
        0x00, 0x00, 0x00, 0x02,                          // 120: nchannels 2
        0x00, 0x00, 0x00, 0x00,                          // 124: skip count 0
        0x00, 0x0A, 0xFF, 0xF6,                          // 128: HHZ 10, -10
        0x00, 0x05, 0x00, 0x06,                          // 132: HHE 5, 6
    });
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// B3S2DP: 8 bytes of words, `lead` more bytes, then 20 samples of 24 bits: 1, -1, 2, -2, ...
// and the last one 0x7FFFFF.
inline Bytes b3s2dp(int lead) {
    Bytes b = bytes({0x00, 0x00, 0x00, 0x00, 0x0B, 0xBA, 0xBB, 0xCD});
    b.resize(8 + lead, 0x55);
    for (int i = 0; i < 20; ++i) {
        int32_t v = i == 19 ? 0x7FFFFF : (i % 2 == 0 ? i / 2 + 1 : -(i / 2 + 1));
        b.push_back(static_cast<char>((v >> 16) & 0xFF));
        b.push_back(static_cast<char>((v >> 8) & 0xFF));
        b.push_back(static_cast<char>(v & 0xFF));
    }
    return b;
}

// QCDAT, version 29029, level 0, 3 little-endian samples (1, -2, 256): 48 bytes.
inline Bytes qcdat48() {
    return bytes({
        0x00, 0x00, 0x00, 0x00,  // 0: two 16-bit zeros
        0x71, 0x65,              // 4: 29029
        0x71, 0x65,              // 6: version 29029
        'q',  'c',               // 8: two characters
        0x00, 0x00,              // 10: level 0 (uncompressed)
        0x00, 0x00, 0x00, 0x03,  // 12: nsamp 3
        0x41, 0xA0, 0x00, 0x00,  // 16: samprate 20.0
        0x3F, 0x80, 0x00, 0x00,  // 20: calib 1.0
        0x40, 0x00, 0x00, 0x00,  // 24: calper 2.0
        'a',  'b',  'c',  'd',   // 28: four characters
        'B',  'B',  0x00, 0x00,  // 32: segtype
        0x01, 0x00, 0x00, 0x00,  // 36: 1
        0xFE, 0xFF, 0xFF, 0xFF,  // 40: -2
        0x00, 0x01, 0x00, 0x00,  // 44: 256
    });
}

// ------------------------------------------------------------------ miniSEED records

inline std::filesystem::path miniseedDir() { return std::filesystem::path(TARVO_TEST_DATA) / "miniseed"; }

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 512-byte records of a miniSEED file, in order.
inline std::vector<Bytes> records(const std::string& file) {
    constexpr size_t kRecord = 512;
    Bytes all = readFile(miniseedDir() / file);
    std::vector<Bytes> out;
    for (size_t at = 0; at + kRecord <= all.size(); at += kRecord)
        out.emplace_back(all.begin() + at, all.begin() + at + kRecord);
    return out;
}

// The reference samples, one per line.
inline std::vector<int> referenceSamples() {
    std::ifstream in(miniseedDir() / "reference-samples.txt");
    std::vector<int> out;
    long v = 0;
    while (in >> v) out.push_back(static_cast<int>(v));
    return out;
}

}  // namespace packets
