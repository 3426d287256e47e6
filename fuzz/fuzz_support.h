// What the fuzz harnesses share: a scratch folder, whole-file helpers, the
// layout of inputs that stand for several files, and the report of a broken
// invariant.
//
// A harness is a function that takes one input, runs a part of the program on
// it and checks what came out. It returns 0, or 1 when an invariant failed
// (after saying which on standard error). The libFuzzer entry (fuzz_entry.cpp)
// aborts on 1, so that libFuzzer keeps the input; the regression tests
// (tests/fuzz/) expect 0.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The harnesses, one per target.
int FuzzConfig(const uint8_t* data, size_t size);
int FuzzCompactor(const uint8_t* data, size_t size);
int FuzzSquishLink(const uint8_t* data, size_t size);
int FuzzMsgFolder(const uint8_t* data, size_t size);
int FuzzJamLink(const uint8_t* data, size_t size);
int FuzzJamCompactor(const uint8_t* data, size_t size);

// A folder of this process's own, made on first use under $TMPDIR (or /tmp)
// and removed when the process exits. Harnesses use fixed names inside it.
const std::string& ScratchDir();

// Writes, reads and removes whole files; a write that fails aborts, since the
// harness would otherwise test something else than the input. Reading
// anything but a plain file gives no bytes.
void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadWholeFile(const std::string& path);
void RemoveAll(const std::string& path);

// A log stream that discards what it is given (the formatting still runs).
FILE* DiscardLog();

// Says on standard error which invariant failed and returns 1.
int Broken(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What stands at a file's name in the folder of a harness.
enum FileKind { KIND_FILE, KIND_ABSENT, KIND_FIFO, KIND_FOLDER };

// Puts `bytes` at `path` as a file, or makes it a named pipe or a folder, or
// removes whatever is there.
void PlaceFile(const std::string& path, FileKind kind, const std::vector<uint8_t>& bytes);

// Input of the Squish link target: the files of a base, each a 4-byte
// little-endian word and the bytes it counts (its low 30 bits, cut to what
// the input still holds): the data file, the index, and the temporary data
// file and index that a pack may have left behind. Bit 31 of the first word
// links with -s. Of the others, bits 31-30 give the kind of file: 00 a file,
// 10 none (also when the input ends before the word), 01 a named pipe, 11 a
// folder.
struct SquishInput {
  std::vector<uint8_t> data, index, temp_data, temp_index;
  bool fast = false;
  FileKind index_kind = KIND_ABSENT, temp_data_kind = KIND_ABSENT, temp_index_kind = KIND_ABSENT;
};
SquishInput SplitSquishInput(const uint8_t* bytes, size_t size);
std::vector<uint8_t> JoinSquishInput(const SquishInput& input);

// Input of the JAM link and JAM compactor targets: the files of a base, each a part as in a
// Squish input: the header file (bit 31 of its word links with -s), the
// index and the text file, these two of any kind (bits 31-30 as above).
struct JamInput {
  std::vector<uint8_t> jhr, jdx, jdt;
  bool fast = false;
  FileKind jdx_kind = KIND_ABSENT, jdt_kind = KIND_ABSENT;
};
JamInput SplitJamInput(const uint8_t* bytes, size_t size);
std::vector<uint8_t> JoinJamInput(const JamInput& input);

// Input of the *.MSG folder target: up to MSG_INPUT_MAX_FILES parts separated
// by MSG_INPUT_SEPARATOR. Each part is a file: its first byte picks the form
// of the name (MsgInputName), its second byte the number in it, and the rest
// is the file's content. A part shorter than 2 bytes is passed over. Bit 7 of
// the first part's first byte links with -s.
const char MSG_INPUT_SEPARATOR[] = "\n--\n";
const size_t MSG_INPUT_SEPARATOR_LEN = 4;
const size_t MSG_INPUT_MAX_FILES = 16;
struct MsgInputFile {
  uint8_t style;   // see MsgInputName
  uint8_t number;
  std::vector<uint8_t> content;
};
std::vector<MsgInputFile> SplitMsgInput(const uint8_t* bytes, size_t size);
std::vector<uint8_t> JoinMsgInput(const std::vector<MsgInputFile>& files);

// The file name that a part stands for, and what is to stand there (a file,
// a folder or a named pipe). The forms (style modulo MSG_NAME_STYLES) are:
// "N.MSG", "N.msg", "0N.MSG", "N.mSg", "NOTESN.MSG", N + 65535 (beyond the
// 16-bit link fields), "Na.MSG", "+N.MSG", N + 4294967040 (at and beyond 32
// bits), " N.MSG", a folder "N.MSG", ".N.MSG" (hidden), "-N.MSG" and a named
// pipe "N.MSG"; N is number + 1.
const int MSG_NAME_STYLES = 14;
std::string MsgInputName(uint8_t style, uint8_t number, FileKind* kind);

// Input of the configuration target. An input that holds a NUL byte is a
// binary configuration file. One that holds none is a text configuration of
// up to CONFIG_TEXT_FILES files separated by MSG_INPUT_SEPARATOR, written to
// kConfigTextNames in the harness's folder (its current folder while it
// runs): the main file, then files that it may include, by these names or
// ("c.cfg" from "sub/b.cfg") from the including file's folder.
const size_t CONFIG_TEXT_FILES = 4;
extern const char* const kConfigTextNames[CONFIG_TEXT_FILES];
std::vector<std::string> SplitConfigText(const uint8_t* bytes, size_t size);
std::vector<uint8_t> JoinConfigText(const std::vector<std::string>& files);

#endif  // FUZZ_FUZZ_SUPPORT_H_
