// Test helpers: the miniSEED records under the test data folder, read by hand (fixed
// header and blockette 1000), and Steim records packed by libmseed from given samples.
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

namespace mseedfix {

inline std::filesystem::path dataDir() { return std::filesystem::path(TARVO_TEST_DATA) / "miniseed"; }

// One data record: where its Steim frames start and what the header says of them.
struct Record {
    std::vector<unsigned char> bytes;  // the whole record
    int dataOffset = 0;
    int nsamp = 0;
    int encoding = 0;   // 10 Steim-1, 11 Steim-2, 3 int32, 1 int16, 0 text
    int wordOrder = 1;  // 1 big-endian, 0 little-endian
    const unsigned char* data() const { return bytes.data() + dataOffset; }
    int dataBytes() const { return static_cast<int>(bytes.size()) - dataOffset; }
};

inline unsigned readU16(const unsigned char* p, bool big) { return big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]; }

// Splits a file of records (length from blockette 1000) and reads their headers.
inline std::vector<Record> readRecords(const std::vector<unsigned char>& file) {
    std::vector<Record> records;
    size_t pos = 0;
    while (pos + 64 <= file.size()) {
        const unsigned char* h = file.data() + pos;
        unsigned yearBig = readU16(h + 20, true);
        bool big = yearBig >= 1900 && yearBig <= 2100;
        Record r;
        r.nsamp = static_cast<int>(readU16(h + 30, big));
        r.dataOffset = static_cast<int>(readU16(h + 44, big));
        unsigned blockette = readU16(h + 46, big);
        if (blockette + 8 > 64 || readU16(h + blockette, big) != 1000) throw std::runtime_error("no blockette 1000");
        r.encoding = h[blockette + 4];
        r.wordOrder = h[blockette + 5];
        size_t reclen = size_t(1) << h[blockette + 6];
        if (pos + reclen > file.size()) throw std::runtime_error("short record");
        r.bytes.assign(h, h + reclen);
        records.push_back(std::move(r));
        pos += reclen;
    }
    return records;
}

inline std::vector<unsigned char> readFile(const std::string& name) {
    std::ifstream in(dataDir() / name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<Record> readRecords(const std::string& name) { return readRecords(readFile(name)); }

// The 500 reference samples.
inline std::vector<int32_t> referenceSamples() {
    std::ifstream in(dataDir() / "reference-samples.txt");
    std::vector<int32_t> samples;
    long long v;
    while (in >> v) samples.push_back(static_cast<int32_t>(v));
    return samples;
}

}  // namespace mseedfix
