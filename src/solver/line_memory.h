// Memory for the working storage of one thread that shares no cache line
// with any other allocation.
//
// Every row writes its thread's buffers many times. If a buffer of one
// thread and a buffer of another met within a cache line, each write would
// take the line from the other core, and two threads would solve rows more
// slowly than one. malloc alone does not prevent it: a thread that frees
// another thread's blocks (the calling thread frees every workspace at the
// end of a call) reuses them next time, next to that thread's own. Each
// block here is aligned to, and padded to a multiple of, `line_span`: two
// 64-byte lines, since cores prefetch lines in adjacent pairs.
#ifndef PLOMVEX_SOLVER_LINE_MEMORY_H
#define PLOMVEX_SOLVER_LINE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace plomvex {

constexpr std::size_t line_span = 128;

// `bytes` of memory alone on its lines (at least one line). Throws
// std::bad_alloc like operator new.
inline void* allocate_lines(std::size_t bytes) {
  const std::size_t padded =
      (bytes == 0 ? line_span : (bytes + line_span - 1) / line_span * line_span);
  // Room in front of the aligned block for the pointer malloc returned.
  const std::size_t extra = line_span + sizeof(void*);
  if (padded < bytes || padded > std::numeric_limits<std::size_t>::max() - extra) {
    throw std::bad_alloc();
  }
  void* raw = std::malloc(padded + extra);
  if (raw == nullptr) throw std::bad_alloc();
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  const std::uintptr_t aligned = (first + line_span - 1) / line_span * line_span;
  void* block = reinterpret_cast<void*>(aligned);
  static_cast<void**>(block)[-1] = raw;
  return block;
}

inline void release_lines(void* block) noexcept {
  if (block != nullptr) std::free(static_cast<void**>(block)[-1]);
}

// A standard allocator over allocate_lines, for the buffers of a workspace.
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() noexcept = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_lines(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) noexcept { release_lines(block); }
};

template <class T, class U>
bool operator==(const LineAllocator<T>&, const LineAllocator<U>&) noexcept { return true; }
template <class T, class U>
bool operator!=(const LineAllocator<T>&, const LineAllocator<U>&) noexcept { return false; }

template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

// A list of at most `capacity` indices, refilled often: its size changes
// without writing its entries (a vector's growth would zero them first).
class IndexList {
 public:
  void set_capacity(std::size_t capacity) { storage_.resize(capacity); }
  // At most the capacity; the entries keep whatever they held.
  void resize(std::size_t size) { size_ = size; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int& operator[](std::size_t i) { return storage_[i]; }
  int operator[](std::size_t i) const { return storage_[i]; }
  const int* data() const { return storage_.data(); }
  const int* begin() const { return storage_.data(); }
  const int* end() const { return storage_.data() + size_; }

 private:
  std::vector<int, LineAllocator<int>> storage_;
  std::size_t size_ = 0;
};

// For a class whose objects are working storage: `new` puts each object on
// lines of its own.
struct OnOwnLines {
  static void* operator new(std::size_t bytes) { return allocate_lines(bytes); }
  static void operator delete(void* block) noexcept { release_lines(block); }
};

}  // namespace plomvex

#endif
