#pragma once

#include <utility>

namespace tarnwick {

// Sole owner of one handle; closes it exactly once. The policy names the handle type, its
// invalid value and how to close it:
//   struct Policy { using Raw = ...; static Raw invalid(); void close(Raw) const; };
// A policy may carry state (the seam that closes the handle), as a deleter of unique_ptr can.
template <class Policy>
class UniqueHandle {
 public:
  using Raw = typename Policy::Raw;

  UniqueHandle() = default;
  explicit UniqueHandle(Raw raw, Policy policy = Policy{})
      : raw_(raw), policy_(std::move(policy)) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept
      : raw_(std::exchange(other.raw_, Policy::invalid())), policy_(std::move(other.policy_)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, Policy::invalid());
      policy_ = std::move(other.policy_);
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }

  // Borrowed use; ownership stays here.
  [[nodiscard]] Raw get() const { return raw_; }
  [[nodiscard]] bool valid() const { return raw_ != Policy::invalid(); }
  explicit operator bool() const { return valid(); }

  void reset() {
    if (valid()) policy_.close(std::exchange(raw_, Policy::invalid()));
  }

 private:
  Raw raw_ = Policy::invalid();
  [[no_unique_address]] Policy policy_{};
};

}  // namespace tarnwick
