// A reader of the XML property lists bundles describe themselves with (the subset Info.plist files use).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovali::audio_server {

struct PlistValue {
  enum class Kind { String, Integer, Real, Boolean, Array, Dict };
  Kind kind = Kind::String;
  std::string text;  // String; the literal of Integer and Real
  bool boolean = false;
  std::vector<PlistValue> array;
  std::map<std::string, PlistValue> dict;

  // The entry `key` of a dictionary, or null.
  const PlistValue* find(const std::string& key) const;
  // The text of the string entry `key` of a dictionary, or null.
  const std::string* find_string(const std::string& key) const;
};

Result<PlistValue> parse_plist(std::string_view xml);

}  // namespace tovali::audio_server
