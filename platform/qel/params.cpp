/*
 * Keeps a map from keys to a long, double or text value and converts on read to whatever type the
 * caller asks for. Every set goes through store, which replaces the entry under an exclusive lock
 * and stamps a fresh process-wide generation. Every get takes a shared lock, so readers run in
 * parallel. Conversions never fail: missing keys give zero or empty text, out-of-range numbers
 * clamp, and text reads as its leading number.
 */
#include "qel/params.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

// A double as a long, truncated toward zero; NaN reads 0 and values beyond the range
// clamp to its ends (a plain cast would be undefined there).
long doubleToLong(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // The >= matters: LONG_MAX converted to double can round up past LONG_MAX, so equality must
    // clamp too.
    if (value >= static_cast<double>(LONG_MAX)) {
        return LONG_MAX;
    }
    if (value <= static_cast<double>(LONG_MIN)) {
        return LONG_MIN;
    }
    return static_cast<long>(value);
}

// The leading decimal integer of a text (as strtol in base 10); 0 without digits,
// clamped to the range of long on overflow.
long textToLong(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// The leading floating-point number of a text (as strtod); 0.0 without one.
double textToDouble(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The shortest decimal text that reads back to the same double.
std::string doubleToText(double value) {
    char buffer[64];
    // Without a format, to_chars gives the shortest form that reads back exactly, so 0.1 gives
    // "0.1" and 1e300 gives "1e+300"; 64 bytes is ample.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (result.ec != std::errc()) {
        // A failed conversion yields empty text, the same as a missing key.
        return std::string();
    }
    return std::string(buffer, result.ptr);
}

// Narrows getLong's result for getInt, so 3000000000 gives INT_MAX.
int clampToInt(long value) {
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

}  // namespace

uint64_t QelParams::nextGeneration() {
    // Starts at 1 and is shared by every QelParams, so no two stores anywhere in the process get
    // the same generation; relaxed order suffices because only uniqueness matters.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void QelParams::store(const std::string& key, Entry entry) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_entries[key] = std::move(entry);
    // Release order pairs with the acquire load in generation(), so a reader that sees the new
    // generation also sees the new entry.
    m_generation.store(nextGeneration(), std::memory_order_release);
}

// Widens to long; there is no int alternative in the variant, so ints and longs share storage.
void QelParams::set(const std::string& key, int value, bool isDefault) {
    set(key, static_cast<long>(value), isDefault);
}

// Replaces any earlier entry of any type, a default included, and clears its default flag unless
// isDefault is passed.
void QelParams::set(const std::string& key, long value, bool isDefault) { store(key, Entry{Value(value), isDefault}); }

void QelParams::set(const std::string& key, double value, bool isDefault) {
    store(key, Entry{Value(value), isDefault});
}

void QelParams::set(const std::string& key, const std::string& value, bool isDefault) {
    store(key, Entry{Value(value), isDefault});
}

// A null pointer stores the empty text instead of being dereferenced.
void QelParams::set(const std::string& key, const char* value, bool isDefault) {
    set(key, std::string(value ? value : ""), isDefault);
}

int QelParams::getInt(const std::string& key) const { return clampToInt(getLong(key)); }

long QelParams::getLong(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return 0;
    }
    const Value& value = it->second.value;
    // A long returns as is, a double truncates with clamping, and text parses its leading digits,
    // so "42abc" gives 42 and "abc" gives 0.
    if (const long* number = std::get_if<long>(&value)) {
        return *number;
    }
    if (const double* number = std::get_if<double>(&value)) {
        return doubleToLong(*number);
    }
    return textToLong(std::get<std::string>(value));
}

double QelParams::getDouble(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return 0.0;
    }
    const Value& value = it->second.value;
    if (const long* number = std::get_if<long>(&value)) {
        return static_cast<double>(*number);
    }
    if (const double* number = std::get_if<double>(&value)) {
        return *number;
    }
    // Text parses its leading number, so " 2.5s" gives 2.5.
    return textToDouble(std::get<std::string>(value));
}

std::string QelParams::getString(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return std::string();
    }
    const Value& value = it->second.value;
    if (const long* number = std::get_if<long>(&value)) {
        // The long 7 gives "7"; the double 2.0 gives "2".
        return std::to_string(*number);
    }
    if (const double* number = std::get_if<double>(&value)) {
        return doubleToText(*number);
    }
    return std::get<std::string>(value);
}

bool QelParams::has(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // Counts entries of any type, defaults included.
    return m_entries.count(key) != 0;
}

bool QelParams::isDefault(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    // A missing key is not a default.
    return it != m_entries.end() && it->second.isDefault;
}
