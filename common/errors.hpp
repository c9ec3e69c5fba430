#pragma once
// Error classes shared by every layer.
//
// Every failure raised by our code derives from trv::common::Error, which
// carries the message and a stable kind() name. Identifier errors carry an
// upper-case identifier and a detail; their message is "IDENT: detail".
// Plain failure kinds (value, key, parse, database, file system) are distinct
// classes, so catching one never catches another. A class may be both an
// identifier error and a plain kind (Error is a virtual base for that).

#include <exception>
#include <string>
#include <utility>

namespace trv::common {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // Stable class name, used where a failure is reported by kind.
  virtual const char* kind() const noexcept { return "Error"; }

 protected:
  Error() = default;
  std::string message_;
};

// Compose "IDENT: detail", the message of every identifier error.
inline std::string identifier_message(const std::string& identifier, const std::string& detail) {
  return identifier + ": " + detail;
}

class IdentifierError : public virtual Error {
 public:
  IdentifierError(std::string identifier, std::string detail)
      : Error(identifier_message(identifier, detail)),
        identifier_(std::move(identifier)),
        detail_(std::move(detail)) {}
  const std::string& identifier() const noexcept { return identifier_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* kind() const noexcept override { return "IdentifierError"; }

 protected:
  // For subclasses that compose their own message (the virtual base Error is
  // then initialised by the most-derived class).
  IdentifierError(std::string identifier, std::string detail, std::nullptr_t)
      : identifier_(std::move(identifier)), detail_(std::move(detail)) {}

 private:
  std::string identifier_;
  std::string detail_;
};

#define TRV_PLAIN_ERROR(Name)                                              \
  class Name : public virtual Error {                                      \
   public:                                                                 \
    explicit Name(std::string message) : Error(std::move(message)) {}      \
    const char* kind() const noexcept override { return #Name; }           \
                                                                           \
   protected:                                                              \
    Name() = default;                                                      \
  };

TRV_PLAIN_ERROR(ValueError)
TRV_PLAIN_ERROR(KeyError)
TRV_PLAIN_ERROR(LookupError)
TRV_PLAIN_ERROR(ParseError)
TRV_PLAIN_ERROR(ReadError)
TRV_PLAIN_ERROR(DatabaseError)
TRV_PLAIN_ERROR(FileSystemError)

#undef TRV_PLAIN_ERROR

// Declares an identifier error class `Name` with kind() "Name".
#define TRV_IDENTIFIER_ERROR(Name)                                                      \
  class Name : public ::trv::common::IdentifierError {                                  \
   public:                                                                              \
    Name(std::string identifier, std::string detail)                                    \
        : ::trv::common::Error(::trv::common::identifier_message(identifier, detail)),  \
          ::trv::common::IdentifierError(std::move(identifier), std::move(detail), nullptr) {} \
    const char* kind() const noexcept override { return #Name; }                        \
  };

// Declares an identifier error `Name` that is also the plain kind `Plain`
// (for example a table loader's refusal that is both a RuleReject and a
// ValueError).
#define TRV_IDENTIFIER_ERROR_AS(Name, Base, Plain)                                       \
  class Name : public Base, public ::trv::common::Plain {                                \
   public:                                                                               \
    Name(std::string identifier, std::string detail)                                     \
        : ::trv::common::Error(::trv::common::identifier_message(identifier, detail)),   \
          Base(identifier, detail) {}                                                    \
    const char* kind() const noexcept override { return #Name; }                         \
  };

}  // namespace trv::common
