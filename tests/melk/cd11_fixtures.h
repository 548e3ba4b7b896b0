// Test helpers: the real CD-1.1 frames under the test data folder and the pieces of them
// that the packet and frame libraries work on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "keld/byteorder.h"

#ifndef TARVO_TEST_DATA
#error "TARVO_TEST_DATA must name the test data folder"
#endif

namespace fixtures {

using Bytes = std::vector<char>;

inline constexpr int kFrameHeaderSize = 36;
inline constexpr int kTrailerOffsetPos = 4;
inline constexpr int kSequencePos = 24;

inline std::filesystem::path framesDir() { return std::filesystem::path(TARVO_TEST_DATA) / "cd11-frames"; }

// The bytes of a file; throws when it cannot be read.
inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The frame files of one folder (or of all folders when empty), sorted by path.
inline std::vector<std::filesystem::path> frameFiles(const std::string& folder = "") {
    std::vector<std::filesystem::path> files;
    auto root = folder.empty() ? framesDir() : framesDir() / folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == ".cd11") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A short name for test output: "<folder>/<file>".
inline std::string frameName(const std::filesystem::path& path) {
    return path.parent_path().filename().string() + "/" + path.filename().string();
}

// The data-frame body (the payload) of a whole frame.
inline Bytes bodyOf(const Bytes& frame) {
    int32_t trailerOffset = static_cast<int32_t>(be32_get(frame.data() + kTrailerOffsetPos));
    return Bytes(frame.begin() + kFrameHeaderSize, frame.begin() + trailerOffset);
}

inline int64_t sequenceOf(const Bytes& frame) { return static_cast<int64_t>(be64_get(frame.data() + kSequencePos)); }

// Epoch seconds of a UTC calendar time.
inline double epochOf(int year, int month, int day, int hour, int minute, double second) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    return static_cast<double>(timegm(&parts)) + second;
}

}  // namespace fixtures
