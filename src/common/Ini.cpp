/*
 * Reads and writes typed values in an ini file and converts between their text and numbers, flags,
 * hex blocks and lists. CIni's getters go through GetString and its value setters through
 * SetString, which pass the object's path to the ini:: functions on each call; the typed methods
 * only add a conversion on top. Lists in char buffers are strings ended by '\0' one after another,
 * closed by an empty string. CIniExt instead walks the file as a stream: OpenFile first, then
 * FindSection or ReadNextSectionName to reach a header, then ReadNextLine for the lines under it.
 */
#include "common/Ini.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/IniFile.h"

namespace {

constexpr std::size_t kNumberTextMax = 64;
// HasKey passes this as the default; getting it back means no value was found. It has no blanks at
// its end, so the trimming of defaults leaves it unchanged.
constexpr const char* kAbsentMarker = "{63788286-AE30-4D6B-95DF-3B451C1C79F9}";
constexpr const char* kWhite = " \t\r\n";
constexpr const char* kTrailingBlanks = " \t";

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The 99 is above every digit of bases up to 36, so a loop testing for a value below the base also
// stops at the terminator.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

std::string CutNumberText(std::string v) {
  if (v.size() > kNumberTextMax) v.resize(kNumberTextMax);
  return v;
}

// Fills out with a list the way the profile functions do: on truncation the
// last string is cut, two terminators end the buffer and size - 2 is returned.
std::size_t FillList(const std::vector<std::string>& items, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  std::size_t total = 0;
  for (const std::string& s : items) total += s.size() + 1;
  // The profile functions count a buffer that is only just large enough (the
  // strings and the final terminator, nothing to spare) as too small.
  if (total + 2 <= size) {
    std::size_t at = 0;
    for (const std::string& s : items) {
      std::memcpy(out + at, s.c_str(), s.size() + 1);
      at += s.size() + 1;
    }
    out[at] = '\0';
    return total;
  }
  if (size < 2) {
    out[0] = '\0';
    return 0;
  }
  std::size_t at = 0;
  for (const std::string& s : items) {
    if (at >= size - 2) break;
    // With "ab", "cd" and size 7, five bytes may hold text: "ab", its terminator and "cd". The
    // last two bytes become terminators and 5 is returned.
    std::size_t n = std::min(s.size(), size - 2 - at);
    std::memcpy(out + at, s.data(), n);
    at += n;
    if (at < size - 2) out[at++] = '\0';
  }
  out[size - 2] = '\0';
  out[size - 1] = '\0';
  return size - 2;
}

// Gives the smallest buffer size that FillList fills without cutting.
std::size_t MeasureList(const std::vector<std::string>& items) {
  std::size_t total = 0;
  for (const std::string& s : items) total += s.size() + 1;
  return total + 2;
}

std::string FormatFixed(double value, int decimals) {
  // Zero or negative decimals select 6. The cap of 100 keeps the text inside buf: the largest
  // double has 309 digits before the point, so sign, point and decimals bring it to 411
  // characters.
  decimals = std::clamp(decimals <= 0 ? 6 : decimals, 1, 100);
  std::array<char, 512> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return "0";
  return std::string(buf.data(), res.ptr);
}

// Writes the high half of each byte first, so 0x1F gives "1F"; GetHexBlock decodes in the same
// order.
std::string HexBlockText(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[p[i] >> 4]);
    text.push_back(kDigits[p[i] & 0xF]);
  }
  return text;
}

}  // namespace

// ---- free functions --------------------------------------------------------

std::uint32_t IniStrToUInt32(const char* text, int base) {
  if (text == nullptr) return 0;
  while (IsCSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  // The prefix is skipped only when a hex digit follows; otherwise "0x" parses as 0 and stops at
  // the x.
  if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && DigitValue(text[2]) < 16) text += 2;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; DigitValue(*text) < base; ++text) {
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(DigitValue(*text));
    if (magnitude > 0xFFFFFFFFull) {
      overflow = true;
      // Clamping keeps the next multiplication far inside 64 bits while the remaining digits are
      // consumed.
      magnitude = 0xFFFFFFFFull;
    }
  }
  if (overflow) return 0xFFFFFFFFu;
  auto value = static_cast<std::uint32_t>(magnitude);
  return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// For a decimal text that does not fit a double: true when it is too large
// (strtod gives HUGE_VAL), false when it is too small (strtod gives 0). Told
// by the decimal exponent of its first significant digit.
bool DecimalOverflows(const char* p) {
  constexpr long kExpCap = 1'000'000;  // far beyond any double; keeps the sum small
  long intDigits = 0;
  long zerosAfterPoint = 0;
  bool significant = false;
  for (; IsDigit(*p); ++p) {
    significant = significant || *p != '0';
    // Leading zeros do not count as integer digits, so "000" leaves intDigits at 0.
    if (significant && intDigits < kExpCap) ++intDigits;
  }
  if (*p == '.') {
    for (++p; IsDigit(*p); ++p) {
      if (!significant && *p == '0' && zerosAfterPoint < kExpCap) ++zerosAfterPoint;
      significant = significant || *p != '0';
    }
  }
  long exponent = 0;
  if (*p == 'e' || *p == 'E') {
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; IsDigit(*p); ++p) exponent = std::min(kExpCap, exponent * 10 + (*p - '0'));
    if (negative) exponent = -exponent;
  }
  return significant && (intDigits > 0 ? intDigits + exponent : exponent - zerosAfterPoint) > 0;
}

}  // namespace

double IniStrToDouble(const char* text) {
  if (text == nullptr) return 0.0;
  while (IsCSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  // from_chars accepts a minus sign itself, so without this test "+-5" would be read as -5.
  if (*text == '+' || *text == '-') return 0.0;  // one sign only, as strtod
  double value = 0.0;
  const char* end = text + std::strlen(text);
  std::from_chars_result res{};
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) {
    // from_chars takes hex digits without the "0x", hence the step over two characters.
    res = std::from_chars(text + 2, end, value, std::chars_format::hex);
  } else {
    res = std::from_chars(text, end, value, std::chars_format::general);
  }
  if (res.ec == std::errc::invalid_argument) return 0.0;
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; strtod saturates or flushes to zero.
    const char* binaryExp = std::strpbrk(text, "pP");
    const bool huge = hex ? !(binaryExp != nullptr && binaryExp[1] == '-') : DecimalOverflows(text);
    value = huge ? HUGE_VAL : 0.0;
  }
  return negative ? -value : value;
}

// Splits text into a string list in out and returns the bytes used without the final terminator.
// Empty items are dropped, so "a,,b" gives "a" and "b" and returns 4. A null delimiter means ",",
// while an empty one means no split: the whole text is copied with a single terminator.
std::size_t SplitToList(const char* text, char* out, std::size_t size, const char* delimiter, bool trim) {
  if (text == nullptr || out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (*text == '\0') return 0;
  if (delimiter != nullptr && *delimiter == '\0') {
    std::size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
    return n;
  }
  const std::string delim = delimiter != nullptr ? delimiter : ",";
  const std::string all(text);
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t hit = all.find(delim, pos);
    std::string item = all.substr(pos, hit == std::string::npos ? std::string::npos : hit - pos);
    // Setting pos past the end after the last item stops the loop, while pos equal to the size
    // still allows one empty last item.
    pos = hit == std::string::npos ? all.size() + 1 : hit + delim.size();
    if (trim) {
      std::size_t b = item.find_first_not_of(kWhite);
      item = b == std::string::npos ? std::string() : item.substr(b, item.find_last_not_of(kWhite) - b + 1);
    }
    if (item.empty()) continue;
    if (used + 2 >= size) break;  // no room for one character, its terminator and the final one
    // Two bytes stay reserved for this item's terminator and the final one: "abc" with size 4
    // gives "ab", two terminators and a return of 3.
    std::size_t n = std::min(item.size(), size - used - 2);
    std::memcpy(out + used, item.data(), n);
    used += n;
    out[used++] = '\0';
  }
  out[used] = '\0';
  return used;
}

// The callback stops the walk by returning 0, and the result is then 0 as well; an empty list
// counts as a completed walk and gives 1.
int ForEachListString(const char* list, int (*fn)(const char*, void*), void* context) {
  if (list == nullptr || fn == nullptr) return 0;
  for (const char* s = list; *s != '\0'; s += std::strlen(s) + 1) {
    if (fn(s, context) == 0) return 0;
  }
  return 1;
}

// A null text equals nothing, not even another null.
bool IsSameTextNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  return ini::EqualsNoCase(a, b);
}

int ValidIniBase(int base) { return (base == 2 || base == 8 || base == 16) ? base : 10; }

// Leading zero bits are skipped, so 5 gives "101". When maxDigits is smaller than the text, the
// leading digits are the ones kept.
std::string UIntToBase2Text(std::uint32_t value, std::size_t maxDigits) {
  if (value == 0) return maxDigits == 0 ? std::string() : std::string("0");
  std::string digits;
  for (int bit = 31; bit >= 0; --bit) {
    if (digits.empty() && ((value >> bit) & 1u) == 0) continue;
    digits.push_back(((value >> bit) & 1u) != 0 ? '1' : '0');
  }
  if (digits.size() > maxDigits) digits.resize(maxDigits);
  return digits;
}

std::string UIntToIniText(std::uint32_t value, int base) {
  char text[40];
  switch (base) {
    case 2: return UIntToBase2Text(value, 64);
    case 8: std::snprintf(text, sizeof(text), "%o", value); break;
    case 16: std::snprintf(text, sizeof(text), "%X", value); break;
    default: std::snprintf(text, sizeof(text), "%u", value); break;
  }
  return text;
}

// Bases 2, 8 and 16 write the 32-bit pattern, so -1 in base 16 is "FFFFFFFF", which GetInt with
// base 16 turns back into -1. Any other base writes signed decimal.
std::string IntToIniText(std::int32_t value, int base) {
  if (base == 2 || base == 8 || base == 16) return UIntToIniText(static_cast<std::uint32_t>(value), base);
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  return text;
}

// The default applies to empty text only. Apart from "true" and "yes" the text is read as a
// number, so "2" is true and "false" or "on" is false, because neither starts with a digit.
bool TextToBool(const char* text, bool def) {
  if (text == nullptr || *text == '\0') return def;
  if (IsSameTextNoCase(text, "true") || IsSameTextNoCase(text, "yes")) return true;
  return IniStrToUInt32(text, 10) != 0;
}

void TrimWhiteText(char* text) {
  if (text == nullptr) return;
  std::size_t len = std::strlen(text);
  std::size_t e = len;
  while (e > 0 && std::strchr(kWhite, text[e - 1]) != nullptr) --e;
  text[e] = '\0';
  // strchr also finds the terminator of kWhite, so the loop below has to test for '\0' itself or
  // it would run past the end of text.
  std::size_t b = 0;
  while (text[b] != '\0' && std::strchr(kWhite, text[b]) != nullptr) ++b;
  // The count includes the terminator: for "  ab " e is 4 and b is 2, so 3 bytes move.
  if (b > 0) std::memmove(text, text + b, e - b + 1);
}

std::string CopyRange(const char* begin, const char* end) {
  if (begin == nullptr || end == nullptr || end < begin) return {};
  return std::string(begin, end);
}

// ---- CIni: path ------------------------------------------------------------

CIni::CIni(const char* path) : m_path(path != nullptr ? path : "") {}

const char* CIni::SetFilePath(const char* path) {
  m_path = path != nullptr ? path : "";
  return m_path.c_str();
}

// Here size counts the terminator too, unlike in GetStringInto. A null out asks for the length
// without it.
std::size_t CIni::GetFilePath(char* out, std::size_t size) const {
  if (out == nullptr) return m_path.size();
  if (size == 0) return 0;
  std::size_t n = std::min(m_path.size(), size - 1);
  std::memcpy(out, m_path.data(), n);
  out[n] = '\0';
  return n;
}

// ---- CIni: reading ---------------------------------------------------------

std::string CIni::ReadValueAlloc(const char* section, const char* key, const char* def) const {
  if (section != nullptr && key != nullptr && HasPath()) {
    std::optional<std::string> v = ini::ReadString(m_path, section, key);
    if (v) return *v;
  }
  // The default is given back as the profile functions give it: without the
  // blanks at its end.
  std::string text = def != nullptr ? def : "";
  // For a default made of blanks only, find_last_not_of gives npos, npos + 1 is 0, and the whole
  // text is erased.
  text.erase(text.find_last_not_of(kTrailingBlanks) + 1);
  return text;
}

std::string CIni::GetString(const char* section, const char* key, const char* def) const {
  return ReadValueAlloc(section, key, def);
}

std::size_t CIni::GetStringInto(const char* section, const char* key, char* out, std::size_t size,
                                const char* def) const {
  std::string v = GetString(section, key, def);
  if (out == nullptr) return v.size();
  // The caller's buffer holds size + 1 bytes: size characters and the terminator.
  std::size_t n = std::min(v.size(), size);
  std::memcpy(out, v.data(), n);
  out[n] = '\0';
  return n;
}

// Only an absent or empty value gives def; text that is not a number gives 0. The unsigned parse
// keeps negative numbers intact: "-5" becomes 4294967291 and the cast makes it -5 again.
std::int32_t CIni::GetInt(const char* section, const char* key, std::int32_t def, int base) const {
  std::string v = CutNumberText(GetString(section, key, ""));
  if (v.empty()) return def;
  return static_cast<std::int32_t>(IniStrToUInt32(v.c_str(), ValidIniBase(base)));
}

std::uint32_t CIni::GetUInt(const char* section, const char* key, std::uint32_t def, int base) const {
  std::string v = CutNumberText(GetString(section, key, ""));
  if (v.empty()) return def;
  return IniStrToUInt32(v.c_str(), ValidIniBase(base));
}

bool CIni::GetBool(const char* section, const char* key, bool def) const {
  std::string v = CutNumberText(GetString(section, key, ""));
  return TextToBool(v.c_str(), def);
}

double CIni::GetDouble(const char* section, const char* key, double def) const {
  std::string v = CutNumberText(GetString(section, key, ""));
  return v.empty() ? def : IniStrToDouble(v.c_str());
}

char CIni::GetCharValue(const char* section, const char* key, char def) const {
  std::string v = GetString(section, key, "");
  return v.empty() ? def : v[0];
}

// offset and size count decoded bytes, two characters each. From "0A1B" with offset 1 and size 4,
// count is 2, one byte is left and it is 0x1B. A null out asks how many bytes are available after
// offset.
std::size_t CIni::GetHexBlock(const char* section, const char* key, void* out, std::size_t size,
                              std::size_t offset) const {
  std::string v = GetString(section, key, "");
  std::size_t count = v.size() / 2;
  if (offset >= count) return 0;
  for (char c : v) {
    // One character that is not a hex digit rejects the whole value before out is written.
    if (DigitValue(c) >= 16) return 0;
  }
  if (out == nullptr) return count - offset;
  std::size_t n = std::min(size, count - offset);
  auto* dst = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = (offset + i) * 2;
    dst[i] = static_cast<unsigned char>(DigitValue(v[at]) * 16 + DigitValue(v[at + 1]));
  }
  return n;
}

// A block is taken when its first 8 (16) bytes decode; bytes after them are
// not looked at.
TIniPoint CIni::GetPointValue(const char* section, const char* key, TIniPoint def) const {
  TIniPoint p{};
  return GetHexBlock(section, key, &p, sizeof(p)) == sizeof(p) ? p : def;
}

TIniRect CIni::GetRectValue(const char* section, const char* key, TIniRect def) const {
  TIniRect r{};
  return GetHexBlock(section, key, &r, sizeof(r)) == sizeof(r) ? r : def;
}

std::size_t CIni::GetList(const char* section, const char* key, char* out, std::size_t size,
                          const char* delimiter, bool trim) const {
  std::string v = GetString(section, key, "");
  if (out != nullptr) return SplitToList(v.c_str(), out, size, delimiter, trim);
  // Three spare bytes are enough for the uncut list: "a,b" becomes "a" and "b" with terminators, 4
  // bytes, and the final one, in a buffer of 6.
  std::vector<char> tmp(v.size() + 3);
  return SplitToList(v.c_str(), tmp.data(), tmp.size(), delimiter, trim);
}

std::size_t CIni::GetList(const char* section, const char* key, std::vector<std::string>& out,
                          const char* delimiter) const {
  out.clear();
  std::string v = GetString(section, key, "");
  // The zero fill matters when delimiter is empty: SplitToList then writes one terminator only,
  // and the walk below ends on the zero after it.
  std::vector<char> tmp(v.size() + 3);
  SplitToList(v.c_str(), tmp.data(), tmp.size(), delimiter, true);
  for (const char* s = tmp.data(); *s != '\0'; s += std::strlen(s) + 1) out.emplace_back(s);
  return out.size();
}

// ---- CIni: writing ---------------------------------------------------------

bool CIni::SetString(const char* section, const char* key, const char* text) const {
  if (section == nullptr || key == nullptr || !HasPath()) return false;
  return ini::WriteString(m_path, section, key, text != nullptr ? text : "");
}

// An absent key counts as empty, so the text alone is then written.
bool CIni::AppendToString(const char* section, const char* key, const char* text) const {
  if (text == nullptr) return false;
  return SetString(section, key, (GetString(section, key, "") + text).c_str());
}

bool CIni::SetInt(const char* section, const char* key, std::int32_t value, int base) const {
  return SetString(section, key, IntToIniText(value, base).c_str());
}

bool CIni::SetUInt(const char* section, const char* key, std::uint32_t value, int base) const {
  return SetString(section, key, UIntToIniText(value, base).c_str());
}

bool CIni::SetDouble(const char* section, const char* key, double value, int decimals) const {
  return SetString(section, key, FormatFixed(value, decimals).c_str());
}

bool CIni::SetBool(const char* section, const char* key, bool flag) const {
  return SetInt(section, key, flag ? 1 : 0, 10);
}

bool CIni::SetCharValue(const char* section, const char* key, char ch) const {
  const char text[2] = {ch, '\0'};
  return SetString(section, key, text);
}

bool CIni::AddInt(const char* section, const char* key, std::int32_t delta, int base) const {
  // The sum is formed unsigned because signed overflow is undefined; 2147483647 + 1 wraps to
  // -2147483648. An absent key counts as 0.
  auto v = static_cast<std::uint32_t>(GetInt(section, key, 0, base)) + static_cast<std::uint32_t>(delta);
  return SetInt(section, key, static_cast<std::int32_t>(v), base);
}

bool CIni::AddUInt(const char* section, const char* key, std::uint32_t delta, int base) const {
  return SetUInt(section, key, GetUInt(section, key, 0, base) + delta, base);
}

// The stored text is rounded to decimals on each call, so adding 0.001 to 1.00 with 2 decimals
// leaves "1.00".
bool CIni::AddDouble(const char* section, const char* key, double delta, int decimals) const {
  return SetDouble(section, key, GetDouble(section, key, 0.0) + delta, decimals);
}

// An absent key reads as false and is therefore written as 1.
bool CIni::ToggleBool(const char* section, const char* key) const {
  return SetBool(section, key, !GetBool(section, key, false));
}

bool CIni::SetHexBlock(const char* section, const char* key, const void* data, std::size_t size) const {
  if (data == nullptr) return false;
  return SetString(section, key, HexBlockText(data, size).c_str());
}

bool CIni::AppendHexBlock(const char* section, const char* key, const void* data, std::size_t size) const {
  if (data == nullptr) return false;
  return AppendToString(section, key, HexBlockText(data, size).c_str());
}

// Stores the struct's bytes in memory order, so the text depends on the layout of TIniPoint and
// the machine's byte order; GetPointValue copies them back the same way.
bool CIni::SetPointValue(const char* section, const char* key, TIniPoint value) const {
  return SetHexBlock(section, key, &value, sizeof(value));
}

bool CIni::SetRectValue(const char* section, const char* key, TIniRect value) const {
  return SetHexBlock(section, key, &value, sizeof(value));
}

bool CIni::SetList(const char* section, const char* key, const std::vector<std::string>* pArray, int count,
                   const char* delimiter) const {
  if (pArray == nullptr) return false;
  // A negative count means the whole array, and a larger one is limited to its size.
  std::size_t n = count < 0 ? pArray->size() : std::min(pArray->size(), static_cast<std::size_t>(count));
  // An empty delimiter means "," here, whereas GetList takes it as no split. Elements are joined
  // unchanged, so one that contains the delimiter reads back as several.
  const char* delim = (delimiter == nullptr || *delimiter == '\0') ? "," : delimiter;
  std::string joined;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) joined += delim;
    joined += (*pArray)[i];
  }
  return SetString(section, key, joined.c_str());
}

// ---- CIni: sections and keys -----------------------------------------------

std::size_t CIni::ListSections(char* out, std::size_t size) const {
  std::vector<std::string> names = HasPath() ? ini::SectionNames(m_path) : std::vector<std::string>{};
  return out == nullptr ? MeasureList(names) : FillList(names, out, size);
}

std::size_t CIni::ListSections(std::vector<std::string>& out) const {
  out = HasPath() ? ini::SectionNames(m_path) : std::vector<std::string>{};
  return out.size();
}

std::size_t CIni::ListKeyLines(const char* section, char* out, std::size_t size) const {
  std::vector<std::string> lines;
  if (section != nullptr && HasPath()) lines = ini::SectionLines(m_path, section);
  return out == nullptr ? MeasureList(lines) : FillList(lines, out, size);
}

std::size_t CIni::ListKeyLines(const char* section, std::vector<std::string>& out) const {
  out.clear();
  if (section != nullptr && HasPath()) out = ini::SectionLines(m_path, section);
  return out.size();
}

namespace {
std::vector<std::string> KeyNamesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    std::size_t eq = line.rfind('=');
    // Lines without '=' or with nothing before it give no name.
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = line.substr(0, eq);
    TrimWhiteText(name.data());
    // TrimWhiteText shortens only the C string in the buffer, so the std::string's length has to
    // be set to match.
    name.resize(std::strlen(name.c_str()));
    names.push_back(name);
  }
  return names;
}
}  // namespace

// With a null out the result leaves out the final terminator: "ab" and "cd" give 6, and a buffer
// of 7 holds them whole. This differs from ListSections and ListKeyLines, whose measured size
// covers it.
std::size_t CIni::ListKeyNames(const char* section, char* out, std::size_t size) const {
  std::vector<std::string> lines;
  if (section != nullptr && HasPath()) lines = ini::SectionLines(m_path, section);
  std::size_t total = 0;
  for (const std::string& name : KeyNamesOf(lines)) {
    if (out == nullptr) {
      total += name.size() + 1;
      continue;
    }
    if (total + 1 >= size) break;  // keep the list's final terminator
    std::size_t room = size - total - 1;
    // With size 6, "ab" takes 3 bytes, room is then 2 and "cd" is cut to "c"; total ends at 5 and
    // the last byte closes the list.
    std::size_t n = room < 2 ? 0 : std::min(name.size(), room - 1);
    std::memcpy(out + total, name.data(), n);
    out[total + n] = '\0';
    total += n + 1;
  }
  if (out != nullptr && size > 0) out[std::min(total, size - 1)] = '\0';
  return total;
}

std::size_t CIni::ListKeyNames(const char* section, std::vector<std::string>& out) const {
  out.clear();
  if (section != nullptr && HasPath()) out = KeyNamesOf(ini::SectionLines(m_path, section));
  return out.size();
}

bool CIni::RemoveSection(const char* section) const {
  if (section == nullptr || !HasPath()) return false;
  return ini::DeleteSection(m_path, section);
}

bool CIni::RemoveKey(const char* section, const char* key) const {
  if (section == nullptr || key == nullptr || !HasPath()) return false;
  return ini::DeleteKey(m_path, section, key);
}

bool CIni::HasSection(const char* section) const {
  if (section == nullptr || !HasPath()) return false;
  return ini::HasSection(m_path, section);
}

// Compares with the marker and not with an empty string, so a key with an empty value still counts
// as present. A null argument or missing path gives the marker back and thus false.
bool CIni::HasKey(const char* section, const char* key) const {
  return GetString(section, key, kAbsentMarker) != kAbsentMarker;
}

bool CIni::CopySectionTo(const char* source, const char* target, bool failIfExists) const {
  // Names that differ only in case are refused as well, since removing the target below would then
  // remove the source.
  if (source == nullptr || target == nullptr || IsSameTextNoCase(source, target)) return false;
  if (!HasSection(source) || (failIfExists && HasSection(target))) return false;
  std::vector<std::string> lines = ini::SectionLines(m_path, source);
  // Clears old lines of the target; the result is ignored because the target need not exist. The
  // source lines are already in memory by now.
  RemoveSection(target);
  return ini::WriteSection(m_path, target, lines);
}

bool CIni::CopyKeyTo(const char* sourceSection, const char* sourceKey, const char* targetSection,
                     const char* targetKey, bool failIfExists) const {
  if (sourceSection == nullptr || sourceKey == nullptr || targetSection == nullptr || targetKey == nullptr) {
    return false;
  }
  // Refusing the same key protects MoveKeyTo, which would otherwise delete the value it had just
  // written.
  if (IsSameTextNoCase(sourceSection, targetSection) && IsSameTextNoCase(sourceKey, targetKey)) return false;
  if (!HasKey(sourceSection, sourceKey) || (failIfExists && HasKey(targetSection, targetKey))) return false;
  return SetString(targetSection, targetKey, GetString(sourceSection, sourceKey, "").c_str());
}

// The source is removed only after a successful copy. If that removal fails, the result is false
// and both sections exist.
bool CIni::MoveSectionTo(const char* source, const char* target, bool failIfExists) const {
  return CopySectionTo(source, target, failIfExists) && RemoveSection(source);
}

bool CIni::MoveKeyTo(const char* sourceSection, const char* sourceKey, const char* targetSection,
                     const char* targetKey, bool failIfExists) const {
  return CopyKeyTo(sourceSection, sourceKey, targetSection, targetKey, failIfExists) &&
         RemoveKey(sourceSection, sourceKey);
}

// ---- CIniExt ---------------------------------------------------------------

CIniExt::~CIniExt() { CloseFile(); }

// Steps over index strings and stops at the empty one that ends the list: in a list of "a" and
// "bb", index 1 gives "bb" and index 2 gives false. A longer item is cut to size - 1 characters.
bool CIniExt::GetListItem(const char* list, int index, char* out, std::size_t size) {
  if (list == nullptr || out == nullptr || size == 0 || index < 0) return false;
  const char* s = list;
  for (int i = 0; i < index; ++i) {
    if (*s == '\0') return false;
    s += std::strlen(s) + 1;
  }
  if (*s == '\0') return false;
  std::size_t n = std::min(std::strlen(s), size - 1);
  std::memcpy(out, s, n);
  out[n] = '\0';
  return true;
}

bool CIniExt::OpenFile() {
  // Closing first means a repeated call starts again at the top of the file and does not leak the
  // earlier stream.
  CloseFile();
  if (!HasPath()) return false;
  m_pFile = std::fopen(m_path.c_str(), "r");
  return m_pFile != nullptr;
}

int CIniExt::CheckStream(const char* /*text*/) const {
  if (m_pFile == nullptr) return 0;
  return 0;
}

// May be called with no file open; the null pointer afterwards is what the reading methods test
// for.
bool CIniExt::CloseFile() {
  if (m_pFile != nullptr) std::fclose(m_pFile);
  m_pFile = nullptr;
  return true;
}

// The file must be open, which the callers check. False means the end was reached before any
// character, so a last line without a line break is still delivered.
bool CIniExt::ReadRawLine(std::string& line) {
  line.clear();
  int c = std::fgetc(m_pFile);
  if (c == EOF) return false;
  // A line ends at "\n", "\r\n" or a lone "\r".
  while (c != EOF && c != '\n' && c != '\r') {
    // Characters beyond kMaxLine are read but dropped, so the next call starts at a true line
    // start.
    if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
    c = std::fgetc(m_pFile);
  }
  if (c == '\r') {
    c = std::fgetc(m_pFile);
    // The character after a lone "\r" belongs to the next line and is pushed back.
    if (c != '\n' && c != EOF) std::ungetc(c, m_pFile);
  }
  return true;
}

bool CIniExt::ReadNextSectionName(char* out, std::size_t size) {
  if (m_pFile == nullptr || out == nullptr || size == 0) return false;
  std::string line;
  while (ReadRawLine(line)) {
    std::size_t b = line.find_first_not_of(" \t\v\f");
    if (b == std::string::npos || line[b] != '[') continue;
    std::size_t close = line.find(']', b + 1);
    // A name that does not fit is refused, not cut: "[abc]" has close 4 and b 0, so it needs size
    // 4 with the terminator.
    if (close == std::string::npos || close - (b + 1) > size - 1) return false;
    std::size_t n = close - (b + 1);
    std::memcpy(out, line.data() + b + 1, n);
    out[n] = '\0';
    return true;
  }
  return false;
}

bool CIniExt::IsSectionLine(const char* text) const {
  if (m_pFile == nullptr || text == nullptr) return false;
  while (IsCSpace(*text)) ++text;
  return *text == '[' && std::strchr(text + 1, ']') != nullptr;
}

// Searches from the top whatever the present position, and compares with exact case after trimming
// both names. On success the stream stands just after the header, ready for ReadNextLine.
bool CIniExt::FindSection(const char* name) {
  if (m_pFile == nullptr || name == nullptr) return false;
  std::string wanted(name);
  TrimWhiteText(wanted.data());
  wanted.resize(std::strlen(wanted.c_str()));
  std::rewind(m_pFile);
  // ReadRawLine keeps at most kMaxLine characters, so a name from any line fits.
  std::array<char, kMaxLine + 1> buf{};
  while (ReadNextSectionName(buf.data(), buf.size())) {
    TrimWhiteText(buf.data());
    if (wanted == buf.data()) return true;
  }
  return false;
}

// Gives the next line of the current section without comment and outer blanks, skipping lines that
// end up empty. False means a read failure, the end of the file or the next header.
bool CIniExt::ReadNextLine(char* out, std::size_t size) {
  if (m_pFile == nullptr || out == nullptr || size == 0) return false;
  std::string line;
  for (;;) {
    long pos = std::ftell(m_pFile);
    if (pos < 0 || !ReadRawLine(line)) return false;
    // The comment goes first so that blanks before it are trimmed too: "a=1 ; x" becomes "a=1". A
    // header inside a comment is then not seen as one.
    CutComment(line.data());
    TrimWhiteText(line.data());
    line.resize(std::strlen(line.c_str()));
    if (line.empty()) continue;
    if (IsSectionLine(line.c_str())) {
      // Goes back to the start of the header line, so that ReadNextSectionName can still read it
      // and a repeated ReadNextLine stops here again.
      std::fseek(m_pFile, pos, SEEK_SET);
      return false;
    }
    std::size_t n = std::min(line.size(), size - 1);
    std::memcpy(out, line.data(), n);
    out[n] = '\0';
    return true;
  }
}

// Cuts at the first ';' wherever it stands, so a value read through ReadNextLine cannot contain
// one.
void CIniExt::CutComment(char* line) {
  if (line == nullptr) return;
  char* semi = std::strchr(line, ';');
  if (semi != nullptr) *semi = '\0';
}
