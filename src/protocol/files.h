// Records of the "files" channel: JSON control records as text messages and
// file data as binary chunk messages.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace protocol {

// Largest number of file bytes in one chunk message.
inline constexpr size_t FileChunkSize = 16384;
inline constexpr size_t ChunkHeaderLen = 4;

// Operations.
inline constexpr std::string_view FileList = "list";
inline constexpr std::string_view FileListResult = "list-result";
inline constexpr std::string_view FileGet = "get";
inline constexpr std::string_view FileGetStart = "get-start";
inline constexpr std::string_view FilePutStart = "put-start";
inline constexpr std::string_view FileEnd = "end";
inline constexpr std::string_view FileCancel = "cancel";
inline constexpr std::string_view FileError = "error";

// One folder entry. All four keys are always written.
struct FileEntry {
  std::string Name;
  int64_t Size = 0;  // 0 for a folder
  bool Dir = false;
  int64_t Mod = 0;  // seconds since 1970-01-01 UTC

  bool operator==(const FileEntry&) const = default;
};

// One control record. Every key but "op" is left out when zero or empty.
struct FileMsg {
  std::string Op;
  uint32_t ID = 0;
  std::string Path;
  std::string Rel;
  std::string Name;
  int64_t Size = 0;
  std::string Msg;
  std::vector<FileEntry> Entries;
  std::vector<std::string> Drives;

  bool operator==(const FileMsg&) const = default;
};

std::string EncodeFileMsg(const FileMsg& msg);
// Fails on text that is not a JSON object, a key of the wrong type, or a
// number outside its field (id is unsigned 32-bit, sizes signed 64-bit).
base::Result<FileMsg> DecodeFileMsg(std::string_view text);

// Chunk message: transfer id (32-bit big-endian), then the data.
std::array<uint8_t, ChunkHeaderLen> EncodeChunkHeader(uint32_t id);
std::vector<uint8_t> EncodeChunk(uint32_t id, std::span<const uint8_t> data);

struct Chunk {
  uint32_t ID = 0;
  std::span<const uint8_t> Data;  // points into the message
};

// Fails on a message shorter than the header or carrying more than
// FileChunkSize bytes of data.
base::Result<Chunk> DecodeChunk(std::span<const uint8_t> msg);

}  // namespace protocol
