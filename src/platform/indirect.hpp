#pragma once
// A value kept in a heap allocation of its own, with the copy and comparison of the value itself.
// It lets a record hold one of its own type (a node of a tree holding its single child), which a
// plain member cannot, while copies of the record stay deep and independent.
//
// Never empty, except after being moved from: a moved-from Indirect may only be assigned to or
// destroyed.

#include <memory>
#include <utility>

namespace platform {

template <class T>
class Indirect {
 public:
  Indirect() : held_(std::make_unique<T>()) {}
  Indirect(T value) : held_(std::make_unique<T>(std::move(value))) {}
  Indirect(const Indirect& other) : held_(std::make_unique<T>(*other.held_)) {}
  Indirect(Indirect&& other) noexcept = default;
  Indirect& operator=(const Indirect& other) {
    if (this != &other) held_ = std::make_unique<T>(*other.held_);
    return *this;
  }
  Indirect& operator=(Indirect&& other) noexcept = default;
  ~Indirect() = default;

  T& operator*() { return *held_; }
  const T& operator*() const { return *held_; }
  T* operator->() { return held_.get(); }
  const T* operator->() const { return held_.get(); }

  friend bool operator==(const Indirect& left, const Indirect& right) { return *left.held_ == *right.held_; }

 private:
  std::unique_ptr<T> held_;
};

}  // namespace platform
