/*
 * Reads registry text into a list of changes, then carries that list out on the registry store;
 * the two halves share nothing but the list. ParseRegFile brings the input to UTF-8, joins
 * continued lines and walks them with a current hive and key, which a section line sets and the
 * value lines below it use. The part after "=" goes to ReadData, which picks the value's type and
 * bytes. The caller's list is replaced only once the whole text has parsed. ApplyRegFileChanges
 * then groups the changes by hive and makes one store edit for each group.
 */
#include "RegFile.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "os/TextFile.h"

using compat::RegistryHive;

namespace {

// Expects a code point of at most 0x10FFFF that is not a surrogate; Utf16LeToUtf8 sees to both.
// The lead byte holds the top bits and each further byte six more: 0x20AC gives 0xE2 0x82 0xAC.
void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool HiveOf(const std::string& name, RegistryHive& hive) {
  static const struct {
    const char* name;
    RegistryHive hive;
  } kHives[] = {
      {"HKEY_LOCAL_MACHINE", RegistryHive::LocalMachine}, {"HKLM", RegistryHive::LocalMachine},
      {"HKEY_CURRENT_USER", RegistryHive::CurrentUser},   {"HKCU", RegistryHive::CurrentUser},
      {"HKEY_CLASSES_ROOT", RegistryHive::ClassesRoot},   {"HKCR", RegistryHive::ClassesRoot},
      {"HKEY_USERS", RegistryHive::Users},                {"HKU", RegistryHive::Users},
      {"HKEY_CURRENT_CONFIG", RegistryHive::CurrentConfig}, {"HKCC", RegistryHive::CurrentConfig},
  };
  // The table is in capitals, so the name is raised to match: "hklm" finds HKLM. Only ASCII
  // letters change, whatever the locale.
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& entry : kHives) {
    if (upper == entry.name) {
      hive = entry.hive;
      return true;
    }
  }
  return false;
}

// A quoted text from at (on its opening quote); \\ and \" are escapes.
bool ReadQuoted(const std::string& line, size_t& at, std::string& out) {
  if (at >= line.size() || line[at] != '"') return false;
  out.clear();
  for (++at; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      // Leaves at just past the closing quote, so that the caller can check what follows.
      ++at;
      return true;
    }
    // A backslash takes the next character as it stands, whichever it is, which keeps an escaped
    // quote from ending the text.
    if (c == '\\' && at + 1 < line.size()) c = line[++at];
    out += c;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text gives no bytes and still succeeds. A trailing comma is accepted too.
bool ReadHexBytes(const std::string& text, std::vector<unsigned char>& out) {
  out.clear();
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ',')) ++at;
    if (at >= text.size()) break;
    if (at + 1 >= text.size()) return false;
    int high = HexDigit(text[at]), low = HexDigit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<unsigned char>(high * 16 + low));
    if (out.size() > compat::kRegistryMaxValueData) return false;
    at += 2;
    // Pairs must be kept apart: "01,02" gives two bytes, "0102" is refused.
    if (at < text.size() && text[at] != ',' && text[at] != ' ' && text[at] != '\t') return false;
  }
  return true;
}

// The data after "=": the value, or false when it is not of a known form.
bool ReadData(const std::string& text, RegFileChange& change) {
  compat::RegistryValue& value = change.value;
  if (text == "-") {
    change.kind = RegFileChange::Kind::DeleteValue;
    return true;
  }
  change.kind = RegFileChange::Kind::SetValue;
  if (!text.empty() && text[0] == '"') {
    size_t at = 0;
    std::string string;
    if (!ReadQuoted(text, at, string) || text.find_first_not_of(" \t", at) != std::string::npos) return false;
    value.type = compat::kRegSz;
    value.data.assign(string.begin(), string.end());
    // The closing zero is part of the stored data and counts towards the limit below.
    value.data.push_back(0);
    return value.data.size() <= compat::kRegistryMaxValueData;
  }
  if (text.compare(0, 6, "dword:") == 0) {
    std::string digits = text.substr(6);
    // Eight hex digits fill 32 bits exactly, so number cannot overflow.
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t number = 0;
    for (char c : digits) {
      int digit = HexDigit(c);
      if (digit < 0) return false;
      number = number * 16 + static_cast<uint32_t>(digit);
    }
    value.type = compat::kRegDword;
    // Low byte first: "dword:00000102" is stored as 02 01 00 00.
    value.data = {static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8),
                  static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 24)};
    return true;
  }
  if (text.compare(0, 3, "hex") != 0) return false;
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string kind = text.substr(3, colon - 3);
  uint32_t type = compat::kRegBinary;
  // "hex:" leaves kind empty and means binary, while "hex(2):" gives "(2)" and so type 2. Ten
  // characters are two brackets and eight digits, the most that type can hold.
  if (!kind.empty()) {
    if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')' || kind.size() > 10) return false;
    type = 0;
    for (size_t i = 1; i + 1 < kind.size(); ++i) {
      int digit = HexDigit(kind[i]);
      if (digit < 0) return false;
      type = type * 16 + static_cast<uint32_t>(digit);
    }
  }
  std::vector<unsigned char> bytes;
  if (!ReadHexBytes(text.substr(colon + 1), bytes)) return false;
  value.type = type;
  if (type == compat::kRegExpandSz || type == compat::kRegMultiSz || type == compat::kRegSz) {
    // Registry files carry texts as UTF-16; this store keeps UTF-8.
    std::string utf8 = Utf16LeToUtf8(std::string(bytes.begin(), bytes.end()));
    // A zero at the end of the UTF-16 text comes through as one zero byte; none is added here,
    // unlike for the quoted form.
    value.data.assign(utf8.begin(), utf8.end());
  } else {
    value.data = std::move(bytes);
  }
  return true;
}

}  // namespace

std::string Utf16LeToUtf8(const std::string& bytes) {
  std::string out;
  // Stops before an odd last byte, which is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t next = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. The extra step of i below passes the second half.
        AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), out);
        i += 2;
        continue;
      }
    }
    AppendUtf8(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit, out);
  }
  return out;
}

bool ParseRegFile(const std::string& input, std::vector<RegFileChange>& changes, std::string& error) {
  if (input.size() > kMaxRegFileSize) {
    error = "file too large";
    return false;
  }
  std::string text = input;
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) {
    text = Utf16LeToUtf8(text.substr(2));
  } else if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = text.substr(3);
  }
  // Lines, with "\" at a line's end joining the next (long hex data).
  std::vector<std::string> lines;
  std::string pending;
  for (const std::string& raw : compat::SplitLines(text)) {
    // The indentation of a continuing line is dropped. The min covers a blank one, where the
    // search returns npos and substr would throw.
    std::string line = pending.empty() ? raw : pending + raw.substr(std::min(raw.find_first_not_of(" \t"), raw.size()));
    if (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos &&
        line.find("=\"") == std::string::npos) {
      line.pop_back();
      pending = line;
      continue;
    }
    pending.clear();
    lines.push_back(line);
  }
  // The text ended on a continued line; what was gathered is still read.
  if (!pending.empty()) lines.push_back(pending);

  std::vector<RegFileChange> parsed;
  bool inKey = false;
  RegistryHive hive = RegistryHive::LocalMachine;
  std::string key;
  size_t number = 0;
  for (const std::string& line : lines) {
    ++number;
    auto fail = [&](const char* why) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == ';') continue;
    // The search found a character that is not blank, so body stays non-empty after trimming and
    // body[0] and body.back() are valid.
    std::string body = line.substr(start);
    while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.pop_back();
    // A header is passed over only until the first section has been read; after that the same text
    // is refused.
    if (number == 1 || (parsed.empty() && !inKey)) {
      if (body == "Windows Registry Editor Version 5.00" || body == "REGEDIT4") continue;
    }
    if (body[0] == '[') {
      // This also stops a lone "[", for which the size minus 2 below would wrap round.
      if (body.back() != ']') return fail("unclosed key");
      std::string path = body.substr(1, body.size() - 2);
      bool remove = !path.empty() && path[0] == '-';
      if (remove) path.erase(0, 1);
      size_t slash = path.find('\\');
      if (!HiveOf(path.substr(0, slash), hive)) return fail("unknown hive");
      // A path with no backslash names just a hive and gives an empty key. It is refused below, so
      // that a file cannot create or delete a hive's root.
      key = compat::RegistryHiveData::NormalisePath(slash == std::string::npos ? std::string() : path.substr(slash + 1));
      if (key.empty()) return fail("a whole hive");
      if (key.size() > compat::kRegistryMaxKeyPath) return fail("key too long");
      RegFileChange change;
      change.kind = remove ? RegFileChange::Kind::DeleteTree : RegFileChange::Kind::CreateKey;
      change.hive = hive;
      change.key = key;
      parsed.push_back(std::move(change));
      // A removed key takes no values: a value line after it fails until another section opens a
      // key.
      inKey = !remove;
      continue;
    }
    if (!inKey) return fail("value outside a key");
    RegFileChange change;
    change.hive = hive;
    change.key = key;
    size_t at = 0;
    // "@" stands for the key's default value, whose name stays empty.
    if (body[0] == '@') {
      at = 1;
    } else if (!ReadQuoted(body, at, change.name)) {
      return fail("bad value name");
    }
    if (change.name.size() > compat::kRegistryMaxValueName) return fail("value name too long");
    // The "=" must follow the name directly. For "Path"="x", ReadQuoted leaves at on 6, which is
    // the "=".
    if (at >= body.size() || body[at] != '=') return fail("no '='");
    if (!ReadData(body.substr(at + 1), change)) return fail("bad value data");
    parsed.push_back(std::move(change));
  }
  // Reached only when no line failed; until here the caller's list is as it was.
  changes = std::move(parsed);
  error.clear();
  return true;
}

bool ApplyRegFileChanges(const std::vector<RegFileChange>& changes, bool removal) {
  // The pointers refer into changes, which outlives them. Within a hive the order of the file is
  // kept, so a later line can override an earlier one.
  std::map<RegistryHive, std::vector<const RegFileChange*>> byHive;
  for (const RegFileChange& change : changes) byHive[change.hive].push_back(&change);
  bool ok = true;
  for (const auto& entry : byHive) {
    const std::vector<const RegFileChange*>& list = entry.second;
    // The edit stands before "&& ok", so a hive that fails does not keep the remaining ones from
    // being tried, though the result stays false.
    ok = compat::RegistryStore::Edit(entry.first, [&](compat::RegistryHiveData& data) {
      for (const RegFileChange* change : list) {
        switch (change->kind) {
          case RegFileChange::Kind::CreateKey:
            // Under removal a section creates nothing; its key is looked at again after the loop.
            // Returning false ends this hive's list at once.
            if (!removal && !data.CreateKey(change->key)) return false;
            break;
          case RegFileChange::Kind::DeleteTree:
            // Deletions do not fail the edit, whatever they find.
            data.DeleteTree(change->key);
            break;
          case RegFileChange::Kind::SetValue:
            // Runs under removal as well, and a value set here can then keep its key from being
            // deleted below.
            if (!data.SetValue(change->key, change->name, change->value)) return false;
            break;
          case RegFileChange::Kind::DeleteValue:
            data.DeleteValue(change->key, change->name);
            break;
        }
      }
      if (removal) {
        // Deepest first, so a parent emptied by its child's removal goes too.
        std::vector<std::string> keys;
        for (const RegFileChange* change : list) {
          if (change->kind == RegFileChange::Kind::CreateKey) keys.push_back(change->key);
        }
        // Depth is the number of backslashes: A\B\C, with two, comes before A\B, with one.
        std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
          return std::count(a.begin(), a.end(), '\\') > std::count(b.begin(), b.end(), '\\');
        });
        for (const std::string& path : keys) {
          // Only keys with a section of their own in the file are considered. One that is already
          // gone, or that still holds values, is left as it is.
          auto key = data.Keys().find(compat::RegistryHiveData::Fold(path));
          if (key != data.Keys().end() && key->second.values.empty()) data.DeleteKey(path);
        }
      }
      return true;
    }) && ok;
  }
  return ok;
}
