// Script and HTML carving: the pieces of a text file that a digest of the whole file
// cannot catch (script blocks, links, strings assembled from pieces, escaped strings,
// arrays of character codes) become small "un_" objects of their own, and three
// heuristics look for autostart registry writes, destructive commands and redirects.
//
// Everything here works on text in memory and hands the objects to a sink, so the
// engine writes them into a work folder and tests and fuzzers keep them in memory.
// Searches ignore ASCII case; written pieces keep the case of the text, except the
// evaluators' objects, which come from a lower-case copy of their script block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace avcore {

// At most this many objects of one kind are written (script blocks, arrays, iframes,
// links, maps, objects; and each evaluator's objects within one script block).
inline constexpr int kMaxScriptObjects = 16;

// Receives the carved objects by file name ("un_script0", "un_alink3", ...).
class ScriptObjectSink {
 public:
  virtual ~ScriptObjectSink() = default;
  virtual void Object(const std::string& name, std::string_view bytes) = 0;
};

// Counts what was carved and keeps objects of `objectLimit` bytes or more away from the
// sink: the scan one level deeper passes over such files unread, so writing them would
// only fill the disk. They still count as carved.
class ScriptCarver {
 public:
  ScriptCarver(ScriptObjectSink& sink, uint64_t objectLimit) : sink_(sink), limit_(objectLimit) {}
  void Put(const std::string& name, std::string_view bytes);
  // Whether an object of this size would be written.
  bool Fits(uint64_t size) const { return size < limit_; }
  bool carved() const { return carved_; }

 private:
  ScriptObjectSink& sink_;
  uint64_t limit_;
  bool carved_ = false;
};

// What the checks and extractors of one text found.
struct ScriptFindings {
  bool registry = false;  // a registry write to an autostart or shell key
  bool run = false;       // a command run with "/c" or "format"
  bool redirect = false;  // an address assembled, filtered or written from pieces
  bool carved = false;    // at least one object
};

// The words that the checks, extractors and hints look for before anything else.
enum ScriptWord {
  kWordRegWrite,     // ".regwrite"
  kWordRun,          // ".run"
  kWordScript,       // "<script"
  kWordArray,        // "array("
  kWordIframe,       // "<iframe"
  kWordAnchor,       // "<a"
  kWordMap,          // "<map"
  kWordObject,       // "<object"
  kWordAddress,      // "://"
  kWordBegin,        // "begin "
  kWordBeginBase64,  // "begin-base64 "
  kScriptWords
};

// The word as searched for (lower case).
std::string_view ScriptWordText(ScriptWord word);

// A text and the lower-case copy (ASCII letters only) that every search runs on.
struct ScriptText {
  explicit ScriptText(std::string_view original);
  std::string_view text;  // as stored: written pieces come from here
  // The lower-case copy, the same length; made when first asked for.
  std::string_view Lower() const;

  // Where the word next starts in the lower-case copy at or after `from`; npos when it
  // does not. The first place of every word is found in one pass over the text when it
  // is made, so a word that is nowhere costs no search of its own, and a text without
  // any of the words needs no copy at all.
  size_t Find(ScriptWord word, size_t from) const;

 private:
  mutable std::unique_ptr<char[]> lowerBuffer_;
  mutable std::string_view lower_;
  size_t first_[kScriptWords];
};

// Whether the text decoders that follow the unpacker could find anything: base64 needs
// a run of at least 14 letters of its alphabet (a line of 16 with its padding, or a data
// URI's text) or a "begin-base64 " line; uuencode and xxencode need "begin " in any case.
// False only where the decoder would write nothing.
struct TextDecoderHints {
  bool base64 = true;
  bool beginLine = true;
};
TextDecoderHints HintsForText(const ScriptText& t);

// All checks and extractors in the engine's order: registry write, run command,
// scripts (with their evaluators), arrays, iframes, links (or plain links), maps,
// objects. With `hints`, also the text decoders' hints.
ScriptFindings UnpackScriptText(std::string_view text, ScriptObjectSink& sink, uint64_t objectLimit,
                                TextDecoderHints* hints = nullptr);

// The single steps, for tests and fuzzing.
bool RegistryWriteCheck(const ScriptText& t);
bool RunCommandCheck(const ScriptText& t);
// Returns the redirect flag of the evaluators.
bool ExtractScripts(const ScriptText& t, ScriptCarver& carver);
void ExtractArrays(const ScriptText& t, ScriptCarver& carver);
void ExtractIframes(const ScriptText& t, ScriptCarver& carver);
// Anchors; the plain-link extractor when no anchor address was written.
void ExtractLinks(const ScriptText& t, ScriptCarver& carver);
void ExtractPlainLinks(const ScriptText& t, ScriptCarver& carver);
void ExtractMaps(const ScriptText& t, ScriptCarver& carver);
void ExtractObjects(const ScriptText& t, ScriptCarver& carver);

// The evaluators over one script block (lower case, line breaks removed); `block` is
// the block number used in the object names. Each returns the redirect flag.
bool AssembleStrings(std::string_view block, int blockNumber, ScriptCarver& carver);
bool AssembleVariables(std::string_view block, int blockNumber, ScriptCarver& carver);
bool EvaluateReplace(std::string_view block, int blockNumber, ScriptCarver& carver);
bool EvaluateUnescape(std::string_view block, int blockNumber, ScriptCarver& carver);

// The block with every CR and LF removed together with the spaces and TABs in front of it.
std::string JoinScriptLines(std::string_view block);
// "%XX" becomes its byte; a "%" without two hexadecimal digits is dropped.
std::string UnescapePercent(std::string_view text);
// The value of a C atoi over text (leading white space, sign, digits; saturating as
// glibc's does before the cut to int).
int32_t AtoiOf(std::string_view text);

// Position of `pattern` in text[from, end); npos when missing.
size_t FindIn(std::string_view text, std::string_view pattern, size_t from = 0,
              size_t end = std::string_view::npos);

// True for a carved object that must not be carved again: a file directly inside a
// work folder of `workRoot` whose name starts with "un_array", "un_script",
// "un_iframe", "un_alink", "un_plainlink" or "un_maparea".
bool IsUncarvableObject(std::string_view path, std::string_view workRoot);

}  // namespace avcore
