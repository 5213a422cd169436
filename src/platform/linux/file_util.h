// Internal to the platform layer: folder creation and whole-file reads (files
// are replaced through file_update.h).
#pragma once

#include <cstddef>
#include <string>

namespace plat::detail {

// Creates every missing folder of the absolute path `dir` with `mode`.
bool MakeDirs(const std::string& dir, unsigned mode);

enum class ReadStatus { Ok, Missing, TooLarge, Failed };

// Reads a whole file of at most maxBytes.
ReadStatus ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string* text);

}  // namespace plat::detail
