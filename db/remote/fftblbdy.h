// Pieces of the table requests' bodies that are more than a handle or a
// name: the index descriptor's fixed-size record, the restructure's field
// map, and the tagged integers and booleans of the class library's value
// writer that the start-with-cursors request is written in.
//
// Readers take bytes from a client: each checks the bytes are there and
// answers false on a short or malformed body, never reading past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/remote/ffclbody.h"
#include "db/storage/fflldict.h"
#include "platform/rtl/classes.h"

// Number (4), name (32), description (64), file (4), key length (4), field
// count (4), 16 field numbers (4 each), 16 helper names (32 each), allow
// duplicates, ascending, case-insensitive (1 each).
inline constexpr size_t ffcIndexDescWireSize = 691;

void ffWriteIndexDescriptor(TffBody& body, const TffIndexDescriptor& index);
bool ffReadIndexDescriptor(TffReplyReader& in, TffIndexDescriptor& index);

// Field-map lines, each as a length byte and its characters, then a zero
// byte. A line that cannot travel that way (empty, or longer than 255
// characters) cannot name a field either: false, and nothing is written.
bool ffWriteFieldMap(TffBody& body, const TStrings* map);
// False when the terminating zero byte is missing or a line runs past the
// body. The lines are returned in order.
bool ffReadFieldMap(TffReplyReader& in, std::vector<std::string>& lines);

// The value writer's tagged forms: an integer in the smallest of 1, 2 or 4
// bytes behind its tag, a boolean as a tag alone.
void ffWriteTaggedInteger(TffBody& body, int32_t value);
void ffWriteTaggedBoolean(TffBody& body, bool value);
bool ffReadTaggedInteger(TffReplyReader& in, int32_t& value);
bool ffReadTaggedBoolean(TffReplyReader& in, bool& value);
