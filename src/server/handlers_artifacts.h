// The Markdown artifacts and agent settings files of the projects on this
// machine: the records the listing endpoints answer and the file-system
// steps that fill them. Projects come from the archive and from Claude
// Code's project folders; only directories that exist here count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlant::server {

// A project found on this machine: its name and absolute directory.
struct resolvedProject {
  std::string name;
  std::string dir;
};

struct artifactFile {
  std::string Name;  // "name": relative to the project directory
  std::string Path;  // "path": absolute, the key for reading the file
  int64_t Size = 0;  // "size"
};

struct artifactProject {
  std::string Name;  // "name"
  std::string Dir;   // "dir"
  std::vector<artifactFile> Files;
};

// A name of the form STEM.md whose stem is non-empty and holds only
// upper-case ASCII letters, digits, "_" and "-".
bool isAllCapsFilename(const std::string& name);
// The first working directory recorded in the ".jsonl" transcripts of a
// Claude Code project folder (name order), or "".
std::string cwdFromProjectDir(const std::string& dir);
// Appends the all-capitals Markdown files at the root of `dir`, other than
// the usual repository documents, sized without following links.
void discoverRootMdFiles(const std::string& dir, artifactProject* p);
// Appends every non-directory "*.md" entry directly in `dir`, named
// `prefix` + file name.
void discoverSubdirMdFiles(const std::string& dir, const std::string& prefix, artifactProject* p);
// Root files, agent definitions and skills of one project, in that order.
artifactProject listProjectArtifacts(const resolvedProject& rp);

}  // namespace quorlant::server
