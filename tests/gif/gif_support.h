// Helpers of the codec's tests: building small images, reading and writing
// them through memory, and collecting warnings.
#pragma once

#include <string>
#include <vector>

#include "gif/gifimage.h"

namespace giftest {

// Bytes from a list of values ("\x47..." is hard to read in tables).
std::string Bytes(std::initializer_list<int> values);

// Collects the warnings an image reports.
struct TWarnings {
  std::vector<std::string> Texts;
  void Attach(TGIFImage& image);
  bool Has(const std::string& text) const;
};

// An image of one frame covering a w x h screen with a global table of
// `colors` (RGB triplets) and the given pixels (row by row).
void MakeFrame(TGIFImage& image, Integer w, Integer h, const std::vector<TColor>& colors,
               const std::vector<Byte>& pixels);
// Adds a frame at (left, top) using the global table.
TGIFSubImage* AddFrame(TGIFImage& image, Integer left, Integer top, Integer w, Integer h,
                       const std::vector<Byte>& pixels);
// Adds a graphic control extension to the frame.
TGIFGraphicControlExtension* AddControl(TGIFSubImage* frame, Word delay, Byte disposal,
                                        int transparentIndex = -1);

std::string Save(TGIFImage& image);
void Load(TGIFImage& image, const std::string& bytes);

// A scratch folder for files handed to other programs.
std::string TempDir();
// Runs a shell command; answers its exit code, standard output in `out`.
int Run(const std::string& command, std::string* out = nullptr);
bool HaveTool(const std::string& name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace giftest
