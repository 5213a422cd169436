// Internal to the platform layer: folder creation and whole-file replacement.
#pragma once

#include <cstddef>
#include <string>

namespace plat::detail {

// Creates every missing folder of the absolute path `dir` with `mode`.
bool MakeDirs(const std::string& dir, unsigned mode);

// Writes `text` to a temporary file next to `path` (mode `mode`), flushes it to
// disk and renames it over `path`, so readers see the old or the new file whole.
bool ReplaceFile(const std::string& path, const std::string& text, unsigned mode);

enum class ReadStatus { Ok, Missing, TooLarge, Failed };

// Reads a whole file of at most maxBytes.
ReadStatus ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string* text);

}  // namespace plat::detail
