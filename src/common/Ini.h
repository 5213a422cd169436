// CIni: typed access to one INI file; CIniExt adds a sequential section reader.
//
// Every read and write goes to the file at once (nothing is cached). A null
// section or key makes a read return its default and a write fail. Writes
// return true on success. Numbers are read and written independently of the
// process locale.
//
// List form: strings each followed by a NUL, the whole ended by one more NUL.
// Data block form: each byte as two upper-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct TIniPoint {
  std::int32_t x;
  std::int32_t y;
};
static_assert(sizeof(TIniPoint) == 8);

struct TIniRect {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};
static_assert(sizeof(TIniRect) == 16);

class CIni {
 public:
  CIni() = default;
  explicit CIni(const char* path);
  explicit CIni(const std::string& path) : CIni(path.c_str()) {}
  virtual ~CIni() = default;
  CIni(const CIni&) = delete;
  CIni& operator=(const CIni&) = delete;

  // Replaces the stored path (null empties it); returns the stored text.
  const char* SetFilePath(const char* path);
  // Copies at most size - 1 characters and a terminator; returns the length
  // copied, or the path's length when out is null.
  std::size_t GetFilePath(char* out, std::size_t size) const;
  std::string GetFilePath() const { return m_path; }

  // ---- reading ----
  // The whole value; for a missing key the default (empty for null) without
  // its trailing blanks.
  std::string ReadValueAlloc(const char* section, const char* key, const char* def) const;
  std::string GetString(const char* section, const char* key, const char* def = nullptr) const;
  // Copies at most size characters of the value into out (a buffer of size + 1
  // bytes) and terminates them; returns the length copied, or with a null out
  // the value's full length.
  std::size_t GetStringInto(const char* section, const char* key, char* out, std::size_t size,
                            const char* def = nullptr) const;
  // strtoul semantics in ValidIniBase(base) on the first 64 characters; an
  // empty or missing value gives def; beyond 32 bits gives 4294967295.
  std::int32_t GetInt(const char* section, const char* key, std::int32_t def, int base = 10) const;
  std::uint32_t GetUInt(const char* section, const char* key, std::uint32_t def, int base = 10) const;
  bool GetBool(const char* section, const char* key, bool def) const;
  double GetDouble(const char* section, const char* key, double def) const;
  char GetCharValue(const char* section, const char* key, char def) const;
  // Decodes a data block from byte offset; returns the bytes decoded (or, with
  // a null out, the bytes available from offset).
  std::size_t GetHexBlock(const char* section, const char* key, void* out, std::size_t size,
                          std::size_t offset = 0) const;
  TIniPoint GetPointValue(const char* section, const char* key, TIniPoint def) const;
  TIniRect GetRectValue(const char* section, const char* key, TIniRect def) const;
  // The value split with SplitToList; with a null out the bytes needed.
  std::size_t GetList(const char* section, const char* key, char* out, std::size_t size,
                      const char* delimiter, bool trim) const;
  // The trimmed items; returns their count.
  std::size_t GetList(const char* section, const char* key, std::vector<std::string>& out,
                      const char* delimiter) const;

  // ---- writing ----
  bool SetString(const char* section, const char* key, const char* text) const;
  bool AppendToString(const char* section, const char* key, const char* text) const;
  bool SetInt(const char* section, const char* key, std::int32_t value, int base = 10) const;
  bool SetUInt(const char* section, const char* key, std::uint32_t value, int base = 10) const;
  // "%f" for decimals <= 0, else that many digits after the point.
  bool SetDouble(const char* section, const char* key, double value, int decimals = 0) const;
  bool SetBool(const char* section, const char* key, bool flag) const;
  bool SetCharValue(const char* section, const char* key, char ch) const;
  bool AddInt(const char* section, const char* key, std::int32_t delta, int base = 10) const;
  bool AddUInt(const char* section, const char* key, std::uint32_t delta, int base = 10) const;
  bool AddDouble(const char* section, const char* key, double delta, int decimals = 0) const;
  bool ToggleBool(const char* section, const char* key) const;
  bool SetHexBlock(const char* section, const char* key, const void* data, std::size_t size) const;
  bool AppendHexBlock(const char* section, const char* key, const void* data, std::size_t size) const;
  bool SetPointValue(const char* section, const char* key, TIniPoint value) const;
  bool SetRectValue(const char* section, const char* key, TIniRect value) const;
  // Joins the first count strings (all when negative) with delimiter ("," when
  // null or empty). A null array fails.
  bool SetList(const char* section, const char* key, const std::vector<std::string>* pArray, int count,
               const char* delimiter) const;

  // ---- sections and keys ----
  // List forms with the profile functions' truncation; a null out measures.
  std::size_t ListSections(char* out, std::size_t size) const;
  std::size_t ListSections(std::vector<std::string>& out) const;
  std::size_t ListKeyLines(const char* section, char* out, std::size_t size) const;
  std::size_t ListKeyLines(const char* section, std::vector<std::string>& out) const;
  std::size_t ListKeyNames(const char* section, char* out, std::size_t size) const;
  std::size_t ListKeyNames(const char* section, std::vector<std::string>& out) const;
  bool RemoveSection(const char* section) const;
  bool RemoveKey(const char* section, const char* key) const;
  bool HasSection(const char* section) const;
  bool HasKey(const char* section, const char* key) const;
  bool CopySectionTo(const char* source, const char* target, bool failIfExists) const;
  bool CopyKeyTo(const char* sourceSection, const char* sourceKey, const char* targetSection,
                 const char* targetKey, bool failIfExists) const;
  bool MoveSectionTo(const char* source, const char* target, bool failIfExists) const;
  bool MoveKeyTo(const char* sourceSection, const char* sourceKey, const char* targetSection,
                 const char* targetKey, bool failIfExists) const;

 protected:
  bool HasPath() const { return !m_path.empty(); }
  std::string m_path;
};

// The sequential reader: walks sections and lines of the file (lines of at most
// 2047 characters; longer lines are cut).
class CIniExt : public CIni {
 public:
  static constexpr std::size_t kMaxLine = 2047;

  CIniExt() = default;
  explicit CIniExt(const char* path) : CIni(path) {}
  explicit CIniExt(const std::string& path) : CIni(path) {}
  ~CIniExt() override;

  // Copies the index-th string (from 0) of a list into out (at most size - 1
  // characters); false when the list ends before it.
  static bool GetListItem(const char* list, int index, char* out, std::size_t size);

  bool OpenFile();
  bool CloseFile();
  bool IsFileOpen() const { return m_pFile != nullptr; }
  // Kept for the reader's callers: looks whether the stream is open and
  // answers 0 either way; the argument is not used.
  int CheckStream(const char* text) const;
  // Reads lines up to the next section line; copies its name (the characters
  // between "[" and "]", not trimmed).
  bool ReadNextSectionName(char* out, std::size_t size);
  bool IsSectionLine(const char* text) const;
  // Rewinds and reads section names until one equals name after trimming.
  bool FindSection(const char* name);
  // The next non-empty line of the current section, cut at ";" and trimmed,
  // at most size - 1 characters; false at the section's end or the file's.
  bool ReadNextLine(char* out, std::size_t size);
  static void CutComment(char* line);

 private:
  bool ReadRawLine(std::string& line);
  std::FILE* m_pFile = nullptr;
};

// ---- free functions ----

// Splits text at each occurrence of delimiter ("," when null) into list form;
// with trim the items are trimmed; empty items are skipped. Returns the bytes
// of the items and their terminators.
std::size_t SplitToList(const char* text, char* out, std::size_t size, const char* delimiter, bool trim);
// Calls fn(string, context) for each string; 0 when fn answers 0, else 1.
int ForEachListString(const char* list, int (*fn)(const char*, void*), void* context);
bool IsSameTextNoCase(const char* a, const char* b);
// 2, 8 and 16 stay; anything else is 10.
int ValidIniBase(int base);
std::string IntToIniText(std::int32_t value, int base);
std::string UIntToIniText(std::uint32_t value, int base);
// Base-2 digits, most significant first, "0" for zero, at most maxDigits digits.
std::string UIntToBase2Text(std::uint32_t value, std::size_t maxDigits = 64);
// Null or empty gives def; "true"/"yes" (any case) true; else strtol != 0.
bool TextToBool(const char* text, bool def);
// Removes blanks, tabs, CR and LF at both ends, in place.
void TrimWhiteText(char* text);
std::string CopyRange(const char* begin, const char* end);
// strtoul of at most the given text, locale-independent, 32-bit result.
std::uint32_t IniStrToUInt32(const char* text, int base);
// strtod, locale-independent.
double IniStrToDouble(const char* text);
