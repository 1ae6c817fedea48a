// An archive written straight through minizip, for tests that need what our
// writer never makes: names as they stand (hostile ones too), two entries of
// one name, no manifest.
#pragma once

#include <minizip/zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace portavo::testing {

// Writes `path` anew with `entries` ((name, data) pairs, deflated) in order;
// a failing minizip call is a test failure.
inline void WriteMinizipArchive(const std::filesystem::path& path,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
  std::filesystem::remove(path);
  zipFile zip = zipOpen64(path.string().c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr) << path;
  for (const auto& [name, data] : entries) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK)
        << name;
    EXPECT_EQ(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
    EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

}  // namespace portavo::testing
