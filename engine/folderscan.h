// Folder scans of work folders, result lists, and deletion with retry.
#pragma once

#include <string>
#include <vector>

namespace avcore {

// Deletions retry every 100 ms, but give up after this many attempts (about five
// seconds), so a file that cannot be deleted never stops the engine.
inline constexpr int kDeleteAttempts = 50;
inline constexpr int kRetryIntervalMs = 100;

// Scans every file of the folder tree one level deeper (white-list check, then
// GetCommpressType) and deletes it; sub-folders are scanned at the same depth and
// removed. Without a verdict buffer the folder is only emptied. Returns 1 when the tree
// held a file or the verdict is set at the end, else 0.
int ScanFolder(const std::string& folder, int executableFlag, int depth, char* verdict);

// Appends the result list of `workFolder` to the list of the top-level work folder that
// holds `source` (result-list mode, sources inside the work root only).
void MargeResult(const std::string& source, const std::string& workFolder, const char* verdict);

// De-duplicates and tidies the result list named by a "?" verdict.
void IgnoreResult(const char* verdict);

// The lines of a result list after de-duplication and tidying (each line with its "\n",
// as read).
std::vector<std::string> TidyResultLines(const std::vector<std::string>& lines);

// The result-list line of one finding: the name as the list shows it, a TAB, the path.
std::string ResultListLine(const char* detection, const std::string& relativePath);

// Length of the work root plus the separator and the 27 characters of a work folder name:
// paths inside a work folder continue at this position.
size_t TopLevelLength();

bool FileDelete(const std::string& path);
bool FolderDelete(const std::string& path);
void SubFolderDelete(const std::string& path);

// Deletes result lists in the work root that are older than `maxAgeSeconds` (the lists of
// earlier requests, which their clients have read by then).
void RemoveOldResultLists(int maxAgeSeconds);

}  // namespace avcore
