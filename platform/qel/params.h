// Typed parameter set, safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

class QelParams {
public:
    // Sets a parameter; isDefault marks a built-in default (a later set replaces it).
    void set(const std::string& key, int value, bool isDefault = false);
    void set(const std::string& key, long value, bool isDefault = false);
    void set(const std::string& key, double value, bool isDefault = false);
    void set(const std::string& key, const std::string& value, bool isDefault = false);
    void set(const std::string& key, const char* value, bool isDefault = false);

    // A key never set reads 0, 0.0 or the empty text. Numbers convert between int and
    // double; a text reads as its leading number; a number reads as its decimal text.
    int getInt(const std::string& key) const;
    long getLong(const std::string& key) const;
    double getDouble(const std::string& key) const;
    std::string getString(const std::string& key) const;

    bool has(const std::string& key) const;

    // Changes with every set, and no two parameter sets of the process share a value: a
    // value read from this set stays right while generation() is what it was then.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }
    // True when the key holds a built-in default only.
    bool isDefault(const std::string& key) const;

private:
    using Value = std::variant<long, double, std::string>;
    struct Entry {
        Value value;
        bool isDefault = false;
    };
    // Guards m_entries: parameters are read by every thread for every frame and set rarely.
    mutable std::shared_mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    std::atomic<uint64_t> m_generation{nextGeneration()};
    static uint64_t nextGeneration();
    void store(const std::string& key, Entry entry);
};
