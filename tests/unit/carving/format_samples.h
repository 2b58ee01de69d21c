// Small, well-formed files of every format whose end the carving engine finds, built byte by
// byte so that a test can vary one field: pictures, documents, archives, audio and video.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

using ByteVector = std::vector<std::uint8_t>;

inline void append(ByteVector &out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}
inline void append(ByteVector &out, const ByteVector &more) {
  out.insert(out.end(), more.begin(), more.end());
}
inline void appendBe16(ByteVector &out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void appendBe32(ByteVector &out, std::uint32_t v) {
  appendBe16(out, v >> 16);
  appendBe16(out, v & 0xFFFF);
}
inline void appendLe16(ByteVector &out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void appendLe32(ByteVector &out, std::uint32_t v) {
  appendLe16(out, v & 0xFFFF);
  appendLe16(out, v >> 16);
}
inline void appendLe64(ByteVector &out, std::uint64_t v) {
  appendLe32(out, static_cast<std::uint32_t>(v));
  appendLe32(out, static_cast<std::uint32_t>(v >> 32));
}
inline void putLe32(ByteVector &out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

inline ByteVector randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  ByteVector out(n);
  for (auto &b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

inline std::uint32_t crcOf(const ByteVector &b, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, b.size());
  return static_cast<std::uint32_t>(crc32(0L, b.data() + from, static_cast<uInt>(to - from)));
}

// --- JPEG ---
inline void jpegSegment(ByteVector &out, std::uint8_t marker, const ByteVector &body) {
  out.push_back(0xFF);
  out.push_back(marker);
  appendBe16(out, static_cast<std::uint32_t>(body.size() + 2));
  append(out, body);
}

// A baseline JPEG: tables, one scan whose data holds stuffed bytes (and restart markers in
// their cycle when restarts is set), and EOI. A thumbnail, when given, lies in an EXIF APP1
// segment, with its own SOI and EOI.
inline ByteVector jpegFile(bool restarts = false, const ByteVector &thumbnail = {},
                           std::size_t dataBytes = 3000) {
  ByteVector out = {0xFF, 0xD8};
  ByteVector jfif;
  append(jfif, std::string_view("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  jpegSegment(out, 0xE0, jfif);
  if (!thumbnail.empty()) {
    ByteVector exif;
    append(exif, std::string_view("Exif\0\0II*\0\x08\0\0\0", 14));
    append(exif, thumbnail);
    jpegSegment(out, 0xE1, exif);
  }
  ByteVector dqt = {0x00};
  dqt.resize(65, 1);
  jpegSegment(out, 0xDB, dqt);
  jpegSegment(out, 0xC0, {0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00});
  ByteVector dht = {0x00, 0x01};
  dht.resize(17 + 1, 0);
  jpegSegment(out, 0xC4, dht);
  if (restarts) {
    jpegSegment(out, 0xDD, {0x00, 0x04});
  }
  jpegSegment(out, 0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  std::mt19937 rng(7);
  std::uint8_t rst = 0;
  for (std::size_t i = 0; i < dataBytes; ++i) {
    auto b = static_cast<std::uint8_t>(rng());
    out.push_back(b);
    if (b == 0xFF) {
      out.push_back(0x00); // stuffed
    }
    if (restarts && i % 500 == 499) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(0xD0 + rst));
      rst = (rst + 1) & 7;
    }
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// --- PNG ---
inline void pngChunk(ByteVector &out, std::string_view type, const ByteVector &data) {
  appendBe32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t crcFrom = out.size();
  append(out, type);
  append(out, data);
  appendBe32(out, crcOf(out, crcFrom));
}

inline ByteVector pngFile(std::size_t rows = 40) {
  ByteVector out;
  append(out, std::string_view("\x89PNG\r\n\x1a\n", 8));
  ByteVector ihdr;
  appendBe32(ihdr, 64);
  appendBe32(ihdr, static_cast<std::uint32_t>(rows));
  append(ihdr, std::string_view("\x08\x00\x00\x00\x00", 5));
  pngChunk(out, "IHDR", ihdr);
  const ByteVector raw = randomBytes(rows * 65, 3);
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  ByteVector packed(packedSize);
  compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(packedSize);
  pngChunk(out, "IDAT", packed);
  pngChunk(out, "IEND", {});
  return out;
}

// --- GIF ---
inline ByteVector gifFile(int frames = 2) {
  ByteVector out;
  append(out, "GIF89a");
  appendLe16(out, 16);
  appendLe16(out, 16);
  append(out, ByteVector{0x81, 0x00, 0x00}); // a global table of 4 colours
  append(out, randomBytes(12, 5));
  for (int f = 0; f < frames; ++f) {
    append(out, ByteVector{0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00}); // graphic control
    out.push_back(0x2C);
    append(out, ByteVector{0, 0, 0, 0, 16, 0, 16, 0, 0x00});
    out.push_back(0x02); // LZW minimum code size
    for (int block = 0; block < 3; ++block) {
      out.push_back(200);
      append(out, randomBytes(200, 11 + f * 3 + block));
    }
    out.push_back(0x00);
  }
  out.push_back(0x3B);
  return out;
}

// --- BMP ---
inline ByteVector bmpFile(std::int32_t width = 30, std::int32_t height = -20) {
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * 24 + 31) / 32 * 4;
  const std::uint32_t pixels = row * static_cast<std::uint32_t>(height < 0 ? -height : height);
  ByteVector out;
  append(out, "BM");
  appendLe32(out, 54 + pixels);
  appendLe32(out, 0);
  appendLe32(out, 54);
  appendLe32(out, 40);
  appendLe32(out, static_cast<std::uint32_t>(width));
  appendLe32(out, static_cast<std::uint32_t>(height));
  appendLe16(out, 1);
  appendLe16(out, 24);
  appendLe32(out, 0);
  appendLe32(out, pixels);
  appendLe32(out, 2835);
  appendLe32(out, 2835);
  appendLe32(out, 0);
  appendLe32(out, 0);
  append(out, randomBytes(pixels, 13));
  return out;
}

// --- PDF ---
// One revision: objects, a cross-reference table, the trailer and %%EOF. With an update, a
// second revision is appended that replaces object 4 and points back at the first table.
inline ByteVector pdfFile(bool update = false) {
  std::string body = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  const char *objects[] = {"<< /Type /Catalog /Pages 2 0 R >>",
                           "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
                           "<< /Length 14 >>\nstream\nBT (hi) Tj ET\nendstream"};
  for (int i = 0; i < 4; ++i) {
    offsets.push_back(body.size());
    body += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = body.size();
  body += "xref\n0 5\n0000000000 65535 f \n";
  for (const std::size_t o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    body += line;
  }
  body += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  if (update) {
    const std::size_t object = body.size();
    body += "4 0 obj\n<< /Length 15 >>\nstream\nBT (bye) Tj ET\nendstream\nendobj\n";
    const std::size_t second = body.size();
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", object);
    body += std::string("xref\n4 1\n") + line + "trailer\n<< /Size 5 /Root 1 0 R /Prev " +
            std::to_string(xref) + " >>\nstartxref\n" + std::to_string(second) + "\n%%EOF\n";
  }
  return ByteVector(body.begin(), body.end());
}

// --- ZIP ---
struct ZipMember {
  std::string name;
  ByteVector data;
  bool descriptor = false; // sizes after the data, in a signed descriptor
};

inline ByteVector zipFile(const std::vector<ZipMember> &members, std::string_view comment = {}) {
  ByteVector out;
  ByteVector central;
  for (const ZipMember &m : members) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crcOf(m.data);
    const auto size = static_cast<std::uint32_t>(m.data.size());
    appendLe32(out, 0x04034B50);
    appendLe16(out, 20);
    appendLe16(out, m.descriptor ? 0x0008 : 0);
    appendLe16(out, 0); // stored
    appendLe32(out, 0); // time and date
    appendLe32(out, m.descriptor ? 0 : crc);
    appendLe32(out, m.descriptor ? 0 : size);
    appendLe32(out, m.descriptor ? 0 : size);
    appendLe16(out, static_cast<std::uint32_t>(m.name.size()));
    appendLe16(out, 0);
    append(out, m.name);
    append(out, m.data);
    if (m.descriptor) {
      appendLe32(out, 0x08074B50);
      appendLe32(out, crc);
      appendLe32(out, size);
      appendLe32(out, size);
    }
    appendLe32(central, 0x02014B50);
    appendLe16(central, 20);
    appendLe16(central, 20);
    appendLe16(central, m.descriptor ? 0x0008 : 0);
    appendLe16(central, 0);
    appendLe32(central, 0);
    appendLe32(central, crc);
    appendLe32(central, size);
    appendLe32(central, size);
    appendLe16(central, static_cast<std::uint32_t>(m.name.size()));
    appendLe16(central, 0);
    appendLe16(central, 0);
    appendLe16(central, 0);
    appendLe16(central, 0);
    appendLe32(central, 0);
    appendLe32(central, offset);
    append(central, m.name);
  }
  const auto directory = static_cast<std::uint32_t>(out.size());
  append(out, central);
  appendLe32(out, 0x06054B50);
  appendLe32(out, 0);
  appendLe16(out, static_cast<std::uint32_t>(members.size()));
  appendLe16(out, static_cast<std::uint32_t>(members.size()));
  appendLe32(out, static_cast<std::uint32_t>(central.size()));
  appendLe32(out, directory);
  appendLe16(out, static_cast<std::uint32_t>(comment.size()));
  append(out, comment);
  return out;
}

// --- 7z ---
inline ByteVector sevenZipFile() {
  const ByteVector packed = randomBytes(700, 17);
  const ByteVector header = randomBytes(60, 19);
  ByteVector out;
  append(out, std::string_view("7z\xBC\xAF\x27\x1C\x00\x04", 8));
  ByteVector start;
  appendLe64(start, packed.size());
  appendLe64(start, header.size());
  appendLe32(start, crcOf(header));
  appendLe32(out, crcOf(start));
  append(out, start);
  append(out, packed);
  append(out, header);
  return out;
}

// --- RTF ---
inline ByteVector rtfFile() {
  std::string text = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\n{\\pard Plain \\'e9t\\'e9 "
                     "text with a brace \\} and \\{ escaped\\par}\n{\\*\\blob\\bin6 ";
  text += std::string("}{\x01\x02}", 6);
  text += "}\\par end}\r\n";
  return ByteVector(text.begin(), text.end());
}

// --- RIFF ---
// An 8-bit mono WAV; an odd number of samples is followed by a pad byte, inside the stated
// size, or (as Python's wave module writes it) by none.
inline ByteVector wavFile(std::size_t samples = 3001, bool pad = true) {
  ByteVector fmt;
  appendLe16(fmt, 1);
  appendLe16(fmt, 1);
  appendLe32(fmt, 8000);
  appendLe32(fmt, 8000);
  appendLe16(fmt, 1);
  appendLe16(fmt, 8);
  ByteVector out;
  append(out, "RIFF");
  appendLe32(out, 0);
  append(out, "WAVEfmt ");
  appendLe32(out, static_cast<std::uint32_t>(fmt.size()));
  append(out, fmt);
  append(out, "data");
  appendLe32(out, static_cast<std::uint32_t>(samples));
  append(out, randomBytes(samples, 23));
  if (samples % 2 != 0 && pad) {
    out.push_back(0);
  }
  putLe32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

// --- MP3 ---
// An ID3v2.3 tag with one text frame, MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz (417
// or 418 bytes each), and an ID3v1 tag.
inline ByteVector mp3File(int frames = 12) {
  ByteVector out;
  append(out, std::string_view("ID3\x03\x00\x00", 6));
  ByteVector body;
  append(body, "TIT2");
  appendBe32(body, 6);
  appendBe16(body, 0);
  append(body, std::string_view("\0Song", 5));
  body.resize(body.size() + 200, 0); // padding inside the tag
  const auto size = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<std::uint8_t>((size >> 21) & 0x7F));
  out.push_back(static_cast<std::uint8_t>((size >> 14) & 0x7F));
  out.push_back(static_cast<std::uint8_t>((size >> 7) & 0x7F));
  out.push_back(static_cast<std::uint8_t>(size & 0x7F));
  append(out, body);
  for (int f = 0; f < frames; ++f) {
    const bool pad = f % 3 == 1;
    append(out, ByteVector{0xFF, 0xFB, static_cast<std::uint8_t>(pad ? 0x92 : 0x90), 0x64});
    append(out, randomBytes(pad ? 414 : 413, 29 + f));
  }
  append(out, "TAG");
  out.resize(out.size() + 125, ' ');
  return out;
}

// --- ISO media ---
inline void isoBox(ByteVector &out, std::string_view type, const ByteVector &body) {
  appendBe32(out, static_cast<std::uint32_t>(body.size() + 8));
  append(out, type);
  append(out, body);
}

inline ByteVector mp4File() {
  ByteVector out;
  ByteVector ftyp;
  append(ftyp, "isom");
  appendBe32(ftyp, 512);
  append(ftyp, "isomiso2mp41");
  isoBox(out, "ftyp", ftyp);
  isoBox(out, "free", {});
  isoBox(out, "mdat", randomBytes(5000, 31));
  ByteVector moov;
  isoBox(moov, "mvhd", ByteVector(100, 0));
  isoBox(out, "moov", moov);
  return out;
}

// --- Ogg ---
inline std::uint32_t oggChecksum(const ByteVector &page) {
  std::uint32_t crc = 0;
  for (const std::uint8_t c : page) {
    crc ^= static_cast<std::uint32_t>(c) << 24;
    for (int k = 0; k < 8; ++k) {
      crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
    }
  }
  return crc;
}

inline void oggPage(ByteVector &out, std::uint8_t type, std::uint32_t serial, std::uint32_t seq,
                    const ByteVector &body) {
  ByteVector page;
  append(page, "OggS");
  page.push_back(0);
  page.push_back(type);
  appendLe64(page, seq * 1000ULL);
  appendLe32(page, serial);
  appendLe32(page, seq);
  appendLe32(page, 0);
  std::size_t left = body.size();
  ByteVector lacing;
  while (left >= 255) {
    lacing.push_back(255);
    left -= 255;
  }
  lacing.push_back(static_cast<std::uint8_t>(left));
  page.push_back(static_cast<std::uint8_t>(lacing.size()));
  append(page, lacing);
  append(page, body);
  putLe32(page, 22, oggChecksum(page));
  append(out, page);
}

inline ByteVector oggFile() {
  ByteVector out;
  oggPage(out, 0x02, 0x1234, 0, randomBytes(30, 37));
  oggPage(out, 0x00, 0x1234, 1, randomBytes(1000, 41));
  oggPage(out, 0x04, 0x1234, 2, randomBytes(300, 43));
  return out;
}

// --- Matroska ---
inline void ebml(ByteVector &out, std::uint32_t id, const ByteVector &body) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0) {
      out.push_back(static_cast<std::uint8_t>(id >> shift));
    }
  }
  // Sizes in eight bytes, as muxers write them when the size is filled in afterwards.
  out.push_back(0x01);
  for (int shift = 48; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(body.size() >> shift));
  }
  append(out, body);
}

inline ByteVector mkvFile() {
  ByteVector out;
  ByteVector header;
  ebml(header, 0x4282, ByteVector{'w', 'e', 'b', 'm'});
  ebml(out, 0x1A45DFA3, header);
  ByteVector segment;
  ebml(segment, 0x1549A966, ByteVector(40, 0));
  ebml(segment, 0x1F43B675, randomBytes(3000, 47));
  ebml(segment, 0xEC, ByteVector(10, 0));
  ebml(out, 0x18538067, segment);
  return out;
}

// --- ASF ---
inline ByteVector asfFile() {
  const ByteVector header = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  ByteVector data = header;
  data[0] = 0x36;
  const ByteVector simpleIndex = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                  0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
  ByteVector out;
  for (const auto &[guid, size] :
       {std::pair{header, 300}, std::pair{data, 4000}, std::pair{simpleIndex, 100}}) {
    append(out, guid);
    appendLe64(out, static_cast<std::uint64_t>(size));
    append(out, randomBytes(static_cast<std::size_t>(size) - 24, static_cast<std::uint32_t>(size)));
  }
  return out;
}

} // namespace quillon::test
