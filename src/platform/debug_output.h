// The debugger output channel: one write(2) of the whole line to standard error.
#pragma once

#include <string_view>

namespace plat {

// Writes the text as one write to standard error (the text is written as
// given; callers supply their own line end).
void DebugOutput(std::string_view text);

// The framework's trace output: the same sink, as "file(line): text".
void DebugTrace(const char* file, int line, std::string_view text);

// Tests may capture the sink: while a capture function is installed every
// line goes to it instead of standard error.
using DebugSink = void (*)(std::string_view text, void* context);
void SetDebugSink(DebugSink sink, void* context);

}  // namespace plat

#define TAVI_TRACE(text) ::plat::DebugTrace(__FILE__, __LINE__, (text))
