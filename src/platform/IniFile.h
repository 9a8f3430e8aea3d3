#pragma once
// An INI text held in memory: sections and keys matched without regard to
// letter case, kept in the order they were first read or created. Reading and
// writing take time linear in the size of the text.
//
// Values are trimmed of blanks when read, as INI readers do. A value that
// begins or ends with a blank, or is itself enclosed in double quotes, is
// written inside one more pair of double quotes, which reading removes, so
// every value reads back exactly as it was stored.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

class IniFile {
 public:
  void Parse(std::string_view text);
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  // Line breaks inside the value become blanks: they would start new keys on the next read.
  void Write(std::string_view section, std::string_view key, std::string_view value);
  // The section stays, even when it becomes empty.
  void DeleteKey(std::string_view section, std::string_view key);
  // Each section as its [Section] line, its Key=Value lines, then one empty line.
  std::string Serialize(std::string_view newline) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
    std::unordered_map<std::string, size_t> index;  // folded key name to its place in keys
  };
  Section* Find(std::string_view section);
  const Section* Find(std::string_view section) const;
  Section& FindOrAdd(std::string_view section);
  static void Set(Section& s, std::string_view key, std::string value);

  std::vector<Section> sections_;
  std::unordered_map<std::string, size_t> index_;  // folded section name to its place
};

}  // namespace platform
