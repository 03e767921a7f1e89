#pragma once
// A byte buffer for socket I/O: the unread bytes sit between a start and an end, so taking
// from the front is free, and growing never zero-fills (what it grows by is about to be
// overwritten by a read or a cipher).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace brae::core::vless {

class IoBuffer {
 public:
  std::span<std::uint8_t> data() { return {bytes_.get() + start_, end_ - start_}; }
  std::span<const std::uint8_t> data() const { return {bytes_.get() + start_, end_ - start_}; }
  std::size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  std::size_t capacity() const { return capacity_; }

  // Makes the whole buffer at least `capacity` bytes, keeping the data.
  void Reserve(std::size_t capacity) {
    if (capacity > capacity_) MoveTo(capacity);
  }
  // Makes the whole buffer `capacity` bytes when it is larger, keeping the data (which fits).
  void Shrink(std::size_t capacity) {
    if (capacity < capacity_) MoveTo(std::max(capacity, size()));
  }
  // The free space after the data, at least `n` bytes: the data moves to the front first, and
  // the buffer grows only when that is not enough.
  std::span<std::uint8_t> Room(std::size_t n) {
    if (capacity_ - end_ < n) {
      if (capacity_ - size() >= n) {
        MoveTo(capacity_);
      } else {
        MoveTo(std::max(size() + n, 2 * capacity_));
      }
    }
    return {bytes_.get() + end_, capacity_ - end_};
  }
  // Takes `n` bytes written at the start of Room() as data.
  void Commit(std::size_t n) { end_ += n; }
  // Drops `n` bytes from the front of the data.
  void Consume(std::size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  void Clear() { start_ = end_ = 0; }

 private:
  // The data to the front of a buffer of `capacity` bytes (this one when it is that size).
  void MoveTo(std::size_t capacity) {
    const std::size_t size = end_ - start_;
    if (capacity == capacity_) {
      if (size > 0) std::memmove(bytes_.get(), bytes_.get() + start_, size);
    } else {
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (size > 0) std::memcpy(grown.get(), bytes_.get() + start_, size);
      bytes_ = std::move(grown);
      capacity_ = capacity;
    }
    start_ = 0;
    end_ = size;
  }

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace brae::core::vless
