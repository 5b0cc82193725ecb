// The console's resources in English (1033) and Japanese (1041): every numbered
// message, and the captions and labels of its dialogs and pages. The language follows
// platform::UiLanguage() unless a caller names one.
#pragma once

#include <string>
#include <string_view>

namespace res {

inline constexpr int kEnglish = 1033;
inline constexpr int kJapanese = 1041;

// The language every later call uses by default (start-up sets it once).
void SetLanguage(int language);
int Language();

// Numbered message; "" for an unknown number.
const char* Message(int id, int language = 0);
// The message with its "%s" replaced by `arg` (the argument is inserted as text, never
// used as a format).
std::string FormatMessage(int id, std::string_view arg, int language = 0);
bool HasMessage(int id);

// Dialog and page texts by key ("142.1009", "sheet.ok"); the key itself when unknown.
const char* Text(std::string_view key, int language = 0);
bool HasText(std::string_view key);

// Every number and key, for checks that both languages are complete.
struct Entry {
  const char* key;
  const char* english;
  const char* japanese;
};
struct MessageEntry {
  int id;
  const char* english;
  const char* japanese;
};
const MessageEntry* Messages(size_t& count);
const Entry* Texts(size_t& count);

}  // namespace res
