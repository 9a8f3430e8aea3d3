#pragma once
// An INI text held in memory: sections and keys matched without regard to
// letter case, kept in the order they were first read or created.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IniFile {
 public:
  void Parse(std::string_view text);
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;
  void Write(std::string_view section, std::string_view key, std::string_view value);
  // The section stays, even when it becomes empty.
  void DeleteKey(std::string_view section, std::string_view key);
  // Each section as its [Section] line, its Key=Value lines, then one empty line.
  std::string Serialize(std::string_view newline) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  Section* Find(std::string_view section);
  const Section* Find(std::string_view section) const;
  std::vector<Section> sections_;
};

}  // namespace platform
