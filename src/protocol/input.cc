/*
 * Turns input events and clipboard messages into JSON text and back. Both decoders first pass the
 * text through parseObject, which guarantees an object, and then read fields into a default
 * record, so missing keys keep their defaults. Values are checked for type and numeric fit, not
 * for meaning: an unknown event type or button number decodes normally.
 */
#include "protocol/input.h"

#include "protocol/json.h"

namespace protocol {
namespace {

// The check for an object lets the callers look up keys without testing the type again; what only
// names the record in the error.
base::Result<nlohmann::json> parseObject(std::string_view text, const char* what) {
  auto parsed = ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object())
    return base::Fail(base::Errorf("{} is a JSON {}, not an object", what, parsed->type_name()));
  return parsed;
}

}  // namespace

std::string EncodeInputEvent(const InputEvent& ev) {
  OrderedJson obj = OrderedJson::object();
  obj["t"] = ev.Type;
  // Negative zero also compares equal to 0, so it is left out and reads back as 0.0, which still
  // equals the original.
  if (ev.X != 0) obj["x"] = ev.X;
  if (ev.Y != 0) obj["y"] = ev.Y;
  // Button 0 is the left one, so a left click carries no "btn" key.
  if (ev.Button != 0) obj["btn"] = ev.Button;
  if (!ev.Action.empty()) obj["act"] = ev.Action;
  if (ev.DeltaY != 0) obj["dy"] = ev.DeltaY;
  if (ev.DeltaX != 0) obj["dx"] = ev.DeltaX;
  if (!ev.Code.empty()) obj["code"] = ev.Code;
  if (ev.FPS != 0) obj["fps"] = ev.FPS;
  if (ev.Quality != 0) obj["q"] = ev.Quality;
  if (!ev.Caps.empty()) obj["caps"] = ev.Caps;
  return WriteJson(obj);
}

base::Result<InputEvent> DecodeInputEvent(std::string_view text) {
  auto obj = parseObject(text, "input event");
  if (!obj) return base::Fail(obj.error());
  InputEvent ev;
  // Each reader runs only if the one before it succeeded, which leaves the first error in st.
  base::Status st;
  (st = json_field::String(*obj, "t", ev.Type)) && (st = json_field::Double(*obj, "x", ev.X)) &&
      (st = json_field::Double(*obj, "y", ev.Y)) &&
      (st = json_field::Int64(*obj, "btn", ev.Button)) &&
      (st = json_field::String(*obj, "act", ev.Action)) &&
      (st = json_field::Double(*obj, "dy", ev.DeltaY)) &&
      (st = json_field::Double(*obj, "dx", ev.DeltaX)) &&
      (st = json_field::String(*obj, "code", ev.Code)) &&
      (st = json_field::Int64(*obj, "fps", ev.FPS)) &&
      (st = json_field::Int64(*obj, "q", ev.Quality));
  if (!st) return base::Fail(st.error());
  if (auto caps = obj->find("caps"); caps != obj->end() && !caps->is_null()) {
    if (!caps->is_array()) return base::Fail(base::Errorf("field caps: not an array"));
    for (const auto& c : *caps) {
      // A null list reads as empty, but a null inside the list is an error.
      if (!c.is_string()) return base::Fail(base::Errorf("field caps: an entry is not a string"));
      ev.Caps.push_back(c.get<std::string>());
    }
  }
  return ev;
}

std::string EncodeClipMsg(const ClipMsg& msg) {
  OrderedJson obj = OrderedJson::object();
  // Written even when empty, so an empty text gives {"text":""} and not {}.
  obj["text"] = msg.Text;
  return WriteJson(obj);
}

base::Result<ClipMsg> DecodeClipMsg(std::string_view text) {
  auto obj = parseObject(text, "clipboard message");
  if (!obj) return base::Fail(obj.error());
  ClipMsg msg;
  if (auto st = json_field::String(*obj, "text", msg.Text); !st) return base::Fail(st.error());
  return msg;
}

}  // namespace protocol
