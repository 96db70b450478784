// Failures as values. Every fallible function returns Result<T> (or Status,
// which is Result<void>); nothing in our own code throws.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vornelle {

// Why an operation failed. `text` is what the user (or the extension) sees;
// `kind` lets the channel tell the two end-of-input cases apart, and a
// failed system call keeps its errno, so that callers decide by the code,
// never by searching the text.
class Error {
 public:
  enum class Kind { general, endOfInput, unexpectedEndOfInput };

  explicit Error(std::string text, Kind kind = Kind::general)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  bool isEndOfInput() const {
    return kind_ == Kind::endOfInput || kind_ == Kind::unexpectedEndOfInput;
  }
  // The errno of the system call that failed (systemError); 0 for others.
  int systemErrno() const { return errno_; }
  // The volume is full, or the user's quota on it is used up.
  bool isNoSpace() const;

 private:
  friend Error systemError(const std::string& operation, const std::string& path, int err);
  // A sentence for the user about a failed system call, which keeps its errno
  // for the caller to decide by.
  Error sentenceError(std::string sentence, int err);
  friend Error sentenceError(std::string sentence, int err);

  std::string text_;
  Kind kind_;
  int errno_ = 0;
};

// The platform's own text for a failed system call, in the form
// "<operation> <path>: <reason>", with its errno.
Error systemError(const std::string& operation, const std::string& path, int err);
// A sentence for the user about a failed system call, which keeps its errno
// for the caller to decide by.
Error sentenceError(std::string sentence, int err);

template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns a value or an Error as it is.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): returned as it is, like Result<T>'s
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace vornelle

// Returns the failure of `expr` (a Status) from the enclosing function.
#define VN_TRY(expr)                                 \
  do {                                               \
    auto vn_status_ = (expr);                        \
    if (!vn_status_.ok()) return vn_status_.error(); \
  } while (0)
