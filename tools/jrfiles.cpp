// Build-time maker of the journal's pictures and sound.
//
//   quorvel_jrfiles <output folder>
//
// Writes, all drawn or synthesised here:
//   clock5.bmp, clock6.bmp  clock faces, 200 x 200, 24-bit BMP
//   Alienshp.wav            the opening sound, 16-bit mono PCM
//   Quorvel.bmp             the window icon, 48 x 48, 24-bit BMP; the
//                           bottom-left pixel's colour is the transparent one
//
// The output is the same on every run (no clock, no randomness), so a
// rebuild changes nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rgb {
  double r = 0, g = 0, b = 0;
};

Rgb Mix(Rgb a, Rgb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

[[noreturn]] void Die(const std::string& message) {
  std::cerr << "quorvel_jrfiles: " << message << "\n";
  std::exit(1);
}

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

void WriteFile(const std::string& path, const std::string& data) {
  const std::string temp = path + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) Die("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) Die("cannot write " + path);
}

// A picture as a colour function over the unit square (x, y in 0..1, y
// down), sampled `ss` x `ss` times per pixel and averaged.
std::string Bmp(int w, int h, int ss, const std::function<Rgb(double, double)>& colour) {
  const int stride = (w * 3 + 3) & ~3;
  std::string out = "BM";
  Put32(out, static_cast<uint32_t>(54 + stride * h));
  Put32(out, 0);
  Put32(out, 54);
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(w));
  Put32(out, static_cast<uint32_t>(h));  // bottom-up rows
  Put16(out, 1);
  Put16(out, 24);
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(stride * h));
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, 0);
  Put32(out, 0);
  for (int y = h - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < w; ++x) {
      Rgb sum;
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx) {
          const Rgb c = colour((x + (sx + 0.5) / ss) / w, (y + (sy + 0.5) / ss) / h);
          sum.r += c.r;
          sum.g += c.g;
          sum.b += c.b;
        }
      const double n = ss * ss;
      auto byte = [n](double v) {
        return static_cast<char>(static_cast<uint8_t>(std::lround(std::clamp(v / n, 0.0, 1.0) * 255)));
      };
      row += byte(sum.b);
      row += byte(sum.g);
      row += byte(sum.r);
    }
    row.resize(static_cast<size_t>(stride), '\0');
    out += row;
  }
  return out;
}

// Polar position of a point around the centre: radius (0 at the centre, 1 at
// the edge of the square's inscribed circle) and the clock angle in hours
// (0 at twelve, growing clockwise).
void Polar(double x, double y, double& radius, double& hours) {
  const double dx = x - 0.5, dy = y - 0.5;
  radius = std::hypot(dx, dy) * 2;
  double a = std::atan2(dx, -dy);
  if (a < 0) a += 2 * kPi;
  hours = a / (2 * kPi) * 12;
}

// The night face: a deep blue dial lighter towards its centre, a pale rim,
// round dots for the hours and lozenges at the quarters.
Rgb NightFace(double x, double y) {
  double r, hours;
  Polar(x, y, r, hours);
  const Rgb deep{0.04, 0.08, 0.30}, light{0.22, 0.40, 0.75}, rim{0.86, 0.88, 0.95};
  Rgb c = Mix(light, deep, r);
  if (r > 0.90) return rim;
  if (r > 0.86) return Mix(deep, rim, (r - 0.86) / 0.04);
  const double nearest = std::round(hours);
  const double along = (hours - nearest) * (2 * kPi / 12) * r;  // arc length to the mark
  const int mark = static_cast<int>(nearest) % 12;
  if (mark % 3 == 0) {
    // Lozenge between radii 0.62 and 0.80.
    const double u = std::abs(r - 0.71) / 0.09, v = std::abs(along) / 0.05;
    if (u + v < 1) return rim;
  } else if (std::hypot(r - 0.74, along) < 0.035) {
    return rim;
  }
  // Faint rings give the dial some depth.
  if (std::abs(r - 0.55) < 0.006) c = Mix(c, rim, 0.35);
  return c;
}

// The paper face: a warm cream dial with soft rays from the centre, a brown
// rim, a minute track and bars for the hours.
Rgb PaperFace(double x, double y) {
  double r, hours;
  Polar(x, y, r, hours);
  const Rgb cream{0.98, 0.94, 0.82}, sand{0.93, 0.85, 0.66}, brown{0.42, 0.25, 0.12};
  if (r > 0.92) return brown;
  if (r > 0.89) return Mix(sand, brown, (r - 0.89) / 0.03);
  const double rays = 0.5 + 0.5 * std::cos(hours * 2 * kPi * 2);  // 24 soft rays
  Rgb c = Mix(cream, sand, 0.25 * rays * r);
  const double minutes = hours * 5;
  const double nearestMinute = std::round(minutes);
  const double alongMinute = (minutes - nearestMinute) * (2 * kPi / 60) * r;
  const bool hourMark = static_cast<int>(nearestMinute) % 5 == 0;
  if (hourMark && r > 0.64 && r < 0.84 && std::abs(alongMinute) < 0.022) return brown;
  if (!hourMark && r > 0.78 && r < 0.84 && std::abs(alongMinute) < 0.008) return Mix(c, brown, 0.8);
  if (std::abs(r - 0.86) < 0.005) c = Mix(c, brown, 0.7);
  return c;
}

// The icon: a closed journal, blue cover over cream pages, a gold clasp and
// a red ribbon, on magenta that stands for "transparent".
Rgb IconPicture(double x, double y) {
  const Rgb clear{1, 0, 1}, cover{0.10, 0.22, 0.62}, edge{0.05, 0.10, 0.35},
      pages{0.97, 0.94, 0.84}, gold{0.95, 0.75, 0.20}, ribbon{0.80, 0.10, 0.12};
  // Ribbon hanging below the book.
  if (x > 0.60 && x < 0.68 && y > 0.84 && y < 0.96 && !(y > 0.92 && std::abs(x - 0.64) < (y - 0.92)))
    return ribbon;
  // Page block peeking out on the right and bottom.
  if (x > 0.22 && x < 0.86 && y > 0.10 && y < 0.90) {
    if (x < 0.80 && y < 0.84) {
      if (x < 0.27) return edge;  // spine
      if (x > 0.62 && x < 0.70 && y < 0.84) return ribbon;
      if (x > 0.72 && y > 0.40 && y < 0.54) return gold;  // clasp
      if (x > 0.36 && x < 0.68 && y > 0.24 && y < 0.34) return pages;  // title label
      return cover;
    }
    return (static_cast<int>(y * 48) % 2 == 0) ? pages : Mix(pages, edge, 0.15);
  }
  return clear;
}

std::string Wave() {
  // A rising then falling warble: a carrier sweeping up an octave and back,
  // with a fast vibrato and a soft attack and release; 1.2 s at 22050 Hz.
  const uint32_t rate = 22050;
  const double seconds = 1.2;
  const uint32_t frames = static_cast<uint32_t>(rate * seconds);
  std::string samples;
  double phase = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double sweep = std::sin(kPi * t / seconds);  // 0 -> 1 -> 0
    const double freq = 330 * std::pow(2.0, sweep) * (1 + 0.04 * std::sin(2 * kPi * 9 * t));
    phase += 2 * kPi * freq / rate;
    const double attack = std::min(1.0, t / 0.08), release = std::min(1.0, (seconds - t) / 0.25);
    const double v = (std::sin(phase) + 0.3 * std::sin(2 * phase) + 0.15 * std::sin(3 * phase)) / 1.45;
    const auto s = static_cast<int16_t>(std::lround(v * attack * release * 0.6 * 32767));
    Put16(samples, static_cast<uint16_t>(s));
  }
  std::string out = "RIFF";
  Put32(out, static_cast<uint32_t>(36 + samples.size()));
  out += "WAVEfmt ";
  Put32(out, 16);
  Put16(out, 1);  // PCM
  Put16(out, 1);  // mono
  Put32(out, rate);
  Put32(out, rate * 2);
  Put16(out, 2);
  Put16(out, 16);
  out += "data";
  Put32(out, static_cast<uint32_t>(samples.size()));
  return out + samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage: quorvel_jrfiles <output folder>");
  const std::string dir = std::string(argv[1]) + "/";
  WriteFile(dir + "clock5.bmp", Bmp(200, 200, 4, NightFace));
  WriteFile(dir + "clock6.bmp", Bmp(200, 200, 4, PaperFace));
  // No supersampling: blended edges would mix the transparent colour in.
  WriteFile(dir + "Quorvel.bmp", Bmp(48, 48, 1, IconPicture));
  WriteFile(dir + "Alienshp.wav", Wave());
  return 0;
}
