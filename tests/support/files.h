// Whole-file helpers for tests and sample generators (no test framework).
#ifndef SUPPORT_FILES_H_
#define SUPPORT_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);

#endif  // SUPPORT_FILES_H_
