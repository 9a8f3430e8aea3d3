#include "platform/IniFile.h"

#include "support/Norv.Strings.h"

namespace platform {

void IniFile::Parse(std::string_view text) {
  sections_.clear();
  Section* current = nullptr;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = strs::TrimControl(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      const std::string name = strs::TrimControl(std::string_view(line).substr(1, line.size() - 2));
      current = Find(name);
      if (!current) {
        sections_.push_back({name, {}});
        current = &sections_.back();
      }
      continue;
    }
    const size_t eq = raw.find('=');
    if (!current || eq == std::string_view::npos) continue;
    const std::string key = strs::TrimControl(raw.substr(0, eq));
    if (key.empty()) continue;
    // Values are kept as they stand, blanks included.
    const std::string value(raw.substr(eq + 1));
    bool replaced = false;
    for (auto& kv : current->keys)
      if (strs::SameText(kv.first, key)) {
        kv.second = value;
        replaced = true;
        break;
      }
    if (!replaced) current->keys.emplace_back(key, value);
  }
}

IniFile::Section* IniFile::Find(std::string_view section) {
  for (auto& s : sections_)
    if (strs::SameText(s.name, section)) return &s;
  return nullptr;
}

const IniFile::Section* IniFile::Find(std::string_view section) const {
  for (const auto& s : sections_)
    if (strs::SameText(s.name, section)) return &s;
  return nullptr;
}

std::optional<std::string> IniFile::Read(std::string_view section, std::string_view key) const {
  if (const Section* s = Find(section))
    for (const auto& kv : s->keys)
      if (strs::SameText(kv.first, key)) return kv.second;
  return std::nullopt;
}

void IniFile::Write(std::string_view section, std::string_view key, std::string_view rawValue) {
  // A line break inside a value would start new keys or sections on the next read.
  std::string value(rawValue);
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';
  Section* s = Find(section);
  if (!s) {
    sections_.push_back({std::string(section), {}});
    s = &sections_.back();
  }
  for (auto& kv : s->keys)
    if (strs::SameText(kv.first, key)) {
      kv.second = value;
      return;
    }
  s->keys.emplace_back(std::string(key), std::string(value));
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  if (Section* s = Find(section))
    std::erase_if(s->keys, [&](const auto& kv) { return strs::SameText(kv.first, key); });
}

std::string IniFile::Serialize(std::string_view newline) const {
  std::string out;
  for (const auto& s : sections_) {
    out += "[" + s.name + "]";
    out += newline;
    for (const auto& [k, v] : s.keys) {
      out += k + "=" + v;
      out += newline;
    }
    out += newline;
  }
  return out;
}

}  // namespace platform
