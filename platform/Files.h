// File-system services of the platform: directory search with wildcards, durable writes,
// exclusive appends, whole-file reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Files {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Names (without folder) of the entries that match a path whose last component may hold the
// wildcards "*" and "?" (matched without regard to case, as the Windows search does); "." and
// ".." are never listed. A path without wildcards lists its own name when it exists.
std::vector<std::string> Find(const std::string& pathMask);

// The folder part of a path, with its trailing separator ("" when there is none).
std::string FolderOf(const std::string& path);

// Forces a file's data (and its directory entry) to disk; false on any failure.
bool FlushToDisk(const std::string& path);

// Writes bytes to a file, appending or replacing, holding an exclusive lock against other
// writers while it writes; a file it creates is readable and writable by its owner only (0600,
// on Windows its owner, SYSTEM and the administrators). Throws std::runtime_error naming the
// file on failure.
void WriteLocked(const std::string& path, std::string_view bytes, bool append);

// Whole file, or throws std::runtime_error naming the file.
std::string ReadAll(const std::string& path);

// Replaces a file's content; throws std::runtime_error naming the file.
void WriteAll(const std::string& path, std::string_view bytes);

// Replaces a file so that a crash at any moment leaves either the old or the new content, both
// on disk: a temporary file beside it is written and forced to disk, renamed over the file, and
// the folder is forced to disk. The file is its owner's only, as with WriteLocked. Throws
// std::runtime_error naming the file on failure.
void WriteAtomic(const std::string& path, std::string_view bytes);

// Renames (moves within one file system) and forces both folders to disk; throws on failure.
void MoveDurable(const std::string& from, const std::string& to);
// Creates a new file readable and writable by its owner only (as with WriteLocked) and writes
// bytes to it.
// False, touching nothing, when a file of that name already exists; any other failure removes
// what was made and throws std::runtime_error naming the file.
bool CreateNew(const std::string& path, std::string_view bytes);

// Removes a file; true when the name no longer holds it: this call removed it, or no file had that
// name. False when it is still there: it could not be removed (a folder, no permission), or, on
// Windows, it was removed while another program holds it open, which keeps it visible until
// closed. A file another program creates under the name right after the removal is another file:
// it is left alone and does not make the removal fail.
bool RemoveFile(const std::string& path);

// Creates a folder and its missing parents; false on failure.
bool CreateFolders(const std::string& path);

bool IsFolder(const std::string& path);

}  // namespace Files
