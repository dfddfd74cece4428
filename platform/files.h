// The file-system calls that whole-file output and record appends need and
// that differ between the systems: creating a file that must not exist yet,
// renaming over an existing file, cutting a file back, pushing written data
// to the disk, and binary standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Whether path names something, and whether that is a folder.
bool fileExists(const std::string& path, bool* folder);

// Creates path for writing in binary mode; fails (errno EEXIST) when it
// exists already. Null with errno set on failure.
std::FILE* fileCreateNew(const std::string& path);

// Renames from to to in one step. With replace, an existing to is replaced
// (readers see the old file or the new one, never neither); without it, an
// existing to makes it fail with errno EEXIST. False with errno set.
bool fileRename(const std::string& from, const std::string& to, bool replace);

// Cuts an open file back to length bytes.
bool fileTruncate(std::FILE* file, std::uint64_t length);

// Holds an advisory lock of the open file against other processes (and
// other opens of it) until fileUnlock, waiting for it: appends from several
// programs to one file take turns. False with errno set.
bool fileLock(std::FILE* file);
void fileUnlock(std::FILE* file);

// The file's current size.
bool fileSize(std::FILE* file, std::uint64_t* size);

// Writes the stream's buffer out and asks the system to put the file's data
// on the disk. A device or pipe that cannot be synchronised is not an error.
bool fileSync(std::FILE* file);

// Puts the folder's entries (a rename into it) on the disk, where the system
// allows it; never fails the caller.
void folderSync(const std::string& folder);

// Standard output as a byte stream (no line-end translation).
void stdoutBinary();

// A write past the system's file-size limit fails with an error (EFBIG)
// instead of ending the process, so that the failure is reported.
void fileSizeLimitAsError();

// This process's id, to make temporary names that no other process uses.
unsigned long processId();
