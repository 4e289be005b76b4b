// IndirectOptional<T>: an optional T kept on the heap, with the value semantics of
// std::optional<T> (a copy copies the value), whose copies, moves and destruction compile where T
// is only declared.
//
// A struct that many files hold by value can then carry members whose types few of those files
// need: only the files that set or read the value include T's definition. The copy and delete
// functions are taken from the place that stores a value, where T is complete, and travel with
// it, as std::shared_ptr carries its deleter.
//
//   struct Envelope { base::IndirectOptional<Payload> payload; };  // Payload only declared
//   ...
//   envelope.payload = Payload{...};           // here Payload is complete
//   if (envelope.payload) use(*envelope.payload);
//
// Thread rules: those of the value (no synchronisation of its own).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace zo::base {

template <class T>
class IndirectOptional {
 public:
  IndirectOptional() = default;
  IndirectOptional(std::nullopt_t) {}  // NOLINT: converts like std::optional
  // A template, so that overload resolution never asks whether an IndirectOptional converts to T
  // (which needs T's definition).
  template <class U, std::enable_if_t<std::is_same_v<std::remove_cvref_t<U>, T>, int> = 0>
  IndirectOptional(U&& value) : value_(new T(std::forward<U>(value))), ops_(value_ops()) {}  // NOLINT: likewise
  IndirectOptional(const IndirectOptional& other)
      : value_(other.value_ ? other.ops_->copy(*other.value_) : nullptr), ops_(other.ops_) {}
  IndirectOptional(IndirectOptional&& other) noexcept
      : value_(std::exchange(other.value_, nullptr)), ops_(other.ops_) {}
  IndirectOptional& operator=(const IndirectOptional& other) {
    if (this != &other) *this = IndirectOptional(other);
    return *this;
  }
  IndirectOptional& operator=(IndirectOptional&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, nullptr);
      ops_ = other.ops_;
    }
    return *this;
  }
  IndirectOptional& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  ~IndirectOptional() { reset(); }

  // Replaces any value by T(args...) and returns it.
  template <class... Args>
  T& emplace(Args&&... args) {
    T* fresh = new T(std::forward<Args>(args)...);
    reset();
    value_ = fresh;
    ops_ = value_ops();
    return *value_;
  }
  void reset() {
    if (value_) ops_->destroy(value_);
    value_ = nullptr;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // REQUIRES: has_value().
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_; }
  const T* operator->() const { return value_; }

 private:
  struct Ops {
    T* (*copy)(const T&);
    void (*destroy)(T*);
  };
  // Instantiated only where a value is stored, so where T is complete.
  static const Ops* value_ops() {
    static constexpr Ops kOps{[](const T& v) { return new T(v); }, [](T* p) { delete p; }};
    return &kOps;
  }

  T* value_ = nullptr;
  const Ops* ops_ = nullptr;  // set whenever value_ is
};

}  // namespace zo::base
