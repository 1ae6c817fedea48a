// A little PE32 image built byte by byte, for the file version tests and the
// fuzz seeds: headers, one ".rsrc" section at RVA 0x1000 (file offset 0x200)
// holding a resource tree RT_VERSION / 1 / 0x409 and a VS_VERSIONINFO with its
// fixed file information. Header-only, so a fuzz target can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace portavo::testing {

class PeBuilder {
 public:
  static constexpr std::size_t kPeOffset = 0x40;
  static constexpr std::size_t kOptional = kPeOffset + 4 + 20;
  static constexpr std::size_t kSectionTable = kOptional + 224;
  static constexpr std::size_t kResource = 0x200;
  static constexpr std::size_t kVersionInfo = kResource + 0x58;
  static constexpr std::size_t kFixedInfo = kVersionInfo + 0x28;
  static constexpr std::size_t kSize = kFixedInfo + 52 + 12;

  PeBuilder(std::uint32_t versionMs, std::uint32_t versionLs) : bytes_(kSize, 0) {
    bytes_[0] = 'M';
    bytes_[1] = 'Z';
    Put32(0x3C, kPeOffset);
    Put32(kPeOffset, 0x00004550);            // "PE\0\0"
    Put16(kPeOffset + 4, 0x14C);             // i386
    Put16(kPeOffset + 6, 1);                 // one section
    Put16(kPeOffset + 20, 224);              // size of the optional header
    Put16(kOptional, 0x10B);                 // PE32
    Put32(kOptional + 92, 16);               // number of data directories
    Put32(kOptional + 96 + 2 * 8, 0x1000);   // resource directory RVA
    Put32(kOptional + 96 + 2 * 8 + 4, static_cast<std::uint32_t>(kSize - kResource));
    std::memcpy(&bytes_[kSectionTable], ".rsrc", 5);
    Put32(kSectionTable + 8, static_cast<std::uint32_t>(kSize - kResource));   // virtual size
    Put32(kSectionTable + 12, 0x1000);                                          // RVA
    Put32(kSectionTable + 16, static_cast<std::uint32_t>(kSize - kResource));  // raw size
    Put32(kSectionTable + 20, kResource);                                       // raw offset
    // Root directory: one id entry, RT_VERSION -> subdirectory at 0x18.
    Put16(kResource + 14, 1);
    Put32(kResource + 16, 16);
    Put32(kResource + 20, 0x80000000u | 0x18);
    // Name directory: id 1 -> subdirectory at 0x30.
    Put16(kResource + 0x18 + 14, 1);
    Put32(kResource + 0x18 + 16, 1);
    Put32(kResource + 0x18 + 20, 0x80000000u | 0x30);
    // Language directory: 0x409 -> data entry at 0x48.
    Put16(kResource + 0x30 + 14, 1);
    Put32(kResource + 0x30 + 16, 0x409);
    Put32(kResource + 0x30 + 20, 0x48);
    // Data entry: RVA and size of VS_VERSIONINFO.
    Put32(kResource + 0x48, 0x1000 + 0x58);
    Put32(kResource + 0x48 + 4, 0x28 + 52);
    // VS_VERSIONINFO header and key.
    Put16(kVersionInfo, 0x28 + 52);
    Put16(kVersionInfo + 2, 52);
    const std::u16string key = u"VS_VERSION_INFO";
    for (std::size_t i = 0; i < key.size(); ++i) {
      Put16(kVersionInfo + 6 + 2 * i, key[i]);
    }
    // VS_FIXEDFILEINFO.
    Put32(kFixedInfo, 0xFEEF04BD);
    Put32(kFixedInfo + 4, 0x00010000);
    Put32(kFixedInfo + 8, versionMs);
    Put32(kFixedInfo + 12, versionLs);
  }

  void Put16(std::size_t at, std::uint32_t value) {
    bytes_.at(at) = static_cast<char>(value & 0xFF);
    bytes_.at(at + 1) = static_cast<char>((value >> 8) & 0xFF);
  }
  void Put32(std::size_t at, std::uint32_t value) {
    Put16(at, value & 0xFFFF);
    Put16(at + 2, value >> 16);
  }
  void Truncate(std::size_t size) { bytes_.resize(size); }
  std::string bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace portavo::testing
