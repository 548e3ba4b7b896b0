// A growable, index-addressed table over std::vector with a forgiving interface:
// indexes and counts are signed (long), an index out of range or an empty table yields
// the table's `null` value instead of failing, insertion and appending report the index
// they used, and an optional release callback (`freeElement`, for tables of pointers
// only) is run over the elements when the table is destroyed.
//
// No locking: a table shared between threads is guarded by its owner.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T>
class Table : public std::vector<T> {
    using Base = std::vector<T>;

public:
    using Release = std::function<void(void*)>;
    // Three-way comparison: negative, zero or positive as a is before, equal to or after b.
    using Compare = std::function<int(const T& a, const T& b)>;
    using CompareWith = std::function<int(const T& a, const T& b, void* arg)>;
    using Less = std::function<bool(const T& a, const T& b)>;

    // When set, the destructor passes it every element (as an untyped pointer), in index order.
    Release freeElement;
    // The value returned for misses.
    T null{};

    Table() = default;
    explicit Table(const T& nullValue) : null(nullValue) {}
    explicit Table(Release release) requires std::is_pointer_v<T> : freeElement(std::move(release)) {}
    Table(const T& nullValue, Release release) requires std::is_pointer_v<T> : freeElement(std::move(release)),
                                                                               null(nullValue) {}

    // Copies the elements and `null`. The release callback stays with the source: the
    // source owns the elements, and two owners would release each element twice.
    Table(const Table& other) : Base(other), null(other.null) {}

    // Takes over the elements, `null` and the release callback; the source is left empty.
    Table(Table&& other) noexcept
        : Base(std::move(static_cast<Base&>(other))),
          freeElement(std::move(other.freeElement)),
          null(std::move(other.null)) {
        other.Base::clear();
        other.freeElement = nullptr;
    }

    // Drops this table's elements (without the release callback) and appends copies of
    // the other's in their order; `freeElement` and `null` of this table stay. Returns *this.
    Table& operator=(const Table& other) {
        if (this != &other) {
            Base::clear();
            Base::insert(Base::end(), other.begin(), other.end());
        }
        return *this;
    }

    // As the copy assignment, but moves the elements; the source is left empty.
    Table& operator=(Table&& other) noexcept {
        if (this != &other) {
            static_cast<Base&>(*this) = std::move(static_cast<Base&>(other));
            other.Base::clear();
        }
        return *this;
    }

    ~Table() {
        if (freeElement) {
            for (T& element : *this) {
                freeElement(untyped(element));
            }
        }
    }

    // The number of elements (not the largest index).
    long max() const { return static_cast<long>(Base::size()); }

    // Appends; returns the new element's index.
    long push(T value) {
        Base::push_back(std::move(value));
        return max() - 1;
    }

    // Inserts at the front; returns 0, the index used.
    long unshift(T value) {
        Base::insert(Base::begin(), std::move(value));
        return 0;
    }

    // i <= 0 inserts at the front and returns 0; i beyond the last element appends and
    // returns the new index; otherwise the value becomes element i and i is returned.
    long ins(long i, T value) {
        if (i <= 0) {
            return unshift(std::move(value));
        }
        if (i > max() - 1) {
            return push(std::move(value));
        }
        Base::insert(Base::begin() + i, std::move(value));
        return i;
    }

    // A copy of element i; `null` when i is out of range.
    T get(long i) const { return inRange(i) ? (*this)[static_cast<std::size_t>(i)] : null; }

    // Replaces element i and returns the previous value; i equal to the count appends and
    // returns `null`. Any other index out of range changes nothing and returns `null`.
    T set(long i, T value) {
        if (i == max()) {
            push(std::move(value));
            return null;
        }
        if (!inRange(i)) {
            return null;
        }
        T previous = std::move((*this)[static_cast<std::size_t>(i)]);
        (*this)[static_cast<std::size_t>(i)] = std::move(value);
        return previous;
    }

    // Resets element i to `null` and returns the previous value (`null` when out of range).
    T set(long i) {
        if (!inRange(i)) {
            return null;
        }
        return set(i, null);
    }

    // Removes element i and returns it (`freeElement` is not called); `null` and no change
    // when i is out of range.
    T del(long i) {
        if (!inRange(i)) {
            return null;
        }
        T removed = std::move((*this)[static_cast<std::size_t>(i)]);
        Base::erase(Base::begin() + i);
        return removed;
    }

    // Removes and returns the last element; `null` when empty.
    T pop() {
        if (Base::empty()) {
            return null;
        }
        T removed = std::move(Base::back());
        Base::pop_back();
        return removed;
    }

    // Removes and returns the first element; `null` when empty.
    T shift() { return del(0); }

    // Appends copies of the other's elements (a table may be appended to itself); returns
    // the new count.
    long cat(const Table& other) {
        if (this == &other) {
            Base copy(other);
            Base::insert(Base::end(), copy.begin(), copy.end());
        } else {
            Base::insert(Base::end(), other.begin(), other.end());
        }
        return max();
    }

    // Stable sort by a three-way comparison.
    void sort(const Compare& compare) {
        std::stable_sort(Base::begin(), Base::end(), [&compare](const T& a, const T& b) { return compare(a, b) < 0; });
    }

    // Stable sort by a less-than predicate.
    void sortb(const Less& less) { std::stable_sort(Base::begin(), Base::end(), less); }

    // Stable sort by a three-way comparison that takes the caller's argument.
    void sortb(const CompareWith& compare, void* arg) {
        std::stable_sort(Base::begin(), Base::end(),
                         [&compare, arg](const T& a, const T& b) { return compare(a, b, arg) < 0; });
    }

    // Calls function on every element in index order.
    void apply(const std::function<void(T&)>& function) {
        for (T& element : *this) {
            function(element);
        }
    }

    // A new table of the indexes of the elements equal to value, ascending; empty when none.
    Table<long> search(const T& value) const {
        Table<long> found;
        auto from = Base::begin();
        while ((from = std::find(from, Base::end(), value)) != Base::end()) {
            found.push(static_cast<long>(from - Base::begin()));
            ++from;
        }
        return found;
    }

    // A new table of the indexes of the elements that compare equal (0) to value, ascending.
    Table<long> search(const T& value, const Compare& compare) const {
        Table<long> found;
        for (long i = 0; i < max(); ++i) {
            if (compare((*this)[static_cast<std::size_t>(i)], value) == 0) {
                found.push(i);
            }
        }
        return found;
    }

private:
    bool inRange(long i) const { return i >= 0 && i < max(); }

    // The element as the callback's untyped pointer: a pointer element itself; for other
    // element types (which should have no callback) the element's address.
    static void* untyped(T& element) {
        if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
            return reinterpret_cast<void*>(element);
        } else if constexpr (std::is_pointer_v<T>) {
            return const_cast<void*>(static_cast<const volatile void*>(element));
        } else {
            return static_cast<void*>(std::addressof(element));
        }
    }
};
