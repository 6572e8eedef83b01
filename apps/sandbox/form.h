// application/x-www-form-urlencoded text, as it arrives in OAuth form posts and authorization
// queries. Every pair is kept in order, repeats included: OAuth refuses a parameter given
// twice, so nothing here may quietly merge or drop one.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace tovelin::sandbox {

struct Form {
  std::vector<std::pair<std::string, std::string>> pairs;

  // The value of the first pair with this name; "" when absent. OAuth treats a parameter
  // without a value as one that was never sent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The first name that occurs more than once, or "" when every name is unique.
  std::string Repeated() const;
};

// The pairs of the text, as the client's own query parser reads them: a malformed escape or a
// ";" separator is an error.
platform::Result<Form> ParseForm(std::string_view text);

// Whether a Content-Type header names application/x-www-form-urlencoded (parameters such as
// a charset allowed, letter case ignored).
bool IsFormContentType(std::string_view contentType);

}  // namespace tovelin::sandbox
