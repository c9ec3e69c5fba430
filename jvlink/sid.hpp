#pragma once
// The JV-Link software ID (Sid): the configured value and the check of its
// form before it is handed to JV-Link. Depends on nothing but the standard
// library and the error classes, so the fetch programs can use it as well.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace trv::jvlink {

inline constexpr std::string_view SID_SEP = "/";
inline constexpr int SID_FIELD_COUNT = 4;
inline constexpr std::size_t ID_LENGTH = 8;
inline constexpr std::string_view AUTHOR_PREFIX = "SA";
inline constexpr std::string_view SOFTWARE_PREFIX = "SD";
inline constexpr std::size_t NAME_VERSION_MAX_BYTES = 45;

// The Sid registered for this software (an installation setting, fixed at
// build time through TRV_DEFAULT_SID).
extern const char* const DEFAULT_SID;

inline constexpr std::string_view SID_EMPTY = "SID_EMPTY";
inline constexpr std::string_view SID_FIELDS = "SID_FIELDS";
inline constexpr std::string_view SID_AUTHOR_ID = "SID_AUTHOR_ID";
inline constexpr std::string_view SID_SOFTWARE_ID = "SID_SOFTWARE_ID";
inline constexpr std::string_view SID_NAME_EMPTY = "SID_NAME_EMPTY";
inline constexpr std::string_view SID_NAME_CHARSET = "SID_NAME_CHARSET";
inline constexpr std::string_view SID_NAME_TOO_LONG = "SID_NAME_TOO_LONG";

// Identifier -> fixed text.
const std::vector<std::pair<std::string_view, std::string>>& IDENTIFIER_MESSAGES();
// The seven identifiers, sorted.
const std::vector<std::string_view>& IDENTIFIERS();

// A refused Sid. Its message is the identifier, ": ", the identifier's fixed
// text and, when a detail is given, the detail in full-width parentheses.
class SidReject : public common::IdentifierError, public common::ValueError {
 public:
  explicit SidReject(std::string identifier, std::string detail = {});
  const char* kind() const noexcept override { return "SidReject"; }
  // The detail alone (empty when none was given).
  const std::string& sid_detail() const noexcept { return sid_detail_; }

 private:
  std::string sid_detail_;
};

// The value unchanged when it passes; SidReject otherwise.
// validate_sid_value takes any JSON value: one that is not text (null, a
// number ...) is refused as SID_EMPTY.
std::string validate_sid(std::string_view value);
std::string validate_sid_value(const common::json& value);

}  // namespace trv::jvlink
