/*
 * Looks for telling calls in script or HTML text and carves scripts, number arrays, frames and
 * link addresses out of it as named objects for a sink. UnpackScriptText builds one ScriptText,
 * which records the first place of each searched word in a single pass, and hands it to two checks
 * and then to the extractors. A missing word ends its step before the lower-case copy is needed.
 * Matching uses that copy, whose offsets equal those of the original, from which scripts, frames
 * and addresses are cut. Output goes through ScriptCarver::Put, which applies the size limit.
 */
#include "engine/unscript.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace avcore {

namespace {

constexpr size_t npos = std::string_view::npos;

// The words as ScriptWord numbers them.
constexpr std::string_view kWords[kScriptWords] = {
    ".regwrite", ".run", "<script", "array(", "<iframe", "<a", "<map", "<object", "://", "begin ", "begin-base64 ",
};

// Changes ASCII letters only and leaves bytes from 0x80 up as they are, so the result does not
// depend on the locale and a lowered text keeps its length and offsets.
inline unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Compares case exactly, so callers pass text that is already in lower case.
bool Has(std::string_view text, std::string_view pattern) { return FindIn(text, pattern) != npos; }

size_t CountOf(std::string_view text, char c) { return size_t(std::count(text.begin(), text.end(), c)); }

std::string Name(const char* kind, int number) { return kind + std::to_string(number); }

// Block 0 with number 2 gives, for example, "un_varscript0_2".
std::string Name(const char* kind, int block, int number) {
  return kind + std::to_string(block) + "_" + std::to_string(number);
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// The characters in front of a registry or run argument that are not part of it.
bool IsArgumentLead(char c) { return c == ' ' || c == '"' || c == '\'' || c == '('; }

// Start of the argument after a call's name, or npos when the character after the name
// does not open an argument.
size_t ArgumentStart(std::string_view text, size_t afterName, std::string_view openers) {
  // A name that ends the text has no character after it and so opens no argument.
  if (afterName >= text.size() || openers.find(text[afterName]) == npos) return npos;
  // Starts at the opener itself. A line break opens an argument but is no lead character, so it
  // stays at the front; this does no harm, since the argument is searched and not compared from
  // its start.
  size_t s = afterName;
  while (s < text.size() && IsArgumentLead(text[s])) ++s;
  return s;
}

bool RegistryKeyHit(std::string_view a) {
  // More than four "+" means a key put together from at least six pieces, which counts as a hit
  // without knowing what the pieces say.
  if (CountOf(a, '+') > 4) return true;
  const bool microsoft = Has(a, "microsoft\\");
  if (Has(a, "shell\\")) {
    if (microsoft && Has(a, "explorer\\")) return true;
    // A handler's open command counts for any file type except when "vbsfile" occurs in the
    // argument.
    if (Has(a, "open\\") && Has(a, "command\\") && !Has(a, "vbsfile")) return true;
  }
  if (microsoft) {
    if (Has(a, "internet settings\\")) return true;
    // "run\" does not occur inside "runonce\", so both names are tested. The backslashes make each
    // name a full key part at its end.
    if (Has(a, "windows\\") && Has(a, "currentversion\\") && (Has(a, "runonce\\") || Has(a, "run\\")))
      return true;
    if (Has(a, "windows scripting host\\") && Has(a, "settings\\")) return true;
  }
  return false;
}

bool RunCommandHit(std::string_view a) {
  if (CountOf(a, '+') > 4) return true;
  // Matches anywhere in the argument and needs no shell name or switch beside it.
  if (Has(a, "format ")) return true;
  const bool shell = Has(a, "cmd ") || Has(a, "command ") || Has(a, "command.com ");
  return shell && Has(a, "/c ") && !Has(a, " | ");
}

bool ScriptWorthCarving(std::string_view block) {
  // These three are tested first, so a block with ".replace(" is carved even if it also holds
  // "://", which would rule it out on the next line.
  if (Has(block, ".substr(") || Has(block, ".replace(") || Has(block, "src=")) return true;
  if (Has(block, "://") || Has(block, "navigator.")) return false;
  for (const char* word : {"function", "unescape", "document.write", "jscript.encode", "exestring", "execute"})
    if (Has(block, word)) return true;
  return false;
}

// An address from its "://" at `at` up to the first ">", double quote, "?" or space
// before `end`.
std::string_view CutAddress(std::string_view text, size_t at, size_t end) {
  // `at` must not lie beyond `end`, since the difference is unsigned.
  std::string_view span = text.substr(at, end - at);
  // If none of the end characters occurs, find_first_of returns npos and the whole span is kept.
  return span.substr(0, span.find_first_of(">\"? "));
}

// The address with a host of more than two "." cut right after its third ".", when a
// path follows the host.
bool ShortenHost(std::string_view address, std::string& out) {
  // Skips the "://" itself, so the slash found is the one that ends the host.
  const size_t slash = address.find('/', 3);
  if (slash == npos) return false;
  const std::string_view host = address.substr(3, slash - 3);
  if (CountOf(host, '.') <= 2) return false;
  size_t cut = 0;
  for (int dots = 0; dots < 3; ++cut)
    if (host[cut] == '.') ++dots;
  out.assign(address.substr(0, 3 + cut));
  out.append(address.substr(slash));
  return true;
}

// A tag opener such as "<a" that counts only when CR, LF or a space follows it (in
// the lower-case text).
size_t FindTag(const ScriptText& st, ScriptWord opener, size_t from) {
  const std::string_view text = st.text;  // CR, LF and space have no case
  for (;;) {
    const size_t t = st.Find(opener, from);
    if (t == npos) return npos;
    const size_t next = t + kWords[opener].size();
    // The opener ends the text, so no later one can follow and the search is over.
    if (next >= text.size()) return npos;
    const char c = text[next];
    if (c == '\r' || c == '\n' || c == ' ') return t;
    // Steps on by one character only, since the rejected opener may be the start of a longer tag
    // name such as "<area" with a real tag after it.
    from = t + 1;
  }
}

// The pieces of an assembled value joined as the assemblers read them.
std::string JoinPieces(std::string_view value) {
  std::string out;
  size_t i = 0;
  for (;;) {
    // Splits at each "+", also at one inside quotes, since quoting is looked at only afterwards
    // within a piece.
    const size_t plus = value.find('+', i);
    std::string_view piece = value.substr(i, plus == npos ? npos : plus - i);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    const size_t sub = piece.find(".substr(");
    if (sub != npos) {
      // The substring is counted from after the opening quote, but the closing quote and the call
      // remain part of the piece and can be copied when the length reaches that far.
      std::string_view self = piece;
      if (!self.empty() && self.front() == '"') self.remove_prefix(1);
      const int32_t a = AtoiOf(piece.substr(sub + 8));
      const size_t comma = piece.find(',', sub + 8);
      // Without a second number the length is 0, and the piece adds nothing.
      const int32_t b = comma == npos ? 0 : AtoiOf(piece.substr(comma + 1));
      // The start must lie inside the piece, or substr would throw; a length beyond the end is
      // clipped. For "zzpage.html" with 2 and 9 this appends "page.html".
      if (a >= 0 && b > 0 && size_t(a) < self.size()) out.append(self.substr(size_t(a), size_t(b)));
    } else if (!piece.empty() && piece.front() == '"') {
      // Takes the text up to the closing quote and ignores what follows, such as the ")" of a
      // call. Without a closing quote the rest of the piece is used.
      const size_t q = piece.find('"', 1);
      out.append(piece.substr(1, q == npos ? npos : q - 1));
    } else {
      out.append(piece);
    }
    if (plus == npos) break;
    i = plus + 1;
  }
  return out;
}

// The string and variable assemblers: one statement from `marker` to the next ";" at a
// time.
bool Assemble(std::string_view block, std::string_view marker, bool variable, const char* kind,
              int blockNumber, ScriptCarver& carver) {
  // Decided once for the whole block: the ".substr(" need not be in the statement that yields the
  // address.
  const bool substr = block.find(".substr(") != npos;
  bool redirect = false;
  int count = 0;
  size_t pos = 0;
  for (;;) {
    const size_t m = block.find(marker, pos);
    if (m == npos) break;
    const size_t semi = block.find(';', m + marker.size());
    // A last statement without ";" is not read and ends the loop.
    if (semi == npos) break;
    const std::string_view statement = block.substr(m, semi - m);
    pos = semi + 1;
    std::string_view value = statement.substr(marker.size());
    if (variable) {
      // The value starts after the first "=". A variable without one keeps the text after the
      // marker.
      const size_t eq = statement.find('=');
      if (eq != npos) value = statement.substr(eq + 1);
    }
    const std::string joined = JoinPieces(value);
    // A value that joins to nothing ends the work on this block, and later statements are not
    // looked at.
    if (joined.empty()) break;
    const size_t url = joined.find("://");
    // Past the limit nothing more is written, but the loop goes on because a later statement can
    // still set the redirect. A value without "://" is written as an empty object and keeps its
    // number.
    if (count < kMaxScriptObjects)
      carver.Put(Name(kind, blockNumber, count), url == npos ? std::string_view() : std::string_view(joined).substr(url));
    ++count;
    if (url != npos && substr) redirect = true;
  }
  return redirect;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Kept out of line: inlined into short views, it draws a false overflow warning on memmem.
[[gnu::noinline]] size_t FindIn(std::string_view text, std::string_view pattern, size_t from, size_t end) {
  // The order of these tests matters: `end` is first cut to the text, and `from` is compared with
  // it before the subtraction, which would wrap round for a start beyond the end.
  end = std::min(end, text.size());
  if (from > end || end - from < pattern.size()) return npos;
  if (pattern.empty()) return from;
  // memmem takes lengths, so zero bytes in the text do not stop the search.
  const void* hit = memmem(text.data() + from, end - from, pattern.data(), pattern.size());
  return hit ? size_t(static_cast<const char*>(hit) - text.data()) : npos;
}

namespace {

// Whether `word` (lower case) starts at `p` in a text of any case.
inline bool WordAt(const char* p, std::string_view word) {
  // Reads as many bytes as the word has; the caller checks that they exist.
  for (size_t k = 0; k < word.size(); ++k)
    if (Lower(static_cast<unsigned char>(p[k])) != static_cast<unsigned char>(word[k])) return false;
  return true;
}

// Records the words that start at `i` and were not met before; false once all are met.
inline bool NoteWordsAt(std::string_view s, size_t i, size_t* first, unsigned& left) {
  // Words are grouped by their first character, so that a place is compared only with those that
  // could start there.
  static constexpr ScriptWord kDot[] = {kWordRegWrite, kWordRun};
  static constexpr ScriptWord kAngle[] = {kWordScript, kWordIframe, kWordAnchor, kWordMap, kWordObject};
  static constexpr ScriptWord kColon[] = {kWordAddress};
  static constexpr ScriptWord kA[] = {kWordArray};
  static constexpr ScriptWord kB[] = {kWordBegin, kWordBeginBase64};
  const ScriptWord* words;
  size_t count;
  switch (Lower(static_cast<unsigned char>(s[i]))) {
    case '.': words = kDot, count = 2; break;
    case '<': words = kAngle, count = 5; break;
    case ':': words = kColon, count = 1; break;
    case 'a': words = kA, count = 1; break;
    case 'b': words = kB, count = 2; break;
    default: return true;
  }
  for (size_t k = 0; k < count; ++k) {
    const ScriptWord w = words[k];
    // Places are visited in rising order, so the first one recorded is the lowest and has to be
    // kept.
    if (first[w] != npos) continue;
    const std::string_view word = kWords[w];
    // The length test comes first, so WordAt does not read past the end when a word is cut short
    // there.
    if (s.size() - i >= word.size() && WordAt(s.data() + i, word)) {
      first[w] = i;
      --left;
    }
  }
  return left != 0;
}

// The first place of every word in `s`, in any case. Candidates are the places that
// start with ".", "<" or ":" (rare in plain text), "arr" or "beg"; sixteen places are
// tested at a time. A letter matches in either case once 0x20 is set in it: no other
// byte becomes a lower-case letter that way.
void FindFirstWords(std::string_view s, size_t* first) {
  for (size_t w = 0; w < kScriptWords; ++w) first[w] = npos;
  unsigned left = kScriptWords;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.'), angle = _mm_set1_epi8('<'), colon = _mm_set1_epi8(':');
  const __m128i a = _mm_set1_epi8('a'), b = _mm_set1_epi8('b'), e = _mm_set1_epi8('e');
  const __m128i r = _mm_set1_epi8('r'), g = _mm_set1_epi8('g');
  const __m128i caseBit = _mm_set1_epi8(0x20);
  // The three loads start at i, i + 1 and i + 2 and read 16 bytes each, so 18 bytes must remain.
  for (; i + 18 <= n; i += 16) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i f0 = _mm_or_si128(x0, caseBit);
    const __m128i f1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1)), caseBit);
    const __m128i f2 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2)), caseBit);
    // Compares the bytes without 0x20 set. With it, 0x0E would pass for "." and send needless
    // places to NoteWordsAt.
    const __m128i single = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x0, dot), _mm_cmpeq_epi8(x0, angle)),
                                        _mm_cmpeq_epi8(x0, colon));
    // Three letters in a row are demanded because "a" alone is far too common in text to be worth
    // a closer look.
    const __m128i arr =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(f0, a), _mm_cmpeq_epi8(f1, r)), _mm_cmpeq_epi8(f2, r));
    const __m128i beg =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(f0, b), _mm_cmpeq_epi8(f1, e)), _mm_cmpeq_epi8(f2, g));
    unsigned bits = unsigned(_mm_movemask_epi8(_mm_or_si128(single, _mm_or_si128(arr, beg))));
    // Takes the set bits from the lowest up, which keeps the rising order that NoteWordsAt relies
    // on. A word that runs past these sixteen bytes is still found, since it is compared in the
    // text itself.
    while (bits) {
      if (!NoteWordsAt(s, i + unsigned(std::countr_zero(bits)), first, left)) return;
      bits &= bits - 1;
    }
  }
#endif
  // Handles the last bytes, at most 17 after the fast loop, or the whole text where SSE2 is not
  // available.
  for (; i < n; ++i)
    if (!NoteWordsAt(s, i, first, left)) return;
}

}  // namespace

std::string_view ScriptWordText(ScriptWord word) { return kWords[word]; }

size_t ScriptText::Find(ScriptWord word, size_t from) const {
  const size_t f = first_[word];
  // The recorded place answers two cases without a search: the word is nowhere, or the caller
  // starts at or before its first place. Only later starts need the lower-case copy.
  if (f == npos || from <= f) return f;
  return FindIn(Lower(), kWords[word], from);
}

// The word positions are found here, but the lower-case copy is left until Lower is first called,
// so a text without the words never pays for it.
ScriptText::ScriptText(std::string_view original) : text(original) { FindFirstWords(text, first_); }

std::string_view ScriptText::Lower() const {
  // The copy is made once and handed out as a view, which stays good for as long as this object
  // lives. The first call fills members although the method is const.
  if (lowerBuffer_) return lower_;
  lowerBuffer_.reset(new char[text.size() + 1]);
  char* out = lowerBuffer_.get();
  const char* in = text.data();
  const size_t n = text.size();
  size_t i = 0;
  // Eight bytes at a time: a byte gets 0x20 added when its low seven bits lie in
  // 'A'..'Z' and its high bit is clear.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    // memcpy reads the eight bytes at any alignment.
    std::memcpy(&x, in + i, 8);
    const uint64_t low7 = x & ~kHigh;
    // Adding 0x3F sets a byte's high bit from "A" upwards, and 0x25 below sets it from above "Z".
    // The sums stay under 0x100, so no byte carries into its neighbour.
    const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
    const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;
    // Moves the high bit of each capital down to 0x20. "M" is 0x4D: 0x8C has the high bit, 0x72
    // does not, so it becomes 0x6D, "m".
    x |= ((atLeastA & ~aboveZ & ~x) & kHigh) >> 2;
    std::memcpy(out + i, &x, 8);
  }
  // The namespace is needed, because the plain name would mean this member function.
  for (; i < n; ++i) out[i] = char(avcore::Lower(static_cast<unsigned char>(in[i])));
  lower_ = std::string_view(out, n);
  return lower_;
}

// Follows atoi on a view that need not end in a zero byte: leading white space, one sign, then
// digits up to the first other character. No digits give 0.
int32_t AtoiOf(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // strtol saturates at the long range; atoi then keeps the low 32 bits.
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (saturated) continue;
    const int digit = text[i] - '0';
    // Tests before multiplying whether the next digit would pass the 64-bit limit, since signed
    // overflow is undefined.
    if (value > (INT64_MAX - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
  }
  int64_t result;
  if (saturated) result = negative ? INT64_MIN : INT64_MAX;
  else result = negative ? -value : value;
  // Keeps the low 32 bits: 4294967361 gives 65, the largest 64-bit value gives -1 and the smallest
  // gives 0.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(result)));
}

std::string JoinScriptLines(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  size_t i = 0;
  while (i < block.size()) {
    const char c = block[i];
    if (c == ' ' || c == '\t') {
      size_t j = i;
      while (j < block.size() && (block[j] == ' ' || block[j] == '\t')) ++j;
      // Blanks in front of a line break are dropped. Those at the end of the block or before other
      // text are kept, so the indent of the next line stays.
      if (j == block.size() || !IsLineBreak(block[j])) out.append(block.substr(i, j - i));
      i = j;
    } else {
      if (!IsLineBreak(c)) out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string UnescapePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Needs two hex digits inside the text. Otherwise only the "%" is dropped and the loop goes on
    // with the character after it, so "%zz" gives "zz".
    if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    }
  }
  return out;
}

void ScriptCarver::Put(const std::string& name, std::string_view bytes) {
  // Set before the size test, so an object that is too large to write still counts as carved.
  carved_ = true;
  if (Fits(bytes.size())) sink_.Object(name, bytes);
}

bool RegistryWriteCheck(const ScriptText& t) {
  if (t.Find(kWordRegWrite, 0) == npos) return false;
  const std::string_view text = t.Lower();
  size_t pos = 0;
  for (;;) {
    const size_t r = t.Find(kWordRegWrite, pos);
    if (r == npos) return false;
    // Nine is the length of ".regwrite". An opening parenthesis is not among the openers here,
    // unlike for ".run".
    const size_t s = ArgumentStart(text, r + 9, "\r\n \"");
    if (s == npos) {
      pos = r + 2;
      continue;
    }
    const size_t comma = text.find(',', s);
    // With no comma after this call there is none after a later one either, so the search can end.
    if (comma == npos) return false;
    if (RegistryKeyHit(text.substr(s, comma - s))) return true;
    // Goes on behind the first argument, so a harmless call does not hide a later one.
    pos = comma + 1;
  }
}

bool RunCommandCheck(const ScriptText& t) {
  if (t.Find(kWordRun, 0) == npos) return false;
  const std::string_view text = t.Lower();
  size_t pos = 0;
  for (;;) {
    const size_t r = t.Find(kWordRun, pos);
    if (r == npos) return false;
    // Four is the length of ".run". A longer name such as ".runner" fails here, because a letter
    // opens no argument.
    const size_t s = ArgumentStart(text, r + 4, "\r\n \"'(");
    if (s == npos) {
      pos = r + 2;
      continue;
    }
    const size_t end = text.find_first_of(",;)>", s);
    // None of the end characters follows, so no later argument could be closed either.
    if (end == npos) return false;
    if (RunCommandHit(text.substr(s, end - s))) return true;
    pos = end + 1;
  }
}

bool AssembleStrings(std::string_view block, int blockNumber, ScriptCarver& carver) {
  // The marker is in lower case, so the block has to be as well. The value begins after the "("
  // and includes the closing ")", which a quoted last piece leaves behind.
  return Assemble(block, "string(", false, "un_stringscript", blockNumber, carver);
}

bool AssembleVariables(std::string_view block, int blockNumber, ScriptCarver& carver) {
  return Assemble(block, "var ", true, "un_varscript", blockNumber, carver);
}

bool EvaluateReplace(std::string_view block, int blockNumber, ScriptCarver& carver) {
  bool redirect = false;
  int count = 0;
  size_t pos = 0;
  for (;;) {
    // Only values in single quotes directly after "=" are seen.
    const size_t q = block.find("='", pos);
    if (q == npos) break;
    const size_t semi = block.find(';', q + 2);
    if (semi == npos) break;
    const std::string_view statement = block.substr(q, semi - q);
    pos = semi + 1;
    const size_t call = statement.find(".replace(");
    if (call == npos) continue;
    const size_t g = statement.find("/g,", call + 9);
    if (g == npos) continue;
    bool filter[256] = {};
    // Starts behind the opening slash and stops before the closing one. The pattern is taken as a
    // set of characters, so "/ab/g" removes each "a" and each "b" and not just the pair.
    for (size_t i = call + 10; i < g; ++i) filter[static_cast<unsigned char>(statement[i])] = true;
    int replacement = -1;
    std::string_view quoted = statement.substr(g + 3);
    while (!quoted.empty() && quoted.front() == ' ') quoted.remove_prefix(1);
    // Two equal quotes mean an empty replacement and leave -1, which removes the characters.
    // Otherwise the first quoted character stands in for each of them.
    if (quoted.size() > 1 && (quoted[0] == '\'' || quoted[0] == '"') && quoted[1] != quoted[0])
      replacement = static_cast<unsigned char>(quoted[1]);
    std::string_view value = statement.substr(2);
    // The "='" has already been skipped, so an ordinary value runs to the end of the statement
    // with its closing quote and the call. It is cut at a quote only if it opens with a second
    // one.
    if (!value.empty() && value.front() == '\'') {
      value.remove_prefix(1);
      value = value.substr(0, value.find('\''));
    }
    std::string result;
    result.reserve(value.size());
    for (const char c : value) {
      if (!filter[static_cast<unsigned char>(c)]) result.push_back(c);
      else if (replacement >= 0) result.push_back(char(replacement));
    }
    // An emptied value takes no number and, unlike in Assemble, does not end the loop.
    if (result.empty()) continue;
    const size_t url = result.find("://");
    if (count < kMaxScriptObjects)
      carver.Put(Name("un_repscript", blockNumber, count),
                 url == npos ? std::string_view() : std::string_view(result).substr(url));
    ++count;
    if (url != npos) redirect = true;  // the statement holds ".replace("
  }
  return redirect;
}

bool EvaluateUnescape(std::string_view block, int blockNumber, ScriptCarver& carver) {
  static const std::string_view kMarkers[2][2] = {{"('%", "')"}, {"(\"%", "\")"}};
  bool redirect = false;
  // Shared by both marker passes, so names stay unique and the limit covers the two together.
  int count = 0;
  for (const auto& marker : kMarkers) {
    size_t pos = 0;
    for (;;) {
      const size_t o = block.find(marker[0], pos);
      if (o == npos) break;
      const size_t semi = block.find(';', o + marker[0].size());
      if (semi == npos) break;
      std::string_view statement = block.substr(o, semi - o);
      pos = semi + 1;
      // Cuts the statement at its closing quote and parenthesis; if they are missing, the whole
      // statement is decoded.
      statement = statement.substr(0, statement.find(marker[1]));
      const std::string decoded = UnescapePercent(statement);
      std::string_view object;
      const size_t url = decoded.find("://");
      if (url != npos) {
        object = std::string_view(decoded).substr(url);
        // The address ends at the first quote, blank, ")", ">" or line break, since the decoded
        // text may be markup around it.
        object = object.substr(0, object.find_first_of(std::string_view(" ')>\"\r\n", 7)));
      } else if (decoded.find(".write(") != npos) {
        redirect = true;
      }
      // Statements without an address are written too, as empty objects, and use up a number.
      if (count < kMaxScriptObjects) carver.Put(Name("un_escscript", blockNumber, count), object);
      ++count;
    }
  }
  return redirect;
}

bool ExtractScripts(const ScriptText& t, ScriptCarver& carver) {
  if (t.Find(kWordScript, 0) == npos) return false;
  const std::string_view lower = t.Lower();
  bool redirect = false;
  int counter = 0, written = 0;
  size_t pos = 0;
  while (written < kMaxScriptObjects) {
    const size_t start = t.Find(kWordScript, pos);
    if (start == npos) break;
    const size_t close = FindIn(lower, "</script>", start + 7);
    if (close == npos) break;
    pos = close + 9;
    // Counted before the block is judged, so the number tells the block's place among the complete
    // blocks in the text.
    const int number = counter++;
    if (!ScriptWorthCarving(lower.substr(start, pos - start))) continue;
    ++written;
    const std::string_view block = t.text.substr(start, pos - start);
    carver.Put(Name("un_script", number), block);
    std::string joined = JoinScriptLines(block);
    // Joining only removes characters, so a shorter result is the sign that it differs. An
    // unchanged block is not written twice.
    if (joined.size() < block.size()) carver.Put(Name("un_wspscript", number), joined);
    // Done in place after the sink has seen the joined form in its own case, so a sink that keeps
    // the bytes must copy them during the call.
    for (char& c : joined) c = char(Lower(static_cast<unsigned char>(c)));
    // Each evaluator only reads the block, so one lower-case copy serves all four.
    if (AssembleStrings(joined, number, carver)) redirect = true;
    if (AssembleVariables(joined, number, carver)) redirect = true;
    if (EvaluateReplace(joined, number, carver)) redirect = true;
    if (EvaluateUnescape(joined, number, carver)) redirect = true;
  }
  return redirect;
}

void ExtractArrays(const ScriptText& t, ScriptCarver& carver) {
  if (t.Find(kWordArray, 0) == npos) return;
  const std::string_view text = t.Lower();  // digits and commas only are read
  size_t pos = 0;
  for (int counter = 0; counter < kMaxScriptObjects; ++counter) {
    const size_t a = t.Find(kWordArray, pos);
    if (a == npos) break;
    const size_t start = a + 6;
    const size_t close = text.find(')', start);
    // Without a ")" the list runs to the end of the text, and the loop ends after this array.
    const std::string_view list = text.substr(start, close == npos ? npos : close - start);
    const std::string name = Name("un_array", counter);
    // There is one byte for each number, and one number more than commas, so the size is known
    // before any is read.
    const size_t numbers = list.empty() ? 0 : CountOf(list, ',') + 1;
    // Tested before decoding, so a huge list does not first fill a buffer that would then be
    // refused.
    if (!carver.Fits(numbers)) {
      carver.Put(name, std::string_view());  // too large to write; still carved
    } else {
      std::string bytes;
      bytes.reserve(numbers);
      for (size_t i = 0; i < list.size();) {
        const size_t comma = list.find(',', i);
        bytes.push_back(char(AtoiOf(list.substr(i, comma == npos ? npos : comma - i)) & 0xFF));
        if (comma == npos) break;
        i = comma + 1;
        // The loop would end here without the number after the last comma: "1,,2," gives 1, 0, 2
        // and this 0, four bytes as counted.
        if (i == list.size()) bytes.push_back(0);  // a trailing empty number
      }
      carver.Put(name, bytes);
    }
    if (close == npos) break;
    pos = close + 1;
  }
}

void ExtractIframes(const ScriptText& t, ScriptCarver& carver) {
  if (t.Find(kWordIframe, 0) == npos) return;
  const std::string_view lower = t.Lower();
  size_t pos = 0;
  int counter = 0, written = 0;
  while (written < kMaxScriptObjects) {
    const size_t start = t.Find(kWordIframe, pos);
    if (start == npos) break;
    const size_t close = FindIn(lower, "</iframe>", start + 7);
    if (close == npos) break;
    pos = close + 9;
    const int number = counter++;
    // Searches only this element, from its opener through its close. An empty one keeps its number
    // but takes none of the sixteen slots.
    if (FindIn(lower, "<iframe></iframe>", start, pos) != npos) continue;
    carver.Put(Name("un_iframe", number), t.text.substr(start, pos - start));
    ++written;
  }
}

void ExtractLinks(const ScriptText& t, ScriptCarver& carver) {
  if (t.Find(kWordAnchor, 0) == npos) {
    ExtractPlainLinks(t, carver);  // no anchor at all, so none with an address
    return;
  }
  const std::string_view lower = t.Lower();
  size_t pos = 0;
  int counter = 0, written = 0;
  std::string shortened;
  while (written < kMaxScriptObjects) {
    const size_t a = FindTag(t, kWordAnchor, pos);
    if (a == npos) break;
    const size_t gt = lower.find('>', a + 2);
    if (gt == npos) break;
    pos = gt + 1;
    const int number = counter++;
    // Looks no further than the tag's own ">", so an address in the link text does not count.
    const size_t url = FindIn(lower, "://", a, gt);
    if (url == npos) continue;
    const std::string_view address = CutAddress(t.text, url, gt);
    carver.Put(Name("un_alink", number), address);
    ++written;
    // Both forms carry the same number, which ties the shortened address to its full one.
    if (ShortenHost(address, shortened)) carver.Put(Name("un_a2link", number), shortened);
  }
  // Anchors were present but none held an address, so the text is treated as if it had no anchors.
  if (written == 0) ExtractPlainLinks(t, carver);
}

void ExtractPlainLinks(const ScriptText& t, ScriptCarver& carver) {
  const std::string_view text = t.text;  // "://" and its ends have no case
  size_t pos = 0;
  std::string shortened;
  for (int counter = 0; counter < kMaxScriptObjects; ++counter) {
    const size_t url = t.Find(kWordAddress, pos);
    if (url == npos) break;
    // Blanks, line breaks and a double quote end the run; CutAddress then shortens it further at
    // "?" or ">".
    size_t end = text.find_first_of(std::string_view(" \t\r\n\"", 5), url + 3);
    if (end == npos) end = text.size();
    pos = end;
    const std::string_view address = CutAddress(text, url, end);
    carver.Put(Name("un_plainlink", counter), address);
    if (ShortenHost(address, shortened)) carver.Put(Name("un_plain2link", counter), shortened);
  }
}

void ExtractMaps(const ScriptText& t, ScriptCarver& carver) {
  if (t.Find(kWordMap, 0) == npos) return;
  const std::string_view lower = t.Lower();
  size_t pos = 0;
  int counter = 0, written = 0;
  while (written < kMaxScriptObjects) {
    const size_t m = FindTag(t, kWordMap, pos);
    if (m == npos) break;
    const size_t close = FindIn(lower, "/map>", m + 4);
    if (close == npos) break;
    pos = close + 5;
    const int number = counter++;
    // Covers the whole element and not just its opening tag, because the addresses stand in the
    // area tags inside. The first one is taken.
    const size_t url = FindIn(lower, "://", m, pos);
    if (url == npos) continue;
    carver.Put(Name("un_maplink", number), CutAddress(t.text, url, pos));
    ++written;
  }
}

void ExtractObjects(const ScriptText& t, ScriptCarver& carver) {
  if (t.Find(kWordObject, 0) == npos) return;
  const std::string_view lower = t.Lower();
  size_t pos = 0;
  int counter = 0, written = 0;
  while (written < kMaxScriptObjects) {
    const size_t o = FindTag(t, kWordObject, pos);
    if (o == npos) break;
    const size_t gt = lower.find('>', o + 7);
    if (gt == npos) break;
    pos = gt + 1;
    const int number = counter++;
    // Limited to the opening tag, so addresses in nested tags are not taken for this object.
    const size_t url = FindIn(lower, "://", o, gt);
    if (url == npos) continue;
    carver.Put(Name("un_objlink", number), CutAddress(t.text, url, gt));
    ++written;
  }
}

namespace {

// The base64 plug-in's alphabet: letters of either case ("a".."z" once 0x20 is set in
// them), "/".."9" and "+".
inline bool IsBase64Byte(unsigned char c) {
  // Each range takes one comparison: a byte below the start wraps to a large unsigned number and
  // fails. The padding character "=" is not in the alphabet.
  return unsigned((c | 0x20) - 'a') <= unsigned('z' - 'a') || unsigned(c - '/') <= unsigned('9' - '/') || c == '+';
}

// Bit i set when byte i of the 64 at `p` is in the alphabet.
uint64_t AlphabetMask(const char* p) {
#if defined(__SSE2__)
  uint64_t mask = 0;
  const __m128i letterBase = _mm_set1_epi8('a'), letterSpan = _mm_set1_epi8('z' - 'a');
  const __m128i digitBase = _mm_set1_epi8('/'), digitSpan = _mm_set1_epi8('9' - '/');
  const __m128i plus = _mm_set1_epi8('+'), caseBit = _mm_set1_epi8(0x20);
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i l = _mm_sub_epi8(_mm_or_si128(x, caseBit), letterBase), d = _mm_sub_epi8(x, digitBase);
    // SSE2 has no unsigned "less or equal" for bytes. The smaller of value and span equals the
    // value exactly when the value lies within the span.
    const __m128i in = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(l, letterSpan), l), _mm_cmpeq_epi8(_mm_min_epu8(d, digitSpan), d)),
        _mm_cmpeq_epi8(x, plus));
    mask |= uint64_t(uint32_t(_mm_movemask_epi8(in)) & 0xFFFFu) << (16 * k);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= uint64_t(IsBase64Byte(static_cast<unsigned char>(p[i]))) << i;
  return mask;
#endif
}

// Whether the text holds a run of `kShortestRun` alphabet bytes, 64 bytes at a time.
bool HasAlphabetRun(std::string_view text) {
  constexpr unsigned kShortestRun = 14;
  unsigned carried = 0;  // alphabet bytes that ended the previous block
  size_t i = 0;
  for (; i + 64 <= text.size(); i += 64) {
    const uint64_t m = AlphabetMask(text.data() + i);
    // Catches a run across the boundary: four bytes at the end of the last block and ten at the
    // start of this one make fourteen.
    if (carried + unsigned(std::countr_one(m)) >= kShortestRun) return true;
    // Bit i of r14 set when bytes i..i+13 are all in the alphabet (within the block).
    const uint64_t r2 = m & (m >> 1), r4 = r2 & (r2 >> 2), r8 = r4 & (r4 >> 4);
    // A bit of r8 stands for eight alphabet bytes from there on. Joined with the bit six places
    // further it covers bytes i to i + 13, so starts 0 to 50 can fit in the block.
    if (r8 & (r8 >> 6) & (~uint64_t(0) >> 13)) return true;
    // Carries over the bytes that reach the block's upper end, or the whole block if it is
    // unbroken.
    carried = m == ~uint64_t(0) ? carried + 64 : unsigned(std::countl_one(m));
  }
  for (; i < text.size(); ++i) {
    // Goes on from the carried count, so a run that began in the last full block is still
    // completed here.
    carried = IsBase64Byte(static_cast<unsigned char>(text[i])) ? carried + 1 : 0;
    if (carried >= kShortestRun) return true;
  }
  return false;
}

}  // namespace

TextDecoderHints HintsForText(const ScriptText& t) {
  TextDecoderHints h;
  // Set by "begin " anywhere in the text, whatever stands before it.
  h.beginLine = t.Find(kWordBegin, 0) != npos;
  // The recorded word is asked first, so the scan for a run happens only when it is absent.
  h.base64 = t.Find(kWordBeginBase64, 0) != npos || HasAlphabetRun(t.text);
  return h;
}

ScriptFindings UnpackScriptText(std::string_view text, ScriptObjectSink& sink, uint64_t objectLimit,
                                TextDecoderHints* hints) {
  const ScriptText t(text);
  // A caller that does not want the hints passes null and saves the scan for alphabet runs.
  if (hints) *hints = HintsForText(t);
  ScriptCarver carver(sink, objectLimit);
  ScriptFindings f;
  // Each of these first looks for its word; one that is nowhere in the text ends at once.
  // Without any "<a" tag the links come from plain addresses.
  f.registry = RegistryWriteCheck(t);
  f.run = RunCommandCheck(t);
  f.redirect = ExtractScripts(t, carver);
  ExtractArrays(t, carver);
  ExtractIframes(t, carver);
  ExtractLinks(t, carver);
  ExtractMaps(t, carver);
  ExtractObjects(t, carver);
  // Read after the last extractor, since each of them can set it, even with an object too large to
  // write.
  f.carved = carver.carved();
  return f;
}

bool IsUncarvableObject(std::string_view path, std::string_view workRoot) {
  if (path.size() < workRoot.size()) return false;
  // The root is compared without regard to ASCII case, but the object names below must match
  // exactly.
  for (size_t i = 0; i < workRoot.size(); ++i)
    if (Lower(static_cast<unsigned char>(path[i])) != Lower(static_cast<unsigned char>(workRoot[i]))) return false;
  // Steps over a slash, a folder name of 27 characters and another slash. Only the distance
  // counts; the characters there are not tested.
  const size_t at = workRoot.size() + 29;
  if (path.size() <= at) return false;
  const std::string_view name = path.substr(at);
  // Only the start of the name is compared, so any number may follow. "un_wspscript3" does not
  // begin with "un_script" and is therefore carved again.
  for (const char* prefix : {"un_array", "un_script", "un_iframe", "un_alink", "un_plainlink", "un_maparea"})
    if (name.substr(0, std::strlen(prefix)) == prefix) return true;
  return false;
}

}  // namespace avcore
