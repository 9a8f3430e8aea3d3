#pragma once
// Text files as the system stores them: the encoding a byte-order mark names,
// else Windows-1252; whole-file replacement that never leaves a torn file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/CodePage.h"

namespace platform {

enum class TextEncoding { Cp1252, Utf8Bom, Utf16LE, Utf16BE };

struct DecodedText {
  std::string text;  // UTF-8, without the byte-order mark
  TextEncoding encoding = TextEncoding::Cp1252;
};

DecodedText DecodeText(const Bytes& raw);
// The text in the given encoding, preceded by its byte-order mark if it has one.
Bytes EncodeText(std::string_view utf8, TextEncoding encoding);
bool CanEncode(std::string_view utf8, TextEncoding encoding);

// The whole file, or nothing when it cannot be read.
std::optional<Bytes> ReadFileBytes(const std::filesystem::path& path);
// The whole file, or nothing when there is no file of that name. A file that
// exists but cannot be read throws std::runtime_error naming the path: such a
// file must never be taken as empty and then overwritten.
std::optional<Bytes> ReadFileIfExists(const std::filesystem::path& path);

// Writes a temporary file beside the target and renames it over the target,
// then syncs the folder, so readers, crashes and power cuts see either the
// old or the new content. With ownerOnly the file is created readable and
// writable by its owner only. Throws std::runtime_error naming the path on
// failure; the target is then untouched.
void WriteFileAtomic(const std::filesystem::path& path, const Bytes& data, bool ownerOnly);
// Removes the temporary files that WriteFileAtomic left beside the target
// when its process was killed mid-write. Those of running processes stay.
void RemoveStaleTemporaries(const std::filesystem::path& path);
// The same for every target in the folder whose name ends in the extension (".csv", in
// any letter case): the exports a killed writer left behind.
void RemoveStaleTemporariesIn(const std::filesystem::path& folder, std::string_view extension);

}  // namespace platform
