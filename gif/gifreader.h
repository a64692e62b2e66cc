// What the stream reader shares with the codec's other files.
#pragma once

#include <functional>
#include <memory>

#include "gif/gifimage.h"

// Reads one extension block at the stream's position ("!" first) into a new
// object of the class registered for its label. Raises "Unknown extension
// type" when no class reads it.
std::unique_ptr<TGIFExtension> ReadExtension(TStream& stream, TGIFSubImage* frame);

// Decodes LZW image data (minimum code size byte, sub-blocks, terminator)
// into `pixels` (width * height bytes, already sized), rows in order or in
// the four interlace passes. Pixels the data does not reach are set to
// `fill`. Damage is reported through `warn` ("Decoder bit buffer under-run",
// "Premature end of data", "Invalid GIF data" for a minimum code size
// outside 1..11) and leaves the stream after the image data; a table entry
// that leads nowhere raises GIFException "Circular decoder table entry".
void DecodeLZWImageData(TStream& stream, std::vector<Byte>& pixels, Integer width, Integer height,
                        bool interlaced, Byte fill,
                        const std::function<void(const std::string&)>& warn);
