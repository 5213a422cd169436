// Timing, state names, path and text helpers, autostart and the module folder.
//
// Every module measures time with GetTickMs / IsTimeOut (milliseconds, wrap-safe)
// or GetQpcCount / GetElapsedQpc (performance-counter intervals). All functions
// are thread-safe; they work on their arguments only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Timing ----------------------------------------------------------------

// Milliseconds since the counter's origin; wraps every 2^32 ms.
std::uint32_t GetTickMs();
// Microseconds since the counter's origin.
std::uint64_t GetTickUs();

// later - earlier modulo the width.
constexpr std::uint16_t GetTickDiff16(std::uint16_t earlier, std::uint16_t later) {
  return static_cast<std::uint16_t>(later - earlier);
}
constexpr std::uint32_t GetTickDiff32(std::uint32_t earlier, std::uint32_t later) { return later - earlier; }
constexpr std::uint64_t GetTickDiff64(std::uint64_t earlier, std::uint64_t later) { return later - earlier; }

// The time-out test at a given "now": elapsed (modulo 2^32) >= timeout.
constexpr bool IsTimeOutAt(std::uint32_t start, std::uint32_t timeoutMs, std::uint32_t now) {
  return GetTickDiff32(start, now) >= timeoutMs;
}
// True when at least timeoutMs have passed since start (a GetTickMs value).
// A time-out of 0 is reached at once.
bool IsTimeOut(std::uint32_t start, std::uint32_t timeoutMs);
// The same in microseconds (start is a GetTickUs value).
bool IsTimeOutUs(std::uint64_t start, std::uint64_t timeoutUs);

// Performance-counter stamp. Always succeeds on this platform.
bool GetQpcCount(std::int64_t* pStamp);

enum : int { QPC_UNIT_US = 0, QPC_UNIT_MS = 1, QPC_UNIT_S = 2 };
// Time since stamp: unit 0 microseconds, unit 1 milliseconds, any other value
// whole seconds; low 32 bits (at unit 0 it wraps after about 71.6 minutes).
std::uint32_t GetElapsedQpc(std::int64_t stamp, int unit);
// The conversion GetElapsedQpc applies to a count difference (exposed for tests).
std::uint32_t QpcCountsToUnits(std::int64_t counts, int unit, std::int64_t frequency);

// ---- State names -----------------------------------------------------------

// EtherCAT AL state name into buf (cut to size - 1, always terminated).
void GetAlStateName(int state, char* buf, std::size_t size);
// Motion state name ("Servo Alarm:%X", "Ctlr Error:%d", "Stop", ...).
void GetMotStateName(std::int32_t state, std::uint32_t alarmCode, char* buf, std::size_t size);

// ---- Files and folders -----------------------------------------------------
// Path splitting accepts both "\\" and "/" as separators.

constexpr std::size_t kMaxPathText = 260;

// True when anything exists at the path; a "*" or "?" in the last component
// matches names in its folder.
bool FileExists(const char* path);
bool GetFileNameOfPath(const char* path, char* out, std::size_t size);
bool GetFileExtOfPath(const char* path, char* out, std::size_t size);
bool GetFileTitleOfPath(const char* path, char* out, std::size_t size);
bool GetDirOfPath(const char* path, char* out, std::size_t size);
// Creates every missing folder along the path (the whole path is a folder). Returns 0.
int MakeDirTree(const char* path);
// "<folder>/<title><middle><stamp>.<ext>" for a file path in the system's form
// (mapped to this platform), stamp being the local "yymmdd_hh" or, withSeconds,
// "yymmdd_hhmmss"; "" when the path gives no such name.
std::string StampedFileName(const std::string& systemPath, const char* middle, bool withSeconds);
// Appends text to the file, creating it and its folders; false on failure.
bool AppendTextToFile(const std::string& name, const char* text);
// Folder of the running program, without a trailing separator.
std::string GetModuleDir();
bool GetModuleDir(char* out, std::size_t size);

// ---- Texts -----------------------------------------------------------------

void TrimLeftBlanks(char* text);
void TrimRightBlanks(char* text);
void TrimBlanks(char* text);
bool StartsWithText(const char* text, const char* prefix);
// Ends text at the first occurrence of delimiter; rest (optional) receives what
// follows the delimiter's first character (at most restSize - 1 characters).
void CutAt(char* text, const char* delimiter, char* rest, std::size_t restSize);

bool IsNumberText(const char* text, bool allowHex, bool allowPoint);
bool IsIntegerText(const char* text, bool allowHex);
bool IsDecimalText(const char* text, bool allowHex);
// Hexadecimal digits (optional "0x" prefix), not validated; the last eight count.
std::uint32_t HexTextToUInt(const char* text);
// Decimal, "0x" hexadecimal or decimal-point text as a signed 32-bit value.
// Decimal values saturate at the 32-bit range; hexadecimal texts are 32-bit
// patterns of their last eight digits (HexTextToUInt).
// *pOk (optional) receives true when the text had number form.
std::int32_t ParseIntText(const char* text, bool* pOk = nullptr);
double ParseNumberText(const char* text, bool* pOk = nullptr);
// Integer text that may begin with "#" ("#x10" is hexadecimal, "#25" decimal).
// Trims text in place. *pErr (optional) receives 0 or ERR_SETTING_INVALID_ARG.
std::int32_t ParseIntTextHash(char* text, int* pErr = nullptr);

// "%02d:%02d:%02d.%03d" (withMs) or "%02d:%02d:%02d" of the local time.
std::string FormatTimeText(bool withMs);
// Year (full, or modulo 100 without leading zero), month, day; "/" separated or not.
std::string FormatDateText(bool fullYear, bool withSlashes);

// A string with the text helpers the INI section reader uses.
class CTextString : public std::string {
 public:
  CTextString() = default;
  CTextString(const char* text) : std::string(text ? text : "") {}  // NOLINT: implicit as the original
  CTextString(const std::string& text) : std::string(text) {}       // NOLINT

  void Assign(const std::string& source);
  void Assign(const char* source);
  void Delete(int pos, int count);
  int RemoveSpaces(int from);
  CTextString Mid(int start, int count = -1) const;
  CTextString LeftTo(int end, int count = -1) const;
  int FindChar(char ch, int start = 0, bool backward = false) const;
  int Split(char ch, CTextString* pLeft, CTextString* pRight, bool fromEnd = false) const;
  bool IsNumeric() const;
  void Trim();
  CTextString CutDecimals(int n) const;
  int CountChar(char ch, int start = 0) const;
};

// ---- System ----------------------------------------------------------------

// Registers (enable) or removes the start-at-log-on entry valueName. The
// command is a program path, or a command line whose program is in double
// quotes. True on success; removing an entry that does not exist is false.
bool SetAutoRun(bool enable, const char* valueName, const char* command, const char* comment = nullptr);

// 1 for a 32-bit process on a 64-bit system; always 0 here.
int IsRunningOnWow64();

// The firmware's interrupt bracket: writes a flag only, excludes nothing.
std::uint8_t DisableInterrupts();
void RestoreInterrupts(std::uint8_t saved);

// The emulation's error hook; does nothing.
void ReportErrorHook(std::uint16_t objectIndex, std::int32_t errorCode, std::uint16_t cmdId);
// The emulation's second hook, for a 32-bit value and a 16-bit one; it does
// nothing, and nothing calls it.
void ReportValueHook(std::uint32_t value, std::uint16_t code);
