// The module's ordinary heap: malloc, realloc and free, and nothing that
// allocates behind the caller's back or throws. Every allocation can fail
// and says so by returning null (or false); the caller passes the failure
// on by its result, up to the entry point, which reports READER_ERR_NOMEM.
//
// HeapNew / HeapDelete make and destroy single objects; HeapPtr owns one;
// HeapArray is a growable array of plain values (moved with realloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace hl7 {

inline void* HeapAllocate(size_t size) { return std::malloc(size == 0 ? 1 : size); }
inline void* HeapReallocate(void* block, size_t size) { return std::realloc(block, size == 0 ? 1 : size); }
inline void HeapFree(void* block) { std::free(block); }

// A T built in a block of its own; null when the block cannot be had.
template <typename T, typename... Args>
T* HeapNew(Args&&... args) {
    void* block = HeapAllocate(sizeof(T));
    if (block == nullptr) return nullptr;
    return ::new (block) T(std::forward<Args>(args)...);
}

template <typename T>
void HeapDelete(T* object) {
    if (object == nullptr) return;
    object->~T();
    HeapFree(object);
}

struct HeapDeleter {
    template <typename T>
    void operator()(T* object) const {
        HeapDelete(object);
    }
};

template <typename T>
using HeapPtr = std::unique_ptr<T, HeapDeleter>;

// Grows by half its size (at least 16 elements), so appending stays
// amortised constant and the slack stays below a third of the array.
template <typename T>
class HeapArray {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "HeapArray moves its elements with realloc");

public:
    HeapArray() = default;
    ~HeapArray() { HeapFree(data_); }
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;

    size_t Size() const { return size_; }
    size_t Capacity() const { return capacity_; }
    bool Empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    // Room for at least capacity elements; false (and unchanged) when the
    // memory cannot be had.
    bool Reserve(size_t capacity) {
        if (capacity <= capacity_) return true;
        if (capacity > SIZE_MAX / sizeof(T)) return false;
        void* grown = HeapReallocate(data_, capacity * sizeof(T));
        if (grown == nullptr) return false;
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return true;
    }

    // Room for one more element, grown geometrically.
    bool ReserveOneMore() {
        if (size_ < capacity_) return true;
        const size_t grown = capacity_ + (capacity_ / 2 > 16 ? capacity_ / 2 : 16);
        return Reserve(grown);
    }

    bool Push(const T& value) {
        if (!ReserveOneMore()) return false;
        data_[size_++] = value;
        return true;
    }

    // Size elements, the new ones filled with value.
    bool Resize(size_t size, const T& value) {
        if (!Reserve(size)) return false;
        for (size_t i = size_; i < size; ++i) data_[i] = value;
        size_ = size;
        return true;
    }

    // Removes element i; later elements move down by one.
    void Erase(size_t i) {
        std::memmove(data_ + i, data_ + i + 1, (size_ - i - 1) * sizeof(T));
        --size_;
    }

    void Clear() { size_ = 0; }

    void Swap(HeapArray& other) {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace hl7
