// Writes the seed corpora of the archive and manifest fuzz targets:
// archives made by CZipper (one of them encrypted) and, for the shapes our writer never makes,
// straight through minizip; manifests made by the manifest writer.
//
// Usage: archive_seeds FOLDER. Creates FOLDER/zip_extract_fuzzer.corpus and
// FOLDER/manifest_fuzzer.corpus. Exit code 0, or 1 when something failed.
#include <minizip/zip.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/manifest.h"
#include "zip/zipper.h"

namespace {

namespace fs = std::filesystem;

// Builds a small install tree in a scratch folder, zips parts of it into the archive corpus, then
// fills the manifest corpus. The corpus folders must exist before the writers open files in them,
// and the scratch tree must last until the archives are closed. A detected failure does not stop
// the run: it sets this shared flag, which main reads after both steps to choose the exit code.
bool failed = false;

// Testing the stream once after the write also catches a failed open, because a stream that did
// not open stays in a failed state.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "archive_seeds: cannot write %s\n", path.c_str());
    failed = true;
  }
}

// The seed tables fill this by position, so the order of the fields must match the brace lists in
// ArchiveSeeds.
struct RawEntry {
  std::string name;
  std::string data;
  // DOS attribute bits: 0x10 marks a folder, 0x20 an ordinary file.
  unsigned long attributes;
  // 0 stores the data as it is, Z_DEFLATED compresses it.
  int method;
  // Nonzero makes minizip write ZIP64 size fields even for tiny data.
  int zip64;
};

// An archive of entries our writer never makes: stored data, folder entries,
// "/" names, ZIP64 records, hostile names, two entries of one name.
void WriteRaw(const fs::path& path, const std::vector<RawEntry>& entries) {
  zipFile zip = ::zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) {
    failed = true;
    return;
  }
  for (const RawEntry& entry : entries) {
    zip_fileinfo info{};
    // The braces leave dosDate zero, so minizip takes the time from tmz_date. Months count from 0,
    // which makes this midnight on 4 January 2021. A fixed date keeps the seeds the same from run
    // to run.
    info.tmz_date.tm_year = 2021;
    info.tmz_date.tm_mday = 4;
    info.external_fa = entry.attributes;
    ::zipOpenNewFileInZip64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                            entry.method, Z_DEFAULT_COMPRESSION, entry.zip64);
    ::zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size()));
    ::zipCloseFileInZip(zip);
  }
  ::zipClose(zip, nullptr);
}

void ArchiveSeeds(const fs::path& corpus, const fs::path& scratch) {
  const fs::path install = scratch / "install";
  fs::create_directories(install / "config");
  fs::create_directories(install / "databases");
  WriteText(install / "config/VelastoreServer.xml", "<Server port=\"389\"/>\n");
  // 615 bytes: the SQLite signature text starts at offset 600, not at the start of the file.
  WriteText(install / "databases/veladatabase.db", std::string(600, 'd') + "SQLite format 3");
  WriteText(install / "~mr3A.tmp", "Windows Registry Editor Version 5.00\r\n\r\n");
  WriteText(install / "content.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Velastore version=\"\" "
            "archive=\"Site1\"/>\n");
  {
    portavo::CZipper zipper((corpus / "transfer.zip").wstring(), install.wstring());
    // The call stands on the right of |=, which does not short-circuit, so later files are still
    // added after one has failed.
    failed |= !zipper.AddFileUnder(L"config/VelastoreServer.xml", L"config");
    failed |= !zipper.AddFileUnder(L"databases/veladatabase.db", L"databases");
    failed |= !zipper.AddFile(L"~mr3A.tmp");
    failed |= !zipper.AddFile(L"content.xml");
    failed |= !zipper.Close();
  }
  {
    portavo::CZipper zipper((corpus / "single.zip").wstring(), install.wstring());
    failed |= !zipper.AddFile(L"~mr3A.tmp");
  }
  // Encrypted with AES, with the passphrase zip_extract_fuzzer opens it with.
  {
    portavo::CZipper zipper((corpus / "encrypted.zip").wstring(), install.wstring());
    // Set before any file is added. It must stay equal to kPassphrase in zip_extract_fuzzer, or
    // that target no longer gets past the verifier of this seed.
    zipper.SetPassphrase("fuzz passphrase");
    failed |= !zipper.AddFileUnder(L"config/VelastoreServer.xml", L"config");
    failed |= !zipper.AddFile(L"~mr3A.tmp");
    failed |= !zipper.Close();
  }
  // In order: an empty folder entry with a trailing slash, a stored file, a name with a backslash,
  // and a file with ZIP64 records.
  WriteRaw(corpus / "shapes.zip", {{"config/", "", 0x10, Z_DEFLATED, 0},
                                   {"config/a.xml", "stored data", 0x20, 0, 0},
                                   {"b\\c.txt", "deflated data deflated data", 0x20, Z_DEFLATED, 0},
                                   {"d.txt", "zip64 records", 0x20, Z_DEFLATED, 1}});
  // Read with the backslash as separator, the second name climbs out of the target folder, and the
  // last one needs "a" to be a folder although it is already a file. The harmless first entry
  // would be left on disk if extraction began before the whole archive was checked.
  WriteRaw(corpus / "hostile.zip", {{"ok.txt", "fine", 0x20, Z_DEFLATED, 0},
                                    {"..\\evil.txt", "evil", 0x20, Z_DEFLATED, 0},
                                    {"a", "file", 0x20, 0, 0},
                                    {"a\\b", "below a file", 0x20, 0, 0}});
  // One name twice: case and separator differ.
  WriteRaw(corpus / "duplicates.zip",
           {{"config\\VelastoreServer.xml", "<Server port=\"389\"/>", 0x20, Z_DEFLATED, 0},
            {"content.xml", "<Velastore archive=\"Site1\"/>", 0x20, 0, 0},
            {"CONFIG/velastoreserver.xml", "<Server port=\"636\"/>", 0x20, Z_DEFLATED, 0}});
}

void ManifestSeeds(const fs::path& corpus) {
  // Owns the elements below, so the group pointers are valid only while it lives.
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* root =
      portavo::CreateManifest(document, L"3.5.0.17", L"Site1", L"20260316093005");
  tinyxml2::XMLElement* files = portavo::AddManifestGroup(root, portavo::manifest::kFiles);
  portavo::AddManifestEntry(files, portavo::manifest::kFiles, L"config\\VelastoreServer.xml");
  portavo::AddManifestEntry(files, portavo::manifest::kFiles, L"config\\Replicators.xml");
  tinyxml2::XMLElement* registry = portavo::AddManifestGroup(root, portavo::manifest::kRegistry);
  portavo::AddManifestEntry(registry, portavo::manifest::kRegistry, L"~mr3A.tmp");
  tinyxml2::XMLElement* databases = portavo::AddManifestGroup(root, portavo::manifest::kDatabases);
  portavo::AddManifestEntry(databases, portavo::manifest::kDatabases,
                            L"databases\\veladatabase.db");
  std::wstring error;
  failed |= !portavo::SaveManifest(document, (corpus / "content.xml").wstring(), error);

  // Written by hand: groups without entries, an empty version and a timestamp that is not a
  // number.
  WriteText(corpus / "empty-groups.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Velastore version=\"\" archive=\"a\" "
            "dbversion=\"4.0.0.1\" timestamp=\"Invalid DateTime\">\n    <files/>\n"
            "    <registry/>\n    <databases/>\n</Velastore>\n");
  // Starts with a UTF-8 byte order mark and has character references, an unknown element among the
  // databases, an element where a file name belongs, and no registry group.
  WriteText(corpus / "odd.xml",
            "\xEF\xBB\xBF<Velastore archive=\"&amp;&#x263A;\"><databases><x/><database>"
            "&lt;d&gt;</database></databases><files><file><b/></file></files></Velastore>");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: archive_seeds FOLDER\n");
    return 1;
  }
  const fs::path folder = argv[1];
  const fs::path zipCorpus = folder / "zip_extract_fuzzer.corpus";
  const fs::path manifestCorpus = folder / "manifest_fuzzer.corpus";
  const fs::path scratch = folder / "archive_seeds.scratch";
  // Passing an error code keeps these calls from throwing. A corpus folder that could not be made
  // shows up later, when its files cannot be written.
  std::error_code ignored;
  fs::create_directories(zipCorpus, ignored);
  fs::create_directories(manifestCorpus, ignored);
  // Clears what an interrupted run may have left.
  fs::remove_all(scratch, ignored);
  fs::create_directories(scratch, ignored);
  ArchiveSeeds(zipCorpus, scratch);
  ManifestSeeds(manifestCorpus);
  // Done before the flag is tested, so the scratch tree also goes when a seed failed.
  fs::remove_all(scratch, ignored);
  if (failed) {
    std::fprintf(stderr, "archive_seeds: some seeds could not be written\n");
    return 1;
  }
  return 0;
}
