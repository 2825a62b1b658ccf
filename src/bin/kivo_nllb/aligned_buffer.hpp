// One block of raw bytes on a 64-byte boundary (a cache line, and the widest vector load), the
// home of one stored tensor. Move-only; the memory is released with the buffer. Allocation
// failure throws std::bad_alloc like any allocation; the model reader turns it into its error.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace kivo::nllb {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 64;

  explicit AlignedBuffer(std::size_t bytes)
      : data_(static_cast<std::byte*>(::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{kAlignment}))), size_(bytes) {}

  std::byte* data() { return data_.get(); }
  const std::byte* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Release {
    void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{kAlignment}); }
  };
  std::unique_ptr<std::byte, Release> data_;
  std::size_t size_;
};

}  // namespace kivo::nllb
