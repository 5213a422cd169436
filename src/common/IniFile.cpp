#include "common/IniFile.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/file_update.h"

namespace fs = std::filesystem;

namespace ini {
namespace {

struct TLine {
  std::string text;  // without its line end
  std::string eol;   // "\r\n", "\n" or "" (last line without one)
};

struct TFile {
  std::vector<TLine> lines;
  bool exists = false;
};

enum class LineKind { Blank, Comment, Section, Key, Other };

constexpr const char* kBlanks = " \t\r\n";

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

struct TParsedLine {
  LineKind kind = LineKind::Blank;
  std::string name;   // section or key name
  std::string value;  // key value, trimmed, quotes kept
};

TParsedLine ParseLine(const std::string& raw) {
  TParsedLine p;
  std::string t = Trim(raw);
  if (t.empty()) return p;
  if (t[0] == ';') {
    p.kind = LineKind::Comment;
  } else if (std::size_t close = t.rfind(']'); t[0] == '[' && close != std::string::npos) {
    // The name ends at the line's last "]"; a "[" without one is no header.
    p.kind = LineKind::Section;
    p.name = Trim(t.substr(1, close - 1));
  } else if (std::size_t eq = t.find('='); eq != std::string::npos) {
    p.kind = LineKind::Key;
    p.name = Trim(t.substr(0, eq));
    p.value = Trim(t.substr(eq + 1));
  } else {
    p.kind = LineKind::Other;
  }
  return p;
}

std::string StripQuotes(const std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

TFile Load(const std::string& path, bool* pOk) {
  TFile f;
  *pOk = true;
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(fs::path(path), ec)) return f;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *pOk = false;
    return f;
  }
  f.exists = true;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A line ends at "\r\n", "\n" or a lone "\r"; each line keeps its own end.
  std::size_t pos = 0;
  while (pos < all.size()) {
    const std::size_t end = all.find_first_of("\r\n", pos);
    TLine line;
    if (end == std::string::npos) {
      line.text = all.substr(pos);
      pos = all.size();
    } else {
      line.text = all.substr(pos, end - pos);
      const bool crlf = all[end] == '\r' && end + 1 < all.size() && all[end + 1] == '\n';
      line.eol = crlf ? "\r\n" : all.substr(end, 1);
      pos = end + line.eol.size();
    }
    f.lines.push_back(std::move(line));
  }
  return f;
}

// The line end new lines take: the file's first one, "\r\n" for a new file.
std::string DefaultEol(const TFile& f) {
  for (const TLine& l : f.lines) {
    if (!l.eol.empty()) return l.eol;
  }
  return "\r\n";
}

// Replaces the file whole with the lines (the caller holds its update lock).
bool Save(const std::string& target, const TFile& f) {
  std::string text;
  for (const TLine& l : f.lines) text += l.text + l.eol;
  return plat::ReplaceFileContent(target, text) == 0;
}

// One read-modify-write of the file under its update lock, which every writer
// of the file takes, in this process or another. `edit` changes the loaded
// lines and says whether there is anything to save. The lock file can only be
// made in an existing folder, so a write never creates the folder.
template <class Edit>
bool UpdateFile(const std::string& path, Edit edit) {
  if (path.empty()) return false;
  plat::FileUpdateLock lock(path);
  if (!lock.IsHeld()) return false;
  bool ok = false;
  TFile f = Load(lock.Target(), &ok);
  if (!ok) return false;
  if (!edit(f)) return true;
  return Save(lock.Target(), f);
}

// [first, end) lines of the first section named `section`; header index in *pHeader.
bool FindSection(const TFile& f, const std::string& section, std::size_t* pHeader, std::size_t* pEnd) {
  std::size_t n = f.lines.size();
  for (std::size_t i = 0; i < n; ++i) {
    TParsedLine p = ParseLine(f.lines[i].text);
    if (p.kind != LineKind::Section || !EqualsNoCase(p.name, section)) continue;
    std::size_t end = i + 1;
    while (end < n && ParseLine(f.lines[end].text).kind != LineKind::Section) ++end;
    *pHeader = i;
    *pEnd = end;
    return true;
  }
  return false;
}

// Index of the first key line named `key` in [first, end), or npos.
std::size_t FindKey(const TFile& f, std::size_t first, std::size_t end, const std::string& key,
                    TParsedLine* pParsed = nullptr) {
  for (std::size_t i = first; i < end; ++i) {
    TParsedLine p = ParseLine(f.lines[i].text);
    if (p.kind == LineKind::Key && EqualsNoCase(p.name, key)) {
      if (pParsed != nullptr) *pParsed = p;
      return i;
    }
  }
  return std::string::npos;
}

// Index after the section's last non-blank line (the header counts).
std::size_t SectionInsertPoint(const TFile& f, std::size_t header, std::size_t end) {
  std::size_t at = header + 1;
  for (std::size_t i = header + 1; i < end; ++i) {
    if (ParseLine(f.lines[i].text).kind != LineKind::Blank) at = i + 1;
  }
  return at;
}

// Gives the line before `at` a line end so that a line can follow it.
void EnsureEolBefore(TFile& f, std::size_t at, const std::string& eol) {
  if (at > 0 && f.lines[at - 1].eol.empty()) f.lines[at - 1].eol = eol;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool ValidName(const std::string& s) { return !HasLineBreak(s); }

bool ValidKey(const std::string& key) {
  std::string t = Trim(key);
  return !t.empty() && ValidName(key) && key.find('=') == std::string::npos && t[0] != '[' && t[0] != ';';
}

void AppendSection(TFile& f, const std::string& section, const std::vector<std::string>& lines,
                   const std::string& eol) {
  EnsureEolBefore(f, f.lines.size(), eol);
  f.lines.push_back({"[" + section + "]", eol});
  for (const std::string& l : lines) f.lines.push_back({l, eol});
}

}  // namespace

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> ReadString(const std::string& path, const std::string& section,
                                      const std::string& key) {
  bool ok = false;
  TFile f = Load(path, &ok);
  std::size_t header = 0;
  std::size_t end = 0;
  if (!FindSection(f, Trim(section), &header, &end)) return std::nullopt;
  TParsedLine p;
  if (FindKey(f, header + 1, end, Trim(key), &p) == std::string::npos) return std::nullopt;
  return StripQuotes(p.value);
}

bool WriteString(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value) {
  if (path.empty() || !ValidName(section) || section.find(']') != std::string::npos || !ValidKey(key) ||
      HasLineBreak(value)) {
    return false;
  }
  return UpdateFile(path, [&](TFile& f) {
    const std::string eol = DefaultEol(f);
    const std::string line = Trim(key) + "=" + value;
    std::size_t header = 0;
    std::size_t end = 0;
    if (!FindSection(f, Trim(section), &header, &end)) {
      AppendSection(f, Trim(section), {line}, eol);
    } else if (std::size_t at = FindKey(f, header + 1, end, Trim(key)); at != std::string::npos) {
      f.lines[at].text = line;
    } else {
      std::size_t ins = SectionInsertPoint(f, header, end);
      EnsureEolBefore(f, ins, eol);
      f.lines.insert(f.lines.begin() + static_cast<std::ptrdiff_t>(ins), TLine{line, eol});
    }
    return true;
  });
}

namespace {
// Finds the section under the file's update lock and lets edit change the
// lines (given the section's header line and its end); saves when edit says it
// changed something. A missing section is no change.
template <class Edit>
bool EditSection(const std::string& path, const std::string& section, Edit edit) {
  return UpdateFile(path, [&](TFile& f) {
    std::size_t header = 0;
    std::size_t end = 0;
    return FindSection(f, Trim(section), &header, &end) && edit(f, header, end);
  });
}
}  // namespace

bool DeleteKey(const std::string& path, const std::string& section, const std::string& key) {
  return EditSection(path, section, [&](TFile& f, std::size_t header, std::size_t end) {
    const std::size_t at = FindKey(f, header + 1, end, Trim(key));
    if (at == std::string::npos) return false;
    f.lines.erase(f.lines.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  });
}

bool DeleteSection(const std::string& path, const std::string& section) {
  return EditSection(path, section, [](TFile& f, std::size_t header, std::size_t end) {
    f.lines.erase(f.lines.begin() + static_cast<std::ptrdiff_t>(header),
                  f.lines.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
  });
}

std::vector<std::string> SectionNames(const std::string& path) {
  bool ok = false;
  TFile f = Load(path, &ok);
  std::vector<std::string> names;
  for (const TLine& l : f.lines) {
    TParsedLine p = ParseLine(l.text);
    if (p.kind != LineKind::Section) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || EqualsNoCase(n, p.name);
    if (!seen) names.push_back(p.name);
  }
  return names;
}

bool HasSection(const std::string& path, const std::string& section) {
  for (const std::string& n : SectionNames(path)) {
    if (EqualsNoCase(n, Trim(section))) return true;
  }
  return false;
}

std::vector<std::string> SectionLines(const std::string& path, const std::string& section) {
  bool ok = false;
  TFile f = Load(path, &ok);
  std::vector<std::string> lines;
  std::size_t header = 0;
  std::size_t end = 0;
  if (!FindSection(f, Trim(section), &header, &end)) return lines;
  for (std::size_t i = header + 1; i < end; ++i) {
    LineKind kind = ParseLine(f.lines[i].text).kind;
    if (kind == LineKind::Key || kind == LineKind::Other) lines.push_back(Trim(f.lines[i].text));
  }
  return lines;
}

bool WriteSection(const std::string& path, const std::string& section, const std::vector<std::string>& lines) {
  if (path.empty() || !ValidName(section) || section.find(']') != std::string::npos) return false;
  for (const std::string& l : lines) {
    std::string t = Trim(l);
    if (HasLineBreak(l) || (!t.empty() && t[0] == '[')) return false;
  }
  return UpdateFile(path, [&](TFile& f) {
    const std::string eol = DefaultEol(f);
    std::size_t header = 0;
    std::size_t end = 0;
    if (!FindSection(f, Trim(section), &header, &end)) {
      AppendSection(f, Trim(section), lines, eol);
      return true;
    }
    std::size_t last = SectionInsertPoint(f, header, end);
    f.lines.erase(f.lines.begin() + static_cast<std::ptrdiff_t>(header + 1),
                  f.lines.begin() + static_cast<std::ptrdiff_t>(last));
    EnsureEolBefore(f, header + 1, eol);
    std::vector<TLine> fresh;
    for (const std::string& l : lines) fresh.push_back({l, eol});
    f.lines.insert(f.lines.begin() + static_cast<std::ptrdiff_t>(header + 1), fresh.begin(), fresh.end());
    return true;
  });
}

}  // namespace ini
