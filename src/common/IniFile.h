// The INI engine under CIni: the Windows private-profile semantics on our own
// parser.
//
// - Section and key names compare without case (ASCII); the first duplicate wins.
// - Blanks around names and values are trimmed; one pair of surrounding quotes
//   (" or ') is stripped from a value. Inline ";" comments are kept in the
//   value; lines whose first non-blank character is ";" are comments.
// - A write replaces the key's line in place and keeps every other byte of the
//   file (line ends included); a new key goes after the last line of its
//   section, a new section at the end of the file. New line ends follow the
//   file's own ("\r\n" for a new file).
// - Line ends are "\r\n", "\n" or a lone "\r". A section header ends at the
//   line's last "]"; a line with "[" but no "]" is no header.
// - A write creates the file but never its folder. Every write is one
//   read-modify-write under the file's update lock and replaces the file whole
//   (platform/file_update.h): writers in this and other processes (the client
//   library) are serialised and lose nothing; a link is written through to its
//   target; a file that is not writable is not replaced.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ini {

// The value, or nullopt when the file, the section or the key is missing.
std::optional<std::string> ReadString(const std::string& path, const std::string& section,
                                      const std::string& key);

// Writes key=value (creating the section or file when needed).
bool WriteString(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value);
// Removes the key's line; true when the file is unchanged or written.
bool DeleteKey(const std::string& path, const std::string& section, const std::string& key);
// Removes the section header and every line up to the next section.
bool DeleteSection(const std::string& path, const std::string& section);

// Section names in file order (first duplicate only).
std::vector<std::string> SectionNames(const std::string& path);
// True when the section exists.
bool HasSection(const std::string& path, const std::string& section);
// The section's non-blank, non-comment lines, trimmed ("key=value" mostly).
std::vector<std::string> SectionLines(const std::string& path, const std::string& section);
// Replaces the section's lines (the section is created when missing).
bool WriteSection(const std::string& path, const std::string& section, const std::vector<std::string>& lines);

// ASCII case-insensitive equality.
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace ini
