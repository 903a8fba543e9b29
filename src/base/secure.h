// Buffers for secrets: zeroed when they go out of scope, on every path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ferroglyph {

// Overwrites the bytes with zeros in a way the compiler may not remove.
void Wipe(void* p, size_t n);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }
inline void Wipe(std::vector<uint8_t>& v) { Wipe(v.data(), v.size()); }

// A byte buffer that owns a secret. Moving transfers the secret; the moved-from buffer is empty.
// The storage never reallocates behind the owner's back: resize() wipes the old storage.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t n) : v_(n) {}
  SecureBytes(const uint8_t* p, size_t n) : v_(p, p + n) {}
  explicit SecureBytes(std::span<const uint8_t> s) : v_(s.begin(), s.end()) {}
  SecureBytes(const SecureBytes& o) : v_(o.v_) {}
  SecureBytes(SecureBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
  SecureBytes& operator=(const SecureBytes& o) {
    if (this != &o) {
      Wipe(v_);
      v_ = o.v_;
    }
    return *this;
  }
  SecureBytes& operator=(SecureBytes&& o) noexcept {
    if (this != &o) {
      Wipe(v_);
      v_ = std::move(o.v_);
      o.v_.clear();
    }
    return *this;
  }
  ~SecureBytes() { Wipe(v_); }

  void resize(size_t n) {
    if (n <= v_.capacity()) {
      if (n < v_.size()) Wipe(v_.data() + n, v_.size() - n);
      v_.resize(n);
      return;
    }
    std::vector<uint8_t> nv(n);
    std::copy(v_.begin(), v_.end(), nv.begin());
    Wipe(v_);
    v_.swap(nv);
  }
  void clear() {
    Wipe(v_);
    v_.clear();
  }

  uint8_t* data() { return v_.data(); }
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  uint8_t& operator[](size_t i) { return v_[i]; }
  const uint8_t& operator[](size_t i) const { return v_[i]; }
  uint8_t* begin() { return v_.data(); }
  uint8_t* end() { return v_.data() + v_.size(); }
  const uint8_t* begin() const { return v_.data(); }
  const uint8_t* end() const { return v_.data() + v_.size(); }
  std::span<uint8_t> span() { return v_; }
  std::span<const uint8_t> span() const { return v_; }
  operator std::span<const uint8_t>() const { return v_; }

 private:
  std::vector<uint8_t> v_;
};

// An allocator whose memory is zeroed before it is given back, for containers of other
// libraries that may hold secrets (request buffers, parsed header fields).
// Bytes given back through WipingAllocator since the program started: the tests use it to show
// that a buffer goes through it.
inline std::atomic<uint64_t> wipedBytesReleased{0};

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    wipedBytesReleased.fetch_add(n * sizeof(T), std::memory_order_relaxed);
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte buffer whose storage is zeroed whenever it is given back, also each time it grows:
// for buffers that fill with secrets piece by piece (uploads, request bodies).
using WipedBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
inline void Wipe(WipedBytes& v) { Wipe(v.data(), v.size()); }
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
inline void Wipe(WipedString& s) { Wipe(s.data(), s.size()); }

// A text secret (a passphrase, an identity's secret text) zeroed on destruction.
class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(std::string s) : s_(std::move(s)) {}
  SecureString(const SecureString& o) : s_(o.s_) {}
  SecureString(SecureString&& o) noexcept : s_(std::move(o.s_)) { o.s_.clear(); }
  SecureString& operator=(const SecureString& o) {
    if (this != &o) {
      Wipe(s_);
      s_ = o.s_;
    }
    return *this;
  }
  SecureString& operator=(SecureString&& o) noexcept {
    if (this != &o) {
      Wipe(s_);
      s_ = std::move(o.s_);
      o.s_.clear();
    }
    return *this;
  }
  ~SecureString() { Wipe(s_); }

  const std::string& str() const { return s_; }
  std::string& mut() { return s_; }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  const char* data() const { return s_.data(); }

 private:
  std::string s_;
};

}  // namespace ferroglyph
