/*
 * Builds archives for the zip tests and turns archives, folders and failures into values that are
 * easy to compare. Entries made by the small factory functions go to WriteRawArchive, which drives
 * minizip directly, so that a test can choose names, flags, sizes and checksums freely;
 * ListArchive reads back through CUnzipper. The archive helpers throw std::runtime_error when a
 * step they check fails, which ends the test.
 */
#include "zip/zip_test_util.h"

#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "util/text.h"
#include "zip/zip_files_backend.h"

namespace portavo::testing {

// Leaves the checksum and declared size alone; a test that sets either one afterwards turns the
// entry from deflated into stored.
RawEntry FileEntry(std::string name, std::string data) {
  RawEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

// Adds no separator: the name must already end in one if it is to look like a folder.
RawEntry FolderEntry(std::string name, std::uint32_t externalAttributes) {
  RawEntry entry;
  entry.name = std::move(name);
  entry.externalAttributes = externalAttributes;
  return entry;
}

// Converts nothing; the name must already be UTF-8, and the flag only says so.
RawEntry Utf8Entry(std::string name, std::string data) {
  RawEntry entry = FileEntry(std::move(name), std::move(data));
  entry.utf8Flag = true;
  return entry;
}

void WriteRawArchive(const std::filesystem::path& path, const std::vector<RawEntry>& entries) {
  zlib_filefunc64_def functions{};
  zip_internal::FillSystemFileFunctions(functions);
  const zip_internal::SystemFileName name(path.wstring());
  zipFile zip = ::zipOpen2_64(name.get(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (zip == nullptr) {
    throw std::runtime_error("zipOpen64 failed");
  }
  for (const RawEntry& entry : entries) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2020;
    // Months count from 0, so this is 15 June. A fixed time keeps the archives independent of the
    // clock.
    info.tmz_date.tm_mon = 5;
    info.tmz_date.tm_mday = 15;
    info.tmz_date.tm_hour = 10;
    info.external_fa = entry.externalAttributes;
    // minizip takes a size and checksum from the caller only for raw entries, so setting either
    // one stores the data as they are, with method 0.
    const bool raw = entry.crc.has_value() || entry.declaredSize.has_value();
    const int method = raw ? 0 : Z_DEFLATED;
    // Negative window bits leave out the zlib header, as ZIP requires. 0x800 is the flag for UTF-8
    // names. A declared size from 0xFFFFFFFF up needs Zip64, because that value in the 32-bit
    // field is the marker for it.
    if (::zipOpenNewFileInZip4_64(
            zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
            Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
            nullptr, 0, 0, entry.utf8Flag ? 0x800 : 0,
            entry.declaredSize.value_or(0) >= 0xFFFFFFFFu ? 1 : 0) != ZIP_OK) {
      throw std::runtime_error("zipOpenNewFileInZip failed for " + entry.name);
    }
    if (!entry.data.empty() &&
        ::zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) !=
            ZIP_OK) {
      throw std::runtime_error("zipWriteInFileInZip failed");
    }
    if (raw) {
      // Whichever of the two values was not set falls back to the true one, so a test can falsify
      // the checksum alone or the size alone.
      const uLong trueCrc = ::crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()),
                                    static_cast<uInt>(entry.data.size()));
      ::zipCloseFileInZipRaw64(zip, entry.declaredSize.value_or(entry.data.size()),
                               entry.crc.value_or(static_cast<std::uint32_t>(trueCrc)));
    } else {
      ::zipCloseFileInZip(zip);
    }
  }
  // Closing writes the central directory, without which the entries could not be found.
  if (::zipClose(zip, nullptr) != ZIP_OK) {
    throw std::runtime_error("zipClose failed");
  }
}

std::vector<ZipEntryInfo> ListArchive(const std::filesystem::path& path) {
  CUnzipper unzipper(path.wstring());
  if (!unzipper.IsOpen() || !unzipper.GoToFirstEntry()) {
    throw std::runtime_error("cannot open " + path.string());
  }
  std::vector<ZipEntryInfo> entries;
  // The check above already stands on the first entry, so it is read before moving on.
  do {
    ZipEntryInfo info;
    if (!unzipper.GetEntryInfo(info)) {
      throw std::runtime_error("cannot read an entry of " + path.string());
    }
    entries.push_back(info);
  } while (unzipper.GoToNextEntry());
  return entries;
}

void SetLocalMtime(const std::filesystem::path& path, int year, int month, int day, int hour,
                   int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // Minus one lets mktime find out whether daylight saving applied on that date; a fixed value
  // could shift the time by an hour.
  local.tm_isdst = -1;
  SetMtime(path, std::mktime(&local));
}

std::vector<std::string> ListTree(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Generic form gives forward slashes on Windows too, so one expected list serves all
    // platforms.
    const std::u8string relative = entry.path().lexically_relative(folder).generic_u8string();
    std::string name(relative.begin(), relative.end());
    // A link to a folder is listed without the slash, and the iterator does not enter it by
    // default.
    if (entry.is_directory() && !entry.is_symlink()) {
      name.push_back('/');
    }
    names.push_back(name);
  }
  // Directory order is unspecified; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The symbol of the errno values the zip layer reports; the number for others.
std::string ErrnoName(int error) {
  // Errno numbers differ between systems; symbols keep the text readable in a failed comparison.
  static const std::pair<int, const char*> kNames[] = {
      {EPERM, "EPERM"},         {ENOENT, "ENOENT"}, {EIO, "EIO"},
      {ENXIO, "ENXIO"},         {EBADF, "EBADF"},   {ENOMEM, "ENOMEM"},
      {EACCES, "EACCES"},       {EEXIST, "EEXIST"}, {ENOTDIR, "ENOTDIR"},
      {EISDIR, "EISDIR"},       {EINVAL, "EINVAL"}, {EMFILE, "EMFILE"},
      {EFBIG, "EFBIG"},         {ENOSPC, "ENOSPC"}, {ENAMETOOLONG, "ENAMETOOLONG"},
      {ENOTEMPTY, "ENOTEMPTY"}, {ELOOP, "ELOOP"},   {EPIPE, "EPIPE"},
  };
  for (const auto& [value, name] : kNames) {
    if (value == error) {
      return name;
    }
  }
  return std::to_string(error);
}

}  // namespace

std::string FailureText(const ZipFailure& failure) {
  std::string text = WideToUtf8Lenient(ZipFailureKindName(failure.kind));
  text += ", ";
  // An empty record thus reads "no errno", which lets a test check that a success cleared it.
  text += failure.error == 0 ? "no errno" : ErrnoName(failure.error);
  text += ", entry " + WideToUtf8Lenient(failure.entry);
  text += ", path " + WideToUtf8Lenient(failure.path);
  return text;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'. Empty text still gives '', a real argument.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace portavo::testing
