/*
 * Implements the test helpers. Frames are built against the image's global colour table, images go
 * to and from bytes through in-memory string streams, and warnings are collected by hooking the
 * image's warning callback. File and shell helpers let tests hand files to outside tools.
 * MakeFrame clears the image first, so AddFrame and AddControl calls for further frames or
 * extensions must come after it.
 */
#include "gif_support.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/shell_command.h"

namespace giftest {

// Each value is cast to char, so tables should hold bytes from 0 to 255.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

void TWarnings::Attach(TGIFImage& image) {
  // The callback captures this, so the TWarnings must outlive every load that may report through
  // it.
  image.OnWarningReport = [this](TObject*, Integer, const std::string& m) { Texts.push_back(m); };
}

bool TWarnings::Has(const std::string& text) const {
  for (const auto& t : Texts)
    if (t == text) return true;
  return false;
}

void MakeFrame(TGIFImage& image, Integer w, Integer h, const std::vector<TColor>& colors,
               const std::vector<Byte>& pixels) {
  image.Clear();
  // Colours are added in order, so pixel value i names colors[i].
  for (TColor c : colors) image.GlobalColorMap().Add(c);
  AddFrame(image, 0, 0, w, h, pixels);
}

TGIFSubImage* AddFrame(TGIFImage& image, Integer left, Integer top, Integer w, Integer h,
                       const std::vector<Byte>& pixels) {
  auto frame = std::make_unique<TGIFSubImage>(&image);
  frame->SetBounds(left, top, w, h);
  // An empty vector leaves Data as the frame already has it instead of assigning zero pixels.
  if (!pixels.empty()) frame->Data() = pixels;
  // The raw pointer is taken before the move, because the unique_ptr is empty afterwards and the
  // image owns the frame.
  TGIFSubImage* f = frame.get();
  image.Add(std::move(frame));
  return f;
}

TGIFGraphicControlExtension* AddControl(TGIFSubImage* frame, Word delay, Byte disposal,
                                        int transparentIndex) {
  auto g = std::make_unique<TGIFGraphicControlExtension>(frame);
  g->SetDelay(delay);
  g->SetDisposal(disposal);
  // A negative index, as in the default -1, adds no transparency.
  if (transparentIndex >= 0) {
    g->SetTransparentColorIndex(transparentIndex);
    g->SetTransparent(true);
  }
  auto* raw = g.get();
  frame->AddExtension(std::move(g));
  return raw;
}

std::string Save(TGIFImage& image) {
  TStringStream s;
  image.SaveToStream(s);
  return s.DataString();
}

void Load(TGIFImage& image, const std::string& bytes) {
  TStringStream s(bytes);
  image.LoadFromStream(s);
}

std::string TempDir() {
  // The static is set up once per process, and the pid in the folder name keeps concurrent test
  // runs apart.
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() /
                     ("gif_test_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

int Run(const std::string& command, std::string* out) { return RunShell(command, out); }

// `command -v` exits with 0 only when the name resolves, and its output is discarded.
bool HaveTool(const std::string& name) { return Run("command -v " + name + " >/dev/null 2>&1") == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace giftest
