/*
 * Answers each query with a linear scan of the pairs in their stored order, so the first
 * occurrence of a name wins and repeats stay visible. ParseForm only wraps platform::ParseQuery
 * and passes its error through unchanged.
 */
#include "sandbox/form.h"

#include <set>

#include "platform/text.h"
#include "platform/url.h"

namespace tovelin::sandbox {

std::string Form::Get(std::string_view name) const {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return "";
}

bool Form::Has(std::string_view name) const {
  for (const auto& pair : pairs) {
    if (pair.first == name) return true;
  }
  return false;
}

std::string Form::Repeated() const {
  std::set<std::string_view> seen;
  for (const auto& pair : pairs) {
    // insert returns false for a name already in the set, so the second occurrence of any name is
    // the one returned; the views point into pairs, which the loop leaves untouched.
    if (!seen.insert(pair.first).second) return pair.first;
  }
  return "";
}

platform::Result<Form> ParseForm(std::string_view text) {
  platform::Result<platform::QueryPairs> pairs = platform::ParseQuery(text);
  if (!pairs) return platform::Fail(pairs.error());
  return Form{std::move(*pairs)};
}

bool IsFormContentType(std::string_view contentType) {
  // With no ';', find gives npos and substr keeps the whole header;
  // "Application/X-WWW-Form-Urlencoded; charset=UTF-8" keeps the part before ';', which is then
  // trimmed and compared ignoring case.
  std::string_view media = contentType.substr(0, contentType.find(';'));
  return platform::EqualFoldASCII(platform::TrimSpace(media), "application/x-www-form-urlencoded");
}

}  // namespace tovelin::sandbox
