// Status codes, the status error and the framework's enumeration-error list.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

struct XnEnumerationErrors;
struct XnModuleError;

namespace Orvo::OpenNI {

namespace detail {
struct Access;
}

/// A framework status code, bit for bit. Only success has a name; every other
/// value is whatever the framework reported.
enum class Status : std::int32_t { Ok = 0 };

class ErrorCollection;

/// Walks the statuses recorded in an ErrorCollection with the enumerator
/// protocol: it starts before the first entry, MoveNext() steps and tells
/// whether there is an entry, Current() reads it.
///
/// The iterator reads the framework's list as it stands at each step, so after
/// ErrorCollection::Clear() an iterator must be Reset() before it is used again.
/// Every operation on an iterator whose collection has been disposed throws
/// std::runtime_error instead of touching the freed list.
class ErrorCollectionIterator {
public:
    /// An iterator over `collection`, standing before its first entry.
    explicit ErrorCollectionIterator(const ErrorCollection& collection);

    /// Steps to the next entry; false when there is none.
    bool MoveNext();
    /// The status at the current entry.
    [[nodiscard]] Status Current() const;
    /// The same value as Current(), as a type-independent value holding a Status.
    [[nodiscard]] std::any CurrentBase() const;
    /// Stands before the first entry again.
    void Reset();
    /// Does nothing: the iterator owns nothing.
    void Dispose() noexcept {}

private:
    const ErrorCollection* _;
    XnModuleError* iterator = nullptr;
    bool beforeFirst = true;
};

/// Owns one framework enumeration-error list. Hand it to the constructors that
/// build nodes, then walk what the framework recorded (one thread at a time:
/// the framework's list has no lock):
///
///     for (Orvo::OpenNI::Status status : errors) { ... }
class ErrorCollection {
public:
    ErrorCollection();
    ~ErrorCollection();
    ErrorCollection(const ErrorCollection&) = delete;
    ErrorCollection& operator=(const ErrorCollection&) = delete;

    /// Empties the list. Throws std::runtime_error when disposed.
    void Clear();
    /// An iterator standing before the first entry.
    [[nodiscard]] ErrorCollectionIterator GetEnumerator() const;
    /// Frees the framework list; a second call does nothing.
    void Dispose() noexcept;
    /// True once Dispose() has been called.
    [[nodiscard]] bool IsDisposed() const noexcept { return _ == nullptr; }

    /// Input iterator for range-for, built on the enumerator protocol.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;  ///< each entry is read once, forward
        using value_type = Status;                          ///< the entries are statuses
        using difference_type = std::ptrdiff_t;             ///< as iterators have
        using reference = Status;                           ///< entries are read by value
        using pointer = void;                               ///< entries are read by value: no pointer

        Iterator() = default;
        /// An iterator on the first entry of `collection`, or at the end when it has none.
        explicit Iterator(const ErrorCollection& collection);
        /// The status at the current entry.
        Status operator*() const { return enumerator->Current(); }
        /// Steps to the next entry.
        Iterator& operator++();
        /// Steps to the next entry; returns nothing, as an input iterator may.
        void operator++(int) { ++*this; }
        /// True past the last entry.
        friend bool operator==(const Iterator& it, std::default_sentinel_t) noexcept { return !it.onEntry; }

    private:
        std::optional<ErrorCollectionIterator> enumerator;
        bool onEntry = false;
    };

    /// An iterator on the first entry.
    [[nodiscard]] Iterator begin() const { return Iterator(*this); }
    /// The end of the list.
    [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

private:
    friend struct detail::Access;
    friend class ErrorCollectionIterator;
    XnEnumerationErrors* _ = nullptr;
};

}  // namespace Orvo::OpenNI
