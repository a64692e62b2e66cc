// Build-time resource tool.
//
//   quorvel_restool embed <type> <name> <input> <output.cpp>
//     Writes a C++ source that links the bytes of <input> into the program
//     as the resource <type>/<name>.
//
//   quorvel_restool strtable <input.txt> <output>
//     Turns a readable string table into the binary "STR0" layout:
//       "STR0", entry count (u32), entries sorted by code, each code (u32),
//       text offset from the start (u32), text length in UTF-16 units (u32),
//       then the texts in UTF-16 little-endian, in code order, unterminated.
//     The input is UTF-8, one entry per line: <code><TAB><text>. The code is
//     decimal or 0x-hexadecimal; the text may hold \n, \r, \t and \\ (any
//     other backslash stands for itself). Blank lines and lines starting with
//     '#' are skipped. Duplicate codes and invalid UTF-8 are errors.
//
// Errors go to stderr as "<file>:<line>: <message>" and exit with status 1.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& message) {
  std::cerr << "quorvel_restool: " << message << "\n";
  std::exit(1);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::string temp = path + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) Die("cannot write " + temp);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) Die("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) Die("cannot write " + path);
}

std::string CString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int Embed(const std::string& type, const std::string& name, const std::string& input, const std::string& output) {
  std::string data = ReadAll(input);
  std::string src;
  src += "// Generated from " + input + "; do not edit.\n";
  src += "#include \"platform/rtl/resources.h\"\n\nnamespace {\n";
  src += "alignas(8) const Byte kData[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) src += "\n   ";
    src += " " + std::to_string(static_cast<unsigned char>(data[i])) + ",";
  }
  if (data.empty()) src += "0";
  src += "\n};\n";
  src += "const TResourceRegistrar kRegistrar(" + CString(type) + ", " + CString(name) + ", kData, " +
         std::to_string(data.size()) + "u);\n";
  src += "}  // namespace\n";
  WriteAll(output, src);
  return 0;
}

// Decodes UTF-8 into UTF-16 units; false on malformed input.
bool Utf8ToUtf16(const std::string& s, std::u16string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n') { out += '\n'; ++i; continue; }
      if (n == 'r') { out += '\r'; ++i; continue; }
      if (n == 't') { out += '\t'; ++i; continue; }
      if (n == '\\') { out += '\\'; ++i; continue; }
    }
    out += s[i];
  }
  return out;
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

int StringTable(const std::string& input, const std::string& output) {
  std::string text = ReadAll(input);
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::map<uint32_t, std::u16string> entries;
  std::istringstream lines(text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& msg) { Die(input + ":" + std::to_string(lineNo) + ": " + msg); };
  while (std::getline(lines, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) fail("expected <code><TAB><text>");
    std::string codeText = line.substr(0, tab);
    if (codeText.empty()) fail("missing code");
    int base = 10;
    std::string digits = codeText;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits = digits.substr(2);
    }
    if (digits.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
      fail("bad code '" + codeText + "'");
    errno = 0;
    unsigned long long code = std::strtoull(digits.c_str(), nullptr, base);
    if (errno != 0 || code > 0xFFFFFFFFull) fail("code out of range '" + codeText + "'");
    std::u16string utf16;
    if (!Utf8ToUtf16(Unescape(line.substr(tab + 1)), utf16)) fail("text is not valid UTF-8");
    if (!entries.emplace(static_cast<uint32_t>(code), std::move(utf16)).second)
      fail("duplicate code " + std::to_string(code));
  }

  std::string out = "STR0";
  PutU32(out, static_cast<uint32_t>(entries.size()));
  uint64_t offset = 8 + 12 * static_cast<uint64_t>(entries.size());
  for (const auto& [code, str] : entries) {
    if (offset > 0xFFFFFFFFull) Die(input + ": table too large");
    PutU32(out, code);
    PutU32(out, static_cast<uint32_t>(offset));
    PutU32(out, static_cast<uint32_t>(str.size()));
    offset += 2 * static_cast<uint64_t>(str.size());
  }
  for (const auto& [code, str] : entries)
    for (char16_t u : str) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    }
  WriteAll(output, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "embed") return Embed(args[1], args[2], args[3], args[4]);
  if (args.size() == 3 && args[0] == "strtable") return StringTable(args[1], args[2]);
  Die("usage: quorvel_restool embed <type> <name> <input> <output.cpp> | strtable <input.txt> <output>");
}
