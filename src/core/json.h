// A small JSON object writer for the command line's one-object-per-line output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quillon {

// Quotes and escapes text as a JSON string (control characters as \u00XX).
[[nodiscard]] std::string jsonString(std::string_view text);
void appendJsonString(std::string &out, std::string_view text);

// An object of one line. Keys are the program's own plain words and are not escaped.
class JsonObject {
public:
  JsonObject() { body_.reserve(kUsualBytes); }
  JsonObject &add(std::string_view key, std::string_view value);
  JsonObject &add(std::string_view key, const char *value) {
    return add(key, std::string_view(value));
  }
  JsonObject &add(std::string_view key, std::uint64_t value);
  JsonObject &add(std::string_view key, bool value);
  JsonObject &addNull(std::string_view key);
  // The time as "2020-09-13T12:26:40Z".
  JsonObject &addUtcTime(std::string_view key, std::int64_t unixSeconds);
  // The object's text; take() hands it over and leaves the object empty.
  [[nodiscard]] std::string text() const { return body_ + "}"; }
  [[nodiscard]] std::string take() {
    body_ += '}';
    return std::move(body_);
  }

private:
  static constexpr std::size_t kUsualBytes = 256; // a listed entry fits
  void key(std::string_view k);
  std::string body_ = "{";
};

} // namespace quillon
