// Zips and unzips two data sets through CZipper and CUnzipper and, in the
// same run, through what a user would use instead, printing the ratios:
//   - the deflate library of the build used directly (zip_bench_raw.h: raw
//     streams with their CRC, large buffers), so that the cost of the
//     wrapper (minizip, the entry records, the extraction checks) shows;
//   - CZipper and CUnzipper with a passphrase (AES-256, AE-2) against the
//     same without, so that the cost of the encryption shows;
//   - Info-ZIP's zip -6 (time and archive size) and unzip (time, on zip's
//     archive, which CUnzipper extracts as well), where they are installed
//     (on Windows they rarely are): otherwise those rows and ratios read
//     "not available".
// Throughput is in MB/s of uncompressed data; peak resident memory is given
// for every step (of the child for zip and unzip) and must stay flat
// whatever the size.
//
// The data sets: (a) a generated database (one large file, a third of it
// random bytes, the rest records that compress well) and small
// configuration files; (b) files every Debian system has: headers,
// documentation and a shared library (/usr/include, /usr/share/doc and the
// largest library in /usr/lib/x86_64-linux-gnu; generated like (a), at the
// same size, when there are none, as on Windows).
//
// Usage: zip_bench [--size-mb N] [--small-files N] [--folder DIR]
//   --size-mb      size of the generated database in MiB (default 192)
//   --small-files  number of small files beside it (default 300)
//   --folder       where to put data and archives (default the system's
//                  temporary folder: $TMPDIR or /tmp, on Windows %TEMP%);
//                  everything made there is removed at the end
// Exit code 0 on success, 1 when a step failed, 2 for a bad command line.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/zip_bench_raw.h"
#include "util/files.h"
#include "util/text.h"
#include "zip/deflate_codec.h"
#include "zip/unzipper.h"
#include "zip/zipper.h"

namespace {

using namespace portavo::bench;
namespace fs = std::filesystem;

struct DataSet {
  std::string title;
  std::string root;                // with trailing "/"
  std::vector<std::string> files;  // relative to the root
  std::uint64_t bytes = 0;
};

struct Phase {
  std::string name;
  double seconds = 0;
  // Processor time (user and system): on a machine shared with other work
  // it varies less than the elapsed time, so the ratios use it.
  double cpuSeconds = 0;
  double peakMb = 0;
  std::uint64_t archiveBytes = 0;  // for the steps that write an archive
  bool available = true;           // false: the program is not installed
};

const char* const kConfigWords[] = {"<Entry ", "name=\"",    "Replicator", "\" port=\"", "389",
                                    "\"/>\n",  "directory ", "server ",    "value "};

std::uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The bytes of all regular files below `folder`.
std::uint64_t TreeBytes(const std::string& folder) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) {
      bytes += it->file_size(error);
    }
  }
  return bytes;
}

bool GenerateDataSet(const std::string& root, std::uint64_t sizeMb, int smallFiles, DataSet& data) {
  data.root = root;
  fs::create_directories(root + "config");
  fs::create_directories(root + "databases");
  data.files.push_back("databases/veladatabase.db");
  bool ok = WriteDatabase(root + data.files.back(), sizeMb << 20);
  for (int i = 0; ok && i < smallFiles; ++i) {
    data.files.push_back("config/file" + std::to_string(i) + ".xml");
    ok = WriteGeneratedFile(root + data.files.back(), 1024 + NextRandom() % 15360, false,
                            kConfigWords);
  }
  return ok;
}

// The system's headers, documentation and largest shared library; false
// when there are no headers.
bool FindSystemFiles(DataSet& data) {
  data.root = "/usr/";
  // Names that differ only in case (/usr/include/linux has some) are one
  // name to CUnzipper, which refuses the archive: the first one only.
  std::set<std::string> names;
  for (const fs::path& file : SystemDataFiles()) {
    std::string key = file.string();
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Within CZipper's 259 characters.
    if (file.native().size() < 250 && names.insert(key).second) {
      data.files.push_back(file.lexically_relative("/usr").string());
    }
  }
  return !data.files.empty();
}

template <typename Step>
bool RunOurs(Phase& phase, Step step) {
  ResetPeak();
  const auto start = Steady::now();
  const double cpuStart = ProcessCpuSeconds();
  const bool ok = step();
  phase.seconds = Seconds(start);
  phase.cpuSeconds = ProcessCpuSeconds() - cpuStart;
  phase.peakMb = PeakRssMb();
  if (!ok) {
    std::fprintf(stderr, "zip_bench: %s failed\n", phase.name.c_str());
  }
  return ok;
}

// Runs `args` in `folder` with standard input from `input` (none: empty),
// its output discarded; the child's peak memory as the system reports it.
// A program that is not installed marks the phase not available and is no
// failure.
bool RunTool(Phase& phase, const std::vector<std::string>& args, const std::string& folder,
             const std::string& input) {
  if (FindProgram(args[0]).empty()) {
    phase.available = false;
    return true;
  }
  ToolRun run;
  ToolOptions options;
  options.folder = folder;
  options.input = input;
  const bool ok = portavo::bench::RunTool(args, options, run);
  phase.seconds = run.seconds;
  phase.cpuSeconds = run.cpuSeconds;
  phase.peakMb = run.peakMb;
  if (!ok) {
    std::fprintf(stderr, "zip_bench: %s failed\n", phase.name.c_str());
  }
  return ok;
}

// The passphrase of the encrypted runs.
constexpr char kPassphrase[] = "zip_bench passphrase";

bool Unzip(const std::string& archive, const std::string& folder, std::uint64_t expected,
           const std::string& passphrase = {}) {
  portavo::CUnzipper unzipper(portavo::Utf8ToWideLenient(archive));
  unzipper.SetPassphrase(passphrase);
  if (!unzipper.ExtractAll(portavo::Utf8ToWideLenient(folder))) {
    return false;
  }
  if (TreeBytes(folder) != expected) {
    std::fprintf(stderr, "zip_bench: %s holds other data than the data set\n", folder.c_str());
    return false;
  }
  return true;
}

// Runs every step on `data` in `work` and prints the table and the ratios.
bool Measure(const DataSet& data, const std::string& work) {
  const std::string raw = RawCodecName();
  const std::string archive = work + "/czipper.zip";
  const std::string zipArchive = work + "/zip6.zip";
  const std::string streams = work + "/raw.deflate";
  const std::string list = work + "/files.txt";
  const std::string out = work + "/out";
  {
    std::ofstream names(list);
    for (const std::string& file : data.files) {
      names << file << '\n';
    }
  }
  const std::string encryptedArchive = work + "/encrypted.zip";
  Phase zip{std::string("CZipper (") + portavo::zip_internal::DeflateName() + ")"};
  Phase zipEncrypted{"CZipper, AES-256"};
  Phase unzipEncrypted{"CUnzipper, AES-256"};
  Phase rawDeflate{"raw " + raw + " deflate"};
  Phase infoZip{"zip -6"};
  Phase unzip{"CUnzipper"};
  Phase rawInflate{"raw " + raw + " inflate"};
  Phase infoUnzip{"unzip (zip -6 archive)"};
  Phase unzipOther{"CUnzipper (zip -6 archive)"};
  std::vector<std::uint64_t> streamSizes;

  const auto zipAll = [&](const std::string& path, const std::string& passphrase) {
    portavo::CZipper zipper(portavo::Utf8ToWideLenient(path),
                            portavo::Utf8ToWideLenient(data.root));
    zipper.SetPassphrase(passphrase);
    for (const std::string& file : data.files) {
      const std::wstring wide = portavo::Utf8ToWideLenient(file);
      const std::size_t slash = wide.rfind(L'/');
      if (!zipper.AddFileUnder(wide, slash == std::wstring::npos ? L"" : wide.substr(0, slash))) {
        return false;
      }
    }
    return zipper.Close();
  };
  bool ok = RunOurs(zip, [&] { return zipAll(archive, ""); });
  zip.archiveBytes = FileSize(archive);
  ok = ok && RunOurs(zipEncrypted, [&] { return zipAll(encryptedArchive, kPassphrase); });
  zipEncrypted.archiveBytes = FileSize(encryptedArchive);
  ok = ok && RunOurs(rawDeflate, [&] {
         std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(streams.c_str(), "wb"),
                                                              &std::fclose);
         for (const std::string& name : data.files) {
           std::uint64_t written = 0;
           if (!file || !RawDeflateFile(data.root + name, file.get(), written)) {
             return false;
           }
           streamSizes.push_back(written);
         }
         return std::fflush(file.get()) == 0;
       });
  rawDeflate.archiveBytes = FileSize(streams);
  ok = ok && RunTool(infoZip, {"zip", "-q", "-6", "-X", "-@", zipArchive}, data.root, list);
  infoZip.archiveBytes = FileSize(zipArchive);

  ok = ok && RunOurs(unzip, [&] { return Unzip(archive, out, data.bytes); });
  portavo::DeleteFolderTree(portavo::Utf8ToWideLenient(out));
  ok = ok && RunOurs(unzipEncrypted,
                     [&] { return Unzip(encryptedArchive, out, data.bytes, kPassphrase); });
  portavo::DeleteFolderTree(portavo::Utf8ToWideLenient(out));
  ok = ok && RunOurs(rawInflate, [&] {
         std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(streams.c_str(), "rb"),
                                                            &std::fclose);
         std::unique_ptr<std::FILE, int (*)(std::FILE*)> inflated(
             std::fopen((work + "/raw.out").c_str(), "wb"), &std::fclose);
         for (const std::uint64_t size : streamSizes) {
           if (!in || !inflated || !RawInflateStream(in.get(), size, inflated.get())) {
             return false;
           }
         }
         return std::fflush(inflated.get()) == 0;
       });
  ok = ok && FileSize(work + "/raw.out") == data.bytes;
  std::remove((work + "/raw.out").c_str());
  // Both read the archive of zip -6.
  infoUnzip.available = unzipOther.available = infoZip.available;
  if (infoZip.available) {
    ok = ok && RunTool(infoUnzip, {"unzip", "-q", "-o", zipArchive, "-d", out}, work, {});
    portavo::DeleteFolderTree(portavo::Utf8ToWideLenient(out));
    ok = ok && RunOurs(unzipOther, [&] { return Unzip(zipArchive, out, data.bytes); });
  }
  portavo::DeleteFolderTree(portavo::Utf8ToWideLenient(out));
  if (!ok) {
    return false;
  }

  const double mb = static_cast<double>(data.bytes) / 1e6;
  std::printf("\n== %s: %zu files, %.1f MB\n", data.title.c_str(), data.files.size(), mb);
  std::printf("%-28s %8s %8s %9s %13s %11s\n", "step", "seconds", "cpu s", "MB/cpu s",
              "peak RSS MiB", "archive MB");
  for (const Phase* phase : {&zip, &zipEncrypted, &rawDeflate, &infoZip, &unzip, &unzipEncrypted,
                             &rawInflate, &infoUnzip, &unzipOther}) {
    if (!phase->available) {
      std::printf("%-28s %8s\n", phase->name.c_str(), "not available");
      continue;
    }
    std::printf("%-28s %8.2f %8.2f %9.1f %13.1f", phase->name.c_str(), phase->seconds,
                phase->cpuSeconds, mb / phase->cpuSeconds, phase->peakMb);
    if (phase->archiveBytes != 0) {
      std::printf(" %11.1f", static_cast<double>(phase->archiveBytes) / 1e6);
    }
    std::printf("\n");
  }
  // Processor time, which the other work of a shared machine disturbs
  // less than the elapsed time.
  const auto ratio = [](const Phase& a, const Phase& b) { return a.cpuSeconds / b.cpuSeconds; };
  const auto line = [](const std::string& label, double value, bool available = true) {
    if (available) {
      std::printf("%-58s %.3f\n", (label + ":").c_str(), value);
    } else {
      std::printf("%-58s not available\n", (label + ":").c_str());
    }
  };
  line("cpu time CZipper / raw " + raw + " deflate (the wrapper's cost)", ratio(zip, rawDeflate));
  line("cpu time CZipper AES-256 / CZipper plain (the encryption's cost)",
       ratio(zipEncrypted, zip));
  line("cpu time CUnzipper AES-256 / CUnzipper plain (the decryption's cost)",
       ratio(unzipEncrypted, unzip));
  line("cpu time zip -6 / CZipper (speed-up)", ratio(infoZip, zip), infoZip.available);
  line("size CZipper / zip -6 archive",
       static_cast<double>(zip.archiveBytes) / static_cast<double>(infoZip.archiveBytes),
       infoZip.available);
  line("cpu time CUnzipper / raw " + raw + " inflate (the wrapper's cost)",
       ratio(unzip, rawInflate));
  line("cpu time unzip / CUnzipper, same archive (speed-up)", ratio(infoUnzip, unzipOther),
       infoUnzip.available);
  return true;
}

void Usage() {
  std::fprintf(stderr, "usage: zip_bench [--size-mb N] [--small-files N] [--folder DIR]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMb = 192;
  int smallFiles = 300;
  std::error_code noTemp;
  std::string parent = fs::temp_directory_path(noTemp).string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    if (arg == "--size-mb") {
      sizeMb = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--small-files") {
      smallFiles = std::atoi(argv[++i]);
    } else if (arg == "--folder") {
      parent = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }

  const std::optional<std::wstring> made = portavo::CreateUniqueTemp(
      portavo::Utf8ToWideLenient(parent), L"zip-bench-", portavo::TempKind::kFolder);
  if (!made) {
    std::perror("zip_bench: temporary folder");
    return 1;
  }
  const std::string base = portavo::WideToUtf8Lenient(*made);
  DataSet generated;
  generated.title = "(a) generated database, " + std::to_string(sizeMb) +
                    " MiB (a third random) and " + std::to_string(smallFiles) + " small files";
  bool ok = GenerateDataSet(base + "/generated/", sizeMb, smallFiles, generated);
  DataSet system;
  system.title = "(b) /usr/include, /usr/share/doc and the largest shared library";
  if (!FindSystemFiles(system)) {
    system = DataSet{};
    system.title = "(b) no /usr/include here: generated like (a)";
    ok = ok && GenerateDataSet(base + "/system/", sizeMb, smallFiles, system);
  }
  for (DataSet* data : {&generated, &system}) {
    for (const std::string& file : data->files) {
      data->bytes += FileSize(data->root + file);
    }
  }
  std::printf("zip_bench: CZipper and CUnzipper (%s) against raw %s, zip -6 and unzip\n",
              portavo::zip_internal::DeflateName(), RawCodecName());
  for (const DataSet* data : {&generated, &system}) {
    const std::string work = base + "/work";
    fs::create_directories(work);
    ok = ok && Measure(*data, work);
    portavo::DeleteFolderTree(portavo::Utf8ToWideLenient(work));
  }
  portavo::DeleteFolderTree(portavo::Utf8ToWideLenient(base));
  return ok ? 0 : 1;
}
