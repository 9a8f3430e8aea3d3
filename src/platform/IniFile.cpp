/*
 * Parses INI text into sections_, each holding a key list paired with a hash map from the
 * ASCII-lower-cased name to its vector position. Lookups therefore ignore case, while Serialize
 * keeps the first-seen order and spelling. Parse and Write both go through FindOrAdd and Set.
 * DeleteKey must renumber the map after erasing from the vector.
 */
#include "platform/IniFile.h"

#include "base/Norv.Strings.h"

namespace platform {
namespace {

bool Quoted(std::string_view v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }

// Outer blanks would be trimmed and outer quotes taken off on reading; a closing bracket could
// make "[Key=Value]" read as a section.
bool NeedsQuotes(std::string_view v) {
  // Quotes are added only where reading would otherwise change the value. The value ' x' is
  // written inside quotes, and Parse strips exactly one pair back off to get ' x'.
  if (v.empty()) return false;
  return static_cast<unsigned char>(v.front()) <= 32 || static_cast<unsigned char>(v.back()) <= 32 || Quoted(v) ||
         v.back() == ']';
}

}  // namespace

void IniFile::Parse(std::string_view text) {
  sections_.clear();
  index_.clear();
  Section* current = nullptr;
  size_t pos = 0;
  // Using <= means a last line without a trailing newline is still read. Text that ends in a
  // newline yields one final empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    const std::string line = strs::TrimControl(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Sections are only ever added here, so the pointer stays valid until the next one.
      current = &FindOrAdd(strs::TrimControl(std::string_view(line).substr(1, line.size() - 2)));
      continue;
    }
    const size_t eq = line.find('=');
    // Lines before the first section header and lines without '=' are ignored. Only the first '='
    // splits the line, so the value may itself contain '='.
    if (!current || eq == std::string::npos) continue;
    const std::string key = strs::TrimControl(std::string_view(line).substr(0, eq));
    if (key.empty()) continue;
    std::string value = strs::TrimControl(std::string_view(line).substr(eq + 1));
    if (Quoted(value)) value = value.substr(1, value.size() - 2);
    Set(*current, key, std::move(value));  // a later line of the same key wins
  }
}

IniFile::Section* IniFile::Find(std::string_view section) {
  const auto it = index_.find(strs::LowerAscii(section));
  return it == index_.end() ? nullptr : &sections_[it->second];
}

const IniFile::Section* IniFile::Find(std::string_view section) const {
  const auto it = index_.find(strs::LowerAscii(section));
  return it == index_.end() ? nullptr : &sections_[it->second];
}

IniFile::Section& IniFile::FindOrAdd(std::string_view section) {
  // The emplace succeeds only for a new folded name. A section spelled differently later maps to
  // the existing one, which keeps its first spelling.
  const auto [it, added] = index_.emplace(strs::LowerAscii(section), sections_.size());
  if (added) sections_.push_back({std::string(section), {}, {}});
  return sections_[it->second];
}

void IniFile::Set(Section& s, std::string_view key, std::string value) {
  const auto [it, added] = s.index.emplace(strs::LowerAscii(key), s.keys.size());
  if (added)
    s.keys.emplace_back(std::string(key), std::move(value));
  else
    s.keys[it->second].second = std::move(value);
}

std::optional<std::string> IniFile::Read(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (!s) return std::nullopt;
  const auto it = s->index.find(strs::LowerAscii(key));
  if (it == s->index.end()) return std::nullopt;
  return s->keys[it->second].second;
}

void IniFile::Write(std::string_view section, std::string_view key, std::string_view rawValue) {
  std::string value(rawValue);
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';
  Set(FindOrAdd(section), key, std::move(value));
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  Section* s = Find(section);
  if (!s) return;
  const auto it = s->index.find(strs::LowerAscii(key));
  if (it == s->index.end()) return;
  const size_t at = it->second;
  s->keys.erase(s->keys.begin() + static_cast<std::ptrdiff_t>(at));
  s->index.erase(it);
  // Positions after the erased key shift down by one: with A, B, C at 0, 1, 2, deleting B moves C
  // from 2 to 1.
  for (auto& [name, place] : s->index)
    if (place > at) --place;
}

std::string IniFile::Serialize(std::string_view newline) const {
  std::string out;
  for (const auto& s : sections_) {
    out.append("[").append(s.name).append("]").append(newline);
    for (const auto& [k, v] : s.keys) {
      out.append(k).append("=");
      if (NeedsQuotes(v))
        out.append("\"").append(v).append("\"");
      else
        out.append(v);
      out.append(newline);
    }
    out.append(newline);
  }
  return out;
}

}  // namespace platform
