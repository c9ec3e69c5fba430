#pragma once
// An immutable text that many records carry alike (the rule hash and the
// mode of every ledger, bet and settlement of a run): copies share one
// string instead of each holding its own.

#include <memory>
#include <string>
#include <string_view>

namespace trv::engine {

class SharedText {
 public:
  SharedText() : text_(none()) {}
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT: implicit
  SharedText(const char* text) : SharedText(std::string(text)) {}                               // NOLINT: implicit
  SharedText(std::string_view text) : SharedText(std::string(text)) {}                          // NOLINT: implicit

  const std::string& str() const noexcept { return *text_; }
  operator const std::string&() const noexcept { return *text_; }  // NOLINT: implicit
  bool empty() const noexcept { return text_->empty(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  static const std::shared_ptr<const std::string>& none() {
    static const auto text = std::make_shared<const std::string>();
    return text;
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace trv::engine
