#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of the field, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tarnwick::http
