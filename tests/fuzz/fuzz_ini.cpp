// INI files: the input is a settings file. Every reader runs over it, then a
// key is written into it and must read back as written.
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/Ini.h"
#include "fuzz_support.h"
#include "support/test_env.h"

namespace {

constexpr char kSection[] = "FUZZ SECTION";
constexpr char kKey[] = "FuzzKey";

// A section and a key name taken from the file's own text, so that the readers
// also meet the names the file holds.
std::string NameFrom(fuzz::Reader& r) {
  std::string s;
  for (std::uint8_t c : r.Bytes(r.U8() % 24)) s.push_back(static_cast<char>(c == 0 ? ' ' : c));
  return s;
}

void ReadEverything(const CIni& ini, const char* section, const char* key) {
  char small[8];
  char list[64];
  std::uint8_t block[32];
  ini.GetString(section, key, "default  ");
  ini.GetStringInto(section, key, small, sizeof small - 1, "d");
  for (int base : {0, 8, 10, 16}) {
    ini.GetInt(section, key, -1, base);
    ini.GetUInt(section, key, 1, base);
  }
  ini.GetBool(section, key, true);
  ini.GetDouble(section, key, 0.5);
  ini.GetCharValue(section, key, 'x');
  ini.GetHexBlock(section, key, block, sizeof block, 0);
  ini.GetPointValue(section, key, TIniPoint{});
  ini.GetRectValue(section, key, TIniRect{});
  ini.GetList(section, key, list, sizeof list, ",", true);
  std::vector<std::string> items;
  ini.GetList(section, key, items, ",");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tavitest::TempDir s_dir;
  const std::string path = s_dir.File("fuzz.ini");
  fuzz::Reader r(data, size);
  const std::string section = NameFrom(r);
  const std::string key = NameFrom(r);
  const std::vector<std::uint8_t> text = r.Rest();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
  }
  const CIni ini(path);
  ReadEverything(ini, section.c_str(), key.c_str());
  ReadEverything(ini, kSection, kKey);
  const std::string value = "v" + std::to_string(size);
  if (ini.SetString(kSection, kKey, value.c_str()) && ini.GetString(kSection, kKey, "") != value) std::abort();
  return 0;
}
