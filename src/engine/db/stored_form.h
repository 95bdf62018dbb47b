// Decoding of stored documents: the bytes of a document's slot (its compact
// JSON text followed by padding spaces) into the value json::Parse gives for
// them. The text the engine writes (EncodeDocument) is decoded directly, with
// no intermediate stacks and no sorting; anything outside that form (white
// space between tokens, escapes, bytes above 0x7f, unsorted or repeated keys,
// deep nesting, numbers out of range, malformed text) is handed to
// json::Parse, so the result and the error are always those of json::Parse.
//
// Used by the document reads of the collections (doc.cpp) and by lookups.
// Thread-safe: pure functions.
#pragma once

#include <string_view>

#include "engine/status.h"
#include "json/value.h"

namespace kelvox::engine {

// json::Parse(bytes) with the default options, faster for stored texts.
Result<json::Value> DecodeStored(std::string_view bytes);

}  // namespace kelvox::engine
