// The tosser's configuration: its binary file, held whole and read only in
// memory, or a text configuration (config/fido_config.h), of which the area
// list is kept. A file that is not a binary configuration of CONFIG_REVISION
// and holds no NUL byte is read as text; any other file is taken as binary.
//
// Layout (little-endian): a fixed header of 4644 bytes (revision word at 0,
// node_count at 6, area_count at 8, the netmail path at 12, node_record_size at
// 4638, extension_size at 4640), then extension_size bytes of variable block,
// node_count node records, and area_count area records of 190 bytes each.
// Nothing else of the file is interpreted.
#ifndef CONFIG_CONFIG_IMAGE_H_
#define CONFIG_CONFIG_IMAGE_H_

#include <cstdint>
#include <cstdio>
#include <string>

const uint16_t CONFIG_REVISION = 6;
const uint32_t CONFIG_HEADER_SIZE = 4644;
const uint32_t AREA_RECORD_SIZE = 190;

// Offsets in the fixed header.
const uint32_t CFG_REVISION_OFS = 0;
const uint32_t CFG_NODE_COUNT_OFS = 6;
const uint32_t CFG_AREA_COUNT_OFS = 8;
const uint32_t CFG_NETMAIL_PATH_OFS = 12;
const uint32_t CFG_NODE_RECORD_SIZE_OFS = 4638;
const uint32_t CFG_EXTENSION_SIZE_OFS = 4640;

// Offsets in an area record.
const uint32_t AREA_NAME_OFS = 0;
const uint32_t AREA_STORAGE_OFS = 62;  // low four bits: the storage type
const uint32_t AREA_PATH_OFS = 82;

const int STORAGE_MSG = 1;     // a *.MSG folder
const int STORAGE_SQUISH = 2;  // a Squish base (path without extension)

// Results of LoadConfig; the run driver logs each with its own message.
const int CONFIG_LOADED = 0;
const int CONFIG_CANT_OPEN = 1;
const int CONFIG_WRONG_REVISION = 2;
const int CONFIG_READ_ERROR = 3;
const int CONFIG_NO_MEMORY = 4;
const int CONFIG_EMPTY = 5;
const int CONFIG_TRUNCATED = 6;  // shorter than the tables its header announces
const int CONFIG_TEXT_INVALID = 7;  // a text configuration with a fault, logged already

struct FidoConfig;

struct ConfigImage {
  uint8_t* data;  // the file's bytes, from malloc; null for a text configuration
  uint32_t size;
  uint16_t area_count;
  uint32_t area_table_ofs;  // offset of the first area record
  FidoConfig* text = nullptr;  // the areas of a text configuration, else null
};

// Reads the file at `path`. On CONFIG_LOADED stores a new image in *image
// (release it with FreeConfig); on every other result *image is null. A file
// of fewer than 2 bytes gives CONFIG_READ_ERROR, whatever it holds. Only a
// text configuration writes to `log`: a warning for each line passed over for
// a command in back quotes, and, with CONFIG_TEXT_INVALID, an error that
// names the file, the line and the fault. The other results are the caller's
// to log.
int LoadConfig(const char* path, ConfigImage** image, FILE* log = nullptr);

// True for an image of a text configuration.
bool IsTextConfig(const ConfigImage* image);

// The configuration file to read when the command line names none: `preset`
// (the default name, resolved in letter case) when a file of that name
// exists in any letter case, else the file named by the environment variable
// FIDOCONFIG when that is set and not empty, else `preset`.
const char* DefaultConfigFile(const char* preset);

// Releases an image; null is accepted.
void FreeConfig(ConfigImage* image);

// The netmail folder's path as stored (no %NAME% expansion), bounded by the
// fixed header when it is not NUL-terminated there. Empty for a text
// configuration, whose netmail areas are areas of the list.
std::string NetmailPath(const ConfigImage* image);

// Area record k (from 0; k < area_count): a pointer into the image.
const uint8_t* AreaRecordAt(const ConfigImage* image, uint32_t k);

// The storage type of an area record (its low four bits).
int AreaStorage(const uint8_t* record);

// The name and configured path of an area record, each bounded by the record.
std::string AreaName(const uint8_t* record);
std::string AreaPath(const uint8_t* record);

#endif  // CONFIG_CONFIG_IMAGE_H_
