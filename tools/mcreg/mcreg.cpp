// mcreg: the administrator's command line over the console's registry hive, in the
// forms of reg.exe (query, add, delete, export, import). The hive is
// $MAILCONSOLE_REGISTRY, or its default path.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/registry/regfile.h"
#include "platform/registry/registry.h"

namespace {

namespace reg = platform::registry;

constexpr char kUsage[] =
    "Usage:\n"
    "  mcreg query KEY [/v NAME | /ve] [/s]\n"
    "  mcreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  mcreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  mcreg export KEY FILE [/y]\n"
    "  mcreg import FILE\n"
    "\n"
    "KEY     a key of the machine hive, with or without the HKLM\\ root\n"
    "        (HKCR\\ for the classes root)\n"
    "TYPE    REG_SZ (default), REG_DWORD, REG_BINARY or REG_MULTI_SZ\n"
    "DATA    REG_DWORD: decimal or 0x hexadecimal; REG_BINARY: hex digits;\n"
    "        REG_MULTI_SZ: entries separated by \\0 (or by /s SEPARATOR)\n"
    "/f /y   do not ask before overwriting or deleting\n"
    "FILE    \"-\" for standard input or output\n"
    "\n"
    "The hive is $MAILCONSOLE_REGISTRY, by default\n"
    "  /var/lib/mailconsole/registry.db (root) or\n"
    "  ${XDG_STATE_HOME:-~/.local/state}/mailconsole/registry.db\n";

constexpr char kNotFound[] = "The system was unable to find the specified registry key or value.";
constexpr char kDone[] = "The operation completed successfully.";

int Error(const std::string& message) {
  fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

std::string Upper(std::string s) { return reg::FoldName(s); }

bool IsOption(const std::string& arg) {
  return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-');
}

// Options after the positional arguments; those that take a value take the next one.
struct Options {
  std::optional<std::string> v, t, d, s;
  bool ve = false, va = false, f = false, y = false, recurse = false;
};

bool ParseOptions(const std::vector<std::string>& args, size_t from, const std::string& allowed,
                  const std::string& withValue, Options& o, std::string& error) {
  for (size_t i = from; i < args.size(); ++i) {
    if (!IsOption(args[i])) {
      error = "Invalid syntax: unexpected \"" + args[i] + "\". Type \"mcreg /?\" for usage.";
      return false;
    }
    std::string name = Upper(args[i].substr(1));
    if (("|" + allowed + "|").find("|" + name + "|") == std::string::npos) {
      error = "Invalid syntax: unknown option " + args[i] + ". Type \"mcreg /?\" for usage.";
      return false;
    }
    std::optional<std::string> value;
    if (("|" + withValue + "|").find("|" + name + "|") != std::string::npos) {
      if (i + 1 >= args.size()) {
        error = "Invalid syntax: " + args[i] + " needs a value.";
        return false;
      }
      value = args[++i];
    }
    if (name == "V") o.v = value;
    else if (name == "T") o.t = value;
    else if (name == "D") o.d = value;
    else if (name == "S" && value) o.s = value;
    else if (name == "S") o.recurse = true;
    else if (name == "VE") o.ve = true;
    else if (name == "VA") o.va = true;
    else if (name == "F") o.f = true;
    else if (name == "Y") o.y = true;
  }
  if (o.v && o.ve) {
    error = "Invalid syntax: /v and /ve cannot be used together.";
    return false;
  }
  return true;
}

// Asks on the terminal (or whatever stdin is); anything but yes is no.
bool Confirm(const std::string& question) {
  printf("%s (Yes/No)? ", question.c_str());
  fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) answer.clear();
  std::string a = Upper(answer);
  return a == "Y" || a == "YES";
}

bool OpenHive(reg::Hive& hive, std::string& error) {
  if (hive.Open(reg::DefaultHivePath()) == reg::Status::kOk) return true;
  error = hive.LastError();
  return false;
}

bool ParseKey(const std::string& text, std::string& key, std::string& error) {
  std::string why;
  if (reg::ParseRootedKey(text, key, why)) return true;
  error = "Invalid key name \"" + text + "\": " + why + ".";
  return false;
}

const char* TypeName(uint32_t type) {
  static const char* const kNames[] = {
      "REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_DWORD_BIG_ENDIAN",
      "REG_LINK", "REG_MULTI_SZ", "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR",
      "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD"};
  return type < std::size(kNames) ? kNames[type] : "REG_UNKNOWN";
}

std::string HexUpper(std::string_view data) {
  std::string out;
  char buf[3];
  for (unsigned char c : data) {
    snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

std::string FormatData(const reg::Value& v) {
  uint32_t dword;
  switch (v.type) {
    case reg::kRegSz:
    case reg::kRegExpandSz:
      return v.data.substr(0, v.data.find('\0'));
    case reg::kRegDword:
      if (reg::DwordFromBytes(v.data, dword)) {
        char buf[16];
        snprintf(buf, sizeof buf, "0x%x", dword);
        return buf;
      }
      break;
    case reg::kRegMultiSz: {
      std::string text = v.data;
      while (!text.empty() && text.back() == '\0') text.pop_back();
      std::string out;
      for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    case 11:
      if (v.data.size() == 8) {
        uint64_t q = 0;
        for (int i = 7; i >= 0; --i) q = (q << 8) | uint8_t(v.data[size_t(i)]);
        char buf[24];
        snprintf(buf, sizeof buf, "0x%" PRIx64, q);
        return buf;
      }
      break;
  }
  return HexUpper(v.data);
}

std::string ValueLine(const reg::Value& v) {
  return "    " + (v.name.empty() ? std::string("(Default)") : v.name) + "    " + TypeName(v.type) +
         "    " + FormatData(v) + "\n";
}

// One key's block: a blank line, the key, its values (all, or the one named).
int QueryTree(reg::Hive& hive, const std::string& stored, const Options& o, bool recurse,
              std::string& out, int& matches) {
  std::vector<reg::Value> values;
  std::vector<std::string> subkeys;
  if (hive.EnumValues(stored, values) != reg::Status::kOk ||
      hive.EnumSubkeys(stored, subkeys) != reg::Status::kOk)
    return Error(hive.LastError());
  bool named = o.v || o.ve;
  std::string wanted = o.v ? Upper(*o.v) : "";
  std::string lines;
  for (const reg::Value& v : values)
    if (!named || Upper(v.name) == wanted) lines += ValueLine(v);
  if (!named || !lines.empty()) {
    out += "\n" + reg::RootedKeyName(stored) + "\n" + lines;
    if (!lines.empty()) ++matches;
  }
  for (const std::string& sub : subkeys) {
    std::string child = stored.empty() ? sub : stored + "\\" + sub;
    if (recurse) {
      if (int rc = QueryTree(hive, child, o, true, out, matches)) return rc;
    } else if (!named) {
      if (&sub == &subkeys.front()) out += "\n";
      out += reg::RootedKeyName(child) + "\n";
    }
  }
  return 0;
}

int Query(const std::vector<std::string>& args) {
  Options o;
  std::string error, key, stored;
  if (args.size() < 2) return Error("Invalid syntax: mcreg query KEY [/v NAME | /ve] [/s]");
  if (!ParseOptions(args, 2, "V|VE|S", "V", o, error) || !ParseKey(args[1], key, error))
    return Error(error);
  reg::Hive hive;
  if (!OpenHive(hive, error)) return Error(error);
  if (hive.KeyPath(key, stored) != reg::Status::kOk) return Error(kNotFound);
  std::string out;
  int matches = 0;
  if (int rc = QueryTree(hive, stored, o, o.recurse, out, matches)) return rc;
  bool named = o.v || o.ve;
  if (named && matches == 0) return Error(kNotFound);
  fputs(out.c_str(), stdout);
  if (named && o.recurse)
    printf("End of search: %d match(es) found.\n", matches);
  else
    fputs("\n", stdout);
  return 0;
}

bool ParseData(const std::string& type, const Options& o, uint32_t& typeNumber, std::string& data,
               std::string& error) {
  std::string text = o.d.value_or("");
  auto bad = [&](const char* what) {
    error = "Invalid data \"" + text + "\" for " + type + ": " + what + ".";
    return false;
  };
  if (type == "REG_SZ") {
    typeNumber = reg::kRegSz;
    data = text;
  } else if (type == "REG_DWORD") {
    typeNumber = reg::kRegDword;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                              std::string::npos)
      return bad("expected a decimal number or 0x and hex digits");
    errno = 0;
    unsigned long long v = strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || v > 0xFFFFFFFFull) return bad("larger than 0xffffffff");
    data = reg::DwordBytes(uint32_t(v));
  } else if (type == "REG_BINARY") {
    typeNumber = reg::kRegBinary;
    if (text.size() % 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return bad("expected an even number of hex digits");
    data.clear();
    for (size_t i = 0; i < text.size(); i += 2) data += char(std::stoi(text.substr(i, 2), nullptr, 16));
  } else if (type == "REG_MULTI_SZ") {
    typeNumber = reg::kRegMultiSz;
    // Entries separated by one NUL and no terminator, the console's own form.
    std::string sep = o.s.value_or("\\0");
    if (sep.empty()) return bad("the separator is empty");
    data.clear();
    for (size_t pos = 0;;) {
      size_t cut = text.find(sep, pos);
      data += text.substr(pos, cut == std::string::npos ? std::string::npos : cut - pos);
      if (cut == std::string::npos) break;
      data += '\0';
      pos = cut + sep.size();
    }
  } else {
    error = "Invalid type " + type + ". Valid types are REG_SZ, REG_DWORD, REG_BINARY and REG_MULTI_SZ.";
    return false;
  }
  return true;
}

int Add(const std::vector<std::string>& args) {
  Options o;
  std::string error, key;
  if (args.size() < 2) return Error("Invalid syntax: mcreg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]");
  if (!ParseOptions(args, 2, "V|VE|T|S|D|F", "V|T|S|D", o, error) || !ParseKey(args[1], key, error))
    return Error(error);
  if (key.empty()) return Error("Invalid key name: values cannot be added to the root.");
  bool withValue = o.v || o.ve;
  std::string name = o.v.value_or("");
  uint32_t type = 0;
  std::string data;
  if (withValue && !ParseData(Upper(o.t.value_or("REG_SZ")), o, type, data, error)) return Error(error);
  if (!withValue && (o.t || o.d)) return Error("Invalid syntax: /t and /d need /v NAME or /ve.");

  reg::Hive hive;
  if (!OpenHive(hive, error)) return Error(error);
  reg::Value existing;
  if (withValue && !o.f && hive.GetValue(key, name, existing) == reg::Status::kOk &&
      !Confirm("Value " + (name.empty() ? std::string("(Default)") : name) + " exists, overwrite")) {
    puts("The operation was cancelled.");
    return 1;
  }
  reg::Hive::Transaction change(hive);
  reg::Status st = change.status();
  if (st == reg::Status::kOk) st = hive.CreateKey(key);
  if (st == reg::Status::kOk && withValue) st = hive.SetValue(key, name, type, data);
  if (st == reg::Status::kOk) st = change.Commit();
  if (st != reg::Status::kOk) return Error(hive.LastError());
  puts(kDone);
  return 0;
}

int Delete(const std::vector<std::string>& args) {
  Options o;
  std::string error, key, stored;
  if (args.size() < 2) return Error("Invalid syntax: mcreg delete KEY [/v NAME | /ve | /va] [/f]");
  if (!ParseOptions(args, 2, "V|VE|VA|F", "V", o, error) || !ParseKey(args[1], key, error))
    return Error(error);
  reg::Hive hive;
  if (!OpenHive(hive, error)) return Error(error);
  if (hive.KeyPath(key, stored) != reg::Status::kOk) return Error(kNotFound);
  std::string shown = reg::RootedKeyName(stored);
  reg::Status st;
  if (o.v || o.ve) {
    std::string name = o.v.value_or("");
    reg::Value v;
    if (hive.GetValue(key, name, v) != reg::Status::kOk) return Error(kNotFound);
    if (!o.f && !Confirm("Delete the registry value " + (name.empty() ? "(Default)" : name))) {
      puts("The operation was cancelled.");
      return 1;
    }
    st = hive.DeleteValue(key, name);
  } else if (o.va) {
    if (!o.f && !Confirm("Delete all values under the registry key " + shown)) {
      puts("The operation was cancelled.");
      return 1;
    }
    std::vector<reg::Value> values;
    reg::Hive::Transaction change(hive);
    st = change.status();
    if (st == reg::Status::kOk) st = hive.EnumValues(key, values);
    for (const reg::Value& v : values)
      if (st == reg::Status::kOk) st = hive.DeleteValue(key, v.name);
    if (st == reg::Status::kOk) st = change.Commit();
  } else {
    if (key.empty()) return Error("Invalid key name: the root cannot be deleted.");
    if (!o.f && !Confirm("Delete the registry key " + shown)) {
      puts("The operation was cancelled.");
      return 1;
    }
    st = hive.DeleteKey(key);
  }
  if (st != reg::Status::kOk) return Error(hive.LastError());
  puts(kDone);
  return 0;
}

int Export(const std::vector<std::string>& args) {
  Options o;
  std::string error, key, text;
  if (args.size() < 3) return Error("Invalid syntax: mcreg export KEY FILE [/y]");
  if (!ParseOptions(args, 3, "Y", "", o, error) || !ParseKey(args[1], key, error)) return Error(error);
  const std::string& file = args[2];
  reg::Hive hive;
  if (!OpenHive(hive, error)) return Error(error);
  reg::Status st = reg::ExportKey(hive, key, text, error);
  if (st == reg::Status::kNotFound) return Error(kNotFound);
  if (st != reg::Status::kOk) return Error(error);
  if (file == "-") {
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (!o.y && access(file.c_str(), F_OK) == 0 &&
      !Confirm("File " + file + " already exists. Overwrite")) {
    puts("The operation was cancelled.");
    return 1;
  }
  // The export holds passwords: readable by its owner only.
  if (!platform::ReplaceFile(file, text, 0600))
    return Error("cannot write " + file + ": " + strerror(errno));
  puts(kDone);
  return 0;
}

int Import(const std::vector<std::string>& args) {
  Options o;
  std::string error;
  if (args.size() < 2) return Error("Invalid syntax: mcreg import FILE");
  if (!ParseOptions(args, 2, "", "", o, error)) return Error(error);
  const std::string& file = args[1];
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    FILE* in = fopen(file.c_str(), "rb");
    if (!in) return Error("cannot read " + file + ": " + strerror(errno));
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    bool failed = ferror(in);
    fclose(in);
    if (failed) return Error("cannot read " + file);
  }
  std::vector<reg::RegFileEntry> entries;
  if (!reg::ParseRegFile(text, entries, error)) return Error(file + ": " + error);
  reg::Hive hive;
  if (!OpenHive(hive, error)) return Error(error);
  if (reg::ApplyRegFile(hive, entries, error) != reg::Status::kOk)
    return Error(file + ": " + error + " (nothing was imported)");
  puts(kDone);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    fputs(kUsage, stderr);
    return 1;
  }
  std::string op = Upper(args[0]);
  if (op == "/?" || op == "-?" || op == "-H" || op == "--HELP") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (op == "QUERY") return Query(args);
  if (op == "ADD") return Add(args);
  if (op == "DELETE") return Delete(args);
  if (op == "EXPORT") return Export(args);
  if (op == "IMPORT") return Import(args);
  return Error("Invalid operation \"" + args[0] + "\". Type \"mcreg /?\" for usage.");
}
