/*
 * Small helpers for ticks and timeouts, state names, paths and files, number texts, the
 * CTextString class and autostart. Results that go into a caller's buffer follow one of two rules:
 * CopyCut shortens the text to fit, CopyIfFits refuses it. Number texts take one path:
 * IsNumberText checks the characters, ParseNumberForm picks the hex, decimal or point form, and
 * ParseIntText, ParseNumberText and ParseIntTextHash return its result in their own way. The tick
 * functions all rest on plat::PerfCounter, and the path functions accept both kinds of separator.
 */
#include "common/Utils.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "common/CommonErrors.h"
#include "common/Ini.h"
#include "platform/autostart.h"
#include "platform/clock.h"
#include "platform/known_folders.h"
#include "platform/name_policy.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint8_t> g_interruptsEnabled{1};

// Copies text into buf, cut to size - 1 characters, always terminated.
void CopyCut(const char* text, char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return;
  std::size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

// Index of the last separator, or npos.
std::size_t LastSeparator(const std::string& path) {
  // Both kinds count, also mixed: "C:\a/b" gives 4.
  std::size_t pos = path.find_last_of("\\/");
  return pos;
}

// All or nothing: an empty text or one without room for the terminator (5 characters into size 5)
// returns false and leaves out untouched.
bool CopyIfFits(const std::string& text, char* out, std::size_t size) {
  if (text.empty() || out == nullptr || text.size() >= size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// The file-name part of a path ("" for an empty path or a trailing separator).
std::string FileNamePart(const char* path) {
  if (path == nullptr) return {};
  std::string p(path);
  std::size_t sep = LastSeparator(p);
  return sep == std::string::npos ? p : p.substr(sep + 1);
}

// Wildcard match of "*" and "?" (byte-wise).
bool WildMatch(const char* pattern, const char* name) {
  // star marks the last "*" met and resume the place in the name it was tried from. On a mismatch
  // that star takes one character more and matching restarts behind it. "*.ini" on "a.b.ini" fails
  // behind the first dot, then moves on and matches at the second. Earlier stars need no second
  // try.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

// The range tests come first because casting a value outside the range is undefined. NaN fails
// both tests, so the caller has to rule it out, as ParseNumberForm does.
constexpr std::int32_t SaturateToInt32(long double v) {
  if (v >= static_cast<long double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (v <= static_cast<long double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(v);
}

// atoi with saturation: optional blanks, sign, decimal digits.
std::int32_t DecimalToInt32(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = 1ll << 32;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // From 2^32 on further digits are skipped, which keeps value from overflowing; it is already
    // beyond the 32-bit range. "99999999999999" stops at 9999999999 and saturates to 2147483647.
    if (value < kLimit) value = value * 10 + (*text - '0');
  }
  return SaturateToInt32(static_cast<long double>(negative ? -value : value));
}

}  // namespace

// ---- Timing ----------------------------------------------------------------

// The counter's nominal frequency is a whole number of counts per microsecond,
// so the tick is one integer division (no wide product on the hot path).
constexpr std::int64_t kCountsPerUs = plat::kPerfFrequency / 1'000'000;
// A frequency that is no multiple of 1 MHz stops the build, since the integer division would make
// the ticks drift.
static_assert(kCountsPerUs * 1'000'000 == plat::kPerfFrequency);

std::uint64_t GetTickUs() { return static_cast<std::uint64_t>(plat::PerfCounter() / kCountsPerUs); }

// Cut to 32 bits, so it wraps to 0 after 2^32 ms, about 49.7 days; compare ticks by their
// difference.
std::uint32_t GetTickMs() { return static_cast<std::uint32_t>(GetTickUs() / 1000); }

bool IsTimeOut(std::uint32_t start, std::uint32_t timeoutMs) { return IsTimeOutAt(start, timeoutMs, GetTickMs()); }

bool IsTimeOutUs(std::uint64_t start, std::uint64_t timeoutUs) {
  return GetTickDiff64(start, GetTickUs()) >= timeoutUs;
}

bool GetQpcCount(std::int64_t* pStamp) {
  if (pStamp == nullptr) return false;
  *pStamp = plat::PerfCounter();
  return true;
}

// Units other than the two named ones give whole seconds. At 10 MHz, 25,000,000 counts are
// 2,500,000 us, 2500 ms or 2 s. The result is cut to 32 bits, so microseconds wrap after about 71
// minutes.
std::uint32_t QpcCountsToUnits(std::int64_t counts, int unit, std::int64_t frequency) {
  if (frequency <= 0) return 0;
  std::int64_t value;
  if (unit == QPC_UNIT_US) {
    value = plat::MulDiv64(counts, 1'000'000, frequency);
  } else if (unit == QPC_UNIT_MS) {
    value = plat::MulDiv64(counts, 1000, frequency);
  } else {
    value = counts / frequency;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t GetElapsedQpc(std::int64_t stamp, int unit) {
  return QpcCountsToUnits(plat::PerfCounter() - stamp, unit, plat::PerfFrequency());
}

// ---- State names -----------------------------------------------------------

void GetAlStateName(int state, char* buf, std::size_t size) {
  const char* name = "Unknown State";
  switch (state) {
    case 0: name = "Disconnected"; break;
    case 1: name = "Initial"; break;
    case 2: name = "PreOP"; break;
    case 3: name = "Bootstrap"; break;
    case 4: name = "SafeOP"; break;
    case 8: name = "OP"; break;
    default: break;
  }
  CopyCut(name, buf, size);
}

void GetMotStateName(std::int32_t state, std::uint32_t alarmCode, char* buf, std::size_t size) {
  char text[64];
  // Tested before the other negative states, which would show it as "Ctlr Error:-1010".
  if (state == -1010) {
    std::snprintf(text, sizeof(text), "Servo Alarm:%X", alarmCode);
  } else if (state < 0) {
    std::snprintf(text, sizeof(text), "Ctlr Error:%d", state);
  } else {
    const char* name = "Undefined";
    switch (state) {
      case 0: name = "Stop"; break;
      case 1: name = "in Accel"; break;
      case 2: name = "in Work Speed"; break;
      case 3: name = "in Decel"; break;
      case 4: name = "in Initial Speed"; break;
      case 5: name = "Waitting INP"; break;
      case 10: name = "Home Idling"; break;
      case 14: name = "Waitting"; break;
      default: break;
    }
    std::snprintf(text, sizeof(text), "%s", name);
  }
  CopyCut(text, buf, size);
}

// ---- Files and folders -----------------------------------------------------

bool FileExists(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  std::string name = FileNamePart(path);
  std::error_code ec;
  // Without a wildcard in the last part this is a plain lookup, which finds folders too. Wildcards
  // in the folder part are not expanded.
  if (name.find_first_of("*?") == std::string::npos) return fs::exists(fs::path(path), ec);
  std::string p(path);
  std::size_t sep = LastSeparator(p);
  // A bare name is looked up in the current folder; for a separator at index 0 the cut text would
  // be empty, so the root is named.
  fs::path dir = sep == std::string::npos ? fs::path(".") : fs::path(sep == 0 ? "/" : p.substr(0, sep));
  // The error_code forms report a missing or unreadable folder instead of throwing; the loop then
  // ends and the answer is false.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (WildMatch(name.c_str(), it->path().filename().c_str())) return true;
  }
  return false;
}

bool GetFileNameOfPath(const char* path, char* out, std::size_t size) {
  return CopyIfFits(FileNamePart(path), out, size);
}

bool GetFileExtOfPath(const char* path, char* out, std::size_t size) {
  std::string name = FileNamePart(path);
  std::size_t dot = name.rfind('.');
  return CopyIfFits(dot == std::string::npos ? name : name.substr(dot + 1), out, size);
}

bool GetFileTitleOfPath(const char* path, char* out, std::size_t size) {
  std::string name = FileNamePart(path);
  std::size_t dot = name.rfind('.');
  // Needs a dot that is not the first character: "a.tar.gz" gives "a.tar", ".cfg" gives false.
  if (dot == std::string::npos || dot == 0) return false;
  return CopyIfFits(name.substr(0, dot), out, size);
}

bool GetDirOfPath(const char* path, char* out, std::size_t size) {
  if (path == nullptr) return false;
  std::string p(path);
  std::size_t sep = LastSeparator(p);
  // A file directly under the root fails as well, since the text before the separator is empty.
  if (sep == std::string::npos || sep == 0) return false;
  return CopyIfFits(p.substr(0, sep), out, size);
}

int MakeDirTree(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  std::string p(path);
  for (char& c : p) {
    // On this platform a backslash is an ordinary character in a name and would not split folders.
    if (c == '\\') c = '/';
  }
  std::error_code ec;
  fs::create_directories(fs::path(p), ec);  // failures are not reported
  return 0;
}

// Joins folder, title, middle, stamp and extension of the mapped path. The stamp's fields have two
// digits each, so 14:07:09 gives "140709" and the names of one day sort by time. An empty text
// comes back when the path has no folder, when its name has no dot, or when the folder or the
// title does not fit, such as a title over 79 characters.
std::string StampedFileName(const std::string& systemPath, const char* middle, bool withSeconds) {
  if (systemPath.empty()) return {};
  const std::string path = plat::MapWindowsPath(systemPath);
  char title[80];
  char ext[20];
  char dir[kMaxPathText];
  if (!GetFileTitleOfPath(path.c_str(), title, sizeof(title))) return {};
  if (!GetFileExtOfPath(path.c_str(), ext, sizeof(ext))) ext[0] = '\0';
  if (!GetDirOfPath(path.c_str(), dir, sizeof(dir))) return {};
  plat::LocalTime t = plat::GetLocalTime();
  char stamp[32];
  if (withSeconds) {
    std::snprintf(stamp, sizeof(stamp), "%02d%02d%02d_%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute,
                  t.second);
  } else {
    std::snprintf(stamp, sizeof(stamp), "%02d%02d%02d_%02d", t.year % 100, t.month, t.day, t.hour);
  }
  char name[2 * kMaxPathText];
  int n = std::snprintf(name, sizeof(name), "%s/%s%s%s.%s", dir, title, middle, stamp, ext);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(name)) return {};
  return name;
}

bool AppendTextToFile(const std::string& name, const char* text) {
  char dir[2 * kMaxPathText];
  // A name without a folder part, such as "log.txt", is refused here.
  if (!GetDirOfPath(name.c_str(), dir, sizeof(dir))) return false;
  MakeDirTree(dir);
  std::FILE* f = std::fopen(name.c_str(), "a");
  if (f == nullptr) return false;
  std::fputs(text, f);
  std::fclose(f);
  return true;
}

std::string GetModuleDir() { return plat::ModuleDir(); }

bool GetModuleDir(char* out, std::size_t size) {
  std::string dir = plat::ModuleDir();
  if (out == nullptr || size == 0) return false;
  if (dir.empty() || dir.size() >= size) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, dir.c_str(), dir.size() + 1);
  return true;
}

// ---- Texts -----------------------------------------------------------------

void TrimLeftBlanks(char* text) {
  if (text == nullptr) return;
  std::size_t n = 0;
  while (text[n] == ' ') ++n;
  if (n == 0 || text[n] == '\0') return;  // nothing to trim, or blanks alone
  std::memmove(text, text + n, std::strlen(text + n) + 1);
}

void TrimRightBlanks(char* text) {
  if (text == nullptr) return;
  std::size_t len = std::strlen(text);
  std::size_t end = len;
  while (end > 0 && text[end - 1] == ' ') --end;
  if (end == 0) return;  // blanks alone (or empty)
  text[end] = '\0';
}

// Removes blanks only, no tabs. A text of blanks alone stays as it is, so IsNumberText rejects it
// at its first blank.
void TrimBlanks(char* text) {
  TrimLeftBlanks(text);
  TrimRightBlanks(text);
}

bool StartsWithText(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Cutting "3 ;0-File" at ";" leaves "3 " and puts "0-File" into rest. Without a hit, rest is not
// written.
void CutAt(char* text, const char* delimiter, char* rest, std::size_t restSize) {
  if (text == nullptr || delimiter == nullptr || *delimiter == '\0') return;
  char* hit = std::strstr(text, delimiter);
  if (hit == nullptr) return;
  if (rest != nullptr && restSize > 0) CopyCut(hit + 1, rest, restSize);
  *hit = '\0';
}

bool IsNumberText(const char* text, bool allowHex, bool allowPoint) {
  if (text == nullptr || *text == '\0') return false;
  std::string copy(text);
  TrimBlanks(copy.data());
  // Trimming through the pointer does not change the string's size; without this the loop would
  // meet the moved terminator and fail.
  copy.resize(std::strlen(copy.c_str()));
  bool pointSeen = false;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    char c = copy[i];
    if (c >= '0' && c <= '9') continue;
    if ((c == '-' || c == '+') && i == 0) continue;
    // The x is valid only right behind a leading 0, so "0x1F" passes and "-0x1F" does not.
    if (allowHex && (c == 'x' || c == 'X') && i == 1 && copy[0] == '0') continue;
    if (allowHex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) continue;
    if (allowPoint && c == '.' && !pointSeen) {
      pointSeen = true;
      continue;
    }
    return false;
  }
  return true;
}

bool IsIntegerText(const char* text, bool allowHex) { return IsNumberText(text, allowHex, false); }
bool IsDecimalText(const char* text, bool allowHex) { return IsNumberText(text, allowHex, true); }

// Adds the digits from the right: "0x1F" is 15 * 1 + 1 * 16 = 31. The characters are not checked,
// so the caller makes sure that they are hex digits.
std::uint32_t HexTextToUInt(const char* text) {
  if (text == nullptr) return 0;
  std::size_t len = std::strlen(text);
  std::size_t first = (len >= 2 && (text[1] == 'x' || text[1] == 'X')) ? 2 : 0;
  std::uint32_t value = 0;
  std::uint32_t place = 1;
  for (std::size_t i = len; i > first; --i) {
    auto c = static_cast<unsigned char>(text[i - 1]);
    std::uint32_t digit;
    if (c <= '9') {
      digit = c - '0';
    } else if (c <= 'F') {
      digit = c - 'A' + 10u;
    } else {
      digit = c - 'a' + 10u;
    }
    value += digit * place;
    place *= 16;  // wraps to 0 after eight digits
  }
  return value;
}

namespace {
struct TParsed {
  bool ok = false;
  bool hasPoint = false;
  std::int32_t intValue = 0;
  double pointValue = 0.0;
};

TParsed ParseNumberForm(const char* text) {
  TParsed r;
  if (!IsDecimalText(text, true)) return r;
  r.ok = true;
  // A text that passes with a point allowed but not without one must contain it.
  r.hasPoint = !IsIntegerText(text, true);
  std::string copy(text);
  TrimBlanks(copy.data());
  const char* t = copy.c_str();
  if (r.hasPoint) {
    r.pointValue = IniStrToDouble(t);
    // Truncates towards zero: "-2.7" gives -2.
    r.intValue = std::isnan(r.pointValue) ? 0 : SaturateToInt32(std::trunc(static_cast<long double>(r.pointValue)));
  } else if (std::strlen(t) >= 2 && (t[1] == 'x' || t[1] == 'X')) {
    // Tested before the decimal form, which would stop at the x and give 0. "0xFFFFFFFF" becomes
    // -1.
    r.intValue = static_cast<std::int32_t>(HexTextToUInt(t));  // the last eight digits
  } else {
    r.intValue = DecimalToInt32(t);
  }
  return r;
}
}  // namespace

std::int32_t ParseIntText(const char* text, bool* pOk) {
  TParsed r = ParseNumberForm(text);
  if (pOk != nullptr) *pOk = r.ok;
  return r.ok ? r.intValue : 0;
}

double ParseNumberText(const char* text, bool* pOk) {
  TParsed r = ParseNumberForm(text);
  if (pOk != nullptr) *pOk = r.ok;
  if (!r.ok) return 0.0;
  // A text without a point passes through the 32-bit value, so "0x10" gives 16.0.
  return r.hasPoint ? r.pointValue : static_cast<double>(r.intValue);
}

// Accepts "#x1F" (31), "#12" (12) and plain decimal, but no "0x1F" without the "#". The caller's
// text is changed: it is trimmed, and "#x" becomes "0x" so that the common parser takes it.
// Failure returns 0, which only pErr tells from a real 0.
std::int32_t ParseIntTextHash(char* text, int* pErr) {
  if (pErr != nullptr) *pErr = 0;
  auto fail = [pErr]() {
    if (pErr != nullptr) *pErr = ERR_SETTING_INVALID_ARG;
    return 0;
  };
  if (text == nullptr || *text == '\0') return fail();
  TrimBlanks(text);
  const char* parse = text;
  if (text[0] == '#' && text[1] == 'x') {
    text[0] = '0';
  } else if (text[0] == '#') {
    parse = text + 1;
  } else if (!IsIntegerText(text, false)) {
    return fail();
  }
  bool ok = false;
  std::int32_t value = ParseIntText(parse, &ok);
  return ok ? value : fail();
}

std::string FormatTimeText(bool withMs) {
  plat::LocalTime t = plat::GetLocalTime();
  char text[32];
  if (withMs) {
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.millisecond);
  } else {
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", t.hour, t.minute, t.second);
  }
  return text;
}

std::string FormatDateText(bool fullYear, bool withSlashes) {
  plat::LocalTime t = plat::GetLocalTime();
  char year[16];
  std::snprintf(year, sizeof(year), "%d", fullYear ? t.year : t.year % 100);
  char text[48];
  std::snprintf(text, sizeof(text), withSlashes ? "%s/%02d/%02d" : "%s%02d%02d", year, t.month, t.day);
  return text;
}

// ---- CTextString -----------------------------------------------------------

void CTextString::Assign(const std::string& source) {
  std::string copy(source);  // the source may be this string
  clear();
  for (char c : copy) push_back(c);
}

void CTextString::Assign(const char* source) {
  std::string copy(source ? source : "");
  Assign(copy);
}

void CTextString::Delete(int pos, int count) {
  if (pos < 0 || count <= 0 || static_cast<std::size_t>(pos) >= size()) return;
  erase(static_cast<std::size_t>(pos), static_cast<std::size_t>(count));
}

int CTextString::RemoveSpaces(int from) {
  if (from < 0) from = 0;
  int removed = 0;
  std::size_t i = static_cast<std::size_t>(from);
  while (i < size()) {
    if (std::isspace(static_cast<unsigned char>((*this)[i]))) {
      // i stays, because the next character has moved into this place.
      erase(i, 1);
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

CTextString CTextString::Mid(int start, int count) const {
  if (start < 0) start = 0;
  // A count of -1 means the rest of the string; 0 and other negative counts give an empty one.
  if (static_cast<std::size_t>(start) >= size() || count == 0 || count < -1) return {};
  return CTextString(substr(static_cast<std::size_t>(start), count == -1 ? npos : static_cast<std::size_t>(count)));
}

CTextString CTextString::LeftTo(int end, int count) const {
  if (end < 0 || static_cast<std::size_t>(end) >= size()) return {};
  // end is included and count runs back from it: end 3 and count 2 of "abcdef" give "cd"; a count
  // of -1, or more than there is, gives "abcd".
  if (count == -1 || count > end + 1) return CTextString(substr(0, static_cast<std::size_t>(end) + 1));
  if (count <= 0) return {};
  return CTextString(substr(static_cast<std::size_t>(end + 1 - count), static_cast<std::size_t>(count)));
}

int CTextString::FindChar(char ch, int start, bool backward) const {
  // For an empty string, size() - 1 below would wrap.
  if (empty()) return -1;
  if (!backward) {
    if (start < 0) start = 0;
    std::size_t pos = find(ch, static_cast<std::size_t>(start));
    return pos == npos ? -1 : static_cast<int>(pos);
  }
  if (start < 0) return -1;
  std::size_t from = std::min(static_cast<std::size_t>(start), size() - 1);
  std::size_t pos = rfind(ch, from);
  return pos == npos ? -1 : static_cast<int>(pos);
}

// "a=b=c" splits at "=" into "a" and "b=c", or from the end into "a=b" and "c". Without ch the
// whole text goes to pRight. An empty part is not written, so its target keeps its former text.
// pLeft must not be this string, as it is written before the right part is read.
int CTextString::Split(char ch, CTextString* pLeft, CTextString* pRight, bool fromEnd) const {
  std::size_t pos = fromEnd ? rfind(ch) : find(ch);
  if (pos == npos) {
    if (pRight != nullptr) *pRight = *this;
    return -1;
  }
  if (pos > 0 && pLeft != nullptr) *pLeft = CTextString(substr(0, pos));
  if (pos + 1 < size() && pRight != nullptr) *pRight = CTextString(substr(pos + 1));
  return static_cast<int>(pos);
}

bool CTextString::IsNumeric() const {
  int points = 0;
  for (char c : *this) {
    if (c == '.') {
      if (++points > 1) return false;
    } else if (!((c >= '0' && c <= '9') || c == '+' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Strips tabs and line ends as well, and blanks alone become empty, unlike TrimBlanks.
void CTextString::Trim() {
  std::size_t b = 0;
  while (b < size() && std::isspace(static_cast<unsigned char>((*this)[b]))) ++b;
  std::size_t e = size();
  while (e > b && std::isspace(static_cast<unsigned char>((*this)[e - 1]))) --e;
  *this = CTextString(substr(b, e - b));
}

CTextString CTextString::CutDecimals(int n) const {
  std::size_t point = find('.');
  if (point == npos) return *this;
  if (n <= 0) return CTextString(substr(0, point));
  // Cuts without rounding: 2 places of "3.149" give "3.14"; substr stops at the end of a shorter
  // text.
  return CTextString(substr(0, point + 1 + static_cast<std::size_t>(n)));
}

int CTextString::CountChar(char ch, int start) const {
  if (start < 0) start = 0;
  int count = 0;
  for (std::size_t i = static_cast<std::size_t>(start); i < size(); ++i) {
    if ((*this)[i] == ch) ++count;
  }
  return count;
}

// ---- System ----------------------------------------------------------------

bool SetAutoRun(bool enable, const char* valueName, const char* command, const char* comment) {
  if (!enable) {
    if (valueName == nullptr || *valueName == '\0') return false;
    return plat::AutostartDisable(valueName);
  }
  if (valueName == nullptr || command == nullptr || *valueName == '\0' || *command == '\0') return false;
  // A quoted program may carry arguments; an unquoted text is one program path
  // (it may contain blanks).
  std::vector<std::string> argv;
  if (command[0] == '"') {
    argv = plat::SplitCommandLine(command);
  } else {
    argv.emplace_back(command);
  }
  if (argv.empty()) return false;
  return plat::AutostartEnable(valueName, argv, comment != nullptr ? comment : "");
}

int IsRunningOnWow64() { return 0; }

// Sets a flag and holds no thread back. Calls do not nest: one RestoreInterrupts sets the flag
// again even after two disables, and the returned value plays no part in it.
std::uint8_t DisableInterrupts() {
  g_interruptsEnabled.store(0, std::memory_order_relaxed);
  return 0;
}

void RestoreInterrupts(std::uint8_t /*saved*/) { g_interruptsEnabled.store(1, std::memory_order_relaxed); }

void ReportErrorHook(std::uint16_t /*objectIndex*/, std::int32_t /*errorCode*/, std::uint16_t /*cmdId*/) {}

void ReportValueHook(std::uint32_t /*value*/, std::uint16_t /*code*/) {}
