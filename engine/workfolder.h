// Work folders under the work root.
#pragma once

#include <string>

namespace avcore {

// Creates a new work folder "<work root>/<27 characters>" (local time to the
// millisecond and the work-folder counter) and puts its path in `folder`. False when it
// could not be created within a few seconds.
bool CreateWorkFolder(std::string& folder);

// A name as CreateWorkFolder gives, for content that is only held in memory: the
// counter moves on, nothing is created.
std::string WorkFolderName();

// True once for a folder that CreateWorkFolder made and that has not been asked about
// since: it is still empty unless the caller wrote into it. (Saves listing a folder that
// is known to be empty.)
bool TakeFreshWorkFolder(const std::string& folder);

// Removes a work folder and whatever it still holds, retrying every 100 ms. An empty
// folder may instead be kept under a spare name for the next CreateWorkFolder, until
// RemoveSpareFolders.
void RemoveWorkFolder(const std::string& folder);
bool HaveSpareFolders();
void RemoveSpareFolders();

// Deletes everything inside `folder` but keeps the folder itself (the work root at
// start and shutdown).
void EmptyFolder(const std::string& folder);

}  // namespace avcore
