// Array: the receiver's keyed table, a hash map with the forgiving manner of Table:
// a miss yields the table's `null` value instead of failing, and optional release
// callbacks run over the entries when the table is destroyed.
#pragma once

#include <functional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "Table.h"

template <typename K, typename V>
class Array : public std::unordered_map<K, V> {
public:
    using Base = std::unordered_map<K, V>;
    using Release = std::function<void(void*)>;

    std::function<void(void*)> freeElementV;
    std::function<void(void*)> freeElementK;
    V null{};

    Array() = default;
    explicit Array(V nullValue) : null(std::move(nullValue)) {}
    // Release callbacks in the order value, key.
    Array(Release freeValue, Release freeKey) : freeElementV(std::move(freeValue)), freeElementK(std::move(freeKey)) {}
    Array(V nullValue, Release freeValue, Release freeKey)
        : freeElementV(std::move(freeValue)), freeElementK(std::move(freeKey)), null(std::move(nullValue)) {}

    Array(const Array&) = default;
    Array& operator=(const Array&) = default;

    // Runs the release callbacks, value before key, over every entry (when either is set).
    ~Array() {
        if (!freeElementV && !freeElementK) return;
        for (auto& entry : *this) {
            if (freeElementV) freeElementV(untyped(entry.second));
            if (freeElementK) freeElementK(untyped(const_cast<K&>(entry.first)));
        }
    }

    // Stores value under key; returns the value it replaces, or `null` for a new key.
    // No callback runs on a replaced value.
    V set(const K& key, V value) {
        auto found = Base::find(key);
        if (found == Base::end()) {
            Base::emplace(key, std::move(value));
            return null;
        }
        V previous = std::move(found->second);
        found->second = std::move(value);
        return previous;
    }

    // The key's value, or `null` when the key is absent.
    V get(const K& key) const {
        auto found = Base::find(key);
        return found == Base::end() ? null : found->second;
    }

    // Removes the key; returns its value, or `null` when it was absent. No callback runs.
    V del(const K& key) {
        auto found = Base::find(key);
        if (found == Base::end()) return null;
        V previous = std::move(found->second);
        Base::erase(found);
        return previous;
    }

    // Whether the key is present.
    bool contains(const K& key) const { return Base::find(key) != Base::end(); }

    // The number of entries.
    long cnt() const { return static_cast<long>(Base::size()); }

    // The keys, in iteration order.
    Table<K> keys() const {
        Table<K> result;
        for (const auto& entry : *this) result.push(entry.first);
        return result;
    }

    // The values, in iteration order.
    Table<V> vals() const {
        Table<V> result;
        for (const auto& entry : *this) result.push(entry.second);
        return result;
    }

    // Calls fn with (a copy of) each key, its value and arg, in iteration order; returns 0.
    // fn must not add or remove entries.
    int apply(std::function<void(const K&, const V&, void*)> fn, void* arg) const {
        for (const auto& entry : *this) {
            K key = entry.first;
            fn(key, entry.second, arg);
        }
        return 0;
    }

private:
    // A pointer element is handed over as itself, any other element by its address.
    template <typename T>
    static void* untyped(T& element) {
        if constexpr (std::is_pointer_v<T>) return const_cast<void*>(static_cast<const void*>(element));
        else return static_cast<void*>(&element);
    }
};
