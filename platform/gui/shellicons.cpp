/*
 * Maps a file name to a MIME type with the freedesktop glob database and finds that type's icon in
 * the user's icon theme, the themes it inherits and hicolor, as a square of pixels of the size
 * asked for. One process-wide cache reads the globs and the icon-name maps on first use, and keeps
 * each icon it looks up by type and size, misses included, until ShellIconsReset empties it. A
 * lookup runs MimeType, then IconNames for candidate names and Themes for the search order, and
 * picks per theme the nearest PNG and SVG before loading one. DrawShellIcon blends such pixels
 * onto a canvas one by one.
 */
#include "platform/gui/shellicons.h"

#include <cairo.h>
#include <fnmatch.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "platform/rtl/files.h"
#include "platform/ws/bitmaps.h"

namespace {

// An unset variable and an empty one both come back empty, and the callers treat both as absent.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Empty fields are dropped, so "a::b" gives two parts; in a globs2 line an empty field shifts the
// later fields left.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Only ASCII A-Z change; other bytes, such as those of UTF-8 names, are compared as they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strips blanks, tabs and CR at both ends: "  x \r" gives "x", and an all-blank string gives an
// empty one.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r") + 1 - a);
}

// The data folders, the user's first: where "mime" and "icons" live.
std::vector<std::string> DataFolders() {
  // XDG_DATA_HOME (else ~/.local/share) comes first, then each entry of XDG_DATA_DIRS in order.
  // Callers rely on this order to let the user's files win.
  std::vector<std::string> folders;
  std::string home = Env("XDG_DATA_HOME");
  if (home.empty()) home = HomeFolder() + "/.local/share";
  folders.push_back(home);
  std::string dirs = Env("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  for (std::string& d : Split(dirs, ':')) folders.push_back(std::move(d));
  return folders;
}

// One glob of the database: a higher weight wins, then a longer pattern.
struct TMimeGlob {
  int Weight = 50;
  std::string Type;
  std::string Pattern;  // lower case unless CaseSensitive
  bool CaseSensitive = false;
};

// "generic-icons" and "icons" map a type to an icon name.
using TIconNames = std::map<std::string, std::string>;

// emplace keeps an existing entry, so the first folder read, the user's, wins for a type. A
// missing file adds nothing, and lines without a colon are skipped.
void ReadIconNames(const std::string& path, TIconNames& names) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    names.emplace(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
}

// A theme's folders of one size: Size and, for scalable folders, the range
// they may be drawn at.
struct TThemeFolder {
  std::string Path;  // relative to the theme
  Integer Size = 0;
  Integer MinSize = 0;
  Integer MaxSize = 0;
};

struct TTheme {
  std::vector<std::string> Roots;  // every base folder that has this theme
  std::vector<TThemeFolder> Folders;
  std::vector<std::string> Inherits;
};

// Reads a theme's index.theme: its folder list, their sizes and what it
// inherits. False when no base folder has the theme.
bool ReadTheme(const std::string& name, const std::vector<std::string>& bases, TTheme& theme) {
  std::string index;
  for (const std::string& base : bases) {
    const std::string root = base + "/" + name;
    if (!DirectoryExists(root)) continue;
    theme.Roots.push_back(root);
    if (index.empty() && FileExists(root + "/index.theme")) index = root + "/index.theme";
  }
  if (index.empty()) return false;
  std::ifstream in(index);
  std::string line, section;
  std::map<std::string, TThemeFolder> sections;
  std::vector<std::string> order;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (section == "Icon Theme") {
      if (key == "Directories") order = Split(value, ',');
      if (key == "Inherits") theme.Inherits = Split(value, ',');
      continue;
    }
    // Keys from sections that Directories does not name are collected here but never used.
    TThemeFolder& f = sections[section];
    const Integer n = std::atoi(value.c_str());
    if (key == "Size") f.Size = n;
    if (key == "MinSize") f.MinSize = n;
    if (key == "MaxSize") f.MaxSize = n;
  }
  for (const std::string& dir : order) {
    TThemeFolder f = sections[dir];
    f.Path = dir;
    if (f.MinSize == 0) f.MinSize = f.Size;
    if (f.MaxSize == 0) f.MaxSize = f.Size;
    if (f.Size > 0) theme.Folders.push_back(f);
  }
  return true;
}

// How far a folder is from the size asked for (0 when it covers it).
Integer SizeDistance(const TThemeFolder& f, Integer size) {
  // A folder covering 16 to 256 asked for 512 is 256 away; a fixed 48 folder asked for 32 is 16
  // away.
  if (size < f.MinSize) return f.MinSize - size;
  if (size > f.MaxSize) return size - f.MaxSize;
  return 0;
}

class TShellIconCache {
 public:
  // A case-insensitive glob is matched against the lowercased name. The highest weight wins, then
  // the longer pattern, so at equal weight "*.tar.gz" beats "*.gz"; on a full tie the glob read
  // first stays. The reference points into the cache and is valid until Reset.
  const std::string& MimeType(const std::string& path) {
    LoadDatabase();
    // Globs match the name alone; paths here may use either separator.
    const size_t cut = path.find_last_of("/\\");
    const std::string fileName = cut == std::string::npos ? path : path.substr(cut + 1);
    const std::string lower = Lower(fileName);
    const TMimeGlob* best = nullptr;
    for (const TMimeGlob& g : globs_) {
      const std::string& name = g.CaseSensitive ? fileName : lower;
      if (fnmatch(g.Pattern.c_str(), name.c_str(), 0) != 0) continue;
      if (best == nullptr || g.Weight > best->Weight ||
          (g.Weight == best->Weight && g.Pattern.size() > best->Pattern.size()))
        best = &g;
    }
    static const std::string kUnknown = "application/octet-stream";
    return best != nullptr ? best->Type : kUnknown;
  }

  // Find's result is stored even when null, so a type and size without an icon is searched only
  // once. The pointer lives as long as the cache entry.
  const TShellIcon* Icon(const std::string& fileName, Integer size) {
    const std::string type = MimeType(fileName);
    auto key = std::make_pair(type, size);
    auto it = icons_.find(key);
    if (it == icons_.end()) it = icons_.emplace(key, Find(type, size)).first;
    return it->second.get();
  }

  // Replacing the whole object clears loaded_, the globs, the name maps and every icon, so
  // pointers from Icon and references from MimeType no longer hold.
  void Reset() { *this = TShellIconCache(); }

 private:
  void LoadDatabase() {
    // The flag is set before reading, so a missing database is not searched again on each call.
    if (loaded_) return;
    loaded_ = true;
    for (const std::string& folder : DataFolders()) {
      std::ifstream in(folder + "/mime/globs2");
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // A line reads weight:type:pattern with optional flags, where "cs" marks a case-sensitive
        // pattern. Globs from every data folder are appended.
        const std::vector<std::string> f = Split(line, ':');
        if (f.size() < 3) continue;
        TMimeGlob g;
        g.Weight = std::atoi(f[0].c_str());
        g.Type = f[1];
        g.CaseSensitive = f.size() > 3 && f[3].find("cs") != std::string::npos;
        g.Pattern = g.CaseSensitive ? f[2] : Lower(f[2]);
        globs_.push_back(std::move(g));
      }
      ReadIconNames(folder + "/mime/icons", icons_names_);
      ReadIconNames(folder + "/mime/generic-icons", generic_names_);
    }
  }

  // Takes gtk-icon-theme-name from the GTK 3 settings, without its surrounding double quotes;
  // "Adwaita" when the file or the key is missing or empty.
  std::string ThemeName() const {
    std::string config = Env("XDG_CONFIG_HOME");
    if (config.empty()) config = HomeFolder() + "/.config";
    std::ifstream in(config + "/gtk-3.0/settings.ini");
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos && Trim(line.substr(0, eq)) == "gtk-icon-theme-name") {
        std::string name = Trim(line.substr(eq + 1));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        if (!name.empty()) return name;
      }
    }
    return "Adwaita";
  }

  // The icon names to try for a type, the most particular first.
  std::vector<std::string> IconNames(const std::string& type) const {
    // For "text/x-csrc" this yields the icons entry if any, "text-x-csrc", the generic-icons entry
    // if any, then "text-x-generic".
    std::vector<std::string> names;
    if (auto it = icons_names_.find(type); it != icons_names_.end()) names.push_back(it->second);
    std::string dashed = type;
    std::replace(dashed.begin(), dashed.end(), '/', '-');
    names.push_back(dashed);
    if (auto it = generic_names_.find(type); it != generic_names_.end()) names.push_back(it->second);
    names.push_back(type.substr(0, type.find('/')) + "-x-generic");
    return names;
  }

  // The themes to look in, the user's first and hicolor last, each once.
  std::vector<TTheme> Themes() const {
    std::vector<std::string> bases{HomeFolder() + "/.icons"};
    for (const std::string& folder : DataFolders()) bases.push_back(folder + "/icons");
    std::vector<TTheme> themes;
    std::vector<std::string> seen;
    std::vector<std::string> pending{ThemeName()};
    // Breadth-first over Inherits, each name once. hicolor is skipped in the queue and appended at
    // the end so it is always searched last. A theme without an index is left out, and so are the
    // themes it inherits.
    while (!pending.empty()) {
      const std::string name = pending.front();
      pending.erase(pending.begin());
      if (name == "hicolor" || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      TTheme theme;
      if (!ReadTheme(name, bases, theme)) continue;
      pending.insert(pending.end(), theme.Inherits.begin(), theme.Inherits.end());
      themes.push_back(std::move(theme));
    }
    TTheme hicolor;
    if (ReadTheme("hicolor", bases, hicolor)) themes.push_back(std::move(hicolor));
    return themes;
  }

  std::unique_ptr<TShellIcon> Find(const std::string& type, Integer size) const {
    const std::vector<TTheme> themes = Themes();
    // Each name is tried in every theme before the next name, so a particular icon in hicolor
    // beats a generic one in the user's theme. For each name, the data folders' pixmaps are the
    // last resort.
    for (const std::string& name : IconNames(type)) {
      for (const TTheme& theme : themes) {
        // A PNG drawn for the size asked for is sharpest; failing that a
        // scalable icon drawn at that size beats a PNG scaled from another.
        std::string png, svg;
        Integer pngDistance = 0, svgDistance = 0;
        bool pngExact = false;
        for (const TThemeFolder& f : theme.Folders)
          for (const std::string& root : theme.Roots) {
            const std::string base = root + "/" + f.Path + "/" + name;
            const Integer d = SizeDistance(f, size);
            const bool exact = f.Size == size;
            // Once an exact-size PNG is found it is kept; until then the first PNG found or a
            // nearer one replaces the choice. The roots are checked in their order within each
            // folder.
            if (!pngExact && (png.empty() || exact || d < pngDistance) && FileExists(base + ".png")) {
              png = base + ".png";
              pngDistance = d;
              pngExact = exact;
            }
            if ((svg.empty() || d < svgDistance) && FileExists(base + ".svg")) {
              svg = base + ".svg";
              svgDistance = d;
            }
          }
        // Order of preference: a PNG of the exact size, then the SVG, then the nearest PNG scaled
        // to the size.
        if (pngExact)
          if (auto icon = Load(png, size)) return icon;
        if (auto icon = LoadSvg(svg, size)) return icon;
        if (auto icon = Load(png, size)) return icon;
      }
      for (const std::string& folder : DataFolders())
        if (auto icon = Load(folder + "/pixmaps/" + name + ".png", size)) return icon;
    }
    return nullptr;
  }

  static std::unique_ptr<TShellIcon> Load(const std::string& path, Integer size) {
    if (path.empty() || !FileExists(path)) return nullptr;
    std::vector<uint32_t> pixels = ReadPngScaled(path, size);
    // An empty result from ReadPngScaled counts as an unreadable file, and the caller moves on.
    if (pixels.empty()) return nullptr;
    auto icon = std::make_unique<TShellIcon>();
    icon->Size = size;
    icon->Pixels = std::move(pixels);
    return icon;
  }

  // A scalable icon drawn at `size` pixels, its aspect kept and centred;
  // null when the file cannot be read or drawn.
  static std::unique_ptr<TShellIcon> LoadSvg(const std::string& path, Integer size) {
    if (path.empty()) return nullptr;
    GError* error = nullptr;
    RsvgHandle* svg = rsvg_handle_new_from_file(path.c_str(), &error);
    if (svg == nullptr) {
      // A broken icon is the theme's fault: the caller tries the next one.
      g_clear_error(&error);
      return nullptr;
    }
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(target);
    const RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
    const bool drawn = rsvg_handle_render_document(svg, cr, &viewport, &error) != FALSE;
    g_clear_error(&error);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    std::unique_ptr<TShellIcon> icon;
    // The surface status also catches a surface that could not be created, for example at a very
    // large size.
    if (drawn && cairo_surface_status(target) == CAIRO_STATUS_SUCCESS) {
      icon = std::make_unique<TShellIcon>();
      icon->Size = size;
      icon->Pixels = StraightPixels(cairo_image_surface_get_data(target), cairo_image_surface_get_stride(target), size);
    }
    cairo_surface_destroy(target);
    g_object_unref(svg);
    return icon;
  }

  bool loaded_ = false;
  std::vector<TMimeGlob> globs_;
  TIconNames icons_names_;
  TIconNames generic_names_;
  // Null where the desktop has no icon, so a miss is not looked up again.
  std::map<std::pair<std::string, Integer>, std::unique_ptr<TShellIcon>> icons_;
};

// Built on first use; every public function shares this one instance.
TShellIconCache& Cache() {
  static TShellIconCache cache;
  return cache;
}

}  // namespace

std::string ShellMimeType(const std::string& fileName) { return Cache().MimeType(fileName); }

const TShellIcon* ShellFileIcon(const std::string& fileName, Integer size) {
  // A size of 0 or less returns null before the database is read, and leaves no cache entry.
  if (size <= 0) return nullptr;
  return Cache().Icon(fileName, size);
}

void DrawShellIcon(TCanvas& canvas, Integer x, Integer y, const TShellIcon& icon) {
  // Pixels are 0xAARRGGBB, row by row. A fully transparent pixel is skipped and an opaque one is
  // written directly; others are mixed with the canvas pixel and rounded, so 200 over 100 at alpha
  // 128 gives (25600 + 12700 + 127) / 255 = 150.
  assert(icon.Pixels.size() == static_cast<size_t>(icon.Size) * icon.Size);
  for (Integer row = 0; row < icon.Size; ++row)
    for (Integer col = 0; col < icon.Size; ++col) {
      const uint32_t p = icon.Pixels[static_cast<size_t>(row) * icon.Size + col];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      if (a < 255) {
        const TColor under = ColorToRGB(canvas.Pixel(x + col, y + row));
        auto mix = [a](uint32_t over, uint32_t back) { return (over * a + back * (255 - a) + 127) / 255; };
        r = mix(r, GetRValue(under));
        g = mix(g, GetGValue(under));
        b = mix(b, GetBValue(under));
      }
      canvas.SetPixel(x + col, y + row, static_cast<TColor>(RGB(r, g, b)));
    }
}

void ShellIconsReset() { Cache().Reset(); }
