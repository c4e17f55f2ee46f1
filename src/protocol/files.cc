/*
 * Converts file control records between FileMsg and JSON text, and file data between an id with
 * bytes and a binary chunk message. The encoder leaves out zero and empty fields and the decoder
 * leaves absent ones at their defaults, so a record comes back equal after both steps. Both
 * decoders check the shape of their input and return an error instead of a partial result.
 */
#include "protocol/files.h"

#include "protocol/json.h"
#include "protocol/wire.h"

namespace protocol {

std::string EncodeFileMsg(const FileMsg& msg) {
  OrderedJson obj = OrderedJson::object();
  obj["op"] = msg.Op;
  // Zero and absent are the same to the reader, since DecodeFileMsg starts from ID = 0 and a
  // missing key leaves it there.
  if (msg.ID != 0) obj["id"] = msg.ID;
  if (!msg.Path.empty()) obj["path"] = msg.Path;
  if (!msg.Rel.empty()) obj["rel"] = msg.Rel;
  if (!msg.Name.empty()) obj["name"] = msg.Name;
  if (msg.Size != 0) obj["size"] = msg.Size;
  if (!msg.Msg.empty()) obj["msg"] = msg.Msg;
  if (!msg.Entries.empty()) {
    OrderedJson entries = OrderedJson::array();
    for (const FileEntry& e : msg.Entries) {
      OrderedJson entry = OrderedJson::object();
      entry["name"] = e.Name;
      entry["size"] = e.Size;
      entry["dir"] = e.Dir;
      entry["mod"] = e.Mod;
      entries.push_back(std::move(entry));
    }
    obj["entries"] = std::move(entries);
  }
  if (!msg.Drives.empty()) obj["drives"] = msg.Drives;
  return WriteJson(obj);
}

base::Result<FileMsg> DecodeFileMsg(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const nlohmann::json& obj = *parsed;
  if (!obj.is_object())
    return base::Fail(base::Errorf("file message is a JSON {}, not an object", obj.type_name()));

  FileMsg msg;
  // The chain stops at the first reader that fails, so st holds that error and later keys aren't
  // read.
  base::Status st;
  (st = json_field::String(obj, "op", msg.Op)) && (st = json_field::Uint32(obj, "id", msg.ID)) &&
      (st = json_field::String(obj, "path", msg.Path)) &&
      (st = json_field::String(obj, "rel", msg.Rel)) &&
      (st = json_field::String(obj, "name", msg.Name)) &&
      (st = json_field::Int64(obj, "size", msg.Size)) &&
      (st = json_field::String(obj, "msg", msg.Msg));
  if (!st) return base::Fail(st.error());

  if (auto it = obj.find("entries"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("field entries: want list");
    for (const auto& item : *it) {
      FileEntry e;
      // A null item still adds an entry, with every field at its default: [null] gives one
      // FileEntry with an empty name.
      if (!item.is_null()) {
        if (!item.is_object()) return base::Fail("field entries: want list of objects");
        (st = json_field::String(item, "name", e.Name)) &&
            (st = json_field::Int64(item, "size", e.Size)) &&
            (st = json_field::Bool(item, "dir", e.Dir)) &&
            (st = json_field::Int64(item, "mod", e.Mod));
        if (!st) return base::Fail(base::Wrap(st.error(), "field entries"));
      }
      msg.Entries.push_back(std::move(e));
    }
  }
  if (auto it = obj.find("drives"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("field drives: want list of strings");
    for (const auto& item : *it) {
      // Unlike entries, a null here is refused, because it isn't a string.
      if (!item.is_string()) return base::Fail("field drives: want list of strings");
      msg.Drives.push_back(item.get<std::string>());
    }
  }
  return msg;
}

std::array<uint8_t, ChunkHeaderLen> EncodeChunkHeader(uint32_t id) {
  std::array<uint8_t, ChunkHeaderLen> out{};
  wire::PutU32(out.data(), id);
  return out;
}

std::vector<uint8_t> EncodeChunk(uint32_t id, std::span<const uint8_t> data) {
  // Data longer than FileChunkSize still encodes, but DecodeChunk refuses the result.
  std::vector<uint8_t> out(ChunkHeaderLen + data.size());
  wire::PutU32(out.data(), id);
  std::copy(data.begin(), data.end(), out.begin() + ChunkHeaderLen);
  return out;
}

base::Result<Chunk> DecodeChunk(std::span<const uint8_t> msg) {
  // This check must come first: the sizes are unsigned, so for a 3-byte message the subtraction
  // below would wrap to a huge number.
  if (msg.size() < ChunkHeaderLen)
    return base::Fail(base::Errorf("chunk: {} bytes, need at least 4", msg.size()));
  if (msg.size() - ChunkHeaderLen > FileChunkSize) {
    return base::Fail(
        base::Errorf("chunk: {} data bytes, limit {}", msg.size() - ChunkHeaderLen, FileChunkSize));
  }
  // Data is a view into msg, so the caller must keep those bytes alive while using the Chunk. A
  // message of exactly 4 bytes gives an empty Data.
  return Chunk{wire::GetU32(msg.data()), msg.subspan(ChunkHeaderLen)};
}

}  // namespace protocol
